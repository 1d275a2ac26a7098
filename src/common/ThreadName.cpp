/*
 * Cuts the name to 15 bytes, as Linux rejects longer ones.
 */
#include "ThreadName.h"

#include <pthread.h>

namespace orv {

bool setThreadName(const std::string& name) {
    return pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()) == 0;
}

}  // namespace orv
