// All RTP payloads of one encoded frame, packetised once and shared read-only by every
// client: each client writes only its own 16 bytes (interleaved prefix and RTP header)
// in front of each payload.
#pragma once

#include <cstdint>
#include <vector>

struct RtpFrame {
    struct Packet {
        uint32_t offset = 0;  // into payload
        uint16_t size = 0;    // payload bytes
        uint8_t marker = 0;
    };

    uint32_t timestamp = 0;
    // MediaFrame type: 1 key frame, 2 other video frame, 17 audio (0 counts as a key frame).
    uint8_t frameType = 0;
    std::vector<Packet> packets;
    std::vector<uint8_t> payload;

    bool isKey() const { return frameType == 0 || frameType == 1; }
    const uint8_t* data(const Packet& p) const { return payload.data() + p.offset; }
    // Starts a packet of size bytes and returns where its payload goes.
    uint8_t* addPacket(size_t size, bool marker) {
        Packet p;
        p.offset = static_cast<uint32_t>(payload.size());
        p.size = static_cast<uint16_t>(size);
        p.marker = marker ? 1 : 0;
        packets.push_back(p);
        payload.resize(payload.size() + size);
        return payload.data() + p.offset;
    }
};
