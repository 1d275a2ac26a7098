/*
 * Controls one PWM channel through text files in its own folder, which exists only between export
 * and unexport. The duty is a share from 0 to 1 and is inverted on the way out, so a brighter
 * light means a smaller number in duty_cycle.
 */
#include "PwmChannel.h"

#include <cerrno>
#include <cmath>
#include <cstdio>

#include "SysfsFile.h"
#include "SysfsWrite.h"

std::string PwmChannel::attribute(const char* name) const {
    return chipDir + "/pwm" + std::to_string(channel) + "/" + name;
}

void PwmChannel::exportChannel() {
    try {
        writeWithPrefix(chipDir + "/export", std::to_string(channel), "Error exorting PWM: ");
    } catch (const SysfsError& e) {
        if (e.error() != EBUSY) throw;  // left exported by an earlier run
    }
}

void PwmChannel::unexportChannel() {
    writeWithPrefix(chipDir + "/unexport", std::to_string(channel), "Error unexporting PWM: ");
}

void PwmChannel::enable(bool on) { writeWithPrefix(attribute("enable"), on ? "1" : "0", "Error enabling/disabling PWM: "); }

void PwmChannel::setPeriod() {
    char text[32];
    std::snprintf(text, sizeof(text), "%lu", static_cast<unsigned long>(period));
    writeWithPrefix(attribute("period"), text, "Error setting PWM period: ");
}

unsigned long PwmChannel::dutyValue(uint32_t period, double duty) {
    if (!std::isfinite(duty) || duty < 0) duty = 0;
    if (duty > 1) duty = 1;
    // Fractions are cut off. With a period of 1000000, duty 0.25 gives on = 250000 and the result
    // 750000; duty 1 gives 0.
    uint32_t on = static_cast<uint32_t>(static_cast<double>(period) * duty);
    uint32_t value = period - on;
    if (value > period) value = period;
    return value;
}

void PwmChannel::setDuty(double value) {
    double clamped = value;
    if (!std::isfinite(clamped) || clamped < 0) clamped = 0;
    if (clamped > 1) clamped = 1;
    char text[32];
    std::snprintf(text, sizeof(text), "%lu", dutyValue(period, clamped));
    writeWithPrefix(attribute("duty_cycle"), text, "Error setting PWM duty: ");
    // Stored only once the write has succeeded, so getDuty keeps the previous share after a
    // failure.
    duty = clamped;
}
