// Host side of the motor device calls: descriptors opened on a path with a
// simulated driver lead to that driver; nothing here touches real hardware.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "SimulatedSsp.h"
#include "SspDevice.h"

namespace {

// byPath tells which driver an open reaches, byFd which driver a descriptor was opened on. Both
// share ownership, so after a detach or a replacing attach, descriptors already open keep their
// old driver. The mutex guards both maps and is released before a call into a driver, which takes
// its own lock.
struct Registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<SimulatedSsp>> byPath;
    std::map<int, std::shared_ptr<SimulatedSsp>> byFd;
};

Registry& registry() {
    static Registry* r = new Registry();  // outlives every static user at exit
    return *r;
}

// Returns a copy of the shared pointer, so a driver in the middle of a poll stays alive when
// another thread closes the descriptor. Null means the number did not come from ssp_open or is
// closed again.
std::shared_ptr<SimulatedSsp> driverOf(int fd) {
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.byFd.find(fd);
    return it == r.byFd.end() ? nullptr : it->second;
}

}  // namespace

std::shared_ptr<SimulatedSsp> SimulatedSsp::attach(const std::string& path, const Config& config) {
    auto dev = std::make_shared<SimulatedSsp>(config);
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.byPath[path] = dev;
    return dev;
}

void SimulatedSsp::detach(const std::string& path) {
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.byPath.erase(path);
}

std::shared_ptr<SimulatedSsp> SimulatedSsp::find(const std::string& path) {
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.byPath.find(path);
    return it == r.byPath.end() ? nullptr : it->second;
}

int ssp_open(const char* path, int flags) {
    if (path == nullptr) {
        errno = EFAULT;
        return -1;
    }
    // The mask keeps just the access mode, so O_RDWR | O_NONBLOCK passes while O_RDONLY is
    // refused.
    if ((flags & O_ACCMODE) != O_RDWR) {
        errno = EACCES;
        return -1;
    }
    auto& r = registry();
    std::shared_ptr<SimulatedSsp> dev;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = r.byPath.find(path);
        if (it != r.byPath.end()) dev = it->second;
    }
    if (!dev) {
        // The device root holds a node for the driver; without it there is no device.
        struct stat st {};
        // stat leaves its errno, such as ENOENT, for the caller.
        if (::stat(path, &st) != 0) return -1;
        std::lock_guard<std::mutex> lock(r.mutex);
        auto& slot = r.byPath[path];
        // The lock was free during stat, so another thread may have filled the slot; that driver
        // is kept and both opens share it.
        if (!slot) slot = std::make_shared<SimulatedSsp>(SimulatedSsp::Config());
        dev = slot;
    }
    // A real descriptor number, so that it is unique and closing it is real.
    int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    dev->opened();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.byFd[fd] = dev;
    return fd;
}

int ssp_ioctl(int fd, unsigned long request, void* arg) {
    auto dev = driverOf(fd);
    if (!dev) {
        errno = EBADF;
        return -1;
    }
    int error = dev->handleIoctl(request, arg);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

int ssp_poll(struct pollfd* fds, nfds_t count, int timeoutMs) {
    int ready = 0;
    for (nfds_t i = 0; i < count; ++i) {
        fds[i].revents = 0;
        auto dev = driverOf(fds[i].fd);
        if (!dev) {
            fds[i].revents = POLLNVAL;
            ++ready;
            continue;
        }
        // With one descriptor the driver waits up to timeoutMs; with several, each is looked at
        // without waiting.
        int error = dev->handlePoll(fds[i].events, &fds[i].revents, count == 1 ? timeoutMs : 0);
        if (error != 0) {
            errno = error;
            return -1;
        }
        if (fds[i].revents) ++ready;
    }
    return ready;
}

int ssp_close(int fd) {
    auto& r = registry();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        // The entry goes before the number is closed: once closed, the kernel may give the number
        // to another thread's ssp_open, whose new entry a later erase would drop.
        if (r.byFd.erase(fd) == 0) {
            errno = EBADF;
            return -1;
        }
    }
    return ::close(fd);
}
