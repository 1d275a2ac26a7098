// A fixed set of event loops, each run by a thread of its own.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "IoScheduler.h"

class IoLoopPool {
public:
    // Creates the loops and starts their threads at once; 0 loops is taken as 1.
    explicit IoLoopPool(int loopCount = 1);
    virtual ~IoLoopPool();
    IoLoopPool(const IoLoopPool&) = delete;
    IoLoopPool& operator=(const IoLoopPool&) = delete;

    void start();
    // Stops and joins the loops, then lets go of the events and timers they never ran:
    // these may hold connections, which hold their loop.
    void stop();

    // The loop that is to carry a new connection. Throws std::out_of_range without loops.
    std::shared_ptr<IoScheduler> getScheduler();
    // The loop at a position (loop 0 carries the listening sockets); empty when absent.
    std::shared_ptr<IoScheduler> scheduler(int index);

    void updateWatch(const std::shared_ptr<FdWatch>& watch);
    void removeWatch(const std::shared_ptr<FdWatch>& watch);
    // Timers on loop 0; 0 when the pool has no loop.
    uint32_t addTimer(std::function<bool()> callback, uint32_t intervalMs);

private:
    std::mutex mutex_;
    int loopCount_;
    int nextIndex_ = 1;
    std::vector<std::shared_ptr<IoScheduler>> schedulers_;
    struct Loop {
        std::shared_ptr<std::thread> thread;
        // Set when the pool stopped on this loop's own thread, which nobody can join: the
        // thread then lets go of what its loop left itself.
        std::shared_ptr<std::atomic<bool>> orphaned;
    };
    std::vector<Loop> threads_;
};
