/*
 * Hands packetised frames on, whole to a frame callback or copied packet by packet into fresh
 * buffers.
 */
#include "MediaTrackSource.h"

#include <chrono>
#include <cstring>

uint64_t MediaTrackSource::clockMs() {
    const uint64_t ns = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
    // Adding 500 before the division rounds: 1,499 µs gives 1 ms, 1,500 µs gives 2.
    return (ns / 1000 + 500) / 1000;
}

int MediaTrackSource::handleFrame(int channel, const MediaFrame& frame) {
    std::shared_ptr<RtpFrame> packets = packetise(frame);
    if (!packets) return 0;
    if (frameCallback_) return frameCallback_(channel, packets) != 0 ? 1 : 0;
    for (const RtpFrame::Packet& p : packets->packets) {
        RtpPacket out = RtpPacket::allocate();
        // The front stays unwritten for the sender's prefix and header; the copy relies on
        // packetise() keeping payloads within the buffer.
        std::memcpy(out.data.get() + RtpPacket::kPayloadOffset, packets->data(p), p.size);
        out.size = p.size + RtpPacket::kPayloadOffset;
        out.timestamp = packets->timestamp;
        out.frameType = packets->frameType;
        out.marker = p.marker;
        if (emit(channel, out) == 0) return 0;
    }
    return 1;
}
