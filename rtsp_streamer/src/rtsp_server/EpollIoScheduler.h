// The event loop on an epoll set (level-triggered).
#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>

#include "IoScheduler.h"

class EpollIoScheduler : public IoScheduler {
public:
    // Throws std::system_error when the epoll set cannot be created: a loop without
    // one would spin.
    explicit EpollIoScheduler(int index);
    ~EpollIoScheduler() override;

    void updateWatch(const std::shared_ptr<FdWatch>& watch) override;
    void removeWatch(const std::shared_ptr<FdWatch>& watch) override;
    bool waitEvents(int timeoutMs) override;

    bool isWatched(int fd);

private:
    struct Entry {
        std::shared_ptr<FdWatch> watch;
        uint32_t generation;
    };

    int epollFd_ = -1;
    std::mutex tableMutex_;
    std::unordered_map<int, Entry> table_;
    uint32_t nextGeneration_ = 1;
};
