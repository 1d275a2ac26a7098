/*
 * Construction sets up both pins and the PWM channel, claims the single-instance flag, reads the
 * settings and starts a thread that does the switching from then on. Each round either compares
 * the sensor level with two thresholds or applies the manual setting, and a switch writes the pins
 * before the light. The destructor joins the thread before it releases the devices, because a
 * running round would still write to them.
 */
#include "NightShift.h"

#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "IspLightSensor.h"
#include "Log.h"
#include "PersistenceManager.h"
#include "Sleep.h"
#include "ThreadName.h"

namespace {

std::atomic<bool> nightShiftExists{false};

// Levels from 350 to 420 change nothing, so a scene hovering near one threshold does not flip the
// state back and forth: 349 switches to night, and it then takes 421 to return to day.
constexpr uint32_t kNightLevel = 349;  // at or below: night
constexpr uint32_t kDayLevel = 421;    // at or above: day

using orv::sleepMs;

// One step of undoing the set-up: a failure is logged and the remaining steps still run.
template <typename Step>
void undoStep(const char* what, Step step) {
    try {
        step();
    } catch (const std::exception& e) {
        LOG_WARNING_AS("NightShift", std::string("Cannot ") + what + ": " + e.what());
    } catch (...) {
        LOG_WARNING_AS("NightShift", std::string("Cannot ") + what);
    }
}

// A whole decimal number of the setting, or false.
bool parseDouble(const std::string& text, double* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(text.c_str(), &end);
    // strtod stops at the first character it cannot use, so "0.5x" leaves end at the x and is
    // refused; "1e999" fails through ERANGE and "nan" through isfinite.
    if (end == text.c_str() || *end != '\0' || errno == ERANGE || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

bool parseInt(const std::string& text, int32_t* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    // Where long has 64 bits, the comparison with the int32_t limits catches what ERANGE lets
    // through, such as 3000000000.
    if (end == text.c_str() || *end != '\0' || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

}  // namespace

NightShift::NightShift() : NightShift(Paths(), std::make_unique<IspLightSensor>()) {}

NightShift::NightShift(const Paths& paths, std::unique_ptr<LightSensor> lightSensor)
    : sensor(std::move(lightSensor)),
      firstGpio(paths.gpioDir, 235),
      secondGpio(paths.gpioDir, 236),
      light(paths.pwmChipDir, 8, 1000000) {
    // Refused before any device is touched, so the first one's devices stay as they are.
    if (nightShiftExists.load()) throw std::runtime_error("Night Shift can only be created once!");
    __construct();
}

void NightShift::__construct() {
    // Each step that succeeded is undone when a later one fails.
    int done = 0;
    try {
        firstGpio.exportPin();
        // Counts exported devices, not finished steps: if setOutput fails next, done is already 1
        // and the pin is still released.
        done = 1;
        firstGpio.setOutput();
        secondGpio.exportPin();
        done = 2;
        secondGpio.setOutput();
        light.exportChannel();
        done = 3;
        // The period must come before the duty: setDuty(0) writes the whole period, 1000000, and
        // the kernel refuses a duty cycle longer than the period. Enabling comes last, so the
        // light starts dark.
        light.setPeriod();
        light.setDuty(0);
        light.enable(true);
    } catch (...) {
        if (done >= 3) {
            undoStep("switch the light off", [&] { light.enable(false); });
            undoStep("release the light channel", [&] { light.unexportChannel(); });
        }
        if (done >= 2) {
            undoStep("release the second filter pin", [&] { secondGpio.unexportPin(); });
        }
        if (done >= 1) {
            undoStep("release the first filter pin", [&] { firstGpio.unexportPin(); });
        }
        throw;
    }
    bool expected = false;
    if (!nightShiftExists.compare_exchange_strong(expected, true)) {
        __release();
        throw std::runtime_error("Night Shift can only be created once!");
    }
    try {
        // Must be done before the thread starts: nightDuty is a plain field that the loop reads
        // without a lock.
        __readSettings();
        thread = std::thread(&NightShift::__loop, this);
    } catch (...) {
        // No destructor runs when a constructor throws, so the flag and the devices have to be
        // given back here.
        nightShiftExists = false;
        __release();
        throw;
    }
}

void NightShift::__readSettings() {
    auto& pm = PersistenceManager::getInstance();
    autoMode = pm.get("night_mode_auto") == "1";
    manualNight = pm.get("night_mode_active") == "1";
    // Malformed numbers fall back to the defaults instead of stopping the daemon's start.
    const std::string pwm = pm.get("pwm_level");
    double level = -1;
    if (!pwm.empty() && !parseDouble(pwm, &level)) {
        LOG_WARNING_AS("NightShift", "Invalid pwm_level setting, using the default light level");
        level = -1;
    }
    nightDuty = level;
    const std::string high = pm.get("high_level");
    if (!high.empty() && !parseInt(high, &highLevel)) {
        LOG_WARNING_AS("NightShift", "Invalid high_level setting, using 0");
        highLevel = 0;
    }
    const std::string low = pm.get("low_level");
    if (!low.empty() && !parseInt(low, &lowLevel)) {
        LOG_WARNING_AS("NightShift", "Invalid low_level setting, using 0");
        lowLevel = 0;
    }
}

void NightShift::__release() {
    // The light goes off first, since its enable file disappears with the channel.
    undoStep("switch the light off", [&] { light.enable(false); });
    undoStep("release the light channel", [&] { light.unexportChannel(); });
    undoStep("release the second filter pin", [&] { secondGpio.unexportPin(); });
    undoStep("release the first filter pin", [&] { firstGpio.unexportPin(); });
}

NightShift::~NightShift() {
    running = false;
    if (thread.joinable()) thread.join();
    nightShiftExists = false;
    __release();
}

void NightShift::setAutoMode(bool on) {
    if (on == autoMode.load()) return;
    if (on) {
        // Reset before autoMode is set; the other way round, this could wipe the filled mark of a
        // sample the loop has just taken.
        windowIndex = 0;
        windowFilled = false;
    }
    autoMode = on;
}

void NightShift::__setGpiosNight() {
    // The pin that goes low is written first, so a change from day passes through both pins low,
    // not both high. __setGpiosDay keeps the same order.
    secondGpio.setValue(false);
    firstGpio.setValue(true);
}

void NightShift::__setGpiosDay() {
    firstGpio.setValue(false);
    secondGpio.setValue(true);
}

// Without a usable pwm_level, nightDuty is -1 and the light runs at half output; a setting of 0
// also gives 0.5, not darkness.
void NightShift::__lightOn() { light.setDuty(nightDuty > 0 ? nightDuty : 0.5); }

void NightShift::__lightOff() { light.setDuty(0); }

void NightShift::__setNightMode(bool night) {
    const bool before = nightState.load();
    nightState = night;
    try {
        if (night) {
            __setGpiosNight();
            __lightOn();
        } else {
            __setGpiosDay();
            __lightOff();
        }
    } catch (...) {
        // Not switched: the next round tries again.
        nightState = before;
        throw;
    }
}

void NightShift::__round() {
    if (autoMode) {
        int32_t level = sensor->getLightValue();
        windowSample = level;
        windowFilled = true;
        // Compared unsigned: "no level" (-1) counts as the brightest scene.
        const uint32_t value = static_cast<uint32_t>(level);
        // The state check spares the devices a rewrite in every round. A level of -1 becomes
        // 4294967295 here and so leads to day.
        if (value <= kNightLevel) {
            if (!nightState) __setNightMode(true);
        } else if (value >= kDayLevel) {
            if (nightState) __setNightMode(false);
        }
    } else {
        // Manual mode writes the devices in each round whatever the state was, so a failed write
        // is repeated even though nightState already holds the target.
        nightState = manualNight.load();
        __setNightMode(nightState);
    }
}

void NightShift::__loop() {
    orv::setThreadName("Night Shift");
    // A failed write is logged once and tried again on the next round; nothing leaves the thread.
    auto report = [this](const std::string& text) {
        if (text != lastRoundError) LOG_ERROR_AS("__loop", "Catched exception in Night Shift loop: " + text);
        lastRoundError = text;
    };
    try {
        // nightState starts as false, so this run through both positions ends in the day one to
        // match it.
        __setGpiosNight();
        sleepMs(250);
        __setGpiosDay();
    } catch (const std::exception& e) {
        report(e.what());
    }
    while (running) {
        sleepMs(200);
        // Looked at again after the sleep, so that a stop requested meanwhile starts no further
        // round.
        if (!running) break;
        try {
            __round();
            // A good round forgets the last error, so the same fault is logged again if it comes
            // back later.
            lastRoundError.clear();
        } catch (const std::exception& e) {
            report(e.what());
        } catch (...) {
            report("unknown error");
        }
    }
}
