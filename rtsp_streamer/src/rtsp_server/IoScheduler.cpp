#include "IoScheduler.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace {
std::atomic<int> nextSchedulerId{1};
}

int64_t steadyMs() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::steady_clock::now().time_since_epoch())
                  .count();
    return ns / 1000000;
}

IoScheduler::IoScheduler(int index) : index_(index), id_(nextSchedulerId++), slots_(kTriggerCapacity) {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
        wakeRead_ = fds[0];
        wakeWrite_ = fds[1];
        wakeWatch_ = std::make_shared<FdWatch>(wakeRead_);
        wakeWatch_->readCallback = [this] { drainWakePipe(); };
        wakeWatch_->events = FdWatch::kRead;
    }
}

IoScheduler::~IoScheduler() {
    if (wakeRead_ >= 0) ::close(wakeRead_);
    if (wakeWrite_ >= 0) ::close(wakeWrite_);
}

void IoScheduler::run() {
    // A write to a socket whose peer has gone must fail with an error, not end the
    // process. SIGTERM and SIGINT stay with the daemon's own handlers.
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGQUIT, SIG_IGN);
    ::signal(SIGUSR1, SIG_IGN);
    while (!stop_.load()) runOnce(-2);
}

void IoScheduler::runOnce(int timeoutMs) {
    loopThread_.store(std::this_thread::get_id());
    drainTriggerEvents();
    runExpiredTimers();
    int wait = timeToNextTimer();
    if (timeoutMs != -2 && (wait < 0 || (timeoutMs >= 0 && timeoutMs < wait))) wait = timeoutMs;
    // An event posted by a timer must not wait for the next descriptor event.
    if (pending_.load() > 0) wait = 0;
    waitEvents(wait);
}

void IoScheduler::stop() {
    {
        // Under both producer locks: an event or timer added after this is refused, one
        // added before is in the ring or the table, for run() or takePending().
        std::lock_guard<std::mutex> producers(producerMutex_);
        std::lock_guard<std::mutex> timers(timerMutex_);
        stop_.store(true);
    }
    wake();
}

IoScheduler::Pending IoScheduler::takePending() {
    Pending out;
    {
        std::lock_guard<std::mutex> lock(producerMutex_);
        const int count = pending_.load();
        out.triggers.reserve(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) {
            out.triggers.push_back(std::move(slots_[readIndex_]));
            slots_[readIndex_] = nullptr;
            readIndex_ = (readIndex_ + 1) % kTriggerCapacity;
        }
        pending_.store(0);
    }
    {
        std::lock_guard<std::mutex> lock(timerMutex_);
        out.timers.reserve(timers_.size());
        for (auto& entry : timers_) out.timers.push_back(std::move(entry.second.callback));
        timers_.clear();
        timerOrder_.clear();
    }
    return out;
}

bool IoScheduler::addTriggerEvent(TriggerEvent event) {
    if (pending_.load() > kTriggerCapacity - 1) return false;
    std::lock_guard<std::mutex> lock(producerMutex_);
    if (stop_.load(std::memory_order_relaxed) || pending_.load() >= kTriggerCapacity) return false;
    slots_[writeIndex_] = std::move(event);
    writeIndex_ = (writeIndex_ + 1) % kTriggerCapacity;
    pending_.fetch_add(1);
    wake();
    return true;
}

void IoScheduler::wake() {
    if (wakeWrite_ < 0) return;
    const char one = 1;
    ssize_t r;
    do {
        r = ::write(wakeWrite_, &one, 1);
    } while (r < 0 && errno == EINTR);
}

void IoScheduler::drainWakePipe() {
    char buf[10];
    while (::read(wakeRead_, buf, sizeof(buf)) > 0) {
    }
}

void IoScheduler::drainTriggerEvents() {
    while (pending_.load() > 0) {
        TriggerEvent event = std::move(slots_[readIndex_]);
        slots_[readIndex_] = nullptr;
        readIndex_ = (readIndex_ + 1) % kTriggerCapacity;
        pending_.fetch_sub(1);
        try {
            if (event) event();
        } catch (...) {
            // One failed task must not end the loop that serves every client.
        }
    }
}

uint32_t IoScheduler::addTimer(std::function<bool()> callback, uint32_t intervalMs) {
    if (intervalMs == 0) intervalMs = 1;
    std::lock_guard<std::mutex> lock(timerMutex_);
    if (stop_.load(std::memory_order_relaxed)) return 0;
    int64_t now = steadyMs();
    uint32_t id = ++lastTimerId_;
    timers_[id] = Timer{std::move(callback), intervalMs, now + intervalMs};
    timerOrder_[{now + intervalMs, id}] = id;
    wake();
    return id;
}

void IoScheduler::removeTimer(uint32_t id) {
    std::lock_guard<std::mutex> lock(timerMutex_);
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    timerOrder_.erase({it->second.expiry, id});
    timers_.erase(it);
}

void IoScheduler::runExpiredTimers() {
    std::unique_lock<std::mutex> lock(timerMutex_);
    if (timerOrder_.empty()) return;
    const int64_t now = steadyMs();
    while (!timerOrder_.empty() && timerOrder_.begin()->first.first <= now) {
        const uint32_t id = timerOrder_.begin()->second;
        timerOrder_.erase(timerOrder_.begin());
        auto it = timers_.find(id);
        if (it == timers_.end()) continue;
        // Run the callback without the lock, so that it may add or remove timers.
        std::function<bool()> callback = it->second.callback;
        lock.unlock();
        bool again = false;
        try {
            again = callback && callback();
        } catch (...) {
            // As for triggered tasks: a failing timer must not end the loop. This folder
            // has no log; the timer is simply not run again.
        }
        lock.lock();
        it = timers_.find(id);
        if (it == timers_.end()) continue;  // removed by its own callback
        if (again) {
            it->second.expiry = now + it->second.intervalMs;
            timerOrder_[{it->second.expiry, id}] = id;
        } else {
            timers_.erase(it);
        }
    }
}

int IoScheduler::timeToNextTimer() {
    std::lock_guard<std::mutex> lock(timerMutex_);
    if (timerOrder_.empty()) return -1;
    int64_t left = timerOrder_.begin()->first.first - steadyMs();
    if (left < 0) return 0;
    if (left > 1000000) return 1000000;
    return static_cast<int>(left);
}

void IoScheduler::updateWatch(const std::shared_ptr<FdWatch>&) {}
void IoScheduler::removeWatch(const std::shared_ptr<FdWatch>&) {}
bool IoScheduler::waitEvents(int) { return false; }
