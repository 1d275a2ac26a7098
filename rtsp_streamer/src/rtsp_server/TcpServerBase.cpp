#include "TcpServerBase.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "SockOps.h"

namespace {
constexpr uint32_t kRemovalRetryMs = 100;
// stop() waits this long for the loop to close and remove every connection.
constexpr int kStopWaitMs = 2000;
// How often the time-outs are checked, at most and at least.
constexpr int64_t kSweepMaxMs = 500;
constexpr int64_t kSweepMinMs = 50;

// The register tunnel's own connection: from this machine and from the port the tunnel
// has claimed. Local viewers share the address, never that port.
bool isTunnelConnection(int fd, const TcpServerBase::TunnelPortCheck& check) {
    if (!check) return false;
    sockaddr_in peer{};
    if (!SockOps::peerIsOwnAddress(fd) || SockOps::peerAddress(fd, peer) != 0) return false;
    return check(ntohs(peer.sin_port));
}
}  // namespace

TcpServerBase::TcpServerBase(IoLoopPool& pool)
    : pool_(pool), acceptor_(std::make_unique<ConnectionAcceptor>(pool)), table_(std::make_shared<Table>()) {
    acceptor_->setNewConnectionCallback([this](int fd) { onNewConnection(fd); });
    table_->owner = this;
}

TcpServerBase::~TcpServerBase() {
    {
        // A derived server is gone already: removals now bypass the virtual call.
        std::lock_guard<std::mutex> lock(table_->ownerMutex);
        table_->owner = nullptr;
    }
    TcpServerBase::stop();
    {
        std::lock_guard<std::mutex> lock(table_->mutex);
        table_->connections.clear();
    }
    acceptor_.reset();
}

bool TcpServerBase::start(const std::string& ip, uint16_t port) {
    stop();
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (started_) return false;
    if (acceptor_->listen(ip, port) != 0) return false;
    port_ = port;
    ip_ = ip;
    started_ = true;
    int64_t period = kSweepMaxMs;
    {
        std::lock_guard<std::mutex> tableLock(table_->mutex);
        const Timeouts& t = table_->timeouts;
        period = std::min<int64_t>(period, std::min<int64_t>(t.request.count(), t.idle.count()) / 4);
    }
    period = std::max(period, kSweepMinMs);
    std::weak_ptr<Table> weak = table_;
    sweepTimer_ = pool_.addTimer(
        [weak] {
            auto table = weak.lock();
            if (!table) return false;
            sweep(table);
            return true;
        },
        static_cast<uint32_t>(period));
    return true;
}

void TcpServerBase::stop() {
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (!started_) return;
    }
    // First: once it returns no accept is under way, so no client can enter the table
    // after it has been read below.
    acceptor_->close();
    // Stopped from a loop thread (the last owner let go there), that loop cannot run
    // posted closes while it waits here: its connections are closed at once.
    bool closedHere = false;
    // Closes a loop refused: no removal comes for them, they go with the table below.
    size_t refused = 0;
    std::vector<std::shared_ptr<SocketConnection>> connections;
    {
        std::lock_guard<std::mutex> lock(table_->mutex);
        for (auto& entry : table_->connections) connections.push_back(entry.second);
    }
    for (auto& c : connections) {
        if (c->scheduler().isInLoopThread()) {
            c->closeNow();
            closedHere = true;
        } else if (!c->close()) {
            ++refused;
        }
    }
    connections.clear();
    if (sweepTimer_ != 0) {
        if (auto loop = pool_.scheduler(0)) loop->removeTimer(sweepTimer_);
        sweepTimer_ = 0;
    }
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        started_ = false;
    }
    // The closes run on the loop, each ends in a removal. Bounded: a loop that cannot
    // take the closes must not hang the caller.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopWaitMs);
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (!closedHere && connectionCount() > refused && std::chrono::steady_clock::now() < deadline);
    std::lock_guard<std::mutex> lock(table_->mutex);
    table_->connections.clear();
}

std::shared_ptr<SocketConnection> TcpServerBase::createConnection(int fd) {
    return SocketConnection::create<SocketConnection>(pool_.getScheduler(), fd);
}

void TcpServerBase::addConnection(int fd, std::shared_ptr<SocketConnection> connection) {
    std::lock_guard<std::mutex> lock(table_->mutex);
    table_->connections.emplace(fd, std::move(connection));
}

void TcpServerBase::removeConnection(int fd) { removeFrom(table_, fd); }

void TcpServerBase::postedRemoval(const std::weak_ptr<Table>& weak, int fd,
                                  const std::weak_ptr<SocketConnection>& which) {
    auto table = weak.lock();
    if (!table) return;
    auto connection = which.lock();
    if (!connection) return;
    {
        std::lock_guard<std::mutex> lock(table->mutex);
        auto it = table->connections.find(fd);
        if (it == table->connections.end() || it->second != connection) return;
    }
    std::lock_guard<std::mutex> lock(table->ownerMutex);
    if (table->owner)
        table->owner->removeConnection(fd);
    else
        removeFrom(table, fd);
}

