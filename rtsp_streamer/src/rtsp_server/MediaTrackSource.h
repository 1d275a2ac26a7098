// Turns the encoded frames of one media track into RTP packets and describes the
// track for the SDP.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "MediaFrame.h"
#include "RtpFrame.h"
#include "RtpPacket.h"

class MediaTrackSource {
public:
    // Returns non-zero to go on.
    using SendCallback = std::function<int(int channel, const RtpPacket& packet)>;
    // Receives each frame packetised whole; returns non-zero to go on.
    using FrameCallback = std::function<int(int channel, const std::shared_ptr<const RtpFrame>& frame)>;

    MediaTrackSource(int mediaType, int payloadType, uint32_t clockRate)
        : mediaType_(mediaType), payloadType_(payloadType), clockRate_(clockRate) {}
    virtual ~MediaTrackSource() = default;

    virtual int getMediaType() const { return mediaType_; }
    virtual std::string getMediaDescription(uint16_t port) const = 0;
    virtual std::string getAttribute() const = 0;
    // Packetises the frame once and hands it to the frame callback, or packet by packet
    // to the send callback when no frame callback is set. 0 when the frame is refused
    // or a callback asked to stop.
    virtual int handleFrame(int channel, const MediaFrame& frame);
    // The frame's RTP payloads; nullptr when the track refuses the frame.
    virtual std::shared_ptr<RtpFrame> packetise(const MediaFrame& frame) const = 0;
    virtual void setSendCallback(SendCallback callback) { sendCallback_ = std::move(callback); }
    virtual void setFrameCallback(FrameCallback callback) { frameCallback_ = std::move(callback); }
    virtual int getPayloadType() const { return payloadType_; }
    virtual uint32_t getClockRate() const { return clockRate_; }

protected:
    // The callback's result, or 1 without a callback.
    int emit(int channel, const RtpPacket& packet) const { return sendCallback_ ? sendCallback_(channel, packet) : 1; }
    // Milliseconds of the steady clock, rounded half up, shared by both track clocks.
    static uint64_t clockMs();

    int mediaType_;
    int payloadType_;
    uint32_t clockRate_;
    SendCallback sendCallback_;
    FrameCallback frameCallback_;
};
