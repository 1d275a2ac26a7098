// The NVR channel's queues: first-in first-out lists of messages and of file
// transfers under one mutex. Messages are stored as copies.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "NvrControlBaseMsg.h"

// One queued file transfer, sent as binary chunks of up to 102400 bytes.
struct NvrBinaryTransfer {
    std::string path;
    uint32_t chunkIndex = 0;   // chunks already sent: the index of the next one
    uint32_t totalChunks = 0;  // ceil(size / 102400), 0 for an empty file
    uint32_t bytesSent = 0;
    uint32_t size = 0;
    // Sent in place of the remaining chunks when the file cannot be read in full.
    std::shared_ptr<NvrControlBaseMsg> failureAnswer;
    // The connection it is for (that of the request it answers): on any other it is dropped.
    uint64_t generation = 0;
};

class NvrControlMsgList {
public:
    NvrControlMsgList();
    ~NvrControlMsgList();
    NvrControlMsgList(const NvrControlMsgList&) = delete;
    NvrControlMsgList& operator=(const NvrControlMsgList&) = delete;

    // Appends a copy of `msg` of its own kind.
    void push(const NvrControlBaseMsg& msg);
    void pushTransfer(const NvrBinaryTransfer& transfer);
    // Appends a copy of `msg` and then `transfer` in one step, so the service thread
    // never sees the transfer without the message before it. Appends neither and
    // answers false while `limit` transfers are queued.
    bool pushWithTransfer(const NvrControlBaseMsg& msg, const NvrBinaryTransfer& transfer, size_t limit);
    size_t transferCount();
    bool empty();
    bool emptyTransfers();
    // Raise std::logic_error on an empty list.
    std::shared_ptr<NvrControlBaseMsg> front();
    NvrBinaryTransfer& frontTransfer();
    void pop();
    void popTransfer();
    void clear();

    // A copy of `msg` of its own kind.
    static std::shared_ptr<NvrControlBaseMsg> copyOf(const NvrControlBaseMsg& msg);

private:
    std::mutex mutex;
    std::deque<std::shared_ptr<NvrControlBaseMsg>> messages;
    std::deque<NvrBinaryTransfer> transfers;
};
