// Event clips written by the kit's muxer: owns the muxer group (through its
// encoders handler), registers the group's event callback and owns the clip
// channels, one per muxer channel, to which it passes the kit's events.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <unordered_map>

#include "ClipChannel.h"
#include "EncodersHandler.h"
#include "RecordingChannel.h"

class ClipRecorder : public RecordingChannelProvider {
public:
    // The daemon core: (video encoder, 1, audio encoder, 1, 0). Throws what the
    // group's creation throws, or when its callback cannot be registered.
    ClipRecorder(std::shared_ptr<VideoEncoder> videoEncoder, int32_t videoChannel,
                 std::shared_ptr<AudioEncoder> audioEncoder, int32_t audioChannel, int32_t muxGroup);
    ~ClipRecorder() override;
    ClipRecorder(const ClipRecorder&) = delete;
    ClipRecorder& operator=(const ClipRecorder&) = delete;

    // fileFormat 1: MP4, 0: MPEG-TS. The recorder keeps the channel; callers
    // check that it still exists before each use.
    std::weak_ptr<ClipChannel> createChannel(int32_t muxChannel, int32_t fileFormat, int64_t segmentSeconds);
    std::weak_ptr<RecordingChannel> createRecordingChannel(int32_t muxChannel, int32_t fileFormat,
                                                           int64_t segmentSeconds) override {
        return createChannel(muxChannel, fileFormat, segmentSeconds);
    }

    // The group's events, on the kit's callback thread. Always 0.
    static ERRORTYPE __muxCallback(void* context, MPP_CHN_S* source, int32_t event, void* data);

private:
    std::shared_ptr<EncodersHandler> encoders;
    int32_t muxGroup;
    // Read on the kit's thread while another channel may be created.
    std::shared_mutex channelsMutex;
    std::unordered_map<int32_t, std::shared_ptr<ClipChannel>> channels;
};
