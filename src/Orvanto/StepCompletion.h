// The wait of a pan or tilt step for its completion on the "PTZ Manager" thread.
//
// The executor and the queued step each hold a share of the completion record,
// so a completion that comes after the executor gave up waiting still finds the
// record alive, and one that comes before the wait begins is not lost (the done
// flag is read under the record's mutex before waiting).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace orv {

struct StepCompletion {
    std::mutex mutex;
    std::condition_variable condition;
    bool done = false;
};

// The motor controller's completion callback: `argument` is the share handed to
// it by waitForStep; it is released here (called once per queued step).
inline void completeStep(void* argument) {
    std::unique_ptr<std::shared_ptr<StepCompletion>> share(static_cast<std::shared_ptr<StepCompletion>*>(argument));
    std::lock_guard<std::mutex> lock((*share)->mutex);
    (*share)->done = true;
    (*share)->condition.notify_all();
}

// Queues one step through queue(argument), which hands `argument` to the motor
// controller together with a callback that ends in completeStep, then waits for
// the completion. Returns false when `limit` passed first (the step keeps
// running). A queue() that raises took nothing: the share is released here and
// the error goes on. The deadline runs on the steady clock, so a time-of-day
// step cannot shorten or stretch it.
template <typename Queue>
bool waitForStep(const Queue& queue, std::chrono::steady_clock::duration limit) {
    auto record = std::make_shared<StepCompletion>();
    auto* queued = new std::shared_ptr<StepCompletion>(record);
    try {
        queue(static_cast<void*>(queued));
    } catch (...) {
        delete queued;
        throw;
    }
    std::unique_lock<std::mutex> lock(record->mutex);
    return record->condition.wait_until(lock, std::chrono::steady_clock::now() + limit, [&] { return record->done; });
}

}  // namespace orv
