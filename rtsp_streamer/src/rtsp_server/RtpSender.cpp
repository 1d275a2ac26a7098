/*
 * Carries one client's media from set-up to socket. A successful set-up call fixes a channel's
 * transport, play() opens the gate, and sendFrame() then takes each frame through the key-frame
 * checks and stampHeaders() to either the RTSP connection or sendUdp(). Stamping leaves the
 * channel's sequence number alone; it moves on only after the send, by a rule that differs between
 * the two transports. The connection is held weakly, so code that needs it locks it first and
 * copes with its absence.
 */
#include "RtpSender.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <random>

#include "SockOps.h"

namespace {
// Local UDP ports come from the dynamic range, so a client can never make the server
// take a well-known port that another service of the camera needs.
constexpr uint32_t kUdpPortFirst = 49152;
// Even, so that the RTCP port one above it is at most 65535.
constexpr uint32_t kUdpPortLast = 65534;
// The most datagrams one sendmmsg takes.
constexpr size_t kMaxBatch = 1024;

// Returns a bound, non-blocking socket, or -1 with nothing left open, so the caller can simply try
// another port.
int udpSocket(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (!SockOps::bindAddress(fd, "0.0.0.0", port)) {
        ::close(fd);
        return -1;
    }
    return fd;
}
}  // namespace

RtpSender::RtpSender(std::weak_ptr<SocketConnection> connection) : connection_(std::move(connection)) {
    std::random_device random;
    for (auto& c : channels_) {
        // RTP version 2 with no padding, extension or contributing sources. Sequence and source
        // identifier start at random values, separately for each channel.
        c.header[0] = 0x80;
        c.sequence = static_cast<uint16_t>(random());
        const uint32_t ssrc = static_cast<uint32_t>(random());
        c.header[8] = static_cast<uint8_t>(ssrc >> 24);
        c.header[9] = static_cast<uint8_t>(ssrc >> 16);
        c.header[10] = static_cast<uint8_t>(ssrc >> 8);
        c.header[11] = static_cast<uint8_t>(ssrc);
    }
    // Two channels of one sender must not share a source identifier.
    if (ssrc(0) == ssrc(1)) channels_[1].header[11] ^= 1;
}

RtpSender::~RtpSender() {
    for (int c = 0; c < kChannels; ++c) closeUdp(c);
}

uint32_t RtpSender::ssrc(int channel) const {
    const uint8_t* h = channels_[channel].header;
    return (uint32_t(h[8]) << 24) | (uint32_t(h[9]) << 16) | (uint32_t(h[10]) << 8) | h[11];
}

// Only sockets opened by setupUdp() are closed. For an interleaved channel the descriptor is the
// RTSP connection's own, and closing it here would cut the client off.
void RtpSender::closeUdp(int channel) {
    if (!ownsUdp_[channel]) return;
    if (rtpSocket_[channel] > 0) ::close(rtpSocket_[channel]);
    if (rtcpSocket_[channel] > 0) ::close(rtcpSocket_[channel]);
    rtpSocket_[channel] = rtcpSocket_[channel] = 0;
    ownsUdp_[channel] = false;
}

void RtpSender::setPayloadType(int channel, int payloadType) {
    if (!validChannel(channel)) return;
    uint8_t& b = channels_[channel].header[1];
    // Keeps the top bit, which is the marker, and replaces the lower seven: type 8 is stored as
    // 0x08, type 96 as 0x60.
    b = static_cast<uint8_t>((b & 0x80) | (payloadType & 0x7F));
}

bool RtpSender::setupInterleaved(int channel, uint16_t rtpChannel, uint16_t rtcpChannel) {
    auto connection = connection_.lock();
    if (!connection || !validChannel(channel)) return false;
    // A channel may change from UDP to interleaved; its old sockets must go before their
    // descriptors are overwritten below, or they would leak.
    closeUdp(channel);
    RtpChannelState& c = channels_[channel];
    c.rtpChannel = rtpChannel;
    c.rtcpChannel = rtcpChannel;
    rtpSocket_[channel] = rtcpSocket_[channel] = connection->fd();
    c.setUp = true;
    mode_ = channelMode_[channel] = TransportTcp;
    return true;
}

