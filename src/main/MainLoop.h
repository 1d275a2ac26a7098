// The daemon's 100 ms rhythm, over a clock that tests can replace.
#pragma once

#include <time.h>

#include <atomic>
#include <functional>

namespace orv {

// A clock that does not step backwards, and an absolute sleep on it.
class LoopClock {
public:
    virtual ~LoopClock() = default;
    virtual timespec now() = 0;
    // Sleeps until the deadline; returns 0, or EINTR when a signal cut the sleep short.
    virtual int sleepUntil(const timespec& deadline) = 0;
};

// CLOCK_MONOTONIC and clock_nanosleep with TIMER_ABSTIME.
class MonotonicClock : public LoopClock {
public:
    timespec now() override;
    int sleepUntil(const timespec& deadline) override;
};

constexpr long kTickMs = 100;

// Runs tick() every 100 ms until `running` is false. Each deadline is counted from
// the start of the tick before it; a tick that overruns makes the next start at
// once, and missed ticks are not caught up. A stop request is seen at the top of a
// tick: one that lands during a sleep still lets that tick run.
void runMainLoop(const std::atomic<bool>& running, LoopClock& clock, const std::function<void()>& tick);

timespec addMs(timespec t, long ms);
bool before(const timespec& a, const timespec& b);

}  // namespace orv
