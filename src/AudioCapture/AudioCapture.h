// One audio input channel of the media kit (the microphone): configured from
// the audio configuration document, held for the object's whole life, handing
// out captured PCM frames one at a time to its single reader.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "mediakit.h"

class AudioCapture {
public:
    // Reads "audio_device", "audio_channel", "audio_sample_rate" and
    // "audio_agc_enable" and takes the channel; throws when a key is missing or
    // mistyped or the channel cannot be taken (then nothing is held).
    explicit AudioCapture(const nlohmann::json& configuration);
    ~AudioCapture();
    AudioCapture(const AudioCapture&) = delete;
    AudioCapture& operator=(const AudioCapture&) = delete;

    // The next captured frame, waiting up to 500 ms; throws on failure. Every
    // frame goes back through releaseFrame before the next getFrame.
    void getFrame(AUDIO_FRAME_S& frame);
    void releaseFrame(AUDIO_FRAME_S& frame);

    int32_t getDevice() const { return mDevice; }
    int32_t getChannel() const { return mChannel; }
    const AIO_ATTR_S& getDeviceAttributes() const { return mDeviceAttributes; }

private:
    void __parseConfig(const nlohmann::json& configuration);

    int32_t mDevice = 0;
    int32_t mChannel = 0;
    AIO_ATTR_S mDeviceAttributes;
};
