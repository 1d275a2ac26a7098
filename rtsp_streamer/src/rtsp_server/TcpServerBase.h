// A TCP server on an event-loop pool: listens, makes a connection object for every
// accepted client and keeps it in a table until it closes.
#pragma once

#include <cstdint>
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

protected:
    IoLoopPool& pool_;

private:
    struct Table {
        std::mutex mutex;
        std::unordered_map<int, std::shared_ptr<SocketConnection>> connections;
        size_t maxConnections = kDefaultMaxConnections;
        // The server while it is whole; posted removals reach removeConnection through it.
        std::mutex ownerMutex;
        TcpServerBase* owner = nullptr;
    };
    void onNewConnection(int fd);
    static void removeFrom(const std::weak_ptr<Table>& table, int fd);
    static void postedRemoval(const std::weak_ptr<Table>& table, int fd);

    uint16_t port_ = 0;
    std::string ip_;
    std::unique_ptr<ConnectionAcceptor> acceptor_;
    mutable std::mutex stateMutex_;
    bool started_ = false;
    // Shared with the posted removals, which may outlive a server whose stop gave up waiting.
    std::shared_ptr<Table> table_;
};
