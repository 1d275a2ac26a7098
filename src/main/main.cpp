// Entry of the camera daemon.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "DevicePaths.h"
#include "FactoryButton.h"
#include "Log.h"
#include "RssiChecker.h"
#include "ThreadName.h"
#include "orv_build_config.h"

namespace {

std::atomic<bool> running{true};

void signalHandler(int) { running.store(false); }

timespec addMs(timespec t, long ms) {
    t.tv_nsec += ms * 1000000L;
    while (t.tv_nsec >= 1000000000L) {
        t.tv_nsec -= 1000000000L;
        ++t.tv_sec;
    }
    return t;
}

void sleepUntil(const timespec& deadline) {
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

}  // namespace

int main(int /*argc*/, char** argv) {
    struct sigaction action {};
    action.sa_handler = signalHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    if (sigaction(SIGINT, &action, nullptr) == -1 || sigaction(SIGTERM, &action, nullptr) == -1) {
        perror("sigaction");
        return 1;
    }

    const std::string persistentLog = orv::devicePath("/mnt/UDISK/orvanto.INFO");
    const std::string logDir = access(persistentLog.c_str(), F_OK) == 0 ? orv::devicePath("/mnt/UDISK")
                                                                         : orv::devicePath("/tmp/log");
    log_init_param_t param{};
    const int32_t values[8] = {0, 1, 1, 0, -1, 600, 25, 1};
    std::memcpy(param.params, values, sizeof(values));
    std::snprintf(param.logDir, sizeof(param.logDir), "%s", logDir.c_str());
    log_init(argv[0], &param);

    factory_button_start();
    LOG_INFO(std::string("Software version: ") + ORV_SOFTWARE_VERSION);

    try {
        if (!orv::setThreadName("Main thread")) LOG_WARNING("Cannot set thread name!");
        RssiChecker::getValues();
        timespec deadline{};
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline = addMs(deadline, 100);
        while (running.load()) {
            sleepUntil(deadline);
            clock_gettime(CLOCK_MONOTONIC, &deadline);
            deadline = addMs(deadline, 100);
        }
    } catch (const std::exception& e) {
        LOG_ERROR(std::string("Catched exception with contents: ") + e.what());
        factory_button_stop();
        return 1;
    }
    factory_button_stop();
    LOG_INFO("Program finished successfully!");
    return 0;
}
