// Entry of the camera daemon: stop signals, logging, the factory button, the control
// object, the signal checker, then the main loop until SIGINT or SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "DevicePaths.h"
#include "FactoryButton.h"
#include "Log.h"
#include "LogText.h"
#include "MainLoop.h"
#include "Orvanto.hpp"
#include "Process.h"
#include "RssiChecker.h"
#include "ThreadName.h"

namespace {

std::atomic<bool> running{true};

void signalHandler(int) { running.store(false); }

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

    // A log left on the persistent partition by an earlier run keeps logging there.
    const std::string persistentLog = orv::devicePath("/mnt/UDISK/orvanto.INFO");
    const std::string logDir = access(persistentLog.c_str(), F_OK) == 0 ? orv::devicePath("/mnt/UDISK")
                                                                         : orv::devicePath("/tmp/log");
    log_init_param_t param{};
    const int32_t values[8] = {0, 1, 1, 0, -1, 600, 25, 1};
    std::memcpy(param.params, values, sizeof(values));
    std::snprintf(param.logDir, sizeof(param.logDir), "%s", logDir.c_str());
    log_init(argv[0], &param);

    factory_button_start();

    Orvanto::watchStopFlag(&running);
    orv::watchProcessStopFlag(&running);
    Orvanto* orvanto = nullptr;
    try {
        orvanto = &Orvanto::getInstance();
    } catch (const std::exception& e) {
        // Not the orderly stop: the modules built so far are already gone. The
        // button's watcher still runs and must be joined before the exit, or its
        // thread object ends the process with an abort.
        LOG_ERROR(std::string("Cannot start the camera: ") + orv::logSafe(e.what()));
        factory_button_stop();
        return 1;
    }

    try {
        if (!orv::setThreadName("Main thread")) LOG_WARNING("Cannot set thread name!");
        RssiChecker::getValues();
        orv::MonotonicClock clock;
        orv::runMainLoop(running, clock, [orvanto] { orvanto->runTick(); });
    } catch (const std::exception& e) {
        LOG_ERROR(std::string("Catched exception with contents: ") + orv::logSafe(e.what()));
        factory_button_stop();
        return 1;
    }
    factory_button_stop();
    LOG_INFO("Program finished successfully!");
    return 0;
}
