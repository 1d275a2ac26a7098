/*
 * Turns the audio configuration into the attributes of one input channel, acquires that channel
 * through DeviceManager and passes frames between the caller and the media kit. The constructor
 * validates the document and fills mDeviceAttributes before acquiring, and the destructor releases
 * the same device and channel pair. Failed frame calls surface as exceptions that carry the kit's
 * error code.
 */
#include "AudioCapture.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "DeviceManager.h"
#include "JsonNumbers.h"
#include "Log.h"

namespace {

constexpr int kFrameTimeoutMs = 500;

}  // namespace

AudioCapture::AudioCapture(const nlohmann::json& configuration) {
    // Cleared before parsing, not after: __parseConfig writes the sample rate and the AGC switch
    // into this structure. Fields not set below stay zero, among them the other AGC ones when AGC
    // is off.
    std::memset(&mDeviceAttributes, 0, sizeof(mDeviceAttributes));
    __parseConfig(configuration);
    mDeviceAttributes.enBitwidth = 1;  // 16-bit samples
    mDeviceAttributes.u32ChnCnt = 1;   // mono
    if (mDeviceAttributes.bAgcEnable) {
        mDeviceAttributes.fAgcSampleRate = static_cast<float>(mDeviceAttributes.enSamplerate);
        mDeviceAttributes.agcFrameSamples = 1024;
        mDeviceAttributes.agcWord17 = 2;
        mDeviceAttributes.agcGainLevel = 2;
        mDeviceAttributes.agcWord19 = 1;
    }
    // Kept as the last step because a constructor that throws gets no destructor call: a failure
    // up to here leaves no channel to give back.
    DeviceManager::acquireInputAudioChannel(mDevice, mChannel, mDeviceAttributes);
}

void AudioCapture::__parseConfig(const nlohmann::json& configuration) {
    const bool isObject = configuration.is_object();
    // contains must come before the lookup, since operator[] on a const document with an absent
    // key is undefined. is_number also accepts fractions, so 16000.0 passes.
    auto number = [&](const char* key) {
        return isObject && configuration.contains(key) && configuration[key].is_number();
    };
    if (!number("audio_device")) throw std::runtime_error("Audio device field missing or with wrong type");
    if (!number("audio_channel")) throw std::runtime_error("Audio channel field missing or with wrong type");
    if (!number("audio_sample_rate"))
        throw std::runtime_error("Audio sample rate field missing or with wrong type");
    if (!configuration.contains("audio_agc_enable") || !configuration["audio_agc_enable"].is_boolean())
        throw std::runtime_error("Audio AGC enable field missing or with wrong type");

    mDevice = orv::jsonToInt32OrMin(configuration["audio_device"]);
    mChannel = orv::jsonToInt32OrMin(configuration["audio_channel"]);
    mDeviceAttributes.enSamplerate = static_cast<uint32_t>(orv::jsonToInt32OrMin(configuration["audio_sample_rate"]));
    mDeviceAttributes.bAgcEnable = configuration["audio_agc_enable"].get<bool>() ? 1 : 0;
}

AudioCapture::~AudioCapture() {
    // Destructors are noexcept by default, so an exception leaving this one would end the program.
    try {
        DeviceManager::releaseInputAudioChannel(mDevice, mChannel);
    } catch (const std::exception& e) {
        LOG_ERROR(std::string("Error releasing audio channel: ") + e.what());
    }
}

void AudioCapture::getFrame(AUDIO_FRAME_S& frame) {
    const int result = AW_MPI_AI_GetFrame(mDevice, mChannel, &frame, nullptr, kFrameTimeoutMs);
    if (result != 0) throw std::runtime_error("Unable to capture audio frame. Error code: " + std::to_string(result));
}

void AudioCapture::releaseFrame(AUDIO_FRAME_S& frame) {
    const int result = AW_MPI_AI_ReleaseFrame(mDevice, mChannel, &frame, nullptr);
    if (result != 0) throw std::runtime_error("Unable to release audio frame. Error code: " + std::to_string(result));
}
