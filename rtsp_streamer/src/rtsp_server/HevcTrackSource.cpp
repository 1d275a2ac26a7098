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

std::shared_ptr<RtpFrame> HevcTrackSource::packetise(const MediaFrame& frame) const {
    auto out = std::make_shared<RtpFrame>();
    out->timestamp = frame.timestamp != 0 ? frame.timestamp : now();
    out->frameType = frame.type;
    if (!frame.data) return out;
    // An Annex-B frame (a key frame carries VPS, SPS and PPS in front of its slices) is
    // sent NAL unit by NAL unit: players reject one RTP unit spanning several.
    const auto units = splitNalUnits(frame.data.get(), frame.size);
    size_t packets = 0;
    size_t bytes = 0;
    for (const auto& unit : units) {
        packets += unit.second <= kMaxSinglePayload ? 1 : (unit.second - 2 + kFragmentData - 1) / kFragmentData;
        bytes += unit.second + 3 * (unit.second / kFragmentData + 1);
    }
    out->packets.reserve(packets);
    out->payload.reserve(bytes);
    for (size_t i = 0; i < units.size(); ++i)
        addNalUnit(*out, frame.data.get() + units[i].first, units[i].second, i + 1 == units.size());
    return out;
}

void HevcTrackSource::addNalUnit(RtpFrame& out, const uint8_t* nal, size_t size, bool lastOfFrame) {
    if (size <= kMaxSinglePayload) {
        std::memcpy(out.addPacket(size, lastOfFrame), nal, size);
        return;
    }
    const uint8_t h0 = nal[0];
    const uint8_t h1 = nal[1];
    const uint8_t payloadHeader0 = static_cast<uint8_t>((h0 & 0x81) | 0x62);  // type 49, F and LayerId bit kept
    const uint8_t type = (h0 >> 1) & 0x3F;
    const uint8_t* d = nal + 2;
    size_t left = size - 2;
    bool first = true;
    while (left > 0) {
        const bool last = left <= kFragmentData;
        const size_t chunk = last ? left : kFragmentData;
        uint8_t* p = out.addPacket(chunk + 3, last && lastOfFrame);
        p[0] = payloadHeader0;
        p[1] = h1;
        p[2] = static_cast<uint8_t>((first ? 0x80 : 0) | (last ? 0x40 : 0) | type);
        std::memcpy(p + 3, d, chunk);
        first = false;
        d += chunk;
        left -= chunk;
    }
}
