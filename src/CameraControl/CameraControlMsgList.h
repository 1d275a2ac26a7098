#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "CameraControlBaseMsg.h"

// First-in first-out list of messages shared between threads. Every operation holds the
// list's mutex for its own duration only. The list stores copies, so a queued message is
// never changed by its sender afterwards.
class CameraControlMsgList {
public:
    // `capacity` bounds how many messages the list holds; 0 means no bound.
    explicit CameraControlMsgList(std::size_t capacity = 0);
    ~CameraControlMsgList();
    CameraControlMsgList(const CameraControlMsgList&) = delete;
    CameraControlMsgList& operator=(const CameraControlMsgList&) = delete;

    // Appends a copy of `msg` of its own kind. Returns false, queuing nothing, when the list
    // already holds `capacity` messages.
    bool push(const CameraControlBaseMsg& msg);
    // The head; raises std::logic_error "Tried to get current message from an empty list".
    std::shared_ptr<CameraControlBaseMsg> front();
    // Removes the head; raises std::logic_error "Tried to pop a message from an empty list".
    void pop();
    bool empty();
    std::size_t size();
    std::size_t capacity() const { return maxSize; }

private:
    const std::size_t maxSize;
    std::mutex mutex;
    std::deque<std::shared_ptr<CameraControlBaseMsg>> messages;
};
