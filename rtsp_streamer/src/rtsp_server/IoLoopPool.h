// A fixed set of event loops, each run by a thread of its own.
#pragma once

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
    std::vector<std::shared_ptr<std::thread>> threads_;
};