bool RtpSender::setupUdp(int channel, uint16_t clientRtpPort, uint16_t clientRtcpPort) {
    auto connection = connection_.lock();
    if (!connection || !validChannel(channel)) return false;
    // Checked before closeUdp(), so a failure here leaves an earlier set-up of the channel as it
    // was.
    if (SockOps::peerAddress(connection->fd(), peerAddress_) != 0) return false;
    closeUdp(channel);
    RtpChannelState& c = channels_[channel];
    c.clientRtpPort = clientRtpPort;
    c.clientRtcpPort = clientRtcpPort;
    std::random_device random;
    std::uniform_int_distribution<uint32_t> pick(kUdpPortFirst, kUdpPortLast);
    for (int attempt = 0; attempt < kUdpPortTries; ++attempt) {
        // Clearing the lowest bit gives RTP an even port and RTCP the odd one after it: a pick of
        // 50001 becomes 50000 and 50001.
        const uint16_t port = static_cast<uint16_t>(pick(random) & ~1u);
        int rtp = udpSocket(port);
        if (rtp < 0) continue;
        int rtcp = udpSocket(static_cast<uint16_t>(port + 1));
        // The ports are taken as a pair or not at all: the RTP socket is given back before the
        // next try.
        if (rtcp < 0) {
            ::close(rtp);
            continue;
        }
        localRtpPort_[channel] = port;
        localRtcpPort_[channel] = static_cast<uint16_t>(port + 1);
        rtpSocket_[channel] = rtp;
        rtcpSocket_[channel] = rtcp;
        ownsUdp_[channel] = true;
        SockOps::setSendBufferSize(rtp, kUdpSendBufferSize);
        // Media goes to the address the RTSP connection comes from; the client chooses only the
        // ports.
        rtpPeer_[channel] = peerAddress_;
        rtpPeer_[channel].sin_port = htons(clientRtpPort);
        rtcpPeer_[channel] = peerAddress_;
        rtcpPeer_[channel].sin_port = htons(clientRtcpPort);
        c.setUp = true;
        mode_ = channelMode_[channel] = TransportUdp;
        return true;
    }
    return false;
}

void RtpSender::play() {
    bool any = false;
    for (auto& c : channels_) {
        if (c.setUp) c.playing = true;
        // Channels already playing count too, so a repeated PLAY keeps playing_ true. With nothing
        // set up it stays false.
        any = any || c.playing;
    }
    // A repeated PLAY while playing changes nothing; a start or a resume waits for a key frame.
    if (any && !playing_) started_ = false;
    playing_ = any;
}

void RtpSender::pause() {
    for (auto& c : channels_) c.playing = false;
    playing_ = false;
}

// Closing is final, since closed_ is never cleared. The UDP sockets stay open until the destructor
// runs.
void RtpSender::teardown() {
    if (closed_.load()) return;
    for (auto& c : channels_) c.playing = false;
    playing_ = false;
    closed_.store(true);
}

int RtpSender::loopId() const {
    auto connection = connection_.lock();
    return connection ? connection->scheduler().id() : -1;
}

std::shared_ptr<IoScheduler> RtpSender::loop() const {
    auto connection = connection_.lock();
    return connection ? connection->schedulerPtr() : nullptr;
}

void RtpSender::stampHeaders(int channel, const RtpFrame& frame) {
    RtpChannelState& c = channels_[channel];
    const size_t count = frame.packets.size();
    // Grows but never shrinks, so a later smaller frame uses only the front of the buffer.
    if (headers_.size() < count * SocketConnection::kMediaHeaderSize)
        headers_.resize(count * SocketConnection::kMediaHeaderSize);
    uint8_t* h = c.header;
    h[4] = static_cast<uint8_t>(frame.timestamp >> 24);
    h[5] = static_cast<uint8_t>(frame.timestamp >> 16);
    h[6] = static_cast<uint8_t>(frame.timestamp >> 8);
    h[7] = static_cast<uint8_t>(frame.timestamp);
    // Works on a copy, so a frame that is not sent can leave the channel's number unchanged. It
    // wraps from 65535 to 0.
    uint16_t sequence = c.sequence;
    for (size_t i = 0; i < count; ++i) {
        const RtpFrame::Packet& p = frame.packets[i];
        uint8_t* out = headers_.data() + i * SocketConnection::kMediaHeaderSize;
        // The prefix length counts the RTP header as well: 1400 payload bytes give 1412, written
        // as 0x05 0x84. UDP gets the same prefix stamped but skips it when sending.
        const uint32_t length = RtpPacket::kHeaderSize + p.size;
        out[0] = '$';
        out[1] = static_cast<uint8_t>(c.rtpChannel);
        out[2] = static_cast<uint8_t>(length >> 8);
        out[3] = static_cast<uint8_t>(length);
        std::memcpy(out + RtpPacket::kPrefixSize, h, RtpPacket::kHeaderSize);
        // Byte 5 is the second RTP header byte, after the four of the prefix. A marked packet of
        // type 96 gets 0xE0, an unmarked one 0x60.
        out[5] = static_cast<uint8_t>((h[1] & 0x7F) | (p.marker ? 0x80 : 0));
        out[6] = static_cast<uint8_t>(sequence >> 8);
        out[7] = static_cast<uint8_t>(sequence);
        ++sequence;
    }
}

