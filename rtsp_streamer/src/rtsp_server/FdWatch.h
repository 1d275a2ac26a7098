// One descriptor registered with an event loop, with what to call when it is ready.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

class FdWatch {
public:
    static constexpr uint32_t kRead = 1;   // EPOLLIN
    static constexpr uint32_t kWrite = 4;  // EPOLLOUT

    explicit FdWatch(int fd = -1) : fd(fd) {}

    std::function<void()> readCallback = [] {};
    std::function<void()> writeCallback = [] {};
    std::function<void()> closeCallback = [] {};
    std::function<void()> errorCallback = [] {};
    int fd;
    // Interest mask; only kRead and kWrite are ever set. Atomic because the owner may
    // change it on one thread while the loop registers it on another.
    std::atomic<uint32_t> events{0};
};
