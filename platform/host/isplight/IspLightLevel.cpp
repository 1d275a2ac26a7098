/*
 * Reads a small text file afresh on each call and turns its leading decimal number into an
 * int32_t; a file that cannot be opened or parsed gives -1.
 */
#include "IspLightLevel.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "DevicePaths.h"

int32_t ispLightLevel(int isp) {
    const std::string path = orv::devicePath("/run/isp" + std::to_string(isp) + "_light_level");
    FILE* f = std::fopen(path.c_str(), "re");
    if (f == nullptr) return -1;
    char buf[32] = {0};
    size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    char* end = nullptr;
    // strtol reports overflow through errno and never clears it.
    errno = 0;
    long v = std::strtol(buf, &end, 10);
    if (end == buf || errno != 0 || v < INT32_MIN || v > INT32_MAX) return -1;
    return static_cast<int32_t>(v);
}
