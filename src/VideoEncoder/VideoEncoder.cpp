/*
 * Feeds camera frames to one or two encoder channels from a single capture thread, while other
 * threads may start, stop, flip or change the quality. Each channel maps to one of two capture
 * slots; channels of equal quality share a slot, and one frame then serves both. For a quality
 * change the caller posts a request under mUpdateMutex and waits, and the capture thread rebuilds
 * the channel between two passes. mCaptureMutex guards the slots and the mapping, and the bits of
 * mRunningChannels decide which channels get frames.
 */
#include "VideoEncoder.h"

#include <chrono>
#include <cstring>

#include "Log.h"
#include "LogText.h"
#include "ThreadName.h"

namespace {

constexpr uint32_t kMaxBitRate = 2611200;
// A pass that fails faster than this waits out the rest, so a kit that fails at
// once paces the loop like a frame time-out instead of spinning.
constexpr auto kFailedPassPeriod = std::chrono::milliseconds(500);
constexpr auto kUpdateWaitStep = std::chrono::milliseconds(100);

}  // namespace

// The base class has parsed and checked the channels before this body runs. Flip and mirror are
// stored before __init, because the captures made there start with them.
VideoEncoder::VideoEncoder(const nlohmann::json& document, bool flip, bool mirror) : VideoEncoderConf(document) {
    mUpdatePending = false;
    mOverlay = std::make_unique<VideoOverlay>();
    mFlip = flip;
    mMirror = mirror;
    try {
        __init();
    } catch (...) {
        // Kit channels made before the failure go with it; the captures are
        // released by their own destructors.
        for (int32_t channel = 0; channel < mChannelCount; ++channel) {
            AW_MPI_VENC_DestroyChn(mChannelConf[channel].encoderChannel);
        }
        mOverlay.reset();
        throw;
    }
}

// Takes things down in a fixed order: reception off, capture thread joined, kit channels
// destroyed, overlay released. Destroying a channel before the join could pull it away from a
// frame being sent.
VideoEncoder::~VideoEncoder() {
    LOG_INFO("Stopping video encoder...");
    if (isChannelRunning(0)) stopCapturing(0);
    if (isChannelRunning(1)) stopCapturing(1);
    // The capture thread is stopped and joined even when a channel could not be
    // stopped: it uses the captures and the overlay that go with this object.
    {
        // Changed under the mutex so that the capture thread cannot test its wait condition, miss
        // this change and its notification, and then sleep on to its deadline.
        std::lock_guard<std::mutex> lock(mUpdateMutex);
        mCaptureRunning = false;
    }
    mUpdateCondition.notify_all();
    if (mCaptureTask.valid()) {
        try {
            mCaptureTask.get();
        } catch (const std::exception& e) {
            LOG_WARNING(e.what());
        }
    }
    for (int32_t channel = 0; channel < mChannelCount; ++channel) {
        LOG_INFO("Destroying video encoder channel " + std::to_string(channel));
        AW_MPI_VENC_ResetChn(mChannelConf[channel].encoderChannel);
        AW_MPI_VENC_DestroyChn(mChannelConf[channel].encoderChannel);
    }
    if (mCaptureRunning) LOG_ERROR("Unable to stop encoder capture thread");
    LOG_INFO("Video encoder stopped successfully");
    mOverlay.reset();
}

void VideoEncoder::__init() {
    LOG_INFO("Initializing...");
    if (mChannelCount < 1) {
        throw std::runtime_error("Invalid configuration. At least 1 channel configuration is needed");
    }
    for (int32_t channel = 0; channel < mChannelCount; ++channel) {
        // The capture comes first, because __initCh asks it for its frame rate.
        __acquireVideoCapture(channel);
        __initCh(channel);
    }
    if (!mCaptureRunning) {
        LOG_INFO("Starting capture thread");
        mCaptureRunning = true;
        // Set before the thread exists: if the thread set it itself, it could still be false when
        // an early updateQuality call checks it, and that call would throw.
        mLoopAlive = true;
        mCaptureTask = std::async(std::launch::async, &VideoEncoder::__captureLoop, this);
    }
}

// Hands out a shared pointer, so the capture stays alive for the caller after the mutex is
// released, even if its slot is emptied meanwhile.
std::shared_ptr<VideoCapture> VideoEncoder::__captureOf(int32_t channel) const {
    std::lock_guard<std::mutex> lock(mCaptureMutex);
    const auto it = mChannelToSlot.find(channel);
    if (it == mChannelToSlot.end() || !mCaptures[it->second]) {
        throw std::runtime_error("Unable to retrieve video capture");
    }
    return mCaptures[it->second];
}

