// The event loop: trigger ring, timers, watches and the pool.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "EpollIoScheduler.h"
#include "IoLoopPool.h"
#include "TestSupport.h"

using namespace std::chrono_literals;

namespace {

// A connected pair of stream sockets: the tests watch fds[0] and write to or close fds[1]. The
// destructor closes whatever is still open.
struct SocketPair {
    int fds[2];
    SocketPair() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds); }
    ~SocketPair() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    void closeEnd(int i) {
        ::close(fds[i]);
        // Marks the end as closed, so that the destructor does not close the same number again,
        // which might belong to another descriptor by then.
        fds[i] = -1;
    }
};

// Runs a function on the loop and waits for it.
void onLoop(IoScheduler& s, const std::function<void()>& f) {
    // The event uses these locals by reference, so the function has to stay until the event has
    // run. Call it from outside the loop's thread; on that thread the wait would keep the event
    // from running.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    ASSERT_TRUE(s.addTriggerEvent([&] {
        f();
        std::lock_guard<std::mutex> l(m);
        done = true;
        // Notified with the lock held, so the waiter cannot return and destroy the condition
        // variable during this call.
        cv.notify_all();
    }));
    std::unique_lock<std::mutex> l(m);
    ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return done; }));
}

}  // namespace

TEST(EventLoop, FullTriggerRingRefusesAndRecovers) {
    IoLoopPool pool(1);
    auto loop = pool.getScheduler();
    std::mutex m;
    std::condition_variable cv;
    bool blocked = false, release = false;
    // Holds the loop's thread inside a callback, so that nothing drains the ring while the test
    // fills it.
    ASSERT_TRUE(loop->addTriggerEvent([&] {
        std::unique_lock<std::mutex> l(m);
        blocked = true;
        cv.notify_all();
        cv.wait(l, [&] { return release; });
    }));
    {
        std::unique_lock<std::mutex> l(m);
        // The blocking event must have left the ring before the filling starts. Still queued, it
        // would take up a slot and the last of the kTriggerCapacity additions would be refused.
        ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return blocked; }));
    }
    std::atomic<int> ran{0};
    for (int i = 0; i < IoScheduler::kTriggerCapacity; ++i) ASSERT_TRUE(loop->addTriggerEvent([&] { ++ran; }));
    // The large step would give away a refused event that ran after all: the count would be too
    // high by a million.
    EXPECT_FALSE(loop->addTriggerEvent([&] { ran += 1000000; }));
    EXPECT_EQ(loop->pendingTriggerEvents(), IoScheduler::kTriggerCapacity);
    {
        std::lock_guard<std::mutex> l(m);
        release = true;
        cv.notify_all();
    }
    ASSERT_TRUE(orvtest::waitFor([&] { return ran.load() == IoScheduler::kTriggerCapacity; }, 20s));
    std::atomic<bool> again{false};
    // The ring takes events again once it has drained. The last check comes after this event has
    // run, so the refused one had its chance to show up.
    EXPECT_TRUE(loop->addTriggerEvent([&] { again = true; }));
    EXPECT_TRUE(orvtest::waitFor([&] { return again.load(); }, 20s));
    EXPECT_EQ(ran.load(), IoScheduler::kTriggerCapacity);
}

// No thread is involved: the test drives the scheduler itself with runOnce. Event 3 is added while
// event 2 is already waiting, so it goes behind it, and a single call without waiting time must
// still reach it.
TEST(EventLoop, EventsRunInOrderAndNestedEventsInTheSameDrain) {
    EpollIoScheduler s(0);
    std::vector<int> order;
    s.addTriggerEvent([&] {
        order.push_back(1);
        s.addTriggerEvent([&] { order.push_back(3); });
    });
    s.addTriggerEvent([&] { order.push_back(2); });
    s.runOnce(0);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// A callback that returns true runs again after its interval; false ends its timer.
TEST(EventLoop, Timers) {
    EpollIoScheduler s(0);
    std::vector<std::string> runs;
    int repeats = 0;
    s.addTimer([&] { runs.push_back("a"); return false; }, 5);
    s.addTimer([&] { runs.push_back("b"); return false; }, 5);
    s.addTimer([&] { ++repeats; return repeats < 3; }, 0);  // 0 means 1 ms
    const uint32_t removed = s.addTimer([&] { runs.push_back("removed"); return false; }, 5);
    s.removeTimer(removed);
    s.removeTimer(999999);  // not in use: nothing happens
    // A timer that adds and removes timers of its own scheduler must not deadlock.
    s.addTimer([&] {
        // The new timer is added from inside a callback and must still run, while id + 1000
        // belongs to no timer, so removing it changes nothing.
        uint32_t id = s.addTimer([&] { runs.push_back("added"); return false; }, 1);
        s.removeTimer(id + 1000);
        return false;
    }, 1);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until && (repeats < 3 || runs.size() < 3)) s.runOnce(5);
    // A few rounds beyond the goal: a removed or finished timer that still fired would raise the
    // counts checked below.
    for (int i = 0; i < 5; ++i) s.runOnce(5);
    EXPECT_EQ(repeats, 3);  // ran until it returned false, then never again
    ASSERT_EQ(runs.size(), 3u);
    // A missing name gives runs.size(), which is 3 here, so a position below 3 means that the
    // entry exists.
    auto pos = [&](const std::string& name) { return std::find(runs.begin(), runs.end(), name) - runs.begin(); };
    EXPECT_LT(pos("a"), pos("b"));  // same interval: in the order of their ids
    EXPECT_LT(pos("added"), 3);
}

