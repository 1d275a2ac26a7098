// One RTP packet on its way to the clients. The buffer leaves room in front for the
// interleaved prefix (bytes 0-3) and the RTP header (4-15), written by the sender.
#pragma once

#include <cstdint>
#include <memory>

struct RtpPacket {
    static constexpr uint32_t kBufferSize = 1600;
    static constexpr uint32_t kPrefixSize = 4;
    static constexpr uint32_t kHeaderSize = 12;
    static constexpr uint32_t kPayloadOffset = kPrefixSize + kHeaderSize;

    std::shared_ptr<uint8_t[]> data;
    // 16 + payload length.
    uint32_t size = 0;
    uint32_t timestamp = 0;
    uint8_t frameType = 0;
    uint8_t marker = 0;

    static RtpPacket allocate() {
        RtpPacket p;
        p.data = std::shared_ptr<uint8_t[]>(new uint8_t[kBufferSize]);
        return p;
    }
};
