// H.265 video track: RFC 7798 packetisation (single NAL unit packets and
// fragmentation units), payload type 96, 90 kHz clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "MediaTrackSource.h"

class HevcTrackSource : public MediaTrackSource {
public:
    static constexpr uint32_t kMaxSinglePayload = 1420;
    static constexpr uint32_t kFragmentData = 1417;

    static std::unique_ptr<HevcTrackSource> create();
    HevcTrackSource();

    // The 90 kHz track clock (wraps at 2^32).
    static uint32_t now();
    // NAL unit types that start a decodable picture: IDR_W_RADL (19) and IDR_N_LP (20),
    // which an encoder without leading pictures emits.
    static bool isKeyFrameNalType(int nalType) { return nalType == 19 || nalType == 20; }
    // Offsets and lengths of the NAL units of an Annex-B buffer (start codes removed).
    // A buffer that does not begin with a start code is one NAL unit.
    static std::vector<std::pair<size_t, size_t>> splitNalUnits(const uint8_t* data, size_t size);
    // True when the buffer holds an IDR NAL unit.
    static bool containsKeyFrame(const uint8_t* data, size_t size);

    std::string getMediaDescription(uint16_t port) const override;
    std::string getAttribute() const override;
    std::shared_ptr<RtpFrame> packetise(const MediaFrame& frame) const override;

private:
    static void addNalUnit(RtpFrame& out, const uint8_t* nal, size_t size, bool lastOfFrame);
};
