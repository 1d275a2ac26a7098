#include "SocketConnection.h"

#include <unistd.h>

#include <cerrno>

#include "SockOps.h"

SocketConnection::SocketConnection(std::shared_ptr<IoScheduler> scheduler, int fd)
    : scheduler_(std::move(scheduler)), watch_(std::make_shared<FdWatch>(fd)) {
    SockOps::setNonBlocking(fd);
    SockOps::setSendBufferSize(fd, kSendBufferSize);
    SockOps::setKeepAlive(fd);
}

SocketConnection::~SocketConnection() {
    if (!closed_.load()) scheduler_->removeWatch(watch_);
    if (watch_->fd > 0) ::close(watch_->fd);
}

void SocketConnection::registerWatch() {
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
    scheduler_->updateWatch(watch_);
}

void SocketConnection::onRead() {
    auto self = shared_from_this();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_.load()) return;
        ssize_t n;
        do {
            n = reader_.readFrom(watch_->fd);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // nothing there after all
        if (n <= 0) {
            handleClose();
            return;
        }
    }
    if (!readCallback_) return;
    if (readCallback_(self, reader_)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    handleClose();
}

void SocketConnection::onWrite() {
    if (closed_.load()) return;
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return;  // the holder flushes
    if (closed_.load()) return;
    if (writer_.flush(watch_->fd) < 0) {
        handleClose();
        return;
    }
    const uint32_t events = watch_->events.load();
    if (writer_.empty() && (events & FdWatch::kWrite)) {
        watch_->events = events & ~FdWatch::kWrite;
        scheduler_->updateWatch(watch_);
    } else if (!writer_.empty() && !(events & FdWatch::kWrite)) {
        watch_->events = events | FdWatch::kWrite;
        scheduler_->updateWatch(watch_);
    }
}

void SocketConnection::onClose() {
    std::lock_guard<std::mutex> lock(mutex_);
    handleClose();
}

void SocketConnection::onError() {
    std::lock_guard<std::mutex> lock(mutex_);
    handleClose();
}

void SocketConnection::send(const uint8_t* data, size_t size) {
    if (closed_.load()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        writer_.append(data, size, 0);
    }
    onWrite();
}

void SocketConnection::send(std::shared_ptr<uint8_t[]> data, size_t size) {
    if (closed_.load()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        writer_.append(std::move(data), size, 0);
    }
    onWrite();
}

void SocketConnection::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    auto self = shared_from_this();
    scheduler_->addTriggerEvent([self] {
        std::lock_guard<std::mutex> inner(self->mutex_);
        self->handleClose();
    });
}

void SocketConnection::closeNow() {
    std::lock_guard<std::mutex> lock(mutex_);
    handleClose();
}

size_t SocketConnection::queuedPackets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return writer_.size();
}

void SocketConnection::handleClose() {
    if (closed_.load()) return;
    closed_.store(true);
    scheduler_->removeWatch(watch_);
    auto self = shared_from_this();
    if (closeCallback_) closeCallback_(self);
    if (disconnectCallback_) disconnectCallback_(self);
}
