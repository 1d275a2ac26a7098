/*
 * Passes messages and file transfers between threads through two queues guarded by one mutex.
 * Messages go in as copies, so the sender may drop its own at once. A reader tests for emptiness,
 * looks at the head and then pops it; looking leaves the head queued until the pop.
 */
#include "NvrControlMsgList.h"

#include <stdexcept>

#include "NvrControlRequestMsg.h"
#include "NvrControlResponseMsg.h"

NvrControlMsgList::NvrControlMsgList() = default;
NvrControlMsgList::~NvrControlMsgList() = default;

// The casts rely on the derived constructors: each fixes the type or refuses the other one, so
// getType tells the concrete class.
std::shared_ptr<NvrControlBaseMsg> NvrControlMsgList::copyOf(const NvrControlBaseMsg& msg) {
    if (msg.getType() == NvrControlMsgType::Response) {
        return std::make_shared<NvrControlResponseMsg>(static_cast<const NvrControlResponseMsg&>(msg));
    }
    return std::make_shared<NvrControlRequestMsg>(static_cast<const NvrControlRequestMsg&>(msg));
}

void NvrControlMsgList::push(const NvrControlBaseMsg& msg) {
    // Copied before locking, which keeps the allocation outside the mutex and leaves the queue
    // untouched if it throws.
    auto copy = copyOf(msg);
    std::lock_guard<std::mutex> lock(mutex);
    messages.push_back(std::move(copy));
}

void NvrControlMsgList::pushTransfer(const NvrBinaryTransfer& transfer) {
    std::lock_guard<std::mutex> lock(mutex);
    transfers.push_back(transfer);
}

bool NvrControlMsgList::pushWithTransfer(const NvrControlBaseMsg& msg, const NvrBinaryTransfer& transfer,
                                         size_t limit) {
    auto copy = copyOf(msg);
    std::lock_guard<std::mutex> lock(mutex);
    // Tested under the same lock as the appends, so two callers cannot both take the last place.
    // With a limit of 2 and two transfers queued, neither queue changes.
    if (transfers.size() >= limit) return false;
    messages.push_back(std::move(copy));
    transfers.push_back(transfer);
    return true;
}

size_t NvrControlMsgList::transferCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return transfers.size();
}

// Tells the state at the moment of the lock; a later front or pop can still throw if another
// thread pops in between.
bool NvrControlMsgList::empty() {
    std::lock_guard<std::mutex> lock(mutex);
    return messages.empty();
}

bool NvrControlMsgList::emptyTransfers() {
    std::lock_guard<std::mutex> lock(mutex);
    return transfers.empty();
}

std::shared_ptr<NvrControlBaseMsg> NvrControlMsgList::front() {
    std::lock_guard<std::mutex> lock(mutex);
    if (messages.empty()) throw std::logic_error("Tried to get current message from an empty list");
    // The shared pointer keeps the message alive after pop or clear.
    return messages.front();
}

NvrBinaryTransfer& NvrControlMsgList::frontTransfer() {
    // The reference stays valid while the head is not popped: a deque keeps its
    // elements in place when others are appended.
    std::lock_guard<std::mutex> lock(mutex);
    if (transfers.empty()) throw std::logic_error("Tried to get current binary transfer from an empty list");
    return transfers.front();
}

void NvrControlMsgList::pop() {
    std::lock_guard<std::mutex> lock(mutex);
    if (messages.empty()) throw std::logic_error("Tried to pop a message from an empty list");
    messages.pop_front();
}

void NvrControlMsgList::popTransfer() {
    std::lock_guard<std::mutex> lock(mutex);
    if (transfers.empty()) throw std::logic_error("Tried to pop a binary-transfer from an empty list");
    transfers.pop_front();
}

void NvrControlMsgList::clear() {
    std::lock_guard<std::mutex> lock(mutex);
    messages.clear();
    transfers.clear();
}
