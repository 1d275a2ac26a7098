/*
 * Limits how often a failing loop reports, and lets it sleep between tries.
 */
#include "FailurePacer.h"

#include <thread>

namespace orv {

FailurePacer::FailurePacer(std::chrono::milliseconds pause, std::chrono::milliseconds logInterval)
    : pause_(pause), logInterval_(logInterval) {}

std::optional<std::string> FailurePacer::failed(const std::string& what) {
    const Clock::time_point now = Clock::now();
    // With a 5 s interval, failures at 0, 1, 2 and 6 s give a line at 0 and one at 6 that mentions
    // 2 more.
    if (lastLog_ && now - *lastLog_ < logInterval_) {
        ++quiet_;
        return std::nullopt;
    }
    lastLog_ = now;
    std::string line = what;
    if (quiet_ > 0) line += " (" + std::to_string(quiet_) + " more failures since the last report)";
    quiet_ = 0;
    return line;
}

void FailurePacer::rest() const { std::this_thread::sleep_for(pause_); }

}  // namespace orv
