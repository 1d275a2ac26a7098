// An event loop: waits for descriptor readiness, runs functions posted from other
// threads (trigger events) and timers, all on the one thread that calls run().
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "FdWatch.h"

using TriggerEvent = std::function<void()>;

class IoScheduler {
public:
    static constexpr int kTriggerCapacity = 5000;

    explicit IoScheduler(int index);
    virtual ~IoScheduler();
    IoScheduler(const IoScheduler&) = delete;
    IoScheduler& operator=(const IoScheduler&) = delete;

    // What a stopped loop never ran: handed out by takePending() so that the caller lets
    // it go outside the loop and without its locks (the captured objects' destructors
    // may well call back into this scheduler).
    struct Pending {
        std::vector<TriggerEvent> triggers;
        std::vector<std::function<bool()>> timers;
    };

    // Body of the loop thread; returns once stop() has been called.
    void run();
    // One pass of the loop (triggers, timers, one wait of at most timeoutMs), for
    // callers that drive a scheduler without a thread of its own.
    void runOnce(int timeoutMs);
    // From then on the loop takes no more events or timers: whatever a stopped loop
    // held could keep its owners, and through them the loop itself, alive for ever.
    void stop();
    bool stopped() const { return stop_.load(); }
    // Empties the trigger ring and the timers of a loop that no longer runs.
    Pending takePending();

    // false: refused because the ring is full or the loop has stopped; the event will not run.
    bool addTriggerEvent(TriggerEvent event);
    // 0 (no timer) once the loop has stopped.
    uint32_t addTimer(std::function<bool()> callback, uint32_t intervalMs);
    void removeTimer(uint32_t id);

    virtual void updateWatch(const std::shared_ptr<FdWatch>& watch);
    virtual void removeWatch(const std::shared_ptr<FdWatch>& watch);
    virtual bool waitEvents(int timeoutMs);

    int index() const { return index_; }
    // Unique among all schedulers of the process, unlike the index within a pool.
    int id() const { return id_; }
    int pendingTriggerEvents() const { return pending_.load(); }
    // True on the thread that runs this loop.
    bool isInLoopThread() const { return loopThread_.load() == std::this_thread::get_id(); }

protected:
    std::shared_ptr<FdWatch> wakeWatch_;

private:
    struct Timer {
        std::function<bool()> callback;
        uint32_t intervalMs;
        int64_t expiry;
    };

    void wake();
    void drainWakePipe();
    void drainTriggerEvents();
    void runExpiredTimers();
    int timeToNextTimer();

    const int index_;
    const int id_;
    std::atomic<bool> stop_{false};
    std::atomic<std::thread::id> loopThread_{};
    int wakeRead_ = -1;
    int wakeWrite_ = -1;

    // Trigger ring: many producers under producerMutex_, the loop thread is the only consumer.
    std::vector<TriggerEvent> slots_;
    int writeIndex_ = 0;
    int readIndex_ = 0;
    std::atomic<int> pending_{0};
    std::mutex producerMutex_;

    std::mutex timerMutex_;
    uint32_t lastTimerId_ = 0;
    std::unordered_map<uint32_t, Timer> timers_;
    std::map<std::pair<int64_t, uint32_t>, uint32_t> timerOrder_;
};

// Whole milliseconds of the steady clock.
int64_t steadyMs();
