/*
 * Writes a text to a file through the sysfs_* calls and turns the first failing step into a
 * SysfsError that carries both the message and the errno.
 */
#include "SysfsFile.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "SysfsIo.h"

void SysfsFile::writeText(const std::string& path, const std::string& text, const Messages& messages,
                          bool shortWriteIsError) {
    int fd = sysfs_open(path.c_str(), O_WRONLY);
    if (fd < 0) {
        int error = errno;
        throw SysfsError(std::string(messages.open) + std::strerror(error), error);
    }
    ssize_t written = sysfs_write(fd, text.data(), text.size());
    if (written < 0 || (shortWriteIsError && static_cast<size_t>(written) < text.size())) {
        // A short write sets no errno, so EIO stands in. The code is taken before sysfs_close,
        // which could overwrite errno.
        int error = written < 0 ? errno : EIO;
        sysfs_close(fd);
        throw SysfsError(std::string(messages.write) + std::strerror(error), error);
    }
    if (sysfs_close(fd) != 0) {
        int error = errno;
        throw SysfsError(std::string(messages.close) + std::strerror(error), error);
    }
}
