// The main loop's rhythm on a clock the test drives: 100 ms from the start of each
// tick, sleeps resumed after a signal, no catch-up after a late tick, and a stop
// request seen only at the top of a tick.
#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "MainLoop.h"

namespace {

long long toMs(const timespec& t) { return t.tv_sec * 1000LL + t.tv_nsec / 1000000; }

class FakeClock : public orv::LoopClock {
public:
    timespec current{1000, 0};
    int interruptions = 0;  // sleeps still to be cut short by a "signal"
    std::vector<long long> sleptUntil;

    timespec now() override { return current; }
    int sleepUntil(const timespec& deadline) override {
        sleptUntil.push_back(toMs(deadline));
        if (interruptions > 0) {
            --interruptions;
            // Woken half way to the deadline.
            const long long half = (toMs(deadline) - toMs(current)) / 2;
            current = orv::addMs(current, static_cast<long>(half));
            return EINTR;
        }
        if (orv::before(current, deadline)) current = deadline;
        return 0;
    }
    void advance(long ms) { current = orv::addMs(current, ms); }
};

struct Run {
    std::vector<long long> tickStarts;
};

TEST(MainLoop, TicksEvery100msFromTheStartOfEachTick) {
    FakeClock clock;
    std::atomic<bool> running{true};
    std::vector<long long> starts;
    orv::runMainLoop(running, clock, [&] {
        starts.push_back(toMs(clock.now()));
        clock.advance(30);  // the handler's own time does not shift the rhythm
        if (starts.size() == 4) running = false;
    });
    EXPECT_EQ(starts, (std::vector<long long>{1000100, 1000200, 1000300, 1000400}));
}

TEST(MainLoop, LateTickIsFollowedAtOnceWithoutCatchingUp) {
    FakeClock clock;
    std::atomic<bool> running{true};
    std::vector<long long> starts;
    orv::runMainLoop(running, clock, [&] {
        starts.push_back(toMs(clock.now()));
        if (starts.size() == 1) clock.advance(250);
        if (starts.size() == 4) running = false;
    });
    // 250 ms handler at 100: the next tick at once (350), the one after 100 ms later.
    EXPECT_EQ(starts, (std::vector<long long>{1000100, 1000350, 1000450, 1000550}));
}

TEST(MainLoop, SleepCutShortBySignalIsResumed) {
    FakeClock clock;
    clock.interruptions = 2;
    std::atomic<bool> running{true};
    std::vector<long long> starts;
    orv::runMainLoop(running, clock, [&] {
        starts.push_back(toMs(clock.now()));
        running = false;
    });
    EXPECT_EQ(starts, (std::vector<long long>{1000100}));
    EXPECT_EQ(clock.sleptUntil, (std::vector<long long>{1000100, 1000100, 1000100}));
}

TEST(MainLoop, StopSeenAtTheTopOfATick) {
    FakeClock clock;
    std::atomic<bool> running{false};
    int ticks = 0;
    orv::runMainLoop(running, clock, [&] { ++ticks; });
    EXPECT_EQ(ticks, 0) << "a stop before the loop runs no tick";

    // A stop that lands during a sleep still lets that tick run, then the loop ends.
    class StopDuringSleep : public FakeClock {
    public:
        std::atomic<bool>* flag = nullptr;
        int sleeps = 0;
        int sleepUntil(const timespec& deadline) override {
            if (++sleeps == 3) *flag = false;
            return FakeClock::sleepUntil(deadline);
        }
    } stopping;
    running = true;
    stopping.flag = &running;
    orv::runMainLoop(running, stopping, [&] { ++ticks; });
    EXPECT_EQ(ticks, 3);
}

}  // namespace
