/*
 * Queues outgoing packets and sends them in order, each with an offset marking how much of it is
 * already gone. A caller either lets flush send packet by packet, or gathers the queue with
 * fillIov, sends it itself and reports the byte count to consume. The entries from fillIov point
 * into the queued packets, so they must be used before flush or consume drops those packets.
 */
#include "BufferedWriter.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

BufferedWriter::BufferedWriter() : queue_(std::make_shared<std::deque<OutPacket>>()) {}

bool BufferedWriter::append(const uint8_t* data, size_t size, size_t offset) {
    // offset >= size also refuses size 0, so a queued packet has at least one byte left to send.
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
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE.
        ssize_t n = ::send(fd, head.data.get() + head.offset, left, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
            return n < 0 ? n : 0;
        }
        // A short send keeps the packet at the head, and the next flush resumes at the new offset.
        // The result counts this last send alone, not packets sent whole before it.
        if (static_cast<size_t>(n) < left) {
            head.offset += static_cast<size_t>(n);
            return n;
        }
        queue_->pop_front();
    }
    return 0;
}

size_t BufferedWriter::fillIov(iovec* iov, size_t max) const {
    size_t n = 0;
    for (auto it = queue_->begin(); it != queue_->end() && n < max; ++it, ++n) {
        iov[n].iov_base = it->data.get() + it->offset;
        iov[n].iov_len = it->size - it->offset;
    }
    return n;
}

size_t BufferedWriter::consume(size_t count) {
    size_t used = 0;
    while (count > 0 && !queue_->empty()) {
        OutPacket& head = queue_->front();
        const size_t left = head.size - head.offset;
        // With 100 and 50 bytes queued, consume(120) pops the first packet, moves the second's
        // offset on by 20 and returns 120.
        if (count < left) {
            head.offset += count;
            return used + count;
        }
        count -= left;
        used += left;
        queue_->pop_front();
    }
    return used;
}
