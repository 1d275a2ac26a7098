/*
 * Sleeps for a given number of milliseconds, resuming with the unslept remainder after signals.
 */
#include "Sleep.h"

#include <cerrno>
#include <ctime>

namespace orv {

void sleepMs(long ms) {
    if (ms <= 0) return;
    timespec left{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace orv
