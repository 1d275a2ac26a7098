// Factory-reset button watcher: GPIO 144 polled every 100 ms; a press held for
// more than 20 readings runs the reset script.
#pragma once

#include <string>

struct FactoryButtonPaths {
    std::string gpioDir;      // "/sys/class/gpio" under the device root
    std::string resetScript;  // "/usr/scripts/factory_reset.sh" under the device root
};

FactoryButtonPaths factory_button_default_paths();

void factory_button_start();
// The same on other paths (tests).
void factory_button_start(const FactoryButtonPaths& paths);
void factory_button_stop();
void factory_button_check_thread();
