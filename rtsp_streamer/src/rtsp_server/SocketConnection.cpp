/*
 * Carries bytes between one client socket and the callbacks of its owner. Input goes from the
 * watch through onRead into reader_ and on to the read callback, whose result decides whether the
 * connection lives on. Output is queued under mutex_, then the sending thread itself calls
 * onWrite; what the socket refuses stays queued, and write interest lets the loop call onWrite
 * again later. flushLocked gathers replies and media into one write and takes the sent bytes off
 * in the same order. The ways to close a live connection meet in closeAndNotify, which acts once.
 */
#include "SocketConnection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "SockOps.h"

namespace {
// One write takes at most this many pieces (two per media packet).
constexpr size_t kMaxIov = IOV_MAX < 1024 ? IOV_MAX : 1024;
}  // namespace

// Does not register the watch: shared_from_this works only once a shared_ptr owns the object, so
// create calls registerWatch after construction.
SocketConnection::SocketConnection(std::shared_ptr<IoScheduler> scheduler, int fd)
    : scheduler_(std::move(scheduler)),
      watch_(std::make_shared<FdWatch>(fd)),
      createdMs_(steadyMs()),
      lastLifeMs_(createdMs_) {
    // Sized once: two more than a write takes, for the rest of a packet cut short.
    iov_.resize(kMaxIov + 2);
    SockOps::setNonBlocking(fd);
    SockOps::setSendBufferSize(fd, kSendBufferSize);
    SockOps::setKeepAlive(fd);
}

SocketConnection::~SocketConnection() {
    // closeAndNotify has already withdrawn the watch of a closed connection. Otherwise it goes
    // before the descriptor is closed, because the kernel may give the same number to the next
    // socket.
    if (!closed_.load()) scheduler_->removeWatch(watch_);
    if (watch_->fd >= 0) ::close(watch_->fd);
}

void SocketConnection::registerWatch() {
    // Weak, because the connection owns watch_ and the watch owns these callbacks: strong
    // references would form a cycle and the destructor would never run.
    std::weak_ptr<SocketConnection> weak = shared_from_this();
    watch_->readCallback = [weak] {
        if (auto self = weak.lock()) self->onRead();
    };
    watch_->writeCallback = [weak] {
        if (auto self = weak.lock()) self->onWrite();
    };
    watch_->closeCallback = [weak] {
        if (auto self = weak.lock()) self->onClose();
    };
    watch_->errorCallback = [weak] {
        if (auto self = weak.lock()) self->onError();
    };
    watch_->events = FdWatch::kRead;
    // Last, since events may arrive as soon as the scheduler knows the watch, and the callbacks
    // must be in place by then.
    scheduler_->updateWatch(watch_);
}

void SocketConnection::onRead() {
    auto self = shared_from_this();
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (closed_.load()) return;
        ssize_t n;
        do {
            n = reader_.readFrom(watch_->fd);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // nothing there after all
        // A result of 0, the end of the stream, closes the connection just as a read error does.
        if (n <= 0) {
            closeAndNotify(lock);
            return;
        }
    }
    // The lock is released by now: the callback may answer through send(), which takes mutex_
    // itself, and a std::mutex cannot be locked twice by one thread.
    if (!readCallback_) return;
    if (readCallback_(self, reader_)) return;
    std::unique_lock<std::mutex> lock(mutex_);
    closeAndNotify(lock);
}

void SocketConnection::onWrite() {
    if (closed_.load()) return;
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return;  // the holder flushes
    if (closed_.load()) return;
    if (flushLocked() < 0) {
        closeAndNotify(lock);
        return;
    }
    // Whatever flushLocked left behind turns write interest on; emptied queues turn it off.
    updateWriteInterest();
}

// The scheduler is told only when the interest really changes, so a frame that goes out whole at
// once costs no updateWatch call.
void SocketConnection::updateWriteInterest() {
    const bool pending = !writer_.empty() || mediaCount_ > 0;
    const uint32_t events = watch_->events.load();
    if (!pending && (events & FdWatch::kWrite)) {
        watch_->events = events & ~FdWatch::kWrite;
        scheduler_->updateWatch(watch_);
    } else if (pending && !(events & FdWatch::kWrite)) {
        watch_->events = events | FdWatch::kWrite;
        scheduler_->updateWatch(watch_);
    }
}

