// A TCP server on an event-loop pool: listens, makes a connection object for every
// accepted client and keeps it in a table until it closes. Connections that do not
// use their slot are closed, so idle or slow peers can never keep a real client out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "ConnectionAcceptor.h"
#include "IoLoopPool.h"
#include "SocketConnection.h"

class TcpServerBase {
public:
    // Clients beyond this many are closed at once, so the loop never runs out of
    // descriptors or memory for the ones it serves.
    static constexpr size_t kDefaultMaxConnections = 32;

    // The register tunnel's own connection, which waits idle for its far end, is exempt
    // from all of these; every other one, local or not, is not.
    struct Timeouts {
        // From connecting to the first complete request.
        std::chrono::milliseconds request{5000};
        // Without a session: since the last complete request.
        std::chrono::milliseconds idle{15000};
        // With a session: since its last sign of life. Announced to clients in seconds.
        std::chrono::seconds session{60};
    };

    explicit TcpServerBase(IoLoopPool& pool);
    virtual ~TcpServerBase();
    TcpServerBase(const TcpServerBase&) = delete;
    TcpServerBase& operator=(const TcpServerBase&) = delete;

    // false when the address cannot be bound or listened on (lastError() says why);
    // the server then stays stopped.
    virtual bool start(const std::string& ip, uint16_t port);
    virtual void stop();
    virtual std::shared_ptr<SocketConnection> createConnection(int fd);
    virtual void addConnection(int fd, std::shared_ptr<SocketConnection> connection);
    virtual void removeConnection(int fd);

    bool isStarted() const;
    uint16_t port() const { return port_; }
    const std::string& ip() const { return ip_; }
    int lastError() const { return acceptor_->lastError(); }
    size_t connectionCount();
    void setMaxConnections(size_t count);
    void setTimeouts(const Timeouts& timeouts);
    Timeouts timeouts();

    // Tells the register tunnel's own connection by the port it comes from, asked only
    // for connections from this machine's own address (which every local viewer shares)
    // as they are accepted, on the accepting loop. That connection is never timed out
    // or evicted. Without a check no connection is the tunnel's.
    using TunnelPortCheck = std::function<bool(uint16_t port)>;
    void setTunnelPortCheck(TunnelPortCheck check);

protected:
    IoLoopPool& pool_;

private:
    struct Table {
        std::mutex mutex;
        std::unordered_map<int, std::shared_ptr<SocketConnection>> connections;
        size_t maxConnections = kDefaultMaxConnections;
        Timeouts timeouts;
        TunnelPortCheck tunnelPortCheck;
        // The server while it is whole; posted removals reach removeConnection through it.
        std::mutex ownerMutex;
        TcpServerBase* owner = nullptr;
    };
    void onNewConnection(int fd);
    // Closes the connections whose time is up; runs on a timer of loop 0.
    static void sweep(const std::shared_ptr<Table>& table);
    // With the table locked: takes the slot of the connection that is least in use
    // (never a session, never the tunnel's) out of the table; empty when none may go.
    static std::shared_ptr<SocketConnection> evictOne(Table& table);
    static void removeFrom(const std::weak_ptr<Table>& table, int fd);
    // Only while the table still holds this very connection under fd: an evicted one
    // has left it already, and its descriptor number may belong to a newcomer.
    static void postedRemoval(const std::weak_ptr<Table>& table, int fd, const std::weak_ptr<SocketConnection>& which);

    uint16_t port_ = 0;
    std::string ip_;
    std::unique_ptr<ConnectionAcceptor> acceptor_;
    mutable std::mutex stateMutex_;
    bool started_ = false;
    uint32_t sweepTimer_ = 0;
    // Shared with the posted removals, which may outlive a server whose stop gave up waiting.
    std::shared_ptr<Table> table_;
};
