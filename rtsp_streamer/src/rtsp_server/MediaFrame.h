// One encoded frame pushed into the RTSP server.
#pragma once

#include <cstdint>
#include <memory>

struct MediaFrame {
    enum Type : uint8_t { KeyFrame = 1, VideoFrame = 2, AudioFrame = 17 };

    std::shared_ptr<uint8_t[]> data;
    uint32_t size = 0;
    // 1 video key frame with the parameter sets in front, 2 other video frame, 17 audio.
    uint8_t type = 0;
    // RTP timestamp in the track's clock; 0 asks the video source to stamp it.
    uint32_t timestamp = 0;
};