void TcpServerBase::removeFrom(const std::weak_ptr<Table>& weak, int fd) {
    std::shared_ptr<SocketConnection> last;  // destroyed after the mutex is released
    if (auto table = weak.lock()) {
        std::lock_guard<std::mutex> lock(table->mutex);
        auto it = table->connections.find(fd);
        if (it == table->connections.end()) return;
        last = std::move(it->second);
        table->connections.erase(it);
    }
}

bool TcpServerBase::isStarted() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return started_;
}

size_t TcpServerBase::connectionCount() {
    std::lock_guard<std::mutex> lock(table_->mutex);
    return table_->connections.size();
}

void TcpServerBase::setMaxConnections(size_t count) {
    std::lock_guard<std::mutex> lock(table_->mutex);
    table_->maxConnections = count;
}

void TcpServerBase::setTimeouts(const Timeouts& timeouts) {
    std::lock_guard<std::mutex> lock(table_->mutex);
    table_->timeouts = timeouts;
}

TcpServerBase::Timeouts TcpServerBase::timeouts() {
    std::lock_guard<std::mutex> lock(table_->mutex);
    return table_->timeouts;
}

void TcpServerBase::setTunnelPortCheck(TunnelPortCheck check) {
    std::lock_guard<std::mutex> lock(table_->mutex);
    table_->tunnelPortCheck = std::move(check);
}

std::shared_ptr<SocketConnection> TcpServerBase::evictOne(Table& table) {
    // The oldest connection that never completed a request goes first, then the one
    // idle the longest.
    auto victim = table.connections.end();
    for (auto it = table.connections.begin(); it != table.connections.end(); ++it) {
        const SocketConnection& c = *it->second;
        if (c.exempt() || c.sessionActive()) continue;
        if (victim == table.connections.end()) {
            victim = it;
            continue;
        }
        const SocketConnection& v = *victim->second;
        if (c.requestSeen() != v.requestSeen()) {
            if (!c.requestSeen()) victim = it;
        } else if (c.lastLifeMs() < v.lastLifeMs()) {
            victim = it;
        }
    }
    if (victim == table.connections.end()) return nullptr;
    std::shared_ptr<SocketConnection> out = std::move(victim->second);
    table.connections.erase(victim);
    return out;
}

void TcpServerBase::sweep(const std::shared_ptr<Table>& table) {
    const int64_t now = steadyMs();
    std::vector<std::shared_ptr<SocketConnection>> expired;
    {
        std::lock_guard<std::mutex> lock(table->mutex);
        const Timeouts& t = table->timeouts;
        const int64_t sessionMs = std::chrono::duration_cast<std::chrono::milliseconds>(t.session).count();
        for (auto& entry : table->connections) {
            const SocketConnection& c = *entry.second;
            if (c.exempt() || c.isClosed()) continue;
            bool up;
            if (c.sessionActive())
                up = now - c.lastLifeMs() >= sessionMs;
            else if (!c.requestSeen())
                up = now - c.createdMs() >= t.request.count();
            else
                up = now - c.lastLifeMs() >= t.idle.count();
            if (up) expired.push_back(entry.second);
        }
    }
    // Closed on their own loops; each close ends in the usual removal.
    for (auto& c : expired) c->close();
}

void TcpServerBase::onNewConnection(int fd) {
    std::shared_ptr<SocketConnection> evicted;
    TunnelPortCheck tunnelPortCheck;
    {
        std::lock_guard<std::mutex> lock(table_->mutex);
        tunnelPortCheck = table_->tunnelPortCheck;
        if (table_->connections.size() >= table_->maxConnections) {
            // A newcomer takes the slot of a connection without a session; viewers keep theirs.
            evicted = evictOne(*table_);
            if (!evicted) {
                ::close(fd);
                return;
            }
        }
    }
    if (evicted) evicted->close();
    std::shared_ptr<SocketConnection> connection;
    try {
        connection = createConnection(fd);
    } catch (...) {
        connection.reset();
    }
    if (!connection) {
        ::close(fd);
        return;
    }
    // Before the table holds it: the sweep and the eviction read it there.
    connection->setExempt(isTunnelConnection(fd, tunnelPortCheck));
    addConnection(fd, connection);
    std::weak_ptr<Table> table = table_;
    connection->setDisconnectCallback([table](const std::shared_ptr<SocketConnection>& c) {
        const int cfd = c->fd();
        std::weak_ptr<SocketConnection> which = c;
        if (!c->scheduler().addTriggerEvent([table, cfd, which] { postedRemoval(table, cfd, which); }))
            c->scheduler().addTimer(
                [table, cfd, which] {
                    postedRemoval(table, cfd, which);
                    return false;
                },
                kRemovalRetryMs);
    });
    // Closed on another loop before the callback was in place: remove it here.
    if (connection->isClosed()) removeFrom(table, fd);
}
