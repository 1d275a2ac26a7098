// One accepted TCP client: a non-blocking socket on one event loop, a receive buffer
// and a bounded send queue. Everything but send() and close() runs on the loop thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "BufferedReader.h"
#include "BufferedWriter.h"
#include "FdWatch.h"
#include "IoScheduler.h"

class SocketConnection : public std::enable_shared_from_this<SocketConnection> {
public:
    using ConnectionCallback = std::function<void(const std::shared_ptr<SocketConnection>&)>;
    using ReadCallback = std::function<bool(const std::shared_ptr<SocketConnection>&, BufferedReader&)>;

    static constexpr int kSendBufferSize = 102400;

    // Creates a connection of type T (a SocketConnection) and registers its socket with
    // the scheduler; the watch's callbacks refer to it weakly.
    template <typename T, typename... Args>
    static std::shared_ptr<T> create(Args&&... args) {
        auto connection = std::make_shared<T>(std::forward<Args>(args)...);
        connection->registerWatch();
        return connection;
    }

    SocketConnection(std::shared_ptr<IoScheduler> scheduler, int fd);
    virtual ~SocketConnection();
    SocketConnection(const SocketConnection&) = delete;
    SocketConnection& operator=(const SocketConnection&) = delete;

    virtual void onRead();
    virtual void onWrite();
    virtual void onClose();
    virtual void onError();

    // Queue bytes (copied) or a shared array (not copied); dropped silently when the
    // connection is closed or 500 packets wait.
    void send(const uint8_t* data, size_t size);
    void send(std::shared_ptr<uint8_t[]> data, size_t size);
    // Closes the connection on its loop thread.
    void close();
    // Closes at once; only on the loop thread.
    void closeNow();

    void setDisconnectCallback(ConnectionCallback callback) { disconnectCallback_ = std::move(callback); }
    void setCloseCallback(ConnectionCallback callback) { closeCallback_ = std::move(callback); }
    void setReadCallback(ReadCallback callback) { readCallback_ = std::move(callback); }

    int fd() const { return watch_->fd; }
    bool isClosed() const { return closed_.load(); }
    IoScheduler& scheduler() const { return *scheduler_; }
    const std::shared_ptr<IoScheduler>& schedulerPtr() const { return scheduler_; }
    size_t queuedPackets();

protected:
    void registerWatch();

private:
    // Caller holds mutex_.
    void handleClose();

    std::shared_ptr<IoScheduler> scheduler_;
    BufferedReader reader_;
    BufferedWriter writer_;
    std::atomic<bool> closed_{false};
    std::shared_ptr<FdWatch> watch_;
    std::mutex mutex_;
    ConnectionCallback disconnectCallback_;
    ConnectionCallback closeCallback_;
    ReadCallback readCallback_;
};
