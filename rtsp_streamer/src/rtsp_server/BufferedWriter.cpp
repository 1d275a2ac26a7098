#include "BufferedWriter.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

BufferedWriter::BufferedWriter() : queue_(std::make_shared<std::deque<OutPacket>>()) {}

bool BufferedWriter::append(const uint8_t* data, size_t size, size_t offset) {
    if (offset >= size || queue_->size() >= limit_) return false;
    std::shared_ptr<uint8_t[]> copy(new uint8_t[size]);
    std::memcpy(copy.get(), data, size);
    queue_->push_back(OutPacket{std::move(copy), size, offset});
    return true;
}

bool BufferedWriter::append(std::shared_ptr<uint8_t[]> data, size_t size, size_t offset) {
    if (offset >= size || queue_->size() >= limit_) return false;
    queue_->push_back(OutPacket{std::move(data), size, offset});
    return true;
}

ssize_t BufferedWriter::flush(int fd) {
    while (!queue_->empty()) {
        OutPacket& head = queue_->front();
        const size_t left = head.size - head.offset;
        ssize_t n = ::send(fd, head.data.get() + head.offset, left, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
            return n < 0 ? n : 0;
        }
        if (static_cast<size_t>(n) < left) {
            head.offset += static_cast<size_t>(n);
            return n;
        }
        queue_->pop_front();
    }
    return 0;
}
