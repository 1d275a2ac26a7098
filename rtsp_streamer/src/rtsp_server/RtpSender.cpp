#include "RtpSender.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "SockOps.h"

namespace {
// Local UDP ports come from the dynamic range, so a client can never make the server
// take a well-known port that another service of the camera needs.
constexpr uint32_t kUdpPortFirst = 49152;
constexpr uint32_t kUdpPortLast = 65534;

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
    b = static_cast<uint8_t>((b & 0x80) | (payloadType & 0x7F));
}

bool RtpSender::setupInterleaved(int channel, uint16_t rtpChannel, uint16_t rtcpChannel) {
    auto connection = connection_.lock();
    if (!connection || !validChannel(channel)) return false;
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
    if (SockOps::peerAddress(connection->fd(), peerAddress_) != 0) return false;
    closeUdp(channel);
    RtpChannelState& c = channels_[channel];
    c.clientRtpPort = clientRtpPort;
    c.clientRtcpPort = clientRtcpPort;
    std::random_device random;
    std::uniform_int_distribution<uint32_t> pick(kUdpPortFirst, kUdpPortLast);
    for (int attempt = 0; attempt < kUdpPortTries; ++attempt) {
        const uint16_t port = static_cast<uint16_t>(pick(random) & ~1u);
        int rtp = udpSocket(port);
        if (rtp < 0) continue;
        int rtcp = udpSocket(static_cast<uint16_t>(port + 1));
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
    for (auto& c : channels_)
        if (c.setUp) c.playing = true;
}

void RtpSender::pause() {
    for (auto& c : channels_) c.playing = false;
}

void RtpSender::teardown() {
    if (closed_.load()) return;
    for (auto& c : channels_) c.playing = false;
    closed_.store(true);
}

int RtpSender::loopId() const {
    auto connection = connection_.lock();
    return connection ? connection->scheduler().id() : -1;
}

int RtpSender::sendPacket(int channel, const RtpPacket& packet) {
    if (closed_.load() || !validChannel(channel)) return -1;
    auto connection = connection_.lock();
    if (!connection) return -1;
    auto self = shared_from_this();
    bool queued = connection->scheduler().addTriggerEvent(
        [self, channel, packet] { self->sendTask(channel, packet); });
    return queued ? 0 : -1;
}

void RtpSender::sendTask(int channel, const RtpPacket& packet) {
    if (packet.frameType == 0 || packet.frameType == 1) started_ = true;
    RtpChannelState& c = channels_[channel];
    if (!c.playing || !started_ || closed_.load()) return;
    if (packet.size < RtpPacket::kPayloadOffset || packet.size > RtpPacket::kBufferSize) return;
    uint8_t* h = c.header;
    h[1] = static_cast<uint8_t>((h[1] & 0x7F) | (packet.marker ? 0x80 : 0));
    h[2] = static_cast<uint8_t>(c.sequence >> 8);
    h[3] = static_cast<uint8_t>(c.sequence);
    h[4] = static_cast<uint8_t>(packet.timestamp >> 24);
    h[5] = static_cast<uint8_t>(packet.timestamp >> 16);
    h[6] = static_cast<uint8_t>(packet.timestamp >> 8);
    h[7] = static_cast<uint8_t>(packet.timestamp);
    ++c.sequence;
    uint8_t* out = packet.data.get();
    std::memcpy(out + RtpPacket::kPrefixSize, h, RtpPacket::kHeaderSize);
    if (channelMode_[channel] == TransportTcp) {
        const uint32_t length = packet.size - RtpPacket::kPrefixSize;
        out[0] = '$';
        out[1] = static_cast<uint8_t>(c.rtpChannel);
        out[2] = static_cast<uint8_t>(length >> 8);
        out[3] = static_cast<uint8_t>(length);
        // Copied: the same buffer is rewritten for the next client of this loop.
        if (auto connection = connection_.lock()) connection->send(out, packet.size);
        return;
    }
    if (channelMode_[channel] != TransportUdp) return;
    ssize_t n;
    do {
        n = ::sendto(rtpSocket_[channel], out + RtpPacket::kPrefixSize, packet.size - RtpPacket::kPrefixSize,
                     MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&rtpPeer_[channel]), sizeof(sockaddr_in));
    } while (n < 0 && errno == EINTR);
    // A full socket buffer loses this packet only; any other failure ends delivery.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS && errno != ENOMEM) teardown();
}
