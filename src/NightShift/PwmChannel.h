#pragma once

#include <cstdint>
#include <string>

// One channel of a sysfs PWM chip. The duty is the light's output share; the file
// receives period x (1 - duty), the channel's inverted polarity.
class PwmChannel {
public:
    PwmChannel(const std::string& chipDir, uint32_t channel, uint32_t period)
        : chipDir(chipDir), channel(channel), period(period) {}
    void exportChannel();  // an already exported channel is taken over as it is
    void unexportChannel();
    void enable(bool on);
    void setPeriod();
    void setDuty(double duty);
    double getDuty() const { return duty; }
    // The value written for a duty: period x (1 - clamped duty).
    static unsigned long dutyValue(uint32_t period, double duty);

private:
    std::string attribute(const char* name) const;
    std::string chipDir;
    uint32_t channel;
    uint32_t period;
    double duty = 0;
};
