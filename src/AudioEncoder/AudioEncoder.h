// The microphone encoded on up to two media-kit audio encoder channels at once
// (main and secondary), both fed from one capture by the "Audio Encoder"
// thread; users take the encoded frames out of their channel themselves.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <mutex>

#include <nlohmann/json.hpp>

#include "AudioCapture.h"
#include "AudioEncoderConf.h"
#include "mediakit.h"

class AudioEncoder : public AudioEncoderConf {
public:
    // Builds the configuration, the capture and the kit encoder channels;
    // throws what the configuration or the capture throw.
    explicit AudioEncoder(const nlohmann::json& configuration);
    ~AudioEncoder() override;
    AudioEncoder(const AudioEncoder&) = delete;
    AudioEncoder& operator=(const AudioEncoder&) = delete;

    // Channel arguments are slots: 0 main, 1 secondary.
    void startCapturing(int32_t channel);
    void stopCapturing(int32_t channel);
    // The next encoded frame of the channel, waiting up to 500 ms; throws on
    // failure. Each stream goes back through releaseStream before the next.
    void getStream(int32_t channel, AUDIO_STREAM_S& stream);
    void releaseStream(int32_t channel, AUDIO_STREAM_S& stream);
    AudioEncoderChannelConf getChannelConf(int32_t channel) const;

    bool isCapturing(int32_t channel) const;

private:
    void __init();
    void __initCh(int32_t channel);
    void __captureLoop();
    void __inputFrame(AUDIO_FRAME_S& frame);
    void __endCaptureLoop();
    static ERRORTYPE __encoderEventCallback(void* cookie, MPP_CHN_S* channel, int32_t event, void* data);

    AudioCapture mCapture;
    std::future<void> mLoopHandle;
    std::atomic<bool> mLoopFlag{false};
    std::atomic<int32_t> mRunning{0};
    // Makes each start and each stop one step against the others (the loop
    // thread never takes it).
    std::mutex mControlMutex;
};
