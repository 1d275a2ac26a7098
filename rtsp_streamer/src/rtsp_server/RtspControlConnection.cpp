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

void RtspControlConnection::handleDescribe() {
    if (!sender_) {
        sender_ = std::make_shared<RtpSender>(std::static_pointer_cast<SocketConnection>(shared_from_this()));
        std::random_device random;
        sessionNumber_ = static_cast<uint16_t>(1 + random() % 65535);
    }
    auto buf = replyBuffer(kLargeReply);
    auto server = server_.lock();
    std::shared_ptr<StreamSession> session = server ? server->lookupSession(message_.getUrlSuffix()) : nullptr;
    if (!session) {
        sendReply(buf, message_.buildNotFoundReply(buf.get(), kLargeReply));
        return;
    }
    sessionId_ = session->id();
    session->addClient(fd(), sender_);
    for (int channel = 0; channel < StreamSession::kChannels; ++channel)
        if (MediaTrackSource* source = session->getSource(channel))
            sender_->setPayloadType(channel, source->getPayloadType());
    std::string sdp = session->getSdp(SockOps::localIp(fd()), server->getSessionName());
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
    std::shared_ptr<StreamSession> session = server ? server->lookupSession(sessionId_) : nullptr;
    if (!session || !sender_) {
        sendReply(buf, message_.buildServerErrorReply(buf.get(), kLargeReply));
        return;
    }
    const int track = message_.trackIndex();
    switch (message_.transportMode()) {
        case TransportTcp:
            withdrawRtcpWatch(track);  // its socket goes with the UDP set-up it belonged to
            if (!sender_->setupInterleaved(track, message_.getRtpChannel(), message_.getRtcpChannel())) {
                sendReply(buf, message_.buildServerErrorReply(buf.get(), kLargeReply));
                return;
            }
            setSessionActive(true);
            sendReply(buf, message_.buildSetupTcpReply(buf.get(), kLargeReply, message_.getRtpChannel(),
                                                       message_.getRtcpChannel(), sessionNumber_));
            return;
        case TransportUdp: {
            withdrawRtcpWatch(track);
            if (!sender_->setupUdp(track, message_.getRtpPort(), message_.getRtcpPort())) {
                sendReply(buf, message_.buildServerErrorReply(buf.get(), kLargeReply));
                return;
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
            return;
        }
        default:
            sendReply(buf, message_.buildUnsupportedTransportReply(buf.get(), kLargeReply));
            return;
    }
}

void RtspControlConnection::handlePlay() {
    if (!sender_) return;
    sender_->play();
    auto buf = replyBuffer(kSmallReply);
    auto server = server_.lock();
    const auto timeout = server ? server->timeouts().session : TcpServerBase::Timeouts().session;
    sendReply(buf, message_.buildPlayReply(buf.get(), kSmallReply, sessionNumber_, "",
                                           static_cast<uint32_t>(timeout.count())));
}

void RtspControlConnection::handlePause() {
    if (!sender_) return;
    sender_->pause();
    auto buf = replyBuffer(kSmallReply);
    sendReply(buf, message_.buildSessionReply(buf.get(), kSmallReply, sessionNumber_));
}

void RtspControlConnection::handleTeardown() {
    if (!sender_) return;
    sender_->teardown();
    // The connection stays, but it no longer holds a viewer's slot.
    setSessionActive(false);
    auto buf = replyBuffer(kSmallReply);
    sendReply(buf, message_.buildSessionReply(buf.get(), kSmallReply, sessionNumber_));
}

void RtspControlConnection::handleGetParameter() {
    if (!sender_) return;
    auto buf = replyBuffer(kSmallReply);
    sendReply(buf, message_.buildSessionReply(buf.get(), kSmallReply, sessionNumber_));
}

void RtspControlConnection::onClosed(const std::shared_ptr<SocketConnection>&) {
    if (sessionId_ != 0) {
        if (auto server = server_.lock())
            if (auto session = server->lookupSession(sessionId_)) session->removeClient(fd());
    }
    withdrawRtcpWatch(0);
    withdrawRtcpWatch(1);
}
