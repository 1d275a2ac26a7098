// Receive buffer of one connection: bytes read from the socket and not yet consumed.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class BufferedReader {
public:
    static constexpr size_t kInitialSize = 2048;
    static constexpr size_t kReadChunk = 4096;
    // The buffer never grows beyond this; the RTSP layer never needs more than a few KiB.
    static constexpr size_t kMaxSize = 64 * 1024;

    BufferedReader();
    virtual ~BufferedReader() = default;

    // The recv result (> 0 bytes read, 0 peer closed, < 0 error with errno), or 0
    // without reading when the buffer is full.
    ssize_t readFrom(int fd);
    // Appends bytes as if they had been received (returns how many fitted).
    size_t append(const uint8_t* data, size_t size);
    // The bytes before position (counted from the first unread byte) are consumed.
    void retrieve(size_t count);
    void retrieveAll();

    const uint8_t* peek() const { return buffer_->data() + readIndex_; }
    size_t readableBytes() const { return writeIndex_ - readIndex_; }
    size_t capacity() const { return buffer_->size(); }
    bool full() const { return readIndex_ == 0 && writeIndex_ == kMaxSize; }

private:
    // Makes room for up to `want` bytes after the write index; returns the room.
    size_t makeRoom(size_t want);

    std::shared_ptr<std::vector<uint8_t>> buffer_;
    size_t readIndex_ = 0;
    size_t writeIndex_ = 0;
};
