#include "PcmaTrackSource.h"

#include <cstdio>
#include <cstring>

std::unique_ptr<PcmaTrackSource> PcmaTrackSource::create() { return std::make_unique<PcmaTrackSource>(); }

PcmaTrackSource::PcmaTrackSource() : MediaTrackSource(8, 8, 8000) {}

uint32_t PcmaTrackSource::now() { return static_cast<uint32_t>(clockMs() * 8); }

std::string PcmaTrackSource::getMediaDescription(uint16_t port) const {
    char buf[100] = {0};
    std::snprintf(buf, sizeof(buf), "m=audio %hu RTP/AVP 8", port);
    return buf;
}

std::string PcmaTrackSource::getAttribute() const { return "a=rtpmap:8 PCMA/8000/1"; }

int PcmaTrackSource::handleFrame(int channel, const MediaFrame& frame) {
    if (frame.size > kMaxPayload) return 0;
    RtpPacket p = RtpPacket::allocate();
    if (frame.size > 0 && frame.data)
        std::memcpy(p.data.get() + RtpPacket::kPayloadOffset, frame.data.get(), frame.size);
    p.size = frame.size + RtpPacket::kPayloadOffset;
    p.timestamp = frame.timestamp;
    p.frameType = frame.type;
    p.marker = 1;
    emit(channel, p);
    return 1;
}
