#pragma once

// Paces a loop through a run of failures (a capture that keeps failing, a peer that keeps
// refusing): the loop pauses after each failure instead of retrying at once, and its
// warning is written for the first failure and then at most once per interval, with the
// number of failures left unwritten since. A loop owns one pacer; it is not shared
// between threads.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace orv {

class FailurePacer {
public:
    using Clock = std::chrono::steady_clock;

    explicit FailurePacer(std::chrono::milliseconds pause = std::chrono::milliseconds(10),
                          std::chrono::milliseconds logInterval = std::chrono::seconds(5));

    // Counts one failure. Returns the line to log, or nothing when this one stays quiet.
    std::optional<std::string> failed(const std::string& what);
    // How long the loop should rest after a failure before it tries again.
    std::chrono::milliseconds pause() const { return pause_; }
    // Rests for pause() on the calling thread (for loops that have no wait of their own).
    void rest() const;

private:
    std::chrono::milliseconds pause_;
    std::chrono::milliseconds logInterval_;
    std::optional<Clock::time_point> lastLog_;
    uint64_t quiet_ = 0;
};

}  // namespace orv
