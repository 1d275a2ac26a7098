// One accepted TCP client: a non-blocking socket on one event loop, a receive buffer
// and two bounded send queues: replies, and whole media frames shared with the other
// clients. Everything but send() and close() runs on the loop thread.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "BufferedReader.h"
#include "BufferedWriter.h"
#include "FdWatch.h"
#include "IoScheduler.h"
#include "RtpFrame.h"

class SocketConnection : public std::enable_shared_from_this<SocketConnection> {
public:
    using ConnectionCallback = std::function<void(const std::shared_ptr<SocketConnection>&)>;
    using ReadCallback = std::function<bool(const std::shared_ptr<SocketConnection>&, BufferedReader&)>;

    static constexpr int kSendBufferSize = 102400;
    // Media frames (video and audio) that may wait for the socket: about a second. A
    // client that falls further behind loses whole frames.
    static constexpr size_t kMaxQueuedFrames = 32;
    // Per packet of a queued frame: "$", channel, 16-bit length and the RTP header.
    static constexpr size_t kMediaHeaderSize = 16;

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

    // Queue bytes (copied) or a shared array (not copied). They go out ahead of queued
    // media, between two whole packets; a peer that leaves 500 of them unread is closed.
    void send(const uint8_t* data, size_t size);
    void send(std::shared_ptr<uint8_t[]> data, size_t size);
    // Queues a frame: packet i goes out as headers[16 i .. 16 i + 15] and its payload,
    // all of them in as few writes as the socket takes. false (nothing queued) when
    // the connection is closed or kMaxQueuedFrames frames wait already.
    bool sendMedia(const std::shared_ptr<const RtpFrame>& frame, const uint8_t* headers);
    // Forgets the queued media: the session they belong to has ended. Only the rest of
    // a packet already cut short still goes out, since the peer cannot find the next
    // message in the stream without it; replies stay queued, in order.
    void dropMedia();
    // Closes the connection on its loop thread; false when the loop refused the close
    // (stopped or full), which then never happens there.
    bool close();
    // Closes at once; only on the loop thread.
    void closeNow();

    // May be set after the socket is registered, while the loop already serves it.
    void setDisconnectCallback(ConnectionCallback callback);
    void setCloseCallback(ConnectionCallback callback) { closeCallback_ = std::move(callback); }
    void setReadCallback(ReadCallback callback) { readCallback_ = std::move(callback); }

    int fd() const { return watch_->fd; }
    bool isClosed() const { return closed_.load(); }
    IoScheduler& scheduler() const { return *scheduler_; }
    const std::shared_ptr<IoScheduler>& schedulerPtr() const { return scheduler_; }
    size_t queuedPackets();
    size_t queuedFrames();

    // What the server's time-outs look at (steady-clock ms; readable from any thread).
    int64_t createdMs() const { return createdMs_; }
    int64_t lastLifeMs() const { return lastLifeMs_.load(); }
    bool requestSeen() const { return requestSeen_.load(); }
    bool sessionActive() const { return sessionActive_.load(); }
    // The register tunnel's own connection is never timed out or evicted. The server
    // sets this before the connection enters its table (TcpServerBase::setTunnelPortCheck).
    bool exempt() const { return exempt_; }
    void setExempt(bool exempt) { exempt_ = exempt; }
    // A request was completed: the connection is in use.
    void markRequest();
    // A sign of life of the client's session (a request or a receiver report).
    void markLife() { lastLifeMs_.store(steadyMs()); }

protected:
    void registerWatch();
    void setSessionActive(bool active) { sessionActive_.store(active); }

private:
    struct MediaSlot {
        std::shared_ptr<const RtpFrame> frame;
        std::vector<uint8_t> headers;
        size_t packet = 0;  // first packet not fully sent
        size_t end = 0;     // packets of the frame that go out (fewer once dropped)
        size_t offset = 0;  // bytes of it already sent (header included)
    };

    // Marks the connection closed and withdraws its watch, with lock (on mutex_) held;
    // then releases the lock and runs the close and disconnect callbacks, once.
    void closeAndNotify(std::unique_lock<std::mutex>& lock);
    // Writes what the socket takes; < 0 on a send error. Caller holds mutex_.
    ssize_t flushLocked();
    void addPacketIov(const MediaSlot& slot, size_t packet, size_t offset);
    // Drops count sent bytes from the front of the media queue; returns how many.
    size_t consumeMedia(size_t count, bool currentPacketOnly);
    void popMedia();
    // Write interest follows the queues. Caller holds mutex_.
    void updateWriteInterest();

    std::shared_ptr<IoScheduler> scheduler_;
    BufferedReader reader_;
    BufferedWriter writer_;
    std::atomic<bool> closed_{false};
    std::shared_ptr<FdWatch> watch_;
    std::mutex mutex_;
    ConnectionCallback disconnectCallback_;
    ConnectionCallback closeCallback_;
    ReadCallback readCallback_;

    MediaSlot media_[kMaxQueuedFrames];
    size_t mediaHead_ = 0;
    size_t mediaCount_ = 0;
    std::vector<iovec> iov_;
    size_t iovCount_ = 0;

    const int64_t createdMs_;
    std::atomic<int64_t> lastLifeMs_;
    std::atomic<bool> requestSeen_{false};
    std::atomic<bool> sessionActive_{false};
    bool exempt_ = false;
};
