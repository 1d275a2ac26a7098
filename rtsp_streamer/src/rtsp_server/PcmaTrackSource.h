// G.711 A-law audio track: one packet per frame, payload type 8, 8 kHz clock.
#pragma once

#include <memory>

#include "MediaTrackSource.h"

class PcmaTrackSource : public MediaTrackSource {
public:
    static constexpr uint32_t kMaxPayload = 1420;

    static std::unique_ptr<PcmaTrackSource> create();
    PcmaTrackSource();

    // The 8 kHz track clock, from the same origin as the video clock.
    static uint32_t now();

    std::string getMediaDescription(uint16_t port) const override;
    std::string getAttribute() const override;
    std::shared_ptr<RtpFrame> packetise(const MediaFrame& frame) const override;
};
