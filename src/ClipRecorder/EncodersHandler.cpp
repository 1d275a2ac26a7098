/*
 * Builds a muxer group from the settings of one video and one audio encoder channel, binds both to
 * it, and switches the three on and off together. Construction checks the encoders, fills the
 * attributes and creates the group before binding, since the binds address that group. Afterwards
 * startCapture() and stopCapture() keep a count under one mutex: only the steps from 0 to 1 and
 * from 1 to 0 touch the group and the encoders, and a failed start leaves the count alone.
 */
#include "EncodersHandler.h"

#include <stdexcept>
#include <string>

#include "Log.h"

namespace {

constexpr int32_t kAudioSamplesPerFrame = 2048;

}  // namespace

EncodersHandler::EncodersHandler(std::shared_ptr<VideoEncoder> videoEncoderIn, int32_t videoChannelIn,
                                 std::shared_ptr<AudioEncoder> audioEncoderIn, int32_t audioChannelIn,
                                 int32_t muxGroupIn)
    : videoEncoder(std::move(videoEncoderIn)),
      videoChannel(videoChannelIn),
      audioEncoder(std::move(audioEncoderIn)),
      audioChannel(audioChannelIn),
      group(muxGroupIn) {
    if (!videoEncoder) {
        const std::string text = "Invalid video encoder trying to be used to create the Clip Recorder";
        LOG_ERROR(text);
        throw std::runtime_error(text);
    }
    if (!audioEncoder) {
        const std::string text = "Invalid audio encoder trying to be used to create the Clip Recorder";
        LOG_ERROR(text);
        throw std::runtime_error(text);
    }
    // Checked before the index is used for the configuration; with two channels, 0 and 1 pass.
    if (videoChannel < 0 || videoChannel >= videoEncoder->getChannelCount())
        throw std::runtime_error("Invalid channel");
    const VideoEncoderChannelConf& video = videoEncoder->getChannelConf(videoChannel);
    const AudioEncoderChannelConf audio = audioEncoder->getChannelConf(audioChannel);

    groupAttributes = MUX_GRP_ATTR_S{};
    groupAttributes.videoHeight = video.outputHeight;
    groupAttributes.videoWidth = video.outputWidth;
    // The rate is scaled by 1000, so 15 frames per second become 15000.
    groupAttributes.videoFrameRate = video.outputFps * 1000;
    groupAttributes.videoEncodeType = video.payloadType;
    groupAttributes.audioChannels = int32_t(audio.numChannels);
    groupAttributes.audioBitsPerSample = audio.bitsPerSample;
    groupAttributes.audioSamplesPerFrame = kAudioSamplesPerFrame;
    groupAttributes.audioSampleRate = int32_t(audio.sampleRate);
    groupAttributes.audioEncodeType = audio.payloadType;

    muxerAddress = MPP_CHN_S{MOD_ID_MUX, 0, group};
    // The binds use the kit's channel numbers from the configurations, while startCapturing() gets
    // the index passed to the constructor; the two may differ.
    videoSourceAddress = MPP_CHN_S{MOD_ID_VENC, 0, video.encoderChannel};
    audioSourceAddress = MPP_CHN_S{MOD_ID_AENC, 0, audio.encoderChannel};

    const ERRORTYPE created = AW_MPI_MUX_CreateGrp(group, &groupAttributes);
    if (created != 0) {
        const std::string text = "Error creating mux group, error code: " + std::to_string(created);
        LOG_ERROR(text);
        // A constructor that throws never runs its destructor, so no destroy call is made for a
        // group that was not created.
        throw std::runtime_error(text);
    }

    // Without the parameter sets the muxer cannot describe the video; the kit
    // then takes them from the stream, so a failure here is only noted.
    VencHeaderData header{};
    // The || stops at the first failure, so a header that could not be fetched is not passed to
    // the muxer.
    if (AW_MPI_VENC_GetH264SpsPpsInfo(video.encoderChannel, &header) != 0 ||
        AW_MPI_MUX_SetH264SpsPpsInfo(group, &header) != 0)
        LOG_WARNING("Cannot hand the video parameter sets to mux group " + std::to_string(group));
    if (AW_MPI_SYS_Bind(&videoSourceAddress, &muxerAddress) != 0)
        LOG_WARNING("Cannot bind the video encoder channel to mux group " + std::to_string(group));
    if (AW_MPI_SYS_Bind(&audioSourceAddress, &muxerAddress) != 0)
        LOG_WARNING("Cannot bind the audio encoder channel to mux group " + std::to_string(group));
}

// The recorder and its channels share this object, so the group lasts until the last of them lets
// go.
EncodersHandler::~EncodersHandler() {
    AW_MPI_MUX_DestroyGrpEx(group, 0);
}

void EncodersHandler::startCapture() {
    // Held through the whole start, so a second channel cannot count itself in before the encoders
    // run or the failure is undone.
    std::lock_guard<std::mutex> lock(recordingMutex);
    if (recordingChannels == 0) {
        AW_MPI_MUX_StartGrp(group);
        // A start that fails half-way is undone, so the count stays true to
        // what runs and the caller sees the error.
        try {
            videoEncoder->startCapturing(videoChannel);
        } catch (...) {
            AW_MPI_MUX_StopGrp(group);
            throw;
        }
        try {
            audioEncoder->startCapturing(audioChannel);
        } catch (...) {
            // Video already runs at this point and is stopped before the group. An error from that
            // stop is only logged, so the rethrow below still carries the audio error.
            try {
                videoEncoder->stopCapturing(videoChannel);
            } catch (const std::exception& e) {
                LOG_ERROR(e.what());
            }
            AW_MPI_MUX_StopGrp(group);
            throw;
        }
    }
    ++recordingChannels;
}

void EncodersHandler::stopCapture() {
    std::lock_guard<std::mutex> lock(recordingMutex);
    if (recordingChannels <= 0) {
        // A stop without a start must not stop what other channels use.
        LOG_WARNING("Mux group " + std::to_string(group) + " asked to stop capturing while no channel records");
        return;
    }
    // With two channels recording, the first stop goes from 2 to 1 and returns; the second reaches
    // 0 and shuts everything down.
    if (--recordingChannels > 0) return;
    // Every step is taken even when one fails: the group must end stopped.
    try {
        videoEncoder->stopCapturing(videoChannel);
    } catch (const std::exception& e) {
        LOG_ERROR(e.what());
    }
    try {
        audioEncoder->stopCapturing(audioChannel);
    } catch (const std::exception& e) {
        LOG_ERROR(e.what());
    }
    AW_MPI_MUX_StopGrp(group);
}