int32_t VideoEncoder::getCaptureSlot(int32_t channel) const {
    std::lock_guard<std::mutex> lock(mCaptureMutex);
    const auto it = mChannelToSlot.find(channel);
    return it == mChannelToSlot.end() ? -1 : it->second;
}

// Picks a slot by quality. With both slots empty, channel 0 gets match -1 and firstAvailable 0, so
// it opens slot 0. If channel 1 wants the same quality, slot 0 matches and the mode becomes
// SHARED; if it wants another, slot 1 is the first free one, gets its own capture and the mode is
// INDEPENDENT.
void VideoEncoder::__acquireVideoCapture(int32_t channel) {
    std::lock_guard<std::mutex> lock(mCaptureMutex);
    if (mChannelToSlot.count(channel) != 0) {
        throw std::runtime_error("Trying to acquire a new video capture without releasing it");
    }
    const std::string& quality = mChannelConf[channel].outputQuality;
    int32_t match = -1, firstAvailable = -1;
    for (int32_t slot = 0; slot < 2; ++slot) {
        if (mCaptures[slot]) {
            if (mCaptures[slot]->getQuality() == quality) {
                match = slot;
                break;
            }
        } else if (firstAvailable < 0) {
            firstAvailable = slot;
        }
    }
    LOG_INFO("matched: " + std::to_string(match) + ", first_available: " + std::to_string(firstAvailable));
    if (match >= 0) {
        mChannelToSlot[channel] = match;
        mCaptureMode = SHARED;
        return;
    }
    if (firstAvailable < 0) throw std::runtime_error("No more video captures available");
    const nlohmann::json configuration = {
        {"video_input", firstAvailable}, {"video_virtual_channel", 0}, {"video_quality", quality}};
    // If this constructor throws, neither the slot nor the mapping has changed, and the channel
    // remains without a capture.
    mCaptures[firstAvailable] = std::make_shared<VideoCapture>(configuration, mFlip.load(), mMirror.load());
    mChannelToSlot[channel] = firstAvailable;
    mCaptureMode = INDEPENDENT;
}

// Closes the capture only when no other channel maps to its slot; otherwise just this channel's
// mapping goes.
void VideoEncoder::__releaseVideoCapture(int32_t channel) {
    std::shared_ptr<VideoCapture> released;
    std::lock_guard<std::mutex> lock(mCaptureMutex);
    const auto it = mChannelToSlot.find(channel);
    if (it == mChannelToSlot.end()) {
        throw std::runtime_error("Trying to release a video capture without acquiring it");
    }
    const int32_t slot = it->second;
    bool shared = false;
    for (const auto& entry : mChannelToSlot) {
        if (entry.first != channel && entry.second == slot) shared = true;
    }
    LOG_INFO(std::string("is_shared: ") + (shared ? "1" : "0"));
    if (!shared) {
        released = std::move(mCaptures[slot]);
        mCaptures[slot].reset();
        released.reset();  // the capture gives its kit slot back here, under the capture mutex
    }
    mChannelToSlot.erase(it);
    mCaptureMode = INDEPENDENT;
}

// Creates the kit channel from the parsed settings and the capture's frame rate; reception stays
// off until startCapturing. A failing kit call is logged and ends the set-up there, without an
// exception.
void VideoEncoder::__initCh(int32_t channel) {
    LOG_INFO("Initializing channel " + std::to_string(channel));
    const VideoEncoderChannelConf& conf = mChannelConf[channel];
    const int32_t sourceFps = __captureOf(channel)->getFrameRate();

    VENC_CHN_ATTR_S attributes;
    std::memset(&attributes, 0, sizeof(attributes));
    attributes.type = static_cast<uint32_t>(conf.payloadType);
    attributes.profile = 0;
    attributes.h265Flags = 1;
    attributes.picWidth = static_cast<uint32_t>(conf.outputWidth);
    attributes.picHeight = static_cast<uint32_t>(conf.outputHeight);
    attributes.level = 186;
    attributes.optionFlag = 0;
    attributes.optionWord = 0;
    attributes.intraInP = 1;
    attributes.idrInterval = 0;
    attributes.srcWidth = static_cast<uint32_t>(conf.outputWidth);
    attributes.srcHeight = static_cast<uint32_t>(conf.outputHeight);
    attributes.srcWord = 4;
    attributes.srcPixelFormat = conf.inputPixelFormat;
    attributes.colorSpace = 0;
    attributes.rotate = static_cast<uint32_t>(conf.rotation);
    attributes.rcMode = VENC_RC_MODE_H265VBR;
    attributes.rcWord0 = 0;
    attributes.rcWord1 = 1;
    attributes.srcFrameRate = static_cast<uint32_t>(sourceFps);
    attributes.dstFrameRate = static_cast<uint32_t>(conf.outputFps);
    attributes.maxBitRate = kMaxBitRate;
    attributes.maxQp = 51;
    attributes.minQp = 1;
    attributes.movingThreshold = 10;
    attributes.quality = 10;
    attributes.gopMode = VENC_GOPMODE_NORMALP;
    attributes.gopSize = 0;

    if (AW_MPI_VENC_CreateChn(conf.encoderChannel, &attributes) != 0) {
        LOG_ERROR("Unable to create video encoder channel");
        return;
    }
    const VENC_FRAME_RATE_S rate{sourceFps, conf.outputFps};
    if (AW_MPI_VENC_SetFrameRate(conf.encoderChannel, &rate) != 0) {
        LOG_ERROR("Unable to set video encoding frame rate");
        return;
    }
    const MPPCallbackInfo callback{this, &VideoEncoder::__encoderEventCallback};
    if (AW_MPI_VENC_RegisterCallback(conf.encoderChannel, &callback) != 0) {
        LOG_ERROR("Unable to register video encoder callback function");
        return;
    }
}

