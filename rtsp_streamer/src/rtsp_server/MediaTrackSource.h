// Turns the encoded frames of one media track into RTP packets and describes the
// track for the SDP.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "MediaFrame.h"
#include "RtpPacket.h"

class MediaTrackSource {
public:
    // Returns non-zero to go on.
    using SendCallback = std::function<int(int channel, const RtpPacket& packet)>;

    MediaTrackSource(int mediaType, int payloadType, uint32_t clockRate)
        : mediaType_(mediaType), payloadType_(payloadType), clockRate_(clockRate) {}
    virtual ~MediaTrackSource() = default;

    virtual int getMediaType() const { return mediaType_; }
    virtual std::string getMediaDescription(uint16_t port) const = 0;
    virtual std::string getAttribute() const = 0;
    virtual int handleFrame(int channel, const MediaFrame& frame) = 0;
    virtual void setSendCallback(SendCallback callback) { sendCallback_ = std::move(callback); }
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
};
