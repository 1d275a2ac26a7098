// Day/night switching: GPIOs 235 and 236 at opposite levels and the infrared
// light on PWM channel 8, decided from the scene light level (with hysteresis)
// or by the manual setting, in the "Night Shift" thread every 200 ms.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "DevicePaths.h"
#include "Gpio.h"
#include "LightSensor.h"
#include "PwmChannel.h"

class NightShift {
public:
    struct Paths {
        std::string gpioDir = orv::devicePath("/sys/class/gpio");
        std::string pwmChipDir = orv::devicePath("/sys/class/pwm/pwmchip0");
    };

    NightShift();
    // Tests: other sysfs folders and their own light sensor.
    NightShift(const Paths& paths, std::unique_ptr<LightSensor> sensor);
    ~NightShift();
    NightShift(const NightShift&) = delete;
    NightShift& operator=(const NightShift&) = delete;

    void setAutoMode(bool on);
    bool isAutoMode() const { return autoMode.load(); }
    bool isNight() const { return nightState.load(); }
    // The light-level window (one sample).
    int32_t getLightWindowIndex() const { return windowIndex.load(); }
    bool isLightWindowFilled() const { return windowFilled.load(); }
    double getNightDuty() const { return nightDuty; }

private:
    void __construct();
    void __readSettings();
    void __release();
    void __loop();
    void __round();
    void __setGpiosNight();
    void __setGpiosDay();
    void __lightOn();
    void __lightOff();
    void __setNightMode(bool night);

    std::unique_ptr<LightSensor> sensor;
    std::atomic<bool> running{true};
    Gpio firstGpio;
    Gpio secondGpio;
    PwmChannel light;
    std::thread thread;
    std::atomic<bool> autoMode{false};
    std::atomic<bool> manualNight{false};
    std::atomic<bool> nightState{false};
    std::atomic<int32_t> windowSample{0};
    std::atomic<int32_t> windowIndex{0};
    std::atomic<bool> windowFilled{false};
    double nightDuty = -1;
    int32_t highLevel = 0;
    int32_t lowLevel = 0;
    std::string lastRoundError;
};
