#include "RtspControlConnection.h"

#include <sys/socket.h>

#include <random>

#include "SockOps.h"
#include "StreamSession.h"
#include "StreamingServer.h"

namespace {
constexpr size_t kSmallReply = 2048;
constexpr size_t kLargeReply = 4096;
constexpr size_t kRtcpDatagram = 1024;

std::shared_ptr<uint8_t[]> replyBuffer(size_t size) { return std::shared_ptr<uint8_t[]>(new uint8_t[size]); }
}  // namespace

RtspControlConnection::RtspControlConnection(std::weak_ptr<StreamingServer> server,
                                             std::shared_ptr<IoScheduler> scheduler, int fd)
    : SocketConnection(std::move(scheduler), fd), server_(std::move(server)) {
    setReadCallback([this](const std::shared_ptr<SocketConnection>& c, BufferedReader& r) { return onRequestData(c, r); });
    setCloseCallback([this](const std::shared_ptr<SocketConnection>& c) { onClosed(c); });
}

RtspControlConnection::~RtspControlConnection() {
    withdrawRtcpWatch(0);
    withdrawRtcpWatch(1);
}

bool RtspControlConnection::onRequestData(const std::shared_ptr<SocketConnection>&, BufferedReader& reader) {
    if (reader.readableBytes() == 0) return false;
    if (handleRequests(reader) == 0) return false;
    // What is left can only be the start of a request; one that outgrows this never
    // completes and is refused.
    if (reader.readableBytes() > kMaxUnread) return false;
    return true;
}

bool RtspControlConnection::skipInterleaved(BufferedReader& reader) {
    if (skipRemaining_ > 0) {
        size_t n = std::min(skipRemaining_, reader.readableBytes());
        reader.retrieve(n);
        skipRemaining_ -= n;
        return n > 0;
    }
    if (reader.readableBytes() < 4) return false;
    const uint8_t* p = reader.peek();
    // '$', channel, 16-bit length, then the frame: skipped as it arrives, however long.
    // It is the client's receiver report: its session is alive.
    markLife();
    skipRemaining_ = 4 + ((static_cast<size_t>(p[2]) << 8) | p[3]);
    size_t n = std::min(skipRemaining_, reader.readableBytes());
    reader.retrieve(n);
    skipRemaining_ -= n;
    return true;
}

int RtspControlConnection::handleRequests(BufferedReader& reader) {
    int result = 1;
    bool progress;
    do {
        progress = false;
        if (skipRemaining_ > 0) {
            progress = skipInterleaved(reader);
            continue;
        }
        // A client's interleaved frame (an RTCP report) is skipped whole, whatever the
        // parser's state, and leaves the request in progress untouched.
        if (reader.peek()[0] == '$') {
            progress = skipInterleaved(reader);
            continue;
        }
        const size_t before = reader.readableBytes();
        result = message_.parse(reader);
        if (result == 0) return 0;
        if (message_.state() == RtspParseState::Complete) {
            markRequest();
            switch (message_.method()) {
                case RtspMethod::Options: handleOptions(); break;
                case RtspMethod::Describe: handleDescribe(); break;
                case RtspMethod::Setup: handleSetup(); break;
                case RtspMethod::Play: handlePlay(); break;
                case RtspMethod::Teardown: handleTeardown(); break;
                case RtspMethod::GetParameter: handleGetParameter(); break;
                case RtspMethod::Pause: handlePause(); break;
                default: break;
            }
            message_.reset();
            progress = true;
        } else if (reader.readableBytes() < before) {
            progress = true;
        }
    } while (progress && reader.readableBytes() > 0);
    return result;
}

void RtspControlConnection::sendReply(std::shared_ptr<uint8_t[]> buffer, size_t length) {
    if (length > 0) send(std::move(buffer), length);
}

void RtspControlConnection::handleOptions() {
    auto buf = replyBuffer(kSmallReply);
    sendReply(buf, message_.buildOptionsReply(buf.get(), kSmallReply));
}

