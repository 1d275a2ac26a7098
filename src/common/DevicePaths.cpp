/*
 * Joins device paths to a root fixed at build time and chooses the folder system programs run
 * from; an absolute program path skips the host folder.
 */
#include "DevicePaths.h"

#include "orv_build_config.h"

namespace orv {

const std::string& deviceRoot() {
    static const std::string root(ORV_BUILD_DEVROOT);
    return root;
}

std::string devicePath(const std::string& path) { return deviceRoot() + path; }

std::string systemProgram(const std::string& program) {
    if (!program.empty() && program[0] == '/') return devicePath(program);
    static const std::string hostBin(ORV_BUILD_HOST_BIN);
    if (hostBin.empty()) return program;
    return hostBin + "/" + program;
}

}  // namespace orv
