/*
 * Writes a text to a file in a single write call and reports failures as SysfsError with the
 * errno, which lets callers treat a case such as EBUSY differently.
 */
#include "SysfsWrite.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "SysfsFile.h"
#include "SysfsIo.h"

void __writeFile(const std::string& path, const std::string& text) {
    int fd = sysfs_open(path.c_str(), O_WRONLY);
    if (fd < 0) {
        int error = errno;
        throw SysfsError(std::string("Error opening file: ") + std::strerror(error), error);
    }
    ssize_t n = sysfs_write(fd, text.data(), text.size());
    // Saved before the close, which may change errno. A short write sets no errno and is reported
    // as EIO.
    int error = n < 0 ? errno : EIO;
    sysfs_close(fd);
    if (n < 0 || static_cast<size_t>(n) != text.size()) {
        throw SysfsError(std::string("Error writing to file: ") + std::strerror(error), error);
    }
}

void writeWithPrefix(const std::string& path, const std::string& text, const std::string& prefix) {
    try {
        __writeFile(path, text);
    } catch (const SysfsError& e) {
        throw SysfsError(prefix + e.what(), e.error());
    }
}
