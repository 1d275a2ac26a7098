// Settings of the (at most two) H.265 encoder channels, read from the
// "video_config" document: channel 0 is the main stream, channel 1 the
// optional secondary stream.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

struct VideoEncoderChannelConf {
    int32_t inputPixelFormat = 0;  // kit pixel format of the document's input quality
    int32_t outputWidth = 0;
    int32_t outputHeight = 0;
    std::string outputQuality;
    int32_t payloadType = 0;  // always 265 (H.265)
    int32_t outputFps = 0;
    int32_t rotation = 0;
    int32_t encoderChannel = 0;  // the kit's encoder channel number
};

class VideoEncoderConf {
public:
    explicit VideoEncoderConf(const nlohmann::json& document);

    // The configuration of channel index 0 or 1; "Channel does not exist" otherwise.
    const VideoEncoderChannelConf& getChannelConf(int32_t index) const;
    int32_t getChannelCount() const { return mChannelCount; }

    // New output quality (and size) for a channel; the frame rate stays. A quality
    // the table lacks raises and leaves the channel as it was.
    void setOutputQuality(int32_t index, const std::string& quality);

protected:
    void __readChConf(const std::string& inputQuality, const nlohmann::json& stream);

    VideoEncoderChannelConf mChannelConf[2];
    int32_t mChannelCount = 0;
};
