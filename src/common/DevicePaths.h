// Fixed device paths and system programs. On the camera the device root is empty
// and programs are found by name; the host build puts both under its build tree.
#pragma once

#include <string>

namespace orv {

// The device root fixed at build time ("" on the camera).
const std::string& deviceRoot();

// A fixed device path such as "/mnt/UDISK/clips" joined to the device root.
std::string devicePath(const std::string& path);

// Where to run a system program from: a bare name ("fw_printenv") resolves to the
// host stand-in folder on the host; an absolute path ("/usr/scripts/factory_reset.sh")
// is joined to the device root.
std::string systemProgram(const std::string& program);

}  // namespace orv