void RtspControlConnection::startSession(StreamSession& stream) {
    auto self = std::static_pointer_cast<RtspControlConnection>(shared_from_this());
    sender_ = std::make_shared<RtpSender>(std::weak_ptr<SocketConnection>(self));
    // A number of its own, so that a request meant for the session before is told apart.
    const uint16_t previous = sessionNumber_;
    std::random_device random;
    do {
        sessionNumber_ = static_cast<uint16_t>(1 + random() % 65535);
    } while (sessionNumber_ == previous);
    // A sender closed by a send error is of no more use: the session ends there.
    std::weak_ptr<RtspControlConnection> weak = self;
    sender_->setSendErrorCallback([weak, which = sender_.get()] {
        auto connection = weak.lock();
        if (connection && connection->sender_.get() == which) connection->endSession();
    });
    stream.addClient(fd(), sender_);
    for (int channel = 0; channel < StreamSession::kChannels; ++channel)
        if (MediaTrackSource* source = stream.getSource(channel))
            sender_->setPayloadType(channel, source->getPayloadType());
}

void RtspControlConnection::endSession() {
    if (!sender_) return;
    sender_->teardown();
    if (auto server = server_.lock())
        if (auto stream = server->lookupSession(sessionId_)) stream->removeClient(fd());
    withdrawRtcpWatch(0);
    withdrawRtcpWatch(1);
    // Its frames still queued on the connection would reach the client after the end
    // of the session, ahead of anything of the next one.
    dropMedia();
    // The UDP sockets close with the sender, once its queued sends have run.
    sender_.reset();
    // The connection stays, but it no longer holds a viewer's slot.
    setSessionActive(false);
}

bool RtspControlConnection::sessionNamed() {
    if (sender_ && (!message_.hasSession() || message_.getSession() == std::to_string(sessionNumber_))) return true;
    replySmall(&RtspServerMessage::buildSessionNotFoundReply);
    return false;
}

void RtspControlConnection::replySmall(size_t (RtspServerMessage::*build)(uint8_t*, size_t) const) {
    auto buf = replyBuffer(kSmallReply);
    sendReply(buf, (message_.*build)(buf.get(), kSmallReply));
}

void RtspControlConnection::handleDescribe() {
    auto buf = replyBuffer(kLargeReply);
    auto server = server_.lock();
    std::shared_ptr<StreamSession> stream = server ? server->lookupSession(message_.getUrlSuffix()) : nullptr;
    if (!stream) {
        sendReply(buf, message_.buildNotFoundReply(buf.get(), kLargeReply));
        return;
    }
    // A live session of this stream goes on; one of another stream ends first, so the
    // connection is never a client of two.
    if (sender_ && stream->id() != sessionId_) endSession();
    sessionId_ = stream->id();
    if (!sender_) startSession(*stream);
    std::string sdp = stream->getSdp(SockOps::localIp(fd()), server->getSessionName());
    if (sdp.empty()) {
        sendReply(buf, message_.buildServerErrorReply(buf.get(), kLargeReply));
        return;
    }
    sendReply(buf, message_.buildDescribeReply(buf.get(), kLargeReply, sdp));
}

void RtspControlConnection::withdrawRtcpWatch(int track) {
    if (rtcpWatches_[track]) {
        scheduler().removeWatch(rtcpWatches_[track]);
        rtcpWatches_[track].reset();
    }
}

void RtspControlConnection::handleSetup() {
    auto buf = replyBuffer(kLargeReply);
    auto server = server_.lock();
    std::shared_ptr<StreamSession> stream = server ? server->lookupSession(sessionId_) : nullptr;
    if (!stream) {
        sendReply(buf, message_.buildServerErrorReply(buf.get(), kLargeReply));
        return;
    }
    // The stream is known from an earlier DESCRIBE: a SETUP after a TEARDOWN starts a new
    // session, which a SETUP that fails does not leave behind.
    const bool starts = !sender_;
    if (starts) startSession(*stream);
    if (!setupTrack(buf) && starts) endSession();
}

