// Host stand-in of the motor driver: moves at a fixed step rate, reports ready
// through poll, and refuses requests that arrive out of order (a request while an
// initialisation or a move runs, anything before the first initialisation, bad
// records), so that a protocol slip of the caller shows up as a failed request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class SimulatedSsp {
public:
    struct Config {
        double stepsPerSecond = 2000.0;                    // the same at every speed
        std::chrono::milliseconds initTime{200};           // busy time of an initialisation
        int32_t maxX = 4098;                               // end stops: 0..maxX, 0..maxY
        int32_t maxY = 1100;
        int32_t startX = 0;                                // position after an initialisation
        int32_t startY = 0;
    };

    // One request as the driver received it.
    struct Request {
        unsigned long request = 0;
        int32_t direction = 0;
        int32_t speed = 0;
        int32_t steps = 0;
        int error = 0;  // 0 accepted, else the errno it was answered with
        std::string text() const;  // "6D06", "6D01", "6D03", "move(3,9,1992)"
    };

    explicit SimulatedSsp(const Config& config);

    // Registers a driver for a device path (replacing an earlier one); ssp_open of
    // that path then reaches it. A path without a registered driver gets a default
    // one on open when a file exists there (the device root's stand-in node).
    static std::shared_ptr<SimulatedSsp> attach(const std::string& path, const Config& config);
    static std::shared_ptr<SimulatedSsp> attach(const std::string& path) { return attach(path, Config()); }
    static void detach(const std::string& path);
    static std::shared_ptr<SimulatedSsp> find(const std::string& path);

    // Accepted requests in order, as text ("6D06", "move(3,9,1992)", ...).
    std::vector<std::string> requestLog() const;
    std::vector<Request> requests() const;
    // Requests refused because they broke the protocol (not injected faults), as text
    // with the reason.
    std::vector<std::string> refusals() const;
    size_t openCount() const;

    // Test controls.
    void failNext(unsigned long request, int error, int times = 1);  // injected device error
    void failNextPoll(int error, int times = 1);
    void setHold(bool hold);  // while held, a running initialisation or move does not end
    bool ready() const;
    void position(int32_t* x, int32_t* y) const;
    // Blocks until `count` requests were accepted or the time is up.
    bool waitForRequests(size_t count, std::chrono::milliseconds timeout) const;

    // Driver side, used by the ssp_* calls.
    int handleIoctl(unsigned long request, void* arg);  // 0 or an errno
    int handlePoll(short events, short* revents, int timeoutMs);  // 0 or an errno
    void opened();

private:
    using Clock = std::chrono::steady_clock;
    void settleLocked(Clock::time_point now);
    bool readyLocked(Clock::time_point now) const;
    bool heldLocked() const;
    int refuseLocked(Request req, int error, const std::string& reason);
    void positionAtLocked(Clock::time_point now, int32_t* x, int32_t* y) const;

    Config config_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool initialised_ = false;
    bool hold_ = false;
    // The running job: an initialisation (axis 0) or a move on axis 1 (x) or 2 (y).
    bool busy_ = false;
    int axis_ = 0;
    int32_t sign_ = 0;
    int32_t from_ = 0;
    int32_t steps_ = 0;
    Clock::time_point start_;
    Clock::time_point end_;
    int32_t x_ = 0;
    int32_t y_ = 0;
    size_t opens_ = 0;
    std::vector<Request> log_;
    std::vector<std::string> refusals_;
    std::map<unsigned long, std::pair<int, int>> faults_;  // request -> (errno, times)
    std::pair<int, int> pollFault_{0, 0};
};
