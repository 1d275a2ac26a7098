/*
 * Appends formatted lines to one process-wide log file, or to standard error while none is open.
 * log_init swaps the descriptor in and log_deinit takes it out; log_printf formats first, then
 * writes under the same mutex, so the descriptor cannot be closed during a write.
 */
#include "log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

std::mutex g_mutex;
int g_fd = -1;

// Creates each prefix in turn: "/run/a" gives "/run", then "/run/a". Results are ignored because a
// directory may already exist; log_init's open shows whether the path is usable.
void makeDirs(const std::string& dir) {
    std::string path;
    for (size_t pos = 0; pos != std::string::npos;) {
        size_t next = dir.find('/', pos + 1);
        path = dir.substr(0, next);
        if (!path.empty()) {
            ::mkdir(path.c_str(), 0755);
        }
        pos = next;
    }
}

// Continues after a partial or interrupted write; another error drops the rest of the data.
void writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

}  // namespace

extern "C" int log_init(const char* program, const log_init_param_t* param) {
    if (program == nullptr || param == nullptr) return -1;
    std::string dir(param->logDir, strnlen(param->logDir, sizeof(param->logDir)));
    if (dir.empty()) return -1;
    std::string base(program);
    size_t slash = base.rfind('/');
    if (slash != std::string::npos) base = base.substr(slash + 1);
    if (base.empty()) base = "log";
    makeDirs(dir);
    std::string path = dir + "/" + base + ".INFO";
    // Opened before the lock is taken and the old descriptor closed, so a failure here leaves the
    // current log in use.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_fd >= 0) ::close(g_fd);
    g_fd = fd;
    return 0;
}

extern "C" void log_deinit(void) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_fd >= 0) ::close(g_fd);
    g_fd = -1;
}

extern "C" void log_printf(const char* /*file*/, const char* /*function*/, int /*line*/, int /*level*/,
                           const char* format, ...) {
    char stackBuf[1024];
    va_list ap;
    va_start(ap, format);
    va_list ap2;
    // The first vsnprintf uses up ap, so the second pass for a long line needs its own copy.
    va_copy(ap2, ap);
    int n = vsnprintf(stackBuf, sizeof(stackBuf), format, ap);
    va_end(ap);
    std::string line;
    if (n < 0) {
        va_end(ap2);
        return;
    }
    if (static_cast<size_t>(n) < sizeof(stackBuf)) {
        line.assign(stackBuf, static_cast<size_t>(n));
    } else {
        // n excludes the terminating NUL: 1024 characters overflow stackBuf and need 1025 bytes
        // here, trimmed back to 1024 afterwards.
        line.resize(static_cast<size_t>(n) + 1);
        vsnprintf(&line[0], line.size(), format, ap2);
        line.resize(static_cast<size_t>(n));
    }
    va_end(ap2);
    line.push_back('\n');
    std::lock_guard<std::mutex> lock(g_mutex);
    // One write per line with O_APPEND: lines of concurrent writers never interleave
    // and a reader sees each line as soon as it is logged.
    writeAll(g_fd >= 0 ? g_fd : STDERR_FILENO, line.data(), line.size());
}