// Adds up to two pieces, the rest of the header and the rest of the payload, leaving out the first
// offset bytes of the packet. With offset 10 these are 6 header bytes and the whole payload; with
// offset 20 the header is skipped and the payload starts at its byte 4. The pieces point into the
// slot and the frame, so both must stay unchanged until the write returns.
void SocketConnection::addPacketIov(const MediaSlot& slot, size_t packet, size_t offset) {
    const RtpFrame::Packet& p = slot.frame->packets[packet];
    if (offset < kMediaHeaderSize) {
        iov_[iovCount_++] = {const_cast<uint8_t*>(slot.headers.data() + packet * kMediaHeaderSize + offset),
                             kMediaHeaderSize - offset};
        offset = kMediaHeaderSize;
    }
    const size_t skip = offset - kMediaHeaderSize;
    if (skip < p.size) iov_[iovCount_++] = {const_cast<uint8_t*>(slot.frame->data(p) + skip), p.size - skip};
}

// Releases the shared frame at once but leaves the headers vector alone, so that a later sendMedia
// can reuse its memory.
void SocketConnection::popMedia() {
    media_[mediaHead_].frame.reset();
    media_[mediaHead_].packet = 0;
    media_[mediaHead_].offset = 0;
    mediaHead_ = (mediaHead_ + 1) % kMaxQueuedFrames;
    --mediaCount_;
}

// Moves the front of the queue forward by count bytes. With packets of 1016 bytes (16 header, 1000
// payload) and count 1500, the first packet is finished and the second is left with offset 484.
// With currentPacketOnly it stops at the end of the first packet, even if bytes remain.
size_t SocketConnection::consumeMedia(size_t count, bool currentPacketOnly) {
    size_t used = 0;
    while (count > 0 && mediaCount_ > 0) {
        MediaSlot& slot = media_[mediaHead_];
        const size_t left = kMediaHeaderSize + slot.frame->packets[slot.packet].size - slot.offset;
        if (count < left) {
            slot.offset += count;
            return used + count;
        }
        count -= left;
        used += left;
        slot.offset = 0;
        if (++slot.packet == slot.end) popMedia();
        if (currentPacketOnly) break;
    }
    return used;
}

