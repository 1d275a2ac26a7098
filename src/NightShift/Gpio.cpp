/*
 * Drives one pin by writing text to sysfs files under classDir. The pin must be exported before
 * its direction or value is written, because the kernel creates the pin's folder on export and
 * removes it on unexport.
 */
#include "Gpio.h"

#include <cerrno>

#include "SysfsFile.h"
#include "SysfsWrite.h"

void Gpio::exportPin() {
    try {
        writeWithPrefix(classDir + "/export", std::to_string(pin), "Error setting GPIO as output: ");
    } catch (const SysfsError& e) {
        if (e.error() != EBUSY) throw;  // left exported by an earlier run
    }
}

void Gpio::setOutput() {
    writeWithPrefix(classDir + "/gpio" + std::to_string(pin) + "/direction", "out", "Error setting GPIO as output: ");
}

void Gpio::setValue(bool on) {
    writeWithPrefix(classDir + "/gpio" + std::to_string(pin) + "/value", on ? "1" : "0",
                    "Error setting/clearing GPIO: ");
}

void Gpio::unexportPin() {
    writeWithPrefix(classDir + "/unexport", std::to_string(pin), "Error setting/clearing GPIO: ");
}
