// The camera's H.265 encoder: up to two kit encoder channels (0 main, 1
// secondary), the captures that feed them, the overlay list drawn into the
// video and the "Video Encoder" thread that moves frames from the captures to
// the channels and carries out output-quality changes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "OverlayRegion.h"
#include "VideoCapture.h"
#include "VideoEncoderConf.h"
#include "VideoOverlay.h"
#include "mediakit.h"

class VideoEncoder : public VideoEncoderConf {
public:
    enum CaptureMode : int32_t { SHARED = 0, INDEPENDENT = 1 };

    VideoEncoder(const nlohmann::json& document, bool flip, bool mirror);
    ~VideoEncoder();
    VideoEncoder(const VideoEncoder&) = delete;
    VideoEncoder& operator=(const VideoEncoder&) = delete;

    void startCapturing(int32_t channel);
    void stopCapturing(int32_t channel);

    // One encoded picture of the channel (waits up to 500 ms); hand it back with
    // releaseStream.
    void getStream(int32_t channel, VENC_STREAM_S& stream) {
        const int32_t ret = AW_MPI_VENC_GetStream(getChannelConf(channel).encoderChannel, &stream, 500);
        if (ret != 0) throw std::runtime_error("Unable to capture stream. Error code: " + std::to_string(ret));
    }
    void releaseStream(int32_t channel, VENC_STREAM_S& stream) {
        const int32_t ret = AW_MPI_VENC_ReleaseStream(getChannelConf(channel).encoderChannel, &stream);
        if (ret != 0) throw std::runtime_error("Unable to release stream. Error code: " + std::to_string(ret));
    }

    const std::string& getChannelQuality(int32_t channel) const {
        if (channel < 0 || channel >= mChannelCount) throw std::runtime_error("Invalid channel");
        return mChannelConf[channel].outputQuality;
    }

    // The capture feeding the channel; valid until the channel's next quality update.
    VideoCapture& getVideoCapture(int32_t channel) { return *__captureOf(channel); }

    // The channel's parameter-set header, filled when the channel starts; the
    // bytes belong to the kit.
    const VencHeaderData& getHeaderData(int32_t channel) const {
        if (channel < 0 || channel >= mChannelCount) throw std::runtime_error("Invalid channel");
        return mHeaders[channel];
    }

    void addOverlayRegion(std::shared_ptr<OverlayRegion> region) { mOverlay->addRegion(region); }
    VideoOverlay& getOverlay() { return *mOverlay; }

    // Changes a channel's output quality; blocks until the capture thread has
    // rebuilt the channel (left created, not receiving). An update that fails
    // raises its error here.
    void updateQuality(int32_t channel, const std::string& quality);

    void flip(bool status);
    void mirror(bool status);

    CaptureMode getCaptureMode() const { return static_cast<CaptureMode>(mCaptureMode.load()); }
    bool isChannelRunning(int32_t channel) const { return (mRunningChannels.load() >> channel) & 1u; }
    // The capture slot (and so the pipe) feeding the channel, -1 when none.
    int32_t getCaptureSlot(int32_t channel) const;

private:
    void __init();
    void __acquireVideoCapture(int32_t channel);
    void __releaseVideoCapture(int32_t channel);
    void __initCh(int32_t channel);
    void __destroyCh(int32_t channel);
    void __captureLoop();
    void __capturePass();
    void __logCaptureLines();
    void __inputFrame(VIDEO_FRAME_INFO_S& frame);
    void __inputFrame(int32_t channel, VIDEO_FRAME_INFO_S& frame);
    void __processQualityUpdate();
    std::shared_ptr<VideoCapture> __captureOf(int32_t channel) const;
    static ERRORTYPE __encoderEventCallback(void* cookie, MPP_CHN_S* channel, int32_t event, void* data);

    VencHeaderData mHeaders[2] = {};
    std::shared_ptr<VideoCapture> mCaptures[2];
    std::map<int32_t, int32_t> mChannelToSlot;
    std::atomic<int32_t> mCaptureMode{INDEPENDENT};
    std::atomic<bool> mUpdatePending{false};
    std::string mPendingQuality;
    int32_t mPendingChannel = 0;
    // Outcome of the last update, handed to its requester as text (an error
    // object is not shared between threads).
    bool mUpdateFailed = false;
    std::string mUpdateError;
    bool mUpdateResultUnread = false;  // the requester has not taken the result yet
    std::condition_variable mUpdateCondition;
    std::mutex mUpdateMutex;
    mutable std::mutex mCaptureMutex;
    std::unique_ptr<VideoOverlay> mOverlay;
    std::future<void> mCaptureTask;
    std::atomic<bool> mCaptureRunning{false};
    std::atomic<bool> mLoopAlive{false};
    std::atomic<uint32_t> mRunningChannels{0};
    std::atomic<bool> mFlip{false};
    std::atomic<bool> mMirror{false};
};
