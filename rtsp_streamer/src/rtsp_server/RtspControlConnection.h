// One RTSP client of the server: parses its requests, answers them and drives its
// RTP sender. Everything runs on the connection's loop thread.
#pragma once

#include <cstdint>
#include <memory>

#include "FdWatch.h"
#include "RtpSender.h"
#include "RtspServerMessage.h"
#include "SocketConnection.h"

class StreamSession;
class StreamingServer;

class RtspControlConnection : public SocketConnection {
public:
    // Unread bytes beyond this after a pass are a request that can never complete.
    static constexpr size_t kMaxUnread = 2048;

    RtspControlConnection(std::weak_ptr<StreamingServer> server, std::shared_ptr<IoScheduler> scheduler, int fd);
    ~RtspControlConnection() override;

    bool onRequestData(const std::shared_ptr<SocketConnection>& connection, BufferedReader& reader);
    int handleRequests(BufferedReader& reader);
    void onClosed(const std::shared_ptr<SocketConnection>& connection);

    // Always 0: the connection answers requests.
    int mode() const { return mode_; }
    // The stream of the last successful DESCRIBE; 0 until then.
    uint32_t sessionId() const { return sessionId_; }
    uint16_t sessionNumber() const { return sessionNumber_; }
    // The sender of the connection's RTSP session; empty while it holds none.
    std::shared_ptr<RtpSender> sender() const { return sender_; }

private:
    // One RTSP session at a time: from a DESCRIBE or SETUP that finds none until TEARDOWN,
    // a send error or the end of the connection. Each has a sender and a number of its
    // own, so a session after a TEARDOWN starts as fresh as the first.
    void startSession(StreamSession& stream);
    void endSession();
    // PLAY, PAUSE, TEARDOWN and GET_PARAMETER act only on the session the connection holds,
    // and only when the request names no other; otherwise it is answered 454 and false.
    bool sessionNamed();
    void replySmall(size_t (RtspServerMessage::*build)(uint8_t*, size_t) const);
    void handleOptions();
    void handleDescribe();
    void handleSetup();
    // Sets the request's track up on the session's sender and replies; false when it could not.
    bool setupTrack(const std::shared_ptr<uint8_t[]>& buf);
    void handlePlay();
    void handleTeardown();
    void handleGetParameter();
    void handlePause();
    void sendReply(std::shared_ptr<uint8_t[]> buffer, size_t length);
    void withdrawRtcpWatch(int track);
    // Skips client-sent interleaved frames; true when bytes were consumed.
    bool skipInterleaved(BufferedReader& reader);

    std::weak_ptr<StreamingServer> server_;
    int mode_ = 0;
    uint32_t sessionId_ = 0;
    uint16_t sessionNumber_ = 0;
    std::shared_ptr<FdWatch> rtcpWatches_[2];
    RtspServerMessage message_;
    std::shared_ptr<RtpSender> sender_;
    // Bytes of a client's interleaved frame still to be skipped.
    size_t skipRemaining_ = 0;
};
