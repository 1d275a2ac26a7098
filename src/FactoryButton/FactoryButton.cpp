/*
 * Watches a button through the sysfs GPIO files and runs a reset script once it has been held long
 * enough. factory_button_start stores the paths and starts the thread, which sets up the pin and
 * polls it; after a reset the thread idles until factory_button_stop ends it. Start and stop work
 * as a pair, and stop also gives the pin back. The two sides share the atomic flag running, while
 * paths is written before the thread exists.
 */
#include "FactoryButton.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "DevicePaths.h"
#include "Log.h"
#include "Process.h"
#include "SysfsFile.h"
#include "Sleep.h"
#include "ThreadName.h"

namespace {

constexpr unsigned kButtonGpio = 144;
// The counter must exceed 20, so the 21st pressed reading in a row starts the reset, a hold of
// about 2 seconds at 100 ms per reading.
constexpr int kPressedReadings = 20;  // the reset runs on the reading after these

// Being joinable doubles as the "started" mark, and it stays so after the watcher ended on an
// error, until stop joins it.
std::thread watcher;
std::atomic<bool> running{false};
FactoryButtonPaths paths;

std::string gpioFile(const char* name) { return paths.gpioDir + "/gpio" + std::to_string(kButtonGpio) + "/" + name; }

// The export comes first because it makes the pin's directory, where the other two files live.
void setUpButton() {
    char number[16];
    snprintf(number, sizeof(number), "%u", kButtonGpio);
    try {
        SysfsFile::writeText(paths.gpioDir + "/export", number,
                             {"Error opening export file: ", "Error exporting gpio: ", "Error closing export file: "});
    } catch (const SysfsError& e) {
        // Left exported by an earlier run: the pin is there, go on with it.
        if (e.error() != EBUSY) throw;
    }
    SysfsFile::writeText(gpioFile("direction"), "in",
                         {"Error opening direction file: ", "Error setting gpio direction: ",
                          "Error closing direction file: "});
    // The kernel now inverts the value: a low level on the pin reads as 1, which watch() counts as
    // pressed.
    SysfsFile::writeText(gpioFile("active_low"), "1",
                         {"Error opening direction file: ", "Error setting gpio active low: ",
                          "Error closing direction file: "});
}

void watch() {
    setUpButton();
    int fd = ::open(gpioFile("value").c_str(), O_RDONLY | O_CLOEXEC);
    int counter = 0;
    bool resetStarted = false;
    while (running && !resetStarted) {
        // Sleeping at the top makes the failed-read path wait too, instead of spinning.
        orv::sleepMs(100);
        char buf[64];
        ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0) {
            LOG_WARNING_AS("factory_button_check_thread",
                           std::string("Cannot read gpio button value file: ") + std::strerror(errno));
            continue;
        }
        if (n > 0 && buf[0] == '1') {
            if (++counter > kPressedReadings) {
                LOG_INFO_AS("factory_button_check_thread", "Factory button pressed, running the factory reset");
                // Run from an argument vector: no shell between us and the script.
                orv::ProcessOptions options;
                options.captureStdout = false;
                options.captureStderr = false;
                options.timeout = std::chrono::minutes(5);
                orv::runProcess({paths.resetScript}, options);
                resetStarted = true;
                break;
            }
        } else {
            // The press must be unbroken: after 15 pressed readings, one released or empty reading
            // starts the count again from 0.
            counter = 0;
        }
        ::lseek(fd, 0, SEEK_SET);
    }
    while (running) orv::sleepMs(1000);
    if (fd >= 0) ::close(fd);
}

}  // namespace

FactoryButtonPaths factory_button_default_paths() {
    return {orv::devicePath("/sys/class/gpio"), orv::systemProgram("/usr/scripts/factory_reset.sh")};
}

void factory_button_check_thread() {
    if (!orv::setThreadName("Factory Button")) LOG_WARNING("Cannot set thread name!");
    // The watcher must never take the daemon down: a set-up error ends only the watcher.
    try {
        watch();
    } catch (const std::exception& e) {
        LOG_ERROR(std::string("Catched exception in factory button thread: ") + e.what());
    } catch (...) {
        LOG_ERROR("Catched exception in factory button thread");
    }
}

void factory_button_start() { factory_button_start(factory_button_default_paths()); }

void factory_button_start(const FactoryButtonPaths& where) {
    if (watcher.joinable()) {
        LOG_ERROR("Tried to start factory button daemon more than once.");
        return;
    }
    LOG_INFO("Starting factory button check daemon thread");
    paths = where;
    // Must be true before the thread starts, or watch() could find it false and end at once.
    running = true;
    watcher = std::thread(factory_button_check_thread);
}

void factory_button_stop() {
    if (!watcher.joinable()) {
        LOG_ERROR("Factory button daemon not started.");
        return;
    }
    LOG_INFO("Ending factory button check daemon thread");
    running = false;
    // Joined before the unexport, so the pin does not vanish under a watcher still reading it. The
    // wait includes the sleep in progress, up to 1 second after a reset.
    watcher.join();
    char number[16];
    snprintf(number, sizeof(number), "%u", kButtonGpio);
    try {
        SysfsFile::writeText(paths.gpioDir + "/unexport", number,
                             {"Error opening export file: ", "Error exporting gpio: ", "Error closing unexport file: "});
    } catch (const std::exception& e) {
        LOG_ERROR(e.what());
    }
}