ssize_t SocketConnection::flushLocked() {
    for (;;) {
        iovCount_ = 0;
        // A packet cut short by a full socket goes on first: nothing may enter the
        // stream inside it. Then replies, then the queued media.
        const bool mediaCut = mediaCount_ > 0 && media_[mediaHead_].offset > 0;
        if (mediaCut) {
            const MediaSlot& slot = media_[mediaHead_];
            addPacketIov(slot, slot.packet, slot.offset);
        }
        // The limit counts the pieces of the cut packet already added, so the total stays within
        // kMaxIov.
        iovCount_ += writer_.fillIov(iov_.data() + iovCount_, kMaxIov - iovCount_);
        // A packet may need two pieces, so the loops stop when fewer than two places are free.
        for (size_t k = 0; k < mediaCount_ && iovCount_ + 2 <= kMaxIov; ++k) {
            const MediaSlot& slot = media_[(mediaHead_ + k) % kMaxQueuedFrames];
            // The cut packet is already in the list, so the head frame continues with the one
            // after it.
            size_t packet = slot.packet + (k == 0 && mediaCut ? 1 : 0);
            for (; packet < slot.end && iovCount_ + 2 <= kMaxIov; ++packet)
                addPacketIov(slot, packet, k == 0 && packet == slot.packet ? slot.offset : 0);
        }
        if (iovCount_ == 0) return 0;
        size_t total = 0;
        for (size_t i = 0; i < iovCount_; ++i) total += iov_[i].iov_len;
        msghdr message{};
        message.msg_iov = iov_.data();
        message.msg_iovlen = iovCount_;
        ssize_t n;
        do {
            n = ::sendmsg(watch_->fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        // A full socket is no error: 0 leaves the queues as they are, and the caller then asks for
        // write interest.
        if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
        size_t left = static_cast<size_t>(n);
        // The bytes are taken off in the order they were offered. If 300 bytes of a cut packet and
        // 200 of replies were waiting and 600 went out, 300 finish the packet, 200 the replies,
        // and 100 count towards the next media packet. Without the one-packet limit here, reply
        // bytes would be booked as media.
        if (mediaCut) left -= consumeMedia(left, true);
        left -= writer_.consume(left);
        consumeMedia(left, false);
        // The socket took less than offered: it is full, wait for it.
        if (static_cast<size_t>(n) < total) return n;
        // Everything offered was taken, but more than kMaxIov pieces were waiting: go round again
        // for the rest.
        if (writer_.empty() && mediaCount_ == 0) return n;
    }
}

bool SocketConnection::sendMedia(const std::shared_ptr<const RtpFrame>& frame, const uint8_t* headers) {
    if (closed_.load() || !frame || frame->packets.empty()) return false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Checked again under the lock, as the connection may have closed since the first look.
        if (closed_.load() || mediaCount_ >= kMaxQueuedFrames) return false;
        MediaSlot& slot = media_[(mediaHead_ + mediaCount_) % kMaxQueuedFrames];
        slot.frame = frame;
        // The headers are copied because they belong to this client alone, while the frame with
        // its payload is shared. The caller may reuse its array after the return.
        slot.headers.assign(headers, headers + frame->packets.size() * kMediaHeaderSize);
        slot.packet = 0;
        slot.offset = 0;
        slot.end = frame->packets.size();
        ++mediaCount_;
    }
    onWrite();
    return true;
}

void SocketConnection::dropMedia() {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t keep = 0;
    if (mediaCount_ > 0 && media_[mediaHead_].offset > 0) {
        MediaSlot& cut = media_[mediaHead_];
        // The frame now ends with the cut packet. If that is packet 3 of 10, end becomes 4, and
        // consumeMedia pops the slot as soon as the packet's last byte has gone.
        cut.end = cut.packet + 1;
        keep = 1;
    }
    // From the tail: the head may be the packet that is kept.
    while (mediaCount_ > keep) {
        MediaSlot& slot = media_[(mediaHead_ + mediaCount_ - 1) % kMaxQueuedFrames];
        slot.frame.reset();
        slot.packet = 0;
        slot.offset = 0;
        --mediaCount_;
    }
}

void SocketConnection::onClose() {
    std::unique_lock<std::mutex> lock(mutex_);
    closeAndNotify(lock);
}

void SocketConnection::onError() {
    std::unique_lock<std::mutex> lock(mutex_);
    closeAndNotify(lock);
}

void SocketConnection::send(const uint8_t* data, size_t size) {
    if (closed_.load() || size == 0) return;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (closed_.load()) return;
        // A peer that leaves this many replies unread is not reading at all.
        if (!writer_.append(data, size, 0)) {
            closeAndNotify(lock);
            return;
        }
    }
    onWrite();
}

void SocketConnection::send(std::shared_ptr<uint8_t[]> data, size_t size) {
    if (closed_.load() || size == 0) return;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (closed_.load()) return;
        if (!writer_.append(std::move(data), size, 0)) {
            closeAndNotify(lock);
            return;
        }
    }
    onWrite();
}

bool SocketConnection::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    auto self = shared_from_this();
    // The event holds a strong reference, so the connection outlives the wait for its turn on the
    // loop.
    return scheduler_->addTriggerEvent([self] {
        std::unique_lock<std::mutex> inner(self->mutex_);
        self->closeAndNotify(inner);
    });
}

void SocketConnection::setDisconnectCallback(ConnectionCallback callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    disconnectCallback_ = std::move(callback);
}

void SocketConnection::closeNow() {
    std::unique_lock<std::mutex> lock(mutex_);
    closeAndNotify(lock);
}

size_t SocketConnection::queuedPackets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return writer_.size();
}

// A frame that is partly sent, or cut down by dropMedia, still counts as one.
size_t SocketConnection::queuedFrames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return mediaCount_;
}

void SocketConnection::markRequest() {
    requestSeen_.store(true);
    markLife();
}

// A second call returns at the first line with the lock still held, and the caller's unique_lock
// releases it. The descriptor is not closed here but in the destructor, when the last reference
// goes.
void SocketConnection::closeAndNotify(std::unique_lock<std::mutex>& lock) {
    if (closed_.load()) return;
    // Set before the callbacks run, so that a closeNow made from inside them finds the work done.
    closed_.store(true);
    scheduler_->removeWatch(watch_);
    // The callbacks run without the lock: they may let go of the last reference to the
    // server, whose stop closes this very connection again (closeNow) on this thread.
    auto self = shared_from_this();
    // Taken under the lock: the server sets it on the accepting loop, which may be
    // another than the one that sees the connection end.
    ConnectionCallback disconnect = std::move(disconnectCallback_);
    lock.unlock();
    if (closeCallback_) closeCallback_(self);
    if (disconnect) disconnect(self);
}