ERRORTYPE VideoEncoder::__encoderEventCallback(void*, MPP_CHN_S*, int32_t, void*) { return SUCCESS; }

void VideoEncoder::__destroyCh(int32_t channel) {
    AW_MPI_VENC_DestroyChn(getChannelConf(channel).encoderChannel);
    __releaseVideoCapture(channel);
}

// Starts reception, stores the channel's header data and sets the running bit last, so the capture
// thread sends no frame before the header is there. A bad index throws, a second start only warns,
// and a kit failure leaves the bit clear.
void VideoEncoder::startCapturing(int32_t channel) {
    if (channel < 0 || channel >= mChannelCount) throw std::runtime_error("Invalid channel");
    if (isChannelRunning(channel)) {
        LOG_WARNING("The encoder channel is already running");
        return;
    }
    LOG_INFO("Start capturing encoder channel " + std::to_string(channel));
    const int32_t encoderChannel = mChannelConf[channel].encoderChannel;
    if (AW_MPI_VENC_StartRecvPicEx(encoderChannel, nullptr) != 0) {
        LOG_ERROR("Unable to start video encoder");
        return;
    }
    if (AW_MPI_VENC_GetH264SpsPpsInfo(encoderChannel, &mHeaders[channel]) != 0) {
        LOG_ERROR("Unable to retrieve encoder header data");
        // Stop the reception again: a channel left receiving with its bit clear
        // could neither be started nor stopped any more.
        AW_MPI_VENC_StopRecvPic(encoderChannel);
        return;
    }
    // One bit per channel: starting channel 0 and then channel 1 takes the mask from 0 to 1 to 3.
    // The atomic update keeps the other channel's bit.
    mRunningChannels.fetch_or(1u << channel);
}

// The bit is cleared only after the kit has stopped, so after a failed stop the channel still
// counts as running and the call can be repeated.
void VideoEncoder::stopCapturing(int32_t channel) {
    if (channel < 0 || channel >= mChannelCount) throw std::runtime_error("Invalid channel");
    if (!isChannelRunning(channel)) {
        LOG_WARNING("Then encoder channel is already stopped");
        return;
    }
    LOG_INFO("End capturing encoder channel " + std::to_string(channel));
    if (AW_MPI_VENC_StopRecvPic(mChannelConf[channel].encoderChannel) != 0) {
        LOG_ERROR("Unable to stop video encoder");
        return;
    }
    mRunningChannels.fetch_and(~(1u << channel));
}

void VideoEncoder::flip(bool status) {
    if (status == mFlip.load()) {
        LOG_INFO(std::string("Flip already in state ") + (status ? "1" : "0"));
        return;
    }
    // Holding the mutex until mFlip is stored keeps a capture from being opened in between with
    // the old value. The loop goes over slots, not channels, so a shared capture is set once.
    std::lock_guard<std::mutex> lock(mCaptureMutex);
    for (const auto& capture : mCaptures) {
        if (capture) capture->flip(status);
    }
    mFlip = status;
}

void VideoEncoder::mirror(bool status) {
    if (status == mMirror.load()) {
        LOG_INFO(std::string("Mirror already in state ") + (status ? "1" : "0"));
        return;
    }
    std::lock_guard<std::mutex> lock(mCaptureMutex);
    for (const auto& capture : mCaptures) {
        if (capture) capture->mirror(status);
    }
    mMirror = status;
}