void RtpSender::sendFrame(int channel, const std::shared_ptr<const RtpFrame>& frame) {
    if (!validChannel(channel) || !frame || closed_.load()) return;
    const bool video = channel == 0;
    if (!started_) {
        // The first video key frame after PLAY starts both channels, even when only the
        // audio is set up: audio alone never starts a client.
        if (!playing_ || !video || !frame->isKey()) return;
        started_ = true;
        waitKey_ = false;
    }
    RtpChannelState& c = channels_[channel];
    if (!c.playing || frame->packets.empty()) return;
    // Only video waits after a loss; audio goes on meanwhile, as its packets do not depend on the
    // lost pictures.
    if (video && waitKey_) {
        if (!frame->isKey()) return;
        waitKey_ = false;
    }
    stampHeaders(channel, *frame);
    bool whole = false;
    if (channelMode_[channel] == TransportTcp) {
        auto connection = connection_.lock();
        if (!connection) return;
        whole = connection->sendMedia(frame, headers_.data());
        // Not sent at all: the sequence goes on where it was, so the client sees no gap
        // inside the stream it does get.
        if (whole) c.sequence = static_cast<uint16_t>(c.sequence + frame->packets.size());
    } else if (channelMode_[channel] == TransportUdp) {
        whole = sendUdp(channel, *frame);
        // Counts the whole frame even if only part went out, so the client can see the loss. If 6
        // of 10 packets starting at 100 are sent, the next frame starts at 110 and 106 to 109 show
        // as missing.
        c.sequence = static_cast<uint16_t>(c.sequence + frame->packets.size());
    } else {
        return;
    }
    if (!whole) {
        ++droppedFrames_;
        // A lost audio frame is only counted; a lost video frame also holds back the video that
        // refers to it.
        if (video) waitKey_ = true;
    }
}

bool RtpSender::sendUdp(int channel, const RtpFrame& frame) {
    const size_t count = frame.packets.size();
    // Both vectors reach their full size before the loop stores pointers into iov_; growing it
    // later would leave those pointers dangling.
    if (iov_.size() < 2 * count) iov_.resize(2 * count);
    if (messages_.size() < count) messages_.resize(count);
    for (size_t i = 0; i < count; ++i) {
        const RtpFrame::Packet& p = frame.packets[i];
        // Each datagram is gathered from two pieces, this client's own header and the payload
        // shared by all clients, so the payload is not copied in this code.
        iov_[2 * i] = {headers_.data() + i * SocketConnection::kMediaHeaderSize + RtpPacket::kPrefixSize,
                       RtpPacket::kHeaderSize};
        // The cast is needed because iovec has no const form; sending only reads the bytes.
        iov_[2 * i + 1] = {const_cast<uint8_t*>(frame.data(p)), p.size};
        msghdr& m = messages_[i].msg_hdr;
        m = msghdr{};
        m.msg_name = &rtpPeer_[channel];
        m.msg_namelen = sizeof(sockaddr_in);
        m.msg_iov = &iov_[2 * i];
        m.msg_iovlen = 2;
        messages_[i].msg_len = 0;
    }
    size_t sent = 0;
    while (sent < count) {
        // A frame of 1500 packets takes at least two calls, 1024 and then 476. A call may also
        // accept fewer than asked, and the loop goes on from the first unsent one.
        const unsigned batch = static_cast<unsigned>(std::min<size_t>(count - sent, kMaxBatch));
        int n = ::sendmmsg(rtpSocket_[channel], messages_.data() + sent, batch, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A full socket buffer loses the rest of this frame; any other failure ends delivery.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS && errno != ENOMEM) {
            teardown();
            // The owner lets go of the sender here; it stays whole until this send returns.
            const std::shared_ptr<RtpSender> keep = weak_from_this().lock();
            const std::function<void()> callback = std::move(sendErrorCallback_);
            if (callback) callback();
        }
        return false;
    }
    return true;
}
