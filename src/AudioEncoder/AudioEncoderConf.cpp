/*
 * Turns the JSON audio configuration into one or two filled encoder channel records. The
 * constructor checks the shared fields, then hands the main stream and, if present, the secondary
 * one to __readChConf, which fills the next free slot and raises channelConfCount. Main goes first
 * and therefore sits in slot 0. A document that fails a check throws out of the constructor, so no
 * half-configured object exists.
 */
#include "AudioEncoderConf.h"

#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>

#include "JsonNumbers.h"
#include "Log.h"
#include "mediakit.h"

namespace {

// Numbers convert as the JSON library converts them to integers: a fraction
// is dropped and integers wrap into the target width.
uint32_t toUnsigned32(const nlohmann::json& value) { return static_cast<uint32_t>(orv::jsonToInt64(value)); }
// The narrowing keeps the low 32 bits: a 64-bit 4294967295 comes out as -1.
int32_t toSigned32(const nlohmann::json& value) { return static_cast<int32_t>(orv::jsonToInt64(value)); }

// Built once, on the first call. Names match exactly, so "AAC" in capitals is not found.
const std::map<std::string, int32_t>& outputFormats() {
    static const std::map<std::string, int32_t> formats = {
        {"aac", PT_AAC}, {"g711a", PT_G711A}, {"mp3", PT_MP3}, {"pcm", PT_LPCM}};
    return formats;
}

}  // namespace

AudioEncoderConf::AudioEncoderConf(const nlohmann::json& configuration) {
    channelConfCount = 0;
    const bool isObject = configuration.is_object();
    if (!isObject || !configuration.contains("audio_sample_rate") || !configuration["audio_sample_rate"].is_number())
        throw std::runtime_error("Audio samplerate configuration not found!");
    if (!configuration.contains("audio_num_channels") || !configuration["audio_num_channels"].is_number())
        throw std::runtime_error("Audio number of channels configuration not found!");
    // __readChConf relies on getting an object, which is checked here and at the secondary stream.
    if (!configuration.contains("main_stream") || !configuration["main_stream"].is_object())
        throw std::runtime_error("Main encoder channel configuration not found or with wrong type");

    __readChConf(toUnsigned32(configuration["audio_sample_rate"]), toUnsigned32(configuration["audio_num_channels"]),
                 configuration["main_stream"]);

    // A missing secondary stream, or one that is not an object, only turns the second slot off. An
    // object with bad fields still throws and fails the whole configuration.
    if (configuration.contains("secondary_stream") && configuration["secondary_stream"].is_object()) {
        __readChConf(toUnsigned32(configuration["audio_sample_rate"]),
                     toUnsigned32(configuration["audio_num_channels"]), configuration["secondary_stream"]);
        // Both slots are filled here, because __readChConf either fills one or throws. Two streams
        // that both name encoder_channel 0 are refused.
        if (channelConfs[0].encoderChannel == channelConfs[1].encoderChannel)
            throw std::runtime_error("Duplicated video encoder channel");
    } else {
        LOG_INFO_AS("AudioEncoderConf",
                    "Secondary encoder channel configuration not found or with wrong type. disabling second channel");
    }
}

void AudioEncoderConf::__readChConf(uint32_t sampleRate, uint32_t numChannels, const nlohmann::json& stream) {
    if (channelConfCount > 1)
        throw std::runtime_error("Unable to parse video encoder configuration. No more channels available");
    if (!stream.contains("encoder_channel") || !stream["encoder_channel"].is_number())
        throw std::runtime_error("Encoder channel not found or with wrong type");
    if (!stream.contains("encoder_output_format") || !stream["encoder_output_format"].is_string())
        throw std::runtime_error("Encoder output quality not found or with wrong type");

    LOG_INFO("Creating audio encoder with:\nchannel: " + std::to_string(channelConfCount) +
             "\nsamplerate: " + std::to_string(sampleRate) + "\nnum_channels: " + std::to_string(numChannels) +
             "\noutput_format: " + stream["encoder_output_format"].dump() + "\n");

    const auto format = outputFormats().find(stream["encoder_output_format"].get<std::string>());
    if (format == outputFormats().end()) throw std::runtime_error("Invalid audio encoder format");

    // The reference points at a slot that is not counted yet; getChannelConf refuses it until the
    // increment at the end.
    AudioEncoderChannelConf& conf = channelConfs[channelConfCount];
    conf.payloadType = format->second;
    conf.aacHeader = 1;
    conf.sampleRate = sampleRate;
    conf.numChannels = numChannels;
    conf.bitsPerSample = 16;
    conf.encoderChannel = toSigned32(stream["encoder_channel"]);
    ++channelConfCount;
}

// The limit is the number of filled slots, not the array size: with a main stream only, index 1
// throws although channelConfs has two elements.
const AudioEncoderChannelConf& AudioEncoderConf::getChannelConf(int32_t index) const {
    if (index < 0 || index >= channelConfCount) throw std::runtime_error("Channel does not exist");
    return channelConfs[index];
}
