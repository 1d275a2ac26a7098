/*
 * Turns the JSON encoder settings into the table of one or two channel entries that the encoder
 * works from. The constructor reads main_stream into entry 0 and, if it is there as an object,
 * secondary_stream into entry 1; a bad main stream throws, while a missing secondary one only
 * leaves that channel out. Picture sizes come from DeviceManager by quality name. Later,
 * setOutputQuality gives an entry a new quality and size.
 */
#include "VideoEncoderConf.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "DeviceManager.h"
#include "Log.h"

VideoEncoderConf::VideoEncoderConf(const nlohmann::json& document) {
    if (!document.is_object() || !document.contains("video_quality") || !document["video_quality"].is_string()) {
        throw std::runtime_error("Video quality not found or with wrong type");
    }
    if (!document.contains("main_stream") || !document["main_stream"].is_object()) {
        throw std::runtime_error("Main encoder channel configuration not found or with wrong type");
    }
    const std::string inputQuality = document["video_quality"].get<std::string>();
    __readChConf(inputQuality, document["main_stream"]);
    // Only an absent or non-object secondary stream is tolerated; an object with bad fields throws
    // like the main one.
    if (document.contains("secondary_stream") && document["secondary_stream"].is_object()) {
        __readChConf(inputQuality, document["secondary_stream"]);
        if (mChannelConf[0].encoderChannel == mChannelConf[1].encoderChannel) {
            throw std::runtime_error("Duplicated video encoder channel");
        }
    } else {
        LOG_INFO_AS("VideoEncoderConf",
                    "Secondary encoder channel configuration not found or with wrong type. disabling second channel");
    }
}

void VideoEncoderConf::__readChConf(const std::string& inputQuality, const nlohmann::json& stream) {
    if (mChannelCount >= 2) {
        throw std::runtime_error("Unable to parse video encoder configuration. No more channels available");
    }
    if (!stream.contains("encoder_channel") || !stream["encoder_channel"].is_number()) {
        throw std::runtime_error("Encoder channel not found or with wrong type");
    }
    if (!stream.contains("encoder_output_quality") || !stream["encoder_output_quality"].is_string()) {
        throw std::runtime_error("Encoder output quality not found or with wrong type");
    }
    if (!stream.contains("encoder_output_fps") || !stream["encoder_output_fps"].is_number()) {
        throw std::runtime_error("Encoder output FPS not found or with wrong type");
    }
    const std::string outputQuality = stream["encoder_output_quality"].get<std::string>();
    // A floating value is truncated towards zero; values no int32 can hold are
    // clamped (they then fail the quality lookup or the kit's channel check).
    const auto number = [](const nlohmann::json& v) -> int32_t {
        constexpr double lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
        // Clamped before the cast, because converting a double outside the int32 range is
        // undefined: 29.7 gives 29, 3e9 gives 2147483647.
        if (v.is_number_float()) return static_cast<int32_t>(std::max(lo, std::min(hi, std::trunc(v.get<double>()))));
        // Unsigned values are read as such, since one above the int64 range could turn negative if
        // read by the last line.
        if (v.is_number_unsigned()) return static_cast<int32_t>(std::min<uint64_t>(v.get<uint64_t>(), uint64_t(hi)));
        return static_cast<int32_t>(std::max<int64_t>(int64_t(lo), std::min<int64_t>(v.get<int64_t>(), int64_t(hi))));
    };
    const int32_t outputFps = number(stream["encoder_output_fps"]);
    const int32_t encoderChannel = number(stream["encoder_channel"]);

    LOG_INFO("Creating encoder with:\nchannel: " + std::to_string(mChannelCount) + "\nInput quality: " + inputQuality +
             "\nOutput quality: " + outputQuality + "\nOutput FPS: " + stream["encoder_output_fps"].dump() + "\n");

    VideoEncoderChannelConf conf;
    // Only the pixel format follows the input quality; size and quality name follow the output
    // quality.
    conf.inputPixelFormat = DeviceManager::getQualityConfiguration(inputQuality, 0).pixelFormat;
    conf.payloadType = 265;
    const QualityConfiguration output = DeviceManager::getQualityConfiguration(outputQuality, outputFps);
    conf.outputWidth = output.width;
    conf.outputHeight = output.height;
    conf.outputQuality = outputQuality;
    conf.outputFps = outputFps;
    conf.rotation = 0;
    conf.encoderChannel = encoderChannel;
    // The count is raised after the entry is complete, so it never covers a half-filled one.
    mChannelConf[mChannelCount] = conf;
    ++mChannelCount;
}

// The bound is the number of channels read, not the table size: with a main stream alone, index 1
// throws.
const VideoEncoderChannelConf& VideoEncoderConf::getChannelConf(int32_t index) const {
    if (index < 0 || index >= mChannelCount) throw std::runtime_error("Channel does not exist");
    return mChannelConf[index];
}

// Looks the quality up before changing the entry, so a throwing lookup leaves it as it was. Frame
// rate and encoder channel stay. The kit is not told; the new size counts when the channel is next
// created.
void VideoEncoderConf::setOutputQuality(int32_t index, const std::string& quality) {
    getChannelConf(index);  // range check
    VideoEncoderChannelConf& conf = mChannelConf[index];
    const QualityConfiguration q = DeviceManager::getQualityConfiguration(quality, conf.outputFps);
    conf.outputWidth = q.width;
    conf.outputHeight = q.height;
    conf.outputQuality = quality;
}
