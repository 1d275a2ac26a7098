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
        threads_.push_back(std::make_shared<std::thread>([scheduler] { scheduler->run(); }));
    }
    nextIndex_ = 1;
}

void IoLoopPool::stop() {
    // Joined without the pool mutex: a loop thread may be inside a forwarded watch call.
    std::vector<std::shared_ptr<IoScheduler>> schedulers;
    std::vector<std::shared_ptr<std::thread>> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        schedulers.swap(schedulers_);
        threads.swap(threads_);
    }
    for (auto& s : schedulers) s->stop();
    for (auto& t : threads) {
        if (!t->joinable()) continue;
        if (t->get_id() == std::this_thread::get_id())
            t->detach();  // the last owner went away on the loop thread itself
        else
            t->join();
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
