/*
 * Holds received bytes in one vector between a read index and a write index. makeRoom frees space
 * at the tail, readFrom and append fill it, and retrieve moves the read index over consumed bytes.
 * A pointer into the buffer goes stale at the next readFrom or append, since either may shift or
 * reallocate the storage.
 */
#include "BufferedReader.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

BufferedReader::BufferedReader() : buffer_(std::make_shared<std::vector<uint8_t>>(kInitialSize, 0)) {}

size_t BufferedReader::makeRoom(size_t want) {
    std::vector<uint8_t>& buf = *buffer_;
    if (buf.size() - writeIndex_ >= want) return want;
    // Compact first: consumed bytes in front are reused instead of growing the buffer.
    if (readIndex_ > 0) {
        std::memmove(buf.data(), buf.data() + readIndex_, writeIndex_ - readIndex_);
        writeIndex_ -= readIndex_;
        readIndex_ = 0;
    }
    // With an empty 2048-byte buffer and want 4096, the size becomes max(2048 + 4096, 0 + 4096) =
    // 6144 and 4096 is returned. At kMaxSize the result may be less than want, down to 0.
    if (buf.size() - writeIndex_ < want && buf.size() < kMaxSize)
        buf.resize(std::min(kMaxSize, std::max(buf.size() + kReadChunk, writeIndex_ + want)));
    return std::min(want, buf.size() - writeIndex_);
}

ssize_t BufferedReader::readFrom(int fd) {
    size_t room = makeRoom(kReadChunk);
    if (room == 0) return 0;
    ssize_t n = ::recv(fd, buffer_->data() + writeIndex_, room, 0);
    if (n > 0) writeIndex_ += static_cast<size_t>(n);
    return n;
}

size_t BufferedReader::append(const uint8_t* data, size_t size) {
    size_t room = makeRoom(size);
    std::memcpy(buffer_->data() + writeIndex_, data, room);
    writeIndex_ += room;
    return room;
}

void BufferedReader::retrieve(size_t count) {
    if (count >= readableBytes()) {
        // Resetting both indices to 0 spares the next makeRoom a memmove.
        retrieveAll();
    } else {
        readIndex_ += count;
    }
}

void BufferedReader::retrieveAll() {
    readIndex_ = 0;
    writeIndex_ = 0;
}