// Sends the one frame of a shared capture to both channels. The fixed bound of 2 also suits a
// single channel, since startCapturing never sets a bit at or above mChannelCount. After a failed
// send the next channel still gets the frame.
void VideoEncoder::__inputFrame(VIDEO_FRAME_INFO_S& frame) {
    for (int32_t channel = 0; channel < 2; ++channel) {
        if (!isChannelRunning(channel)) continue;
        if (AW_MPI_VENC_SendFrame(mChannelConf[channel].encoderChannel, &frame, 0) != 0) {
            LOG_WARNING("Unable to send frame to encoder");
        }
    }
}

void VideoEncoder::__inputFrame(int32_t channel, VIDEO_FRAME_INFO_S& frame) {
    if (!isChannelRunning(channel)) return;
    if (AW_MPI_VENC_SendFrame(mChannelConf[channel].encoderChannel, &frame, 0) != 0) {
        LOG_WARNING("Unable to send frame to encoder");
    }
}

void VideoEncoder::__logCaptureLines() {
    const auto describe = [this](int32_t channel) -> std::string {
        std::shared_ptr<VideoCapture> capture;
        {
            std::lock_guard<std::mutex> lock(mCaptureMutex);
            const auto it = mChannelToSlot.find(channel);
            if (it != mChannelToSlot.end()) capture = mCaptures[it->second];
        }
        if (!capture) return "NONE";
        return std::to_string(capture->getPipe()) + ", " + std::to_string(capture->getVirtualChannel()) + ", " +
               capture->getQuality();
    };
    LOG_INFO(std::string("Starting video encoder frame capture loop in ") +
             (getCaptureMode() == INDEPENDENT ? "INDEPENDENT" : "SHARED") + " mode");
    LOG_INFO("Main Capture: " + describe(0));
    if (mChannelCount < 2) {
        LOG_INFO("Secondary Capture: DISABLED");
    } else {
        LOG_INFO("Secondary Capture: " + describe(1));
    }
}

// Handles one round of frames. In INDEPENDENT mode each channel takes, sends and returns a frame
// of its own capture, and the overlay is refreshed once at the end; a stopped channel's frame is
// still fetched and returned. In SHARED mode a single frame goes to every running channel, after
// the overlay refresh.
void VideoEncoder::__capturePass() {
    if (getCaptureMode() == INDEPENDENT) {
        for (int32_t channel = 0; channel < mChannelCount; ++channel) {
            const std::shared_ptr<VideoCapture> capture = __captureOf(channel);
            VIDEO_FRAME_INFO_S frame{};
            capture->getFrame(frame);
            __inputFrame(channel, frame);
            capture->releaseFrame(frame);
        }
        mOverlay->updateRegions();
        return;
    }
    std::shared_ptr<VideoCapture> capture;
    {
        std::lock_guard<std::mutex> lock(mCaptureMutex);
        // Channel 0 stands for both here, because in SHARED mode both channels map to the same
        // slot.
        const auto it = mChannelToSlot.find(0);
        if (it != mChannelToSlot.end()) capture = mCaptures[it->second];
    }
    if (!capture) throw std::runtime_error("Unable to retrieve video capture");
    VIDEO_FRAME_INFO_S frame{};
    capture->getFrame(frame);
    // The frame has to go back to the capture even if the overlay or the send throws; the
    // exception then travels on to __captureLoop.
    try {
        mOverlay->updateRegions();
        __inputFrame(frame);
    } catch (...) {
        capture->releaseFrame(frame);
        throw;
    }
    capture->releaseFrame(frame);
}