bool RtspControlConnection::setupTrack(const std::shared_ptr<uint8_t[]>& buf) {
    const int track = message_.trackIndex();
    switch (message_.transportMode()) {
        case TransportTcp:
            withdrawRtcpWatch(track);  // its socket goes with the UDP set-up it belonged to
            if (!sender_->setupInterleaved(track, message_.getRtpChannel(), message_.getRtcpChannel())) {
                sendReply(buf, message_.buildServerErrorReply(buf.get(), kLargeReply));
                return false;
            }
            setSessionActive(true);
            sendReply(buf, message_.buildSetupTcpReply(buf.get(), kLargeReply, message_.getRtpChannel(),
                                                       message_.getRtcpChannel(), sessionNumber_));
            return true;
        case TransportUdp: {
            withdrawRtcpWatch(track);
            if (!sender_->setupUdp(track, message_.getRtpPort(), message_.getRtcpPort())) {
                sendReply(buf, message_.buildServerErrorReply(buf.get(), kLargeReply));
                return false;
            }
            auto watch = std::make_shared<FdWatch>(sender_->rtcpSocket(track));
            const int rtcpFd = watch->fd;
            std::weak_ptr<SocketConnection> weak = shared_from_this();
            // Receiver reports are read and dropped so the socket never fills up; each
            // shows that the client is still there.
            watch->readCallback = [rtcpFd, weak] {
                uint8_t datagram[kRtcpDatagram];
                if (::recv(rtcpFd, datagram, sizeof(datagram), MSG_DONTWAIT) >= 0)
                    if (auto self = weak.lock()) self->markLife();
            };
            watch->events = FdWatch::kRead;
            rtcpWatches_[track] = watch;
            scheduler().updateWatch(watch);
            setSessionActive(true);
            sendReply(buf, message_.buildSetupUdpReply(buf.get(), kLargeReply, message_.getRtpPort(),
                                                       message_.getRtcpPort(), sender_->localRtpPort(track),
                                                       sender_->localRtcpPort(track), sessionNumber_));
            return true;
        }
        default:
            sendReply(buf, message_.buildUnsupportedTransportReply(buf.get(), kLargeReply));
            return false;
    }
}

void RtspControlConnection::handlePlay() {
    if (!sessionNamed()) return;
    // Nothing set up would be a PLAY that delivers nothing.
    if (!sender_->isSetUp()) return replySmall(&RtspServerMessage::buildMethodNotValidReply);
    sender_->play();
    auto buf = replyBuffer(kSmallReply);
    auto server = server_.lock();
    const auto timeout = server ? server->timeouts().session : TcpServerBase::Timeouts().session;
    sendReply(buf, message_.buildPlayReply(buf.get(), kSmallReply, sessionNumber_, "",
                                           static_cast<uint32_t>(timeout.count())));
}

void RtspControlConnection::handlePause() {
    if (!sessionNamed()) return;
    if (!sender_->isSetUp()) return replySmall(&RtspServerMessage::buildMethodNotValidReply);
    sender_->pause();
    auto buf = replyBuffer(kSmallReply);
    sendReply(buf, message_.buildSessionReply(buf.get(), kSmallReply, sessionNumber_));
}

void RtspControlConnection::handleTeardown() {
    if (!sessionNamed()) return;
    auto buf = replyBuffer(kSmallReply);
    const size_t length = message_.buildSessionReply(buf.get(), kSmallReply, sessionNumber_);
    // Ended first: a reply queued while the session's media still waits would take some
    // of it along right behind it, in the same write.
    endSession();
    sendReply(buf, length);
}

void RtspControlConnection::handleGetParameter() {
    if (!sessionNamed()) return;
    auto buf = replyBuffer(kSmallReply);
    sendReply(buf, message_.buildSessionReply(buf.get(), kSmallReply, sessionNumber_));
}

void RtspControlConnection::onClosed(const std::shared_ptr<SocketConnection>&) {
    endSession();
    withdrawRtcpWatch(0);
    withdrawRtcpWatch(1);
}
