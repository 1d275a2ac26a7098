/*
 * Imitates the kernel's GPIO and PWM sysfs classes with ordinary directories and files. sysfs_open
 * remembers the path of each descriptor; sysfs_write looks it up and lets act decide from the path
 * what the write does: make or remove a node, store a value, or refuse with an errno. makeClasses
 * builds the class directories and turns on the journal, which then records refused writes as well
 * as accepted ones. A descriptor that did not come from sysfs_open cannot be written here.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "HostSysfs.h"
#include "SysfsIo.h"

namespace {

// The mutex guards the map, the journal and the flag, not the files; sysfs_write drops it while
// act works on them.
struct State {
    std::mutex mutex;
    std::map<int, std::string> paths;  // open descriptors
    std::vector<hostsysfs::Write> journal;
    bool keepJournal = false;  // a test set up the classes; a daemon keeps none
};

State& state() {
    static State* s = new State();  // used until the very end of the process
    return *s;
}

std::string dirOf(const std::string& p) {
    auto i = p.rfind('/');
    return i == std::string::npos ? std::string(".") : p.substr(0, i);
}
std::string baseOf(const std::string& p) {
    auto i = p.rfind('/');
    return i == std::string::npos ? p : p.substr(i + 1);
}
bool exists(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}
bool putFile(const std::string& p, const std::string& text) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}
std::string getFile(const std::string& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string();
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof(buf));
    ::close(fd);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}
bool parseNumber(const std::string& text, unsigned long* out) {
    std::string t = text;
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
    // A 64-bit unsigned long holds any number of 18 digits, so strtoul cannot overflow. Empty text
    // is refused here, signs by the digit check below.
    if (t.empty() || t.size() > 18) return false;
    for (char c : t)
        if (c < '0' || c > '9') return false;
    *out = std::strtoul(t.c_str(), nullptr, 10);
    return true;
}
std::string trimmed(std::string t) {
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
    return t;
}

// What the kernel does with a write to path; 0 or an errno.
int act(int fd, const std::string& path, const std::string& text) {
    // For gpio/gpio18/value, name is "value" and cls is "gpio18"; for gpio/export, cls is "gpio".
    // That is how the class directory and a single pin are told apart.
    const std::string dir = dirOf(path);
    const std::string name = baseOf(path);
    const std::string cls = baseOf(dir);
    const bool isGpioClass = cls == "gpio";
    const bool isPwmChip = cls.rfind("pwmchip", 0) == 0;
    if ((isGpioClass || isPwmChip) && (name == "export" || name == "unexport")) {
        unsigned long n = 0;
        if (!parseNumber(text, &n)) return EINVAL;
        // Writing 18 to gpio/export leads to gpio/gpio18, and writing 0 to pwmchip0/export leads
        // to pwmchip0/pwm0.
        const std::string node = dir + (isGpioClass ? "/gpio" : "/pwm") + std::to_string(n);
        if (name == "export") {
            if (exists(node)) return EBUSY;
            if (::mkdir(node.c_str(), 0755) != 0) return errno;
            if (isGpioClass) {
                putFile(node + "/direction", "in");
                putFile(node + "/value", "0");
                putFile(node + "/active_low", "0");
            } else {
                putFile(node + "/enable", "0");
                putFile(node + "/period", "0");
                putFile(node + "/duty_cycle", "0");
            }
            return 0;
        }
        if (!exists(node)) return EINVAL;
        // One list serves both kinds of node. Names the node does not have are passed over, but a
        // file left behind would make rmdir fail.
        for (const char* f : {"direction", "value", "active_low", "enable", "period", "duty_cycle"})
            ::unlink((node + "/" + f).c_str());
        return ::rmdir(node.c_str()) == 0 ? 0 : errno;
    }
    // The checks use the trimmed text, while the file gets the text as written, so code that reads
    // it back has to trim again.
    const std::string t = trimmed(text);
    if (cls.rfind("gpio", 0) == 0 && cls != "gpio") {
        if (name == "direction" && t != "in" && t != "out" && t != "high" && t != "low") return EINVAL;
        // An input pin cannot be driven. A fresh export starts as "in", so the direction must be
        // changed before the first value write.
        if (name == "value" && trimmed(getFile(dir + "/direction")) == "in") return EPERM;
        if ((name == "value" || name == "active_low") && t != "0" && t != "1") return EINVAL;
    }
    if (cls.rfind("pwm", 0) == 0 && !isPwmChip) {
        unsigned long v = 0;
        if (!parseNumber(t, &v)) return EINVAL;
        unsigned long other = 0;
        // The duty cycle may not exceed the period, checked from both sides, so the order of
        // writes matters. After an export the period is 0 and must be set before a duty cycle
        // above 0. To go from period 20000 and duty cycle 15000 to period 10000, the duty cycle
        // must be lowered first.
        if (name == "duty_cycle" && parseNumber(getFile(dir + "/period"), &other) && v > other) return EINVAL;
        if (name == "period" && parseNumber(getFile(dir + "/duty_cycle"), &other) && v < other) return EINVAL;
        if (name == "enable" && v > 1) return EINVAL;
    }
    // An attribute store replaces the whole value, wherever the descriptor stands.
    if (::ftruncate(fd, 0) != 0) return errno;
    // Without the cut to zero length, 50 written over 1000 would leave 5000.
    if (::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) return errno ? errno : EIO;
    return 0;
}

}  // namespace

int sysfs_open(const char* path, int flags) {
    int fd = ::open(path, flags | O_CLOEXEC);
    if (fd < 0) return -1;
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.paths[fd] = path;
    return fd;
}

ssize_t sysfs_write(int fd, const void* data, size_t size) {
    auto& s = state();
    std::string path;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        auto it = s.paths.find(fd);
        if (it == s.paths.end()) {
            errno = EBADF;
            return -1;
        }
        path = it->second;
    }
    const std::string text(static_cast<const char*>(data), size);
    int error = act(fd, path, text);
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.keepJournal) s.journal.push_back({path, text, error});
    }
    if (error != 0) {
        errno = error;
        return -1;
    }
    return static_cast<ssize_t>(size);
}

int sysfs_close(int fd) {
    auto& s = state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // Forgotten before closing, since another thread's sysfs_open may get the same number as
        // soon as it is closed, and its entry must survive.
        s.paths.erase(fd);
    }
    return ::close(fd);
}

namespace hostsysfs {

// The prefix is compared as plain text: one ending in gpio1 also matches gpio18, and an empty one
// returns every recorded write.
std::vector<Write> journal(const std::string& prefix) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::vector<Write> out;
    for (const auto& w : s.journal)
        if (w.path.compare(0, prefix.size(), prefix) == 0) out.push_back(w);
    return out;
}

void makeClasses(const std::string& gpioDir, const std::string& pwmChipDir) {
    {
        auto& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.keepJournal = true;
    }
    for (const std::string& d : {gpioDir, pwmChipDir}) {
        std::string cur;
        size_t pos = 0;
        // Creates each parent in turn: /tmp/a gives /tmp, then /tmp/a. mkdir fails for a directory
        // that already exists, and that result is ignored.
        while (pos != std::string::npos) {
            pos = d.find('/', pos + 1);
            cur = d.substr(0, pos);
            if (!cur.empty()) ::mkdir(cur.c_str(), 0755);
        }
        putFile(d + "/export", "");
        putFile(d + "/unexport", "");
    }
}

}  // namespace hostsysfs
