/*
 * Polls a signal file on a background thread and publishes three rounded integers that callers
 * read without touching the file. getValues builds one process-wide checker, whose constructor
 * starts __checkLoop and sleeps until firstRead is set. A pass of the loop runs __checkOnce, which
 * reads the file, hands the text to parse and stores the result in vals under the mutex that
 * values() also takes. The destructor clears running, wakes the pause and joins the thread.
 */
#include "RssiChecker.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "DevicePaths.h"
#include "Log.h"
#include "ThreadName.h"

namespace {

// The value of one "name:value" line: after the first colon, up to the next colon.
std::string valueText(const std::string& line) {
    // A line "a:-61:b" gives "-61"; a line without a colon gives "", which std::stod in parse
    // rejects with std::invalid_argument.
    size_t colon = line.find(':');
    if (colon == std::string::npos) return "";
    size_t end = line.find(':', colon + 1);
    return line.substr(colon + 1, end == std::string::npos ? std::string::npos : end - colon - 1);
}

}  // namespace

RssiChecker::Values RssiChecker::getValues() {
    static RssiChecker checker(orv::devicePath("/proc/net/rtl8188fu/wlan0/rx_signal"));
    return checker.values();
}

RssiChecker::RssiChecker(std::string file, std::chrono::milliseconds p)
    : signalFile(std::move(file)), period(p) {
    running = true;
    thread = std::thread(&RssiChecker::__checkLoop, this);
    // Callers get a measured level (or zeros) from the start.
    while (!firstRead) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

RssiChecker::~RssiChecker() {
    {
        // Clearing running under the mutex keeps the notify from falling between the loop's check
        // and its wait, which would hold up join() for a whole period.
        std::lock_guard<std::mutex> lock(mutex);
        running = false;
    }
    wake.notify_all();
    if (thread.joinable()) thread.join();
}

RssiChecker::Values RssiChecker::values() const {
    std::lock_guard<std::mutex> lock(mutex);
    return vals;
}

RssiChecker::Values RssiChecker::parse(const std::string& text) {
    Values out{0, 0, 0};
    size_t pos = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        std::string line;
        if (pos <= text.size()) {
            size_t nl = text.find('\n', pos);
            line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
            // After the last line pos becomes size + 1, so a further round gets an empty line and
            // fails in std::stod.
            pos = nl == std::string::npos ? text.size() + 1 : nl + 1;
        }
        double v = std::stod(valueText(line));
        // "nan", "inf" and huge numbers convert, but are no signal level.
        double r = std::round(v);
        if (!std::isfinite(r) || r < std::numeric_limits<int32_t>::min() || r > std::numeric_limits<int32_t>::max()) {
            throw std::out_of_range("stod");
        }
        out[i] = static_cast<int32_t>(r);
    }
    return out;
}

void RssiChecker::__checkOnce() {
    int fd = ::open(signalFile.c_str(), O_RDONLY | O_CLOEXEC);
    // A failed open or read leaves the previous values in place, while text that cannot be parsed
    // sets all three to zero.
    if (fd < 0) {
        LOG_WARNING(std::string("Unable to open RSSI quality file: ") + std::strerror(errno));
        return;
    }
    char buf[256];
    ssize_t n;
    do {
        n = ::read(fd, buf, sizeof(buf));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        int err = errno;
        ::close(fd);
        LOG_WARNING(std::string("Unable to read RSSI quality: ") + std::strerror(err));
        return;
    }
    std::string text(buf, static_cast<size_t>(n));
    text.resize(std::strlen(text.c_str()));
    Values next{0, 0, 0};
    try {
        next = parse(text);
    } catch (const std::exception& e) {
        LOG_WARNING(std::string("Error converting value: ") + e.what());
        next = Values{0, 0, 0};
    }
    ::close(fd);
    std::lock_guard<std::mutex> lock(mutex);
    vals = next;
}

void RssiChecker::__checkLoop() {
    LOG_INFO("Starting RSSI quality checker loop");
    if (!orv::setThreadName("RSSI Checker")) LOG_WARNING("Cannot set thread name!");
    while (running) {
        try {
            __checkOnce();
        } catch (const std::exception& e) {
            LOG_WARNING(std::string("Catched exception reading RSSI quality: ") + e.what());
        }
        // Set even after a failed pass: the constructor waits for it and would hang while the file
        // cannot be read.
        firstRead = true;
        // The pause ends early when the checker is destroyed.
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait_for(lock, period, [this] { return !running; });
    }
    LOG_INFO("Ending RSSI quality checker loop");
}
