/*
 * Runs a listening socket on loop 0 of the pool and hands each accepted descriptor to a callback.
 * listen binds the socket and registers a read watch, whose callback leads to handleAccept on the
 * loop thread. When descriptors or memory run out, handleAccept stops watching and a timer resumes
 * it after kRetryAcceptMs. The mutex in the shared state guards all of this against listen and
 * close on other threads.
 */
#include "ConnectionAcceptor.h"

#include <unistd.h>

#include <cerrno>

#include "SockOps.h"

namespace {
constexpr int kBacklog = 1024;
constexpr uint32_t kRetryAcceptMs = 100;
}  // namespace

ConnectionAcceptor::ConnectionAcceptor(IoLoopPool& pool) : state_(std::make_shared<State>()) {
    state_->pool = &pool;
}

ConnectionAcceptor::~ConnectionAcceptor() { close(); }

int ConnectionAcceptor::listen(const std::string& ip, uint16_t port) {
    State& s = *state_;
    std::lock_guard<std::mutex> lock(s.mutex);
    // A repeated listen replaces the earlier socket; its watch is withdrawn first, while the
    // descriptor is still open for epoll_ctl.
    if (s.watch) s.pool->removeWatch(s.watch);
    if (s.handle.fd >= 0) s.handle.close();
    s.paused = false;
    s.lastError = 0;
    if (s.handle.create() < 0) {
        s.lastError = errno;
        return -1;
    }
    s.watch = std::make_shared<FdWatch>(s.handle.fd);
    // No SO_REUSEPORT: a second server on a port that is taken must fail here, not
    // share the clients with the first one.
    SockOps::setReuseAddress(s.handle.fd);
    SockOps::setNonBlocking(s.handle.fd);
    // Cleared so that a bind or listen that fails without setting errno is reported as EINVAL
    // rather than as a stale error.
    errno = 0;
    if (!s.handle.bind(ip, port) || !s.handle.listen(kBacklog)) {
        s.lastError = errno ? errno : EINVAL;
        return -1;
    }
    // The state owns the watch and the watch owns this callback, so a strong pointer here would
    // form a cycle and keep the state alive for ever.
    std::weak_ptr<State> weak = state_;
    s.watch->readCallback = [weak] {
        if (auto state = weak.lock()) handleAccept(state);
    };
    s.watch->events = FdWatch::kRead;
    s.loop = s.pool->scheduler(0);
    s.pool->updateWatch(s.watch);
    return 0;
}

void ConnectionAcceptor::close() {
    State& s = *state_;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.handle.fd >= 0) {
        if (s.watch) s.pool->removeWatch(s.watch);
        s.handle.close();
    }
}

void ConnectionAcceptor::setNewConnectionCallback(std::function<void(int)> callback) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->newConnectionCallback = std::move(callback);
}

int ConnectionAcceptor::lastError() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->lastError;
}

void ConnectionAcceptor::handleAccept(const std::shared_ptr<State>& state) {
    State& s = *state;
    std::lock_guard<std::mutex> lock(s.mutex);
    // An event already picked up by the loop can arrive after close() or after the pause began.
    if (s.handle.fd < 0 || s.paused) return;
    int fd = s.handle.accept();
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            // Out of descriptors: the client stays in the backlog and the level-triggered
            // listener would wake the loop at once, for ever. Stop watching a while.
            s.paused = true;
            std::shared_ptr<FdWatch> watch = s.watch;
            // An interest mask of 0 makes updateWatch drop the registration altogether.
            watch->events = 0;
            if (!s.loop) return;
            s.loop->updateWatch(watch);
            std::weak_ptr<State> weak = state;
            s.loop->addTimer(
                [weak, watch] {
                    auto st = weak.lock();
                    if (!st) return false;
                    std::lock_guard<std::mutex> relock(st->mutex);
                    // listen may have installed another watch during the wait, or close may have
                    // ended this one; the timer then leaves things as they are.
                    if (watch == st->watch && st->handle.fd >= 0 && st->paused) {
                        st->paused = false;
                        watch->events = FdWatch::kRead;
                        st->loop->updateWatch(watch);
                    }
                    // Returning false makes the timer run once; a further failure in handleAccept
                    // adds a new one.
                    return false;
                },
                kRetryAcceptMs);
        }
        return;
    }
    // The descriptor now belongs to the callback. It runs with the state's mutex held, so it must
    // not call this acceptor's methods, which lock the same mutex.
    if (s.newConnectionCallback)
        s.newConnectionCallback(fd);
    else
        ::close(fd);
}
