// The encoder part of the audio configuration document: a main stream and an
// optional secondary stream, each one kit audio encoder channel.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "AudioEncoderChannelConf.h"

class AudioEncoderConf {
public:
    // Builds the channel records; throws std::runtime_error on a bad document.
    explicit AudioEncoderConf(const nlohmann::json& configuration);
    virtual ~AudioEncoderConf() = default;

    // The record of slot index (0 main, 1 secondary); "Channel does not exist"
    // for a slot that is not filled.
    const AudioEncoderChannelConf& getChannelConf(int32_t index) const;
    int32_t getChannelConfCount() const { return channelConfCount; }

protected:
    AudioEncoderChannelConf channelConfs[2];
    int32_t channelConfCount = 0;

private:
    void __readChConf(uint32_t sampleRate, uint32_t numChannels, const nlohmann::json& stream);
};
