#include "SystemError.h"

#include <cstring>

namespace orv {

std::string systemError(int error) {
    // strerror() may share one buffer between threads; the GNU strerror_r returns a
    // pointer to a static text or to our buffer, either of which stays valid here.
    char buffer[128];
    return ::strerror_r(error, buffer, sizeof(buffer));
}

std::string systemErrorWithCode(int error) { return systemError(error) + " (" + std::to_string(error) + ")."; }

}  // namespace orv