// Follows one watch through its life: updateWatch registers the descriptor when the watch has
// events set and withdraws it when there are none.
TEST(EventLoop, WatchesAreAddedChangedAndWithdrawn) {
    EpollIoScheduler s(0);
    SocketPair p;
    auto watch = std::make_shared<FdWatch>(p.fds[0]);
    int reads = 0;
    watch->readCallback = [&] {
        char c;
        if (::read(p.fds[0], &c, 1) == 1) ++reads;
    };
    s.updateWatch(watch);  // no interest, not registered: nothing
    EXPECT_FALSE(s.isWatched(p.fds[0]));
    watch->events = FdWatch::kRead;
    s.updateWatch(watch);
    EXPECT_TRUE(s.isWatched(p.fds[0]));
    ASSERT_EQ(::write(p.fds[1], "x", 1), 1);
    s.runOnce(1000);
    EXPECT_EQ(reads, 1);
    watch->events = 0;
    s.updateWatch(watch);
    EXPECT_FALSE(s.isWatched(p.fds[0]));
    // This byte makes the descriptor readable while it is not watched, so the callback must not
    // run and the count stays at 1.
    ASSERT_EQ(::write(p.fds[1], "y", 1), 1);
    s.runOnce(50);
    EXPECT_EQ(reads, 1);
    watch->events = FdWatch::kRead;
    s.updateWatch(watch);
    // Withdraws the watch although its events still ask for reading.
    s.removeWatch(watch);
    EXPECT_FALSE(s.isWatched(p.fds[0]));
}

TEST(EventLoop, DataWithHangUpIsReadBeforeTheClose) {
    EpollIoScheduler s(0);
    SocketPair p;
    auto watch = std::make_shared<FdWatch>(p.fds[0]);
    std::vector<std::string> calls;
    watch->readCallback = [&] { calls.push_back("read"); };
    watch->closeCallback = [&] {
        calls.push_back("close");
        // The hang-up stays in place once the peer is closed, so the watch is withdrawn, here from
        // within its own callback.
        s.removeWatch(watch);
    };
    watch->errorCallback = [&] { calls.push_back("error"); };
    watch->events = FdWatch::kRead;
    s.updateWatch(watch);
    ASSERT_EQ(::write(p.fds[1], "data", 4), 4);
    // Data and close both happen before the loop looks, so one wait reports them together and the
    // order of the callbacks is up to the scheduler.
    p.closeEnd(1);
    s.runOnce(1000);
    EXPECT_EQ(calls, (std::vector<std::string>{"read", "close"}));
}

// Each callback removes the other watch and drops the test's reference to it, so the scheduler
// cannot rely on the test to keep a watch alive for the rest of a batch.
TEST(EventLoop, WatchWithdrawnByAnEarlierCallbackOfTheBatchIsNotCalled) {
    EpollIoScheduler s(0);
    SocketPair a, b;
    auto wa = std::make_shared<FdWatch>(a.fds[0]);
    auto wb = std::make_shared<FdWatch>(b.fds[0]);
    int calls = 0;
    // Whichever runs first withdraws and frees the other one.
    wa->readCallback = [&] {
        ++calls;
        s.removeWatch(wb);
        wb.reset();
    };
    wb->readCallback = [&] {
        ++calls;
        s.removeWatch(wa);
        wa.reset();
    };
    wa->events = FdWatch::kRead;
    wb->events = FdWatch::kRead;
    s.updateWatch(wa);
    s.updateWatch(wb);
    // Both descriptors are readable before runOnce, so that both watches are due in the same
    // round.
    ASSERT_EQ(::write(a.fds[1], "x", 1), 1);
    ASSERT_EQ(::write(b.fds[1], "x", 1), 1);
    s.runOnce(1000);
    EXPECT_EQ(calls, 1);
}

// A pool asked for 0 loops still has one, and a single loop 0 is handed out itself. With more
// loops the rotation leaves out loop 0: three of them give 1, 2, 1, 2.
TEST(EventLoop, PoolHandsOutLoopsInRotationAndStopsCleanly) {
    {
        IoLoopPool one(0);
        auto first = one.getScheduler();
        EXPECT_EQ(first->index(), 0);
        EXPECT_EQ(one.getScheduler(), first);
    }
    IoLoopPool pool(3);
    std::vector<int> indexes;
    for (int i = 0; i < 4; ++i) indexes.push_back(pool.getScheduler()->index());
    EXPECT_EQ(indexes, (std::vector<int>{1, 2, 1, 2}));
    auto loop = pool.getScheduler();
    std::thread::id loopThread;
    // onLoop returns after the function has run, so loopThread is set when it is compared.
    onLoop(*loop, [&] { loopThread = std::this_thread::get_id(); });
    EXPECT_NE(loopThread, std::this_thread::get_id());
    // The variable loop is used after the stop: the pool gives out no scheduler any more, but the
    // one obtained earlier can still be asked whether it stopped.
    pool.stop();
    EXPECT_EQ(pool.scheduler(0), nullptr);
    EXPECT_THROW(pool.getScheduler(), std::out_of_range);
    EXPECT_TRUE(loop->stopped());
    pool.start();  // a stopped pool starts again
    // Index 2 is the last of the three loops, so the restart has brought back the full number.
    EXPECT_NE(pool.scheduler(2), nullptr);
}

TEST(EventLoop, TimerOnARunningLoopWakesIt) {
    IoLoopPool pool(1);
    std::atomic<bool> fired{false};
    // The loop sleeps without limit; a timer added from outside must still run.
    std::this_thread::sleep_for(20ms);
    // The pause before this gives the loop's thread time to enter its wait. If adding a timer did
    // not wake it, fired would still be false after 20 s.
    pool.addTimer([&] { fired = true; return false; }, 10);
    EXPECT_TRUE(orvtest::waitFor([&] { return fired.load(); }, 20s));
}
