#include "CameraControlMsgList.h"

#include <stdexcept>

#include "CameraControlReportMsg.h"
#include "CameraControlRequestMsg.h"
#include "CameraControlResponseMsg.h"

namespace {

template <typename Kind>
std::shared_ptr<CameraControlBaseMsg> copyAs(const CameraControlBaseMsg& msg) {
    // The type field is set by the kind's own constructors, so this only fails for a
    // class derived outside this family.
    const auto* kind = dynamic_cast<const Kind*>(&msg);
    if (kind == nullptr) {
        throw std::logic_error("Message kind does not match its type");
    }
    return std::make_shared<Kind>(*kind);
}

std::shared_ptr<CameraControlBaseMsg> copyOf(const CameraControlBaseMsg& msg) {
    switch (msg.getType()) {
        case CameraControlMsgType::Request:
            return copyAs<CameraControlRequestMsg>(msg);
        case CameraControlMsgType::Response:
            return copyAs<CameraControlResponseMsg>(msg);
        case CameraControlMsgType::Report:
            return copyAs<CameraControlReportMsg>(msg);
    }
    throw std::logic_error("Message of unknown type");
}

}  // namespace

CameraControlMsgList::CameraControlMsgList(std::size_t capacity) : maxSize(capacity) {}

CameraControlMsgList::~CameraControlMsgList() {
    std::lock_guard<std::mutex> lock(mutex);
    messages.clear();
}

bool CameraControlMsgList::push(const CameraControlBaseMsg& msg) {
    // Copy before locking: a deep copy of large arguments need not hold up the other side.
    auto copy = copyOf(msg);
    std::lock_guard<std::mutex> lock(mutex);
    if (maxSize != 0 && messages.size() >= maxSize) {
        return false;
    }
    messages.push_back(std::move(copy));
    return true;
}

std::shared_ptr<CameraControlBaseMsg> CameraControlMsgList::front() {
    std::lock_guard<std::mutex> lock(mutex);
    if (messages.empty()) {
        throw std::logic_error("Tried to get current message from an empty list");
    }
    return messages.front();
}

void CameraControlMsgList::pop() {
    std::shared_ptr<CameraControlBaseMsg> head;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (messages.empty()) {
            throw std::logic_error("Tried to pop a message from an empty list");
        }
        head = std::move(messages.front());
        messages.pop_front();
    }
    // The last reference may go here; free it outside the lock.
}

bool CameraControlMsgList::empty() {
    std::lock_guard<std::mutex> lock(mutex);
    return messages.empty();
}

std::size_t CameraControlMsgList::size() {
    std::lock_guard<std::mutex> lock(mutex);
    return messages.size();
}
