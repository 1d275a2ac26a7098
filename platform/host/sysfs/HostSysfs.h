// Host-only view of the emulated sysfs: a journal of every write, for tests.
#pragma once

#include <string>
#include <vector>

namespace hostsysfs {

struct Write {
    std::string path;
    std::string text;
    int error = 0;  // 0 accepted, else the errno the write failed with
};

// Writes whose path starts with prefix, oldest first. Kept from the first
// makeClasses() on: a daemon, which never calls it, keeps no journal.
std::vector<Write> journal(const std::string& prefix);

// Creates an empty GPIO class (export, unexport) and a PWM chip (export, unexport)
// under root, as the kernel shows them before anything is exported; starts the
// journal.
void makeClasses(const std::string& gpioDir, const std::string& pwmChipDir);

}  // namespace hostsysfs
