/*
 * Paces a repeated tick with absolute deadlines, so an interrupted sleep can resume without
 * recomputing the time left. runMainLoop reads time only through LoopClock.
 */
#include "MainLoop.h"

#include <cerrno>

namespace orv {

timespec MonotonicClock::now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

int MonotonicClock::sleepUntil(const timespec& deadline) {
    return clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
}

timespec addMs(timespec t, long ms) {
    t.tv_sec += ms / 1000;
    t.tv_nsec += (ms % 1000) * 1000000L;
    // With both parts under a second one carry is enough: 0.950 s plus 100 ms becomes 1.050 s.
    while (t.tv_nsec >= 1000000000L) {
        t.tv_nsec -= 1000000000L;
        ++t.tv_sec;
    }
    return t;
}

bool before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

void runMainLoop(const std::atomic<bool>& running, LoopClock& clock, const std::function<void()>& tick) {
    timespec deadline = addMs(clock.now(), kTickMs);
    while (running.load()) {
        // Resumed after a signal; the clock decides when the deadline has passed.
        while (clock.sleepUntil(deadline) == EINTR || before(clock.now(), deadline)) {
        }
        // Taken before tick() so its running time counts: a 30 ms tick leaves 70 ms.
        deadline = addMs(clock.now(), kTickMs);
        tick();
    }
}

}  // namespace orv
