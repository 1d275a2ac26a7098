#include "IoLoopPool.h"

#include <stdexcept>

#include "EpollIoScheduler.h"

IoLoopPool::IoLoopPool(int loopCount) : loopCount_(loopCount <= 0 ? 1 : loopCount) { start(); }

IoLoopPool::~IoLoopPool() { stop(); }

void IoLoopPool::start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!schedulers_.empty()) return;
    for (int i = 0; i < loopCount_; ++i) {
        auto scheduler = std::make_shared<EpollIoScheduler>(i);
        schedulers_.push_back(scheduler);
        auto orphaned = std::make_shared<std::atomic<bool>>(false);
        auto thread = std::make_shared<std::thread>([scheduler, orphaned] {
            scheduler->run();
            // Out of run(): the left-overs' destructors may call back into the scheduler.
            if (orphaned->load()) scheduler->takePending();
        });
        threads_.push_back(Loop{std::move(thread), std::move(orphaned)});
    }
    nextIndex_ = 1;
}

void IoLoopPool::stop() {
    // Joined without the pool mutex: a loop thread may be inside a forwarded watch call.
    std::vector<std::shared_ptr<IoScheduler>> schedulers;
    std::vector<Loop> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        schedulers.swap(schedulers_);
        threads.swap(threads_);
    }
    for (auto& s : schedulers) s->stop();
    for (size_t i = 0; i < threads.size(); ++i) {
        std::thread& t = *threads[i].thread;
        if (!t.joinable()) continue;
        if (t.get_id() == std::this_thread::get_id()) {
            // The last owner went away on the loop thread itself.
            threads[i].orphaned->store(true);
            t.detach();
            continue;
        }
        t.join();
        // A close still queued holds its connection, which holds this loop: let go of
        // it here, with no lock of the loop held.
        if (i < schedulers.size()) schedulers[i]->takePending();
    }
}

std::shared_ptr<IoScheduler> IoLoopPool::getScheduler() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (schedulers_.empty()) throw std::out_of_range("IoLoopPool has no loop");
    if (schedulers_.size() == 1) return schedulers_[0];
    auto s = schedulers_.at(nextIndex_);
    if (++nextIndex_ >= static_cast<int>(schedulers_.size())) nextIndex_ = 1;
    return s;
}

std::shared_ptr<IoScheduler> IoLoopPool::scheduler(int index) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (index < 0 || index >= static_cast<int>(schedulers_.size())) return nullptr;
    return schedulers_[index];
}

void IoLoopPool::updateWatch(const std::shared_ptr<FdWatch>& watch) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!schedulers_.empty()) schedulers_[0]->updateWatch(watch);
}

void IoLoopPool::removeWatch(const std::shared_ptr<FdWatch>& watch) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!schedulers_.empty()) schedulers_[0]->removeWatch(watch);
}

uint32_t IoLoopPool::addTimer(std::function<bool()> callback, uint32_t intervalMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (schedulers_.empty()) return 0;
    return schedulers_[0]->addTimer(std::move(callback), intervalMs);
}
