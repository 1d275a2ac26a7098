#pragma once

#include <cstdint>
#include <string>

// One sysfs GPIO output of the night shift.
class Gpio {
public:
    Gpio(const std::string& classDir, uint32_t pin) : classDir(classDir), pin(pin) {}
    void exportPin();  // an already exported pin is taken over as it is
    void setOutput();
    void setValue(bool on);
    void unexportPin();
    uint32_t getPin() const { return pin; }

private:
    std::string classDir;
    uint32_t pin;
};
