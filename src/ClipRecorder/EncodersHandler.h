// The muxer group of event clips: one video and one audio encoder channel
// bound to a kit muxer group, started only while at least one clip channel
// records.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "AudioEncoder.h"
#include "CaptureControl.h"
#include "VideoEncoder.h"
#include "mediakit.h"

class EncodersHandler : public CaptureControl {
public:
    // Creates the group from the two channels' configurations and binds them
    // to it; throws std::runtime_error on a missing encoder, a bad channel or
    // a group the kit refuses.
    EncodersHandler(std::shared_ptr<VideoEncoder> videoEncoder, int32_t videoChannel,
                    std::shared_ptr<AudioEncoder> audioEncoder, int32_t audioChannel, int32_t muxGroup);
    ~EncodersHandler() override;
    EncodersHandler(const EncodersHandler&) = delete;
    EncodersHandler& operator=(const EncodersHandler&) = delete;

    int32_t muxGroup() const override { return group; }
    // The first recording channel starts the group and both encoder channels.
    void startCapture() override;
    // The last recording channel stops them again.
    void stopCapture() override;

    const MUX_GRP_ATTR_S& getGroupAttributes() const { return groupAttributes; }

private:
    std::shared_ptr<VideoEncoder> videoEncoder;
    int32_t videoChannel;
    std::shared_ptr<AudioEncoder> audioEncoder;
    int32_t audioChannel;
    int32_t group;  // the kit's muxer group number (0 to 7)
    MUX_GRP_ATTR_S groupAttributes{};
    MPP_CHN_S muxerAddress{};
    MPP_CHN_S videoSourceAddress{};
    MPP_CHN_S audioSourceAddress{};
    std::mutex recordingMutex;
    int32_t recordingChannels = 0;
};
