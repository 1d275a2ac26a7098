// Send queue of one connection: whole packets waiting for the socket.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

struct OutPacket {
    std::shared_ptr<uint8_t[]> data;
    size_t size = 0;
    size_t offset = 0;
};

class BufferedWriter {
public:
    static constexpr size_t kQueueLimit = 500;

    BufferedWriter();
    virtual ~BufferedWriter() = default;

    // false (nothing queued) for an empty packet or a full queue.
    bool append(const uint8_t* data, size_t size, size_t offset = 0);
    bool append(std::shared_ptr<uint8_t[]> data, size_t size, size_t offset = 0);
    // Sends what the socket takes: > 0 bytes of a partial send, 0 when the queue is
    // empty or the socket is full (EAGAIN) or interrupted, < 0 on a real send error.
    ssize_t flush(int fd);

    // Describes the queued bytes in order in up to max entries appended to iov; returns
    // how many were added.
    size_t fillIov(iovec* iov, size_t max) const;
    // Drops count bytes from the front (as sent); returns how many were queued.
    size_t consume(size_t count);
    bool full() const { return queue_->size() >= limit_; }

    bool empty() const { return queue_->empty(); }
    size_t size() const { return queue_->size(); }

private:
    std::shared_ptr<std::deque<OutPacket>> queue_;
    size_t limit_ = kQueueLimit;
};
