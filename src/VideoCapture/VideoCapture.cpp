/*
 * Holds one camera channel of the video input kit for the lifetime of an object and lends out its
 * frames. The constructor checks the JSON settings, takes picture size and pixel format from the
 * named quality and then acquires the channel from DeviceManager; the destructor gives it back. In
 * between, a caller pairs each getFrame with a releaseFrame on the same frame. Kit errors in these
 * two become exceptions, while flip and mirror remember the last value and call the kit only on a
 * change.
 */
#include "VideoCapture.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "DeviceManager.h"
#include "JsonNumbers.h"
#include "Log.h"

namespace {

constexpr int kFrameTimeoutMs = 500;

}  // namespace

VideoCapture::VideoCapture(const nlohmann::json& configuration, bool flip, bool mirror) {
    mFlip = flip;
    mMirror = mirror;
    std::memset(&mInputAttributes, 0, sizeof(mInputAttributes));
    mInputAttributes.type = 9;     // multi-planar video capture
    mInputAttributes.memtype = 1;  // memory-mapped
    mInputAttributes.format.field = 1;
    mInputAttributes.nbufs = 3;
    mInputAttributes.nplanes = 2;
    mInputAttributes.capturemode = 2;

    // Must run before the acquire: it fills in the pipe, the channel, the picture size, the pixel
    // format and the frame rate that the next call passes on.
    __parseConfiguration(configuration);

    // If this throws, the object was never fully constructed, so the destructor does not run and
    // releases nothing.
    DeviceManager::acquireVideoChannel(mPipe, mVirtualChannel, mInputAttributes);

    // Flip and mirror act on the whole pipe; the results are not checked.
    AW_MPI_VI_SetVippFlip(mPipe, flip ? 1 : 0);
    AW_MPI_VI_SetVippMirror(mPipe, mirror ? 1 : 0);
}

void VideoCapture::__parseConfiguration(const nlohmann::json& configuration) {
    const bool isObject = configuration.is_object();
    // Tests that the key exists before operator[] is used, because on a const json object that
    // operator requires the key to be present.
    auto has = [&](const char* key) { return isObject && configuration.contains(key); };
    if (!has("video_input") || !configuration["video_input"].is_number())
        throw std::runtime_error("Video input field missing or with wrong type");
    if (!has("video_virtual_channel") || !configuration["video_virtual_channel"].is_number())
        throw std::runtime_error("Video virtual channel field missing or with wrong type");
    if (!has("video_quality") || !configuration["video_quality"].is_string())
        throw std::runtime_error("Video quality field missing or with wrong type");

    mQuality = configuration["video_quality"].get<std::string>();
    mQualityConfiguration = DeviceManager::getQualityConfiguration(mQuality, 0);
    mPipe = orv::jsonToInt32OrMin(configuration["video_input"]);
    mVirtualChannel = orv::jsonToInt32OrMin(configuration["video_virtual_channel"]);

    mInputAttributes.format.width = static_cast<uint32_t>(mQualityConfiguration.width);
    mInputAttributes.format.height = static_cast<uint32_t>(mQualityConfiguration.height);
    mInputAttributes.format.pixelformat = mQualityConfiguration.fourcc;
    mInputAttributes.fps = 20;
}

// An exception must not leave a destructor, since that would end the program, so a failed release
// is only logged.
VideoCapture::~VideoCapture() {
    try {
        DeviceManager::releaseVideoChannel(mPipe, mVirtualChannel);
    } catch (const std::exception& e) {
        LOG_ERROR(std::string("Error releasing video device: ") + e.what());
    }
}

void VideoCapture::getFrame(VIDEO_FRAME_INFO_S& frame) {
    const int rc = AW_MPI_VI_GetFrame(mPipe, mVirtualChannel, &frame, kFrameTimeoutMs);
    if (rc != 0) throw std::runtime_error("Unable to capture video frame. Error code: " + std::to_string(rc));
}

void VideoCapture::releaseFrame(VIDEO_FRAME_INFO_S& frame) {
    const int rc = AW_MPI_VI_ReleaseFrame(mPipe, mVirtualChannel, &frame);
    if (rc != 0) throw std::runtime_error("Unable to release video frame. Error code: " + std::to_string(rc));
}

void VideoCapture::flip(bool status) {
    if (status == mFlip) {
        LOG_INFO(std::string("Flip already in state ") + (status ? "1" : "0"));
        return;
    }
    AW_MPI_VI_SetVippFlip(mPipe, status ? 1 : 0);
    mFlip = status;
}

void VideoCapture::mirror(bool status) {
    if (status == mMirror) {
        LOG_INFO(std::string("Mirror already in state ") + (status ? "1" : "0"));
        return;
    }
    AW_MPI_VI_SetVippMirror(mPipe, status ? 1 : 0);
    mMirror = status;
}
