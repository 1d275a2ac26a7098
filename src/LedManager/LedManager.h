// The two status LEDs (GPIO 145 and 237) and the "LED Manager" thread that
// steps their patterns every 100 ms.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "DevicePaths.h"
#include "LedBlinker.h"
#include "LedPattern.h"

class LedManager {
public:
    explicit LedManager(const std::string& gpioDir = orv::devicePath("/sys/class/gpio"));
    ~LedManager();
    LedManager(const LedManager&) = delete;
    LedManager& operator=(const LedManager&) = delete;

    void turnOff(int led);
    void turnOn(int led);
    void setPattern(int led, const LedPattern& pattern);

    // True while the thread runs (it ends early after an export or tick error).
    bool isThreadRunning() const { return threadRunning.load(); }

private:
    void __loop();
    void __tick();
    void __stepLed(int led);
    void __applyPattern(int led, const LedPattern& pattern);
    void __writeLed(int led, bool on);
    void __exportGpio(unsigned gpio);
    void __unexportGpio(unsigned gpio);

    std::string gpioDir;
    std::atomic<bool> running{true};
    std::atomic<bool> threadRunning{false};
    std::thread loopTask;
    std::mutex mutex;
    LedBlinker leds[2];
};
