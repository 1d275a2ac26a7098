/*
 * Wraps one audio frame in a single RTP payload and supplies the matching SDP lines.
 */
#include "PcmaTrackSource.h"

#include <cstdio>
#include <cstring>

std::unique_ptr<PcmaTrackSource> PcmaTrackSource::create() { return std::make_unique<PcmaTrackSource>(); }

PcmaTrackSource::PcmaTrackSource() : MediaTrackSource(8, 8, 8000) {}

// Eight ticks per millisecond, so 20 ms advance it by 160; the cast lets it wrap at 32 bits.
uint32_t PcmaTrackSource::now() { return static_cast<uint32_t>(clockMs() * 8); }

std::string PcmaTrackSource::getMediaDescription(uint16_t port) const {
    char buf[100] = {0};
    std::snprintf(buf, sizeof(buf), "m=audio %hu RTP/AVP 8", port);
    return buf;
}

std::string PcmaTrackSource::getAttribute() const { return "a=rtpmap:8 PCMA/8000/1"; }

std::shared_ptr<RtpFrame> PcmaTrackSource::packetise(const MediaFrame& frame) const {
    if (frame.size > kMaxPayload) return nullptr;
    auto out = std::make_shared<RtpFrame>();
    out->timestamp = frame.timestamp;
    out->frameType = frame.type;
    // A frame without data still yields one empty, marked packet, whatever size it claims.
    const size_t size = frame.data ? frame.size : 0;
    uint8_t* p = out->addPacket(size, true);
    if (size > 0) std::memcpy(p, frame.data.get(), size);
    return out;
}
