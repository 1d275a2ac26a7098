// Delivers the RTP packets of one RTSP client, per channel (0 video, 1 audio) over
// the RTSP connection (interleaved) or UDP. Frames are packetised once for all clients;
// each client stamps its own headers and writes a frame in as few system calls as its
// socket takes, on the connection's loop thread.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "RtpFrame.h"
#include "RtpPacket.h"
#include "SocketConnection.h"

enum RtspTransportMode { TransportNone = 0, TransportTcp = 1, TransportUdp = 2, TransportMulticast = 3 };

struct RtpChannelState {
    uint8_t header[12] = {0x80};
    uint16_t rtpChannel = 0;
    uint16_t rtcpChannel = 0;
    uint16_t clientRtpPort = 0;
    uint16_t clientRtcpPort = 0;
    uint16_t sequence = 0;
    bool setUp = false;
    bool playing = false;
};

class RtpSender : public std::enable_shared_from_this<RtpSender> {
public:
    static constexpr int kChannels = 2;
    static constexpr int kUdpSendBufferSize = 51200;
    static constexpr int kUdpPortTries = 10;

    explicit RtpSender(std::weak_ptr<SocketConnection> connection);
    virtual ~RtpSender();
    RtpSender(const RtpSender&) = delete;
    RtpSender& operator=(const RtpSender&) = delete;

    void setPayloadType(int channel, int payloadType);
    bool setupInterleaved(int channel, uint16_t rtpChannel, uint16_t rtcpChannel);
    bool setupUdp(int channel, uint16_t clientRtpPort, uint16_t clientRtcpPort);
    void play();
    void pause();
    void teardown();
    // Called on the loop thread once a UDP send error has closed the sender, so that its
    // owner can end the session (a closed sender never sends again).
    void setSendErrorCallback(std::function<void()> callback) { sendErrorCallback_ = std::move(callback); }
    // Some channel has been set up.
    bool isSetUp() const { return channels_[0].setUp || channels_[1].setUp; }
    // Unique id of the loop serving the connection; -1 when it is gone.
    int loopId() const;
    // The loop serving the connection; empty when it is gone.
    std::shared_ptr<IoScheduler> loop() const;
    // Sends a frame of the channel now; only on the connection's loop thread. After each
    // PLAY (the first one and every resume) the video starts at the next key frame, which
    // carries its parameter sets, and the audio with it. A client that cannot take a
    // whole video frame loses it and every later one up to the next key frame, never
    // part of one.
    void sendFrame(int channel, const std::shared_ptr<const RtpFrame>& frame);
    // Frames lost to a full socket (for tests and statistics).
    uint64_t droppedFrames() const { return droppedFrames_; }

    int mode() const { return mode_; }
    int channelMode(int channel) const { return channelMode_[channel]; }
    bool isClosed() const { return closed_.load(); }
    uint16_t localRtpPort(int channel) const { return localRtpPort_[channel]; }
    uint16_t localRtcpPort(int channel) const { return localRtcpPort_[channel]; }
    int rtcpSocket(int channel) const { return ownsUdp_[channel] ? rtcpSocket_[channel] : -1; }
    const RtpChannelState& channel(int index) const { return channels_[index]; }
    uint32_t ssrc(int channel) const;

private:
    // Stamps the per-client prefix and RTP header of every packet into headers_.
    void stampHeaders(int channel, const RtpFrame& frame);
    bool sendUdp(int channel, const RtpFrame& frame);
    void closeUdp(int channel);
    static bool validChannel(int channel) { return channel >= 0 && channel < kChannels; }

    std::weak_ptr<SocketConnection> connection_;
    int mode_ = TransportNone;
    // Each track goes out by the transport of its own SETUP.
    int channelMode_[kChannels] = {TransportNone, TransportNone};
    std::atomic<bool> closed_{false};
    std::function<void()> sendErrorCallback_;
    // Some channel plays (between PLAY and PAUSE or TEARDOWN).
    bool playing_ = false;
    // A key frame has gone out since the last PLAY: until then nothing is sent, since a
    // player cannot decode pictures that refer to one it never got.
    bool started_ = false;
    uint16_t localRtpPort_[kChannels] = {0, 0};
    uint16_t localRtcpPort_[kChannels] = {0, 0};
    int rtpSocket_[kChannels] = {0, 0};
    int rtcpSocket_[kChannels] = {0, 0};
    bool ownsUdp_[kChannels] = {false, false};
    sockaddr_in peerAddress_{};
    sockaddr_in rtpPeer_[kChannels]{};
    sockaddr_in rtcpPeer_[kChannels]{};
    RtpChannelState channels_[kChannels];
    // A video frame was lost: nothing more of the video until the next key frame.
    bool waitKey_ = false;
    uint64_t droppedFrames_ = 0;
    // Reused from frame to frame: the send path allocates nothing once they have grown.
    std::vector<uint8_t> headers_;
    std::vector<iovec> iov_;
    std::vector<mmsghdr> messages_;
};
