/*
 * Drives two LEDs from a background thread that exports their pins, steps both patterns at each
 * tick and unexports the pins when it ends. Callers set patterns from their own threads; these
 * calls and the ticks share the LED states under one mutex. A new pattern is written to the pin at
 * once, in the caller's thread, and the ticks carry it on.
 */
#include "LedManager.h"

#include <time.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "Log.h"
#include "SysfsFile.h"
#include "ThreadName.h"

namespace {

// The index is the LED number that callers pass, 0 or 1.
constexpr unsigned kLedGpio[2] = {145, 237};
std::atomic<LedManager*> existing{nullptr};

void sleepUntil(const std::chrono::system_clock::time_point& t) {
    // std::this_thread::sleep_until resumes after a signal by itself.
    std::this_thread::sleep_until(t);
}

}  // namespace

LedManager::LedManager(const std::string& dir) : gpioDir(dir) {
    LedManager* none = nullptr;
    // Test and claim are one atomic step, so two constructors at once cannot both succeed.
    if (!existing.compare_exchange_strong(none, this)) {
        throw std::runtime_error("Tried to create more than one LED Manager");
    }
    // Set before the thread starts: a set-up that fails quickly sets it to false, and setting it
    // afterwards would hide that.
    threadRunning = true;
    loopTask = std::thread(&LedManager::__loop, this);
}

LedManager::~LedManager() {
    if (loopTask.joinable()) {
        running = false;
        loopTask.join();
    }
    // Cleared after the join, so a new manager cannot export pins that the old thread is about to
    // unexport.
    existing = nullptr;
}

// With one of the two tick counts at 0 the stepping does not toggle the LED, so this level and
// that of turnOn hold until the next pattern.
void LedManager::turnOff(int led) { setPattern(led, LedPattern{0, 1, 0, 0}); }

void LedManager::turnOn(int led) { setPattern(led, LedPattern{1, 0, 0, 1}); }

void LedManager::setPattern(int led, const LedPattern& pattern) {
    std::lock_guard<std::mutex> lock(mutex);
    __applyPattern(led, pattern);
}

void LedManager::__applyPattern(int led, const LedPattern& pattern) {
    // Other LED numbers are ignored without an error; they would index past both arrays.
    if (led != 0 && led != 1) return;
    leds[led].apply(pattern, [&](bool on) { __writeLed(led, on); });
}

void LedManager::__writeLed(int led, bool on) {
    SysfsFile::writeText(gpioDir + "/gpio" + std::to_string(kLedGpio[led]) + "/value", on ? "1" : "0",
                         {"Error opening LED file: ", "Error setting LED: ", "Error closing LED file: "}, false);
}

void LedManager::__stepLed(int led) {
    leds[led].step([&](bool on) { __writeLed(led, on); });
}

void LedManager::__tick() {
    std::lock_guard<std::mutex> lock(mutex);
    __stepLed(0);
    __stepLed(1);
}

void LedManager::__exportGpio(unsigned gpio) {
    try {
        SysfsFile::writeText(gpioDir + "/export", std::to_string(gpio),
                             {"Error opening export file: ", "Error exporting gpio: ", "Error closing export file: "});
    } catch (const SysfsError& e) {
        // Left exported by an earlier run: take it over as it is.
        if (e.error() != EBUSY) throw;
    }
    SysfsFile::writeText(gpioDir + "/gpio" + std::to_string(gpio) + "/direction", "out",
                         {"Error opening direction file: ", "Error setting gpio direction: ",
                          "Error closing direction file: "});
}

void LedManager::__unexportGpio(unsigned gpio) {
    SysfsFile::writeText(gpioDir + "/unexport", std::to_string(gpio),
                         {"Error opening unexport file: ", "Error unexporting gpio: ", "Error closing unexport file: "});
}

void LedManager::__loop() {
    orv::setThreadName("LED Manager");
    // No error leaves this thread; a failed set-up or tick only ends it.
    try {
        __exportGpio(kLedGpio[0]);
        __exportGpio(kLedGpio[1]);
    } catch (const std::exception& e) {
        LOG_ERROR(std::string("LED manager cannot set up its pins: ") + e.what());
        threadRunning = false;
        return;
    } catch (...) {
        LOG_ERROR("LED manager cannot set up its pins");
        threadRunning = false;
        return;
    }
    try {
        // Each wait is counted from the end of the previous tick, so a tick that takes 5 ms makes
        // the period about 105 ms. Delays are not caught up with a burst of ticks.
        auto next = std::chrono::system_clock::now() + std::chrono::milliseconds(100);
        while (running) {
            sleepUntil(next);
            __tick();
            next = std::chrono::system_clock::now() + std::chrono::milliseconds(100);
        }
    } catch (const std::exception& e) {
        LOG_ERROR(std::string("LED manager loop ended: ") + e.what());
    } catch (...) {
        LOG_ERROR("LED manager loop ended");
    }
    // Also reached after a tick error. Each pin has its own try block, so a failure on the first
    // does not keep the second exported.
    for (const unsigned gpio : kLedGpio) {
        try {
            __unexportGpio(gpio);
        } catch (const std::exception& e) {
            LOG_WARNING(std::string("Cannot release LED pin: ") + e.what());
        }
    }
    threadRunning = false;
}