// Takes quality updates only between passes, when this thread holds no captured frame. A standard
// exception from a pass or an update does not end the loop; clearing mCaptureRunning does.
void VideoEncoder::__captureLoop() {
    try {
        if (!orv::setThreadName("Video Encoder")) LOG_WARNING("Cannot set thread name!");
        __logCaptureLines();
        while (mCaptureRunning) {
            if (mUpdatePending) {
                LOG_INFO("Need to process a quality update");
                bool failed = false;
                std::string error;
                try {
                    __processQualityUpdate();
                } catch (const std::exception& e) {
                    // The requester gets the failure's text; the loop carries on.
                    LOG_WARNING(std::string("Quality update failed: ") + orv::logSafe(e.what()));
                    failed = true;
                    error = e.what();
                }
                {
                    // The result and the cleared pending flag appear together under the mutex, so
                    // the waiting caller never sees the update done with a stale outcome.
                    std::lock_guard<std::mutex> lock(mUpdateMutex);
                    mUpdateFailed = failed;
                    mUpdateError = error;
                    mUpdateResultUnread = true;
                    mUpdatePending = false;
                }
                __logCaptureLines();
                mUpdateCondition.notify_all();
            }
            const auto passStart = std::chrono::steady_clock::now();
            try {
                __capturePass();
            } catch (const std::exception& e) {
                LOG_WARNING(e.what());
                std::unique_lock<std::mutex> lock(mUpdateMutex);
                // A pass that fails after 20 ms waits another 480 ms; one that used up the 500 ms
                // frame time-out does not wait at all. Shutdown or a new update cuts the wait
                // short.
                mUpdateCondition.wait_until(lock, passStart + kFailedPassPeriod,
                                            [this] { return !mCaptureRunning || mUpdatePending; });
            }
        }
        LOG_INFO("Ending video capture frame capture loop");
    } catch (const std::exception& e) {
        LOG_ERROR(std::string("Video encoder capture loop failed: ") + e.what());
    } catch (...) {
        LOG_ERROR("Video encoder capture loop failed");
    }
    {
        // Reached after a normal end and after an exception alike, so callers blocked in
        // updateQuality notice and stop waiting.
        std::lock_guard<std::mutex> lock(mUpdateMutex);
        mLoopAlive = false;
    }
    mUpdateCondition.notify_all();
}

// Blocks the caller until the capture thread has rebuilt the channel. Requests are served one at a
// time, an unchanged quality returns without work, and a failure on the capture thread is raised
// here as a runtime_error with the same text.
void VideoEncoder::updateQuality(int32_t channel, const std::string& quality) {
    getChannelConf(channel);  // "Channel does not exist" for a bad index
    std::unique_lock<std::mutex> lock(mUpdateMutex);
    // An unread result counts as busy too: if a second caller could post now, the first caller's
    // outcome might be overwritten before it was read.
    const auto busy = [this] { return mUpdatePending || mUpdateResultUnread; };
    if (busy()) {
        LOG_WARNING("There is a quality update pending!!. Waiting for it to finishing");
        while (busy() && mLoopAlive) mUpdateCondition.wait_for(lock, kUpdateWaitStep);
    }
    // Read under the update mutex: the capture thread changes it only while an
    // update is pending.
    if (mChannelConf[channel].outputQuality == quality) return;
    if (!mLoopAlive) throw std::runtime_error("Video encoder capture thread is not running");

    LOG_INFO("Updating quality to: " + orv::logSafe(quality));
    mPendingChannel = channel;
    mPendingQuality = quality;
    mUpdatePending = true;
    mUpdateCondition.notify_all();  // the capture thread may be waiting out a failed pass
    while (mUpdatePending && mLoopAlive) mUpdateCondition.wait_for(lock, kUpdateWaitStep);
    // The thread ended without completing the request, so it is withdrawn before the error is
    // raised.
    if (mUpdatePending) {
        mUpdatePending = false;
        throw std::runtime_error("Video encoder capture thread is not running");
    }
    const bool failed = mUpdateFailed;
    const std::string error = mUpdateError;
    mUpdateFailed = false;
    mUpdateError.clear();
    mUpdateResultUnread = false;
    lock.unlock();
    mUpdateCondition.notify_all();
    if (failed) throw std::runtime_error(error);
    LOG_INFO("quality update done");
}

// Runs on the capture thread. If both channels share slot 0 and channel 1 changes its quality,
// slot 0 stays open for channel 0 and slot 1 is opened; changing back closes slot 1 and shares
// slot 0 again. The channel stays stopped afterwards, until startCapturing is called for it.
void VideoEncoder::__processQualityUpdate() {
    int32_t channel;
    std::string quality;
    {
        std::lock_guard<std::mutex> lock(mUpdateMutex);
        channel = mPendingChannel;
        quality = mPendingQuality;
    }
    LOG_INFO("Processing quality update");
    stopCapturing(channel);
    AW_MPI_VENC_DestroyChn(mChannelConf[channel].encoderChannel);
    mHeaders[channel] = VencHeaderData{};  // its bytes went with the kit channel
    // A channel that an earlier failed update left without a capture can be
    // updated again.
    if (getCaptureSlot(channel) >= 0) __releaseVideoCapture(channel);
    // Has to come between release and acquire: the acquire chooses the slot by the quality stored
    // here.
    setOutputQuality(channel, quality);
    __acquireVideoCapture(channel);
    __initCh(channel);
}
