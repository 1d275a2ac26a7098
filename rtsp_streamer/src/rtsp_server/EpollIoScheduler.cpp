/*
 * Implements the loop's descriptor watching with an epoll set and a table from descriptor to
 * watch. updateWatch and removeWatch, callable from other threads, change both under tableMutex_,
 * and waitEvents turns each reported event back into a watch through the table before calling its
 * callbacks. Each registration gets a generation number that travels in the epoll user data, so an
 * event from an earlier registration finds no match and is dropped.
 */
#include "EpollIoScheduler.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace {
constexpr int kMaxEvents = 512;

// The epoll user data names the registration (descriptor and generation), never the
// watch's address: a callback of the same batch may withdraw and free another watch,
// and a reused descriptor must not reach the watch that held it before.
uint64_t key(int fd, uint32_t generation) {
    // Descriptor 7 with generation 3 gives 0x0000000300000007; waitEvents splits it again into the
    // low and high halves.
    return (static_cast<uint64_t>(generation) << 32) | static_cast<uint32_t>(fd);
}
}  // namespace

EpollIoScheduler::EpollIoScheduler(int index) : IoScheduler(index) {
    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epollFd_ < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
    // The base constructor made the wake pipe before the epoll set existed, so its watch is
    // registered here. It is empty when the pipe could not be created.
    if (wakeWatch_) updateWatch(wakeWatch_);
}

EpollIoScheduler::~EpollIoScheduler() {
    {
        std::lock_guard<std::mutex> lock(tableMutex_);
        table_.clear();
    }
    if (epollFd_ >= 0) ::close(epollFd_);
}

// The table decides the epoll operation: a known descriptor is modified, or deleted when its mask
// is 0, and an unknown one is added unless its mask is 0.
void EpollIoScheduler::updateWatch(const std::shared_ptr<FdWatch>& watch) {
    if (!watch) return;
    std::lock_guard<std::mutex> lock(tableMutex_);
    const int fd = watch->fd;
    const uint32_t events = watch->events.load();
    auto it = table_.find(fd);
    if (it != table_.end()) {
        if (events != 0) {
            // A different watch on the same descriptor number takes a new generation, so events
            // already fetched for the old watch do not reach it. An unchanged watch keeps its
            // generation and its pending events stay valid.
            if (it->second.watch != watch) it->second = Entry{watch, nextGeneration_++};
            epoll_event ev{};
            ev.events = events;
            ev.data.u64 = key(fd, it->second.generation);
            ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd, &ev);
        } else {
            ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
            table_.erase(it);
        }
    } else if (events != 0) {
        const uint32_t generation = nextGeneration_++;
        table_[fd] = Entry{watch, generation};
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = key(fd, generation);
        ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev);
    }
}

void EpollIoScheduler::removeWatch(const std::shared_ptr<FdWatch>& watch) {
    if (!watch) return;
    std::lock_guard<std::mutex> lock(tableMutex_);
    auto it = table_.find(watch->fd);
    // The descriptor number may since have passed to another watch, whose registration must
    // survive a late removal of the old one.
    if (it == table_.end() || it->second.watch != watch) return;
    ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, watch->fd, nullptr);
    table_.erase(it);
}

bool EpollIoScheduler::isWatched(int fd) {
    std::lock_guard<std::mutex> lock(tableMutex_);
    return table_.count(fd) != 0;
}

bool EpollIoScheduler::waitEvents(int timeoutMs) {
    epoll_event events[kMaxEvents];
    int n = ::epoll_wait(epollFd_, events, kMaxEvents, timeoutMs);
    // A signal that interrupts the wait is not a failure; other errors return false.
    if (n < 0) return errno == EINTR;
    for (int i = 0; i < n; ++i) {
        const int fd = static_cast<int>(static_cast<uint32_t>(events[i].data.u64));
        const uint32_t generation = static_cast<uint32_t>(events[i].data.u64 >> 32);
        std::shared_ptr<FdWatch> watch;
        {
            std::lock_guard<std::mutex> lock(tableMutex_);
            auto it = table_.find(fd);
            // The copied pointer keeps the watch alive through its callbacks, even if one of them
            // withdraws it. The lock is released before they run, because they may call
            // updateWatch or removeWatch, which take it again.
            if (it != table_.end() && it->second.generation == generation) watch = it->second.watch;
        }
        if (!watch) continue;  // withdrawn by an earlier callback of this batch
        const uint32_t what = events[i].events;
        try {
            // One event can run several callbacks: reading comes first, so data that arrived
            // before a hang-up is offered before closeCallback. A hang-up takes precedence over an
            // error, and an exception skips the remaining callbacks of this event but not the rest
            // of the batch.
            if (what & (EPOLLIN | EPOLLPRI)) watch->readCallback();
            if (what & EPOLLOUT) watch->writeCallback();
            if (what & EPOLLHUP)
                watch->closeCallback();
            else if (what & EPOLLERR)
                watch->errorCallback();
        } catch (...) {
            // A failing callback must not end the loop that serves every client.
        }
    }
    return true;
}
