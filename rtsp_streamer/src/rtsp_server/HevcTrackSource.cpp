#include "HevcTrackSource.h"

#include <cstdio>
#include <cstring>

std::unique_ptr<HevcTrackSource> HevcTrackSource::create() { return std::make_unique<HevcTrackSource>(); }

HevcTrackSource::HevcTrackSource() : MediaTrackSource(265, 96, 90000) {}

uint32_t HevcTrackSource::now() { return static_cast<uint32_t>(clockMs() * 90); }

std::string HevcTrackSource::getMediaDescription(uint16_t port) const {
    char buf[100] = {0};
    std::snprintf(buf, sizeof(buf), "m=video %hu RTP/AVP 96", port);
    return buf;
}

std::string HevcTrackSource::getAttribute() const { return "a=rtpmap:96 H265/90000"; }

namespace {
// Length of the start code at pos (3 or 4 bytes), or 0.
size_t startCodeAt(const uint8_t* d, size_t size, size_t pos) {
    if (pos + 3 <= size && d[pos] == 0 && d[pos + 1] == 0 && d[pos + 2] == 1) return 3;
    if (pos + 4 <= size && d[pos] == 0 && d[pos + 1] == 0 && d[pos + 2] == 0 && d[pos + 3] == 1) return 4;
    return 0;
}
}  // namespace

std::vector<std::pair<size_t, size_t>> HevcTrackSource::splitNalUnits(const uint8_t* data, size_t size) {
    std::vector<std::pair<size_t, size_t>> units;
    if (size == 0) return units;
    size_t first = startCodeAt(data, size, 0);
    if (first == 0) {
        units.emplace_back(0, size);
        return units;
    }
    size_t begin = first;
    size_t i = begin;
    auto finish = [&](size_t end) {
        // Zero bytes in front of the next start code belong to neither unit.
        while (end > begin && data[end - 1] == 0) --end;
        if (end > begin) units.emplace_back(begin, end - begin);
    };
    while (i + 3 <= size) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            finish(i);
            begin = i + 3;
            i = begin;
            continue;
        }
        // A zero at i + 2 may start the next start code; anything else skips ahead.
        i += data[i + 2] > 1 ? 3 : 1;
    }
    finish(size);
    return units;
}

bool HevcTrackSource::containsKeyFrame(const uint8_t* data, size_t size) {
    for (const auto& unit : splitNalUnits(data, size))
        if (isKeyFrameNalType((data[unit.first] >> 1) & 0x3F)) return true;
    return false;
}

int HevcTrackSource::handleFrame(int channel, const MediaFrame& frame) {
    const uint32_t timestamp = frame.timestamp != 0 ? frame.timestamp : now();
    if (!frame.data) return 1;
    // An Annex-B frame (a key frame carries VPS, SPS and PPS in front of its slices) is
    // sent NAL unit by NAL unit: players reject one RTP unit spanning several.
    const auto units = splitNalUnits(frame.data.get(), frame.size);
    for (size_t i = 0; i < units.size(); ++i) {
        const bool last = i + 1 == units.size();
        if (sendNalUnit(channel, frame.data.get() + units[i].first, units[i].second, frame, timestamp, last) == 0)
            return 0;
    }
    return 1;
}

int HevcTrackSource::sendNalUnit(int channel, const uint8_t* nal, size_t size, const MediaFrame& frame,
                                 uint32_t timestamp, bool lastOfFrame) {
    if (size <= kMaxSinglePayload) {
        RtpPacket p = RtpPacket::allocate();
        std::memcpy(p.data.get() + RtpPacket::kPayloadOffset, nal, size);
        p.size = static_cast<uint32_t>(size) + RtpPacket::kPayloadOffset;
        p.timestamp = timestamp;
        p.frameType = frame.type;
        p.marker = lastOfFrame ? 1 : 0;
        return emit(channel, p) != 0 ? 1 : 0;
    }
    const uint8_t h0 = nal[0];
    const uint8_t h1 = nal[1];
    const uint8_t payloadHeader0 = static_cast<uint8_t>((h0 & 0x81) | 0x62);  // type 49, F and LayerId bit kept
    const uint8_t type = (h0 >> 1) & 0x3F;
    const uint8_t* d = nal + 2;
    size_t left = size - 2;
    bool first = true;
    while (left > kFragmentData) {
        RtpPacket p = RtpPacket::allocate();
        uint8_t* out = p.data.get() + RtpPacket::kPayloadOffset;
        out[0] = payloadHeader0;
        out[1] = h1;
        out[2] = static_cast<uint8_t>(first ? (0x80 | type) : type);
        std::memcpy(out + 3, d, kFragmentData);
        p.size = RtpPacket::kPayloadOffset + 3 + kFragmentData;
        p.timestamp = timestamp;
        p.frameType = frame.type;
        p.marker = 0;
        if (emit(channel, p) == 0) return 0;
        first = false;
        d += kFragmentData;
        left -= kFragmentData;
    }
    RtpPacket p = RtpPacket::allocate();
    uint8_t* out = p.data.get() + RtpPacket::kPayloadOffset;
    out[0] = payloadHeader0;
    out[1] = h1;
    out[2] = static_cast<uint8_t>(0x40 | type);
    std::memcpy(out + 3, d, left);
    p.size = static_cast<uint32_t>(left) + RtpPacket::kPayloadOffset + 3;
    p.timestamp = timestamp;
    p.frameType = frame.type;
    p.marker = lastOfFrame ? 1 : 0;
    return emit(channel, p) != 0 ? 1 : 0;
}
