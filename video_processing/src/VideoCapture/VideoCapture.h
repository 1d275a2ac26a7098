// One video input virtual channel of the media kit, opened at a named quality,
// handing out raw frames. The object holds its DeviceManager slot for its whole
// life: the constructor acquires it and applies flip and mirror, the destructor
// releases it.
#pragma once

#include <atomic>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "QualityConfiguration.h"
#include "mediakit.h"

class VideoCapture {
public:
    // configuration: {"video_input": number, "video_virtual_channel": number,
    // "video_quality": string}
    VideoCapture(const nlohmann::json& configuration, bool flip, bool mirror);
    ~VideoCapture();
    VideoCapture(const VideoCapture&) = delete;
    VideoCapture& operator=(const VideoCapture&) = delete;

    // Waits up to 500 ms for the next frame; give it back with releaseFrame
    // before taking the next one.
    void getFrame(VIDEO_FRAME_INFO_S& frame);
    void releaseFrame(VIDEO_FRAME_INFO_S& frame);

    void flip(bool status);
    void mirror(bool status);

    int32_t getPipe() const { return mPipe; }
    int32_t getVirtualChannel() const { return mVirtualChannel; }
    const std::string& getQuality() const { return mQuality; }
    // The frame rate of the input attributes (always 20).
    int32_t getFrameRate() const { return static_cast<int32_t>(mInputAttributes.fps); }
    int32_t getWidth() const { return mQualityConfiguration.width; }
    int32_t getHeight() const { return mQualityConfiguration.height; }
    const QualityConfiguration& getQualityConfiguration() const { return mQualityConfiguration; }
    const VI_ATTR_S& getInputAttributes() const { return mInputAttributes; }
    bool isFlipped() const { return mFlip; }
    bool isMirrored() const { return mMirror; }

private:
    void __parseConfiguration(const nlohmann::json& configuration);

    int32_t mPipe = 0;
    int32_t mVirtualChannel = 0;
    VI_ATTR_S mInputAttributes;
    QualityConfiguration mQualityConfiguration;
    std::string mQuality;
    std::atomic<bool> mFlip{false};
    std::atomic<bool> mMirror{false};
};
