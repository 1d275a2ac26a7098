/*
 * Captures PCM on one background thread, sends each frame to the encoder channels that are running
 * and lets callers fetch the encoded stream. Bit n of mRunning stands for slot n, while mLoopFlag
 * keeps the shared loop alive: the first slot started launches it and the last one stopped ends
 * it. mControlMutex serialises starts and stops; the loop itself works from the two atomics
 * without that lock. A stream taken with getStream is given back through releaseStream.
 */
#include "AudioEncoder.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

#include "FailurePacer.h"
#include "Log.h"
#include "ThreadName.h"

namespace {
constexpr int kStreamTimeoutMs = 500;
}

// The configuration base is built first, then the capture, then the encoder channels. If __init
// throws, mCapture is already complete, so its own destructor still releases the microphone.
AudioEncoder::AudioEncoder(const nlohmann::json& configuration)
    : AudioEncoderConf(configuration), mCapture(configuration) {
    __init();
}

void AudioEncoder::__init() {
    LOG_INFO("Initializing...");
    if (channelConfCount < 1)
        throw std::runtime_error("Invalid configuration. At least 1 channel configuration is needed");
    __initCh(0);
    if (channelConfCount == 2) __initCh(1);
}

// channel is the slot in channelConfs (0 or 1); the kit is addressed by the encoderChannel number
// stored there. A refusal by the kit is logged, not thrown, so the constructor carries on with the
// next slot.
void AudioEncoder::__initCh(int32_t channel) {
    LOG_INFO("Initializing channel " + std::to_string(channel));
    const AudioEncoderChannelConf& conf = channelConfs[channel];
    AENC_CHN_ATTR_S attributes;
    std::memset(&attributes, 0, sizeof(attributes));
    attributes.Type = static_cast<uint32_t>(conf.payloadType);
    attributes.sampleRate = conf.sampleRate;
    attributes.channels = conf.numChannels;
    attributes.bitRate = 0;
    attributes.bitsPerSample = static_cast<uint32_t>(conf.bitsPerSample);
    attributes.attachAACHeader = static_cast<uint32_t>(conf.aacHeader);
    if (AW_MPI_AENC_CreateChn(conf.encoderChannel, &attributes) != 0) {
        LOG_ERROR("Unable to create audio encoder channel");
        return;
    }
    MPPCallbackInfo callback{this, &AudioEncoder::__encoderEventCallback};
    if (AW_MPI_AENC_RegisterCallback(conf.encoderChannel, &callback) != 0)
        LOG_ERROR("Unable to register audio encoder callback function");
}

ERRORTYPE AudioEncoder::__encoderEventCallback(void*, MPP_CHN_S*, int32_t, void*) { return 0; }

// Only a bad channel number throws; a refusal by the kit or a missing thread is logged and leaves
// the slot's bit clear, so isCapturing tells whether the start worked.
void AudioEncoder::startCapturing(int32_t channel) {
    if (channel < 0 || channel >= channelConfCount) throw std::runtime_error("Invalid channel");
    std::lock_guard<std::mutex> lock(mControlMutex);
    if (mRunning.load() & (1 << channel)) {
        LOG_WARNING("Then encoder channel is already running");
        return;
    }
    LOG_INFO("Start capturing...");
    const int32_t kitChannel = channelConfs[channel].encoderChannel;
    if (AW_MPI_AENC_StartRecvPcm(kitChannel) != 0) {
        LOG_ERROR("Unable to start video encoder");
        return;
    }
    if (!mLoopFlag.load()) {
        // Raised before the thread exists, because the loop tests the flag on entry and would
        // otherwise end at once.
        mLoopFlag.store(true);
        try {
            mLoopHandle = std::async(std::launch::async, &AudioEncoder::__captureLoop, this);
        } catch (const std::system_error& e) {
            // No thread, no capture: the channel does not count as started.
            mLoopFlag.store(false);
            // Undoes the StartRecvPcm above, so a later start begins from a stopped channel.
            AW_MPI_AENC_StopRecvPcm(kitChannel);
            LOG_ERROR(std::string("Unable to start the capture loop: ") + e.what());
            return;
        }
    }
    // Set last, once the kit accepts PCM and the loop exists; until then __inputFrame passes this
    // slot over. With slot 0 running, starting slot 1 turns the mask from 1 into 3.
    mRunning.fetch_or(1 << channel);
}

void AudioEncoder::stopCapturing(int32_t channel) {
    if (channel < 0 || channel >= channelConfCount) throw std::runtime_error("Invalid channel");
    std::lock_guard<std::mutex> lock(mControlMutex);
    if (!(mRunning.load() & (1 << channel))) {
        LOG_WARNING("Then encoder channel is already stopped");
        return;
    }
    if (!mLoopFlag.load()) {
        LOG_WARNING("Tried to stop capture loop but it is already stopped");
        return;
    }
    LOG_INFO("End capturing...");
    // When the kit refuses, the slot's bit stays set and the loop goes on, so the stop can be
    // tried again.
    if (AW_MPI_AENC_StopRecvPcm(channelConfs[channel].encoderChannel) != 0) {
        LOG_ERROR("Unable to stop video encoder");
        return;
    }
    // fetch_and returns the mask from before the change, so the bit is masked out once more to get
    // the new value. From 3, stopping slot 0 leaves 2 and the loop runs on; stopping slot 1 then
    // leaves 0 and ends it.
    if ((mRunning.fetch_and(~(1 << channel)) & ~(1 << channel)) == 0) __endCaptureLoop();
}

// Clears the loop flag and waits for the loop, which ends within one capture
// wait (500 ms). Called with mControlMutex held, or from the destructor.
void AudioEncoder::__endCaptureLoop() {
    mLoopFlag.store(false);
    try {
        // Waits for the thread and rethrows anything that escaped it. The caller may hold
        // mControlMutex meanwhile, so code run by the loop must never take that mutex, or both
        // would wait forever.
        mLoopHandle.get();
    } catch (const std::exception& e) {
        LOG_WARNING(e.what());
    }
    mLoopHandle = std::future<void>();
}

void AudioEncoder::__captureLoop() {
    if (!orv::setThreadName("Audio Encoder")) LOG_WARNING("Cannot set thread name!");
    LOG_INFO("Starting Audio Encoder loop");
    // A capture that keeps failing is retried after a rest, not at once, and its
    // warning does not flood the log.
    orv::FailurePacer failures;
    while (mLoopFlag.load()) {
        std::string failure;
        try {
            AUDIO_FRAME_S frame;
            std::memset(&frame, 0, sizeof(frame));
            mCapture.getFrame(frame);
            __inputFrame(frame);
            // Reached only after a successful getFrame, so a frame that was never obtained is not
            // given back. It must follow the sends, which still use the frame.
            mCapture.releaseFrame(frame);
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "Unknown error in the capture loop";
        }
        if (failure.empty()) continue;
        if (const auto line = failures.failed(failure)) LOG_WARNING(*line);
        failures.rest();
    }
    LOG_INFO("Stopping Audio Encoder loop");
}

// Reads the mask once, so both slots are decided on the same state for this frame. A failed send
// is only logged: the other slot still gets the frame, and the loop goes on to release it.
void AudioEncoder::__inputFrame(AUDIO_FRAME_S& frame) {
    const int32_t running = mRunning.load();
    for (int32_t slot = 0; slot < 2; ++slot) {
        if (!(running & (1 << slot))) continue;
        if (AW_MPI_AENC_SendFrame(channelConfs[slot].encoderChannel, &frame, nullptr) != 0)
            LOG_WARNING("Unable to send frame to encoder");
    }
}

// Takes no lock and does not look at mRunning. With no encoded data within 500 ms the kit call
// fails and this throws, so a reader of a stopped channel has to expect the exception.
void AudioEncoder::getStream(int32_t channel, AUDIO_STREAM_S& stream) {
    const AudioEncoderChannelConf& conf = AudioEncoderConf::getChannelConf(channel);
    std::memset(&stream, 0, sizeof(stream));
    const int result = AW_MPI_AENC_GetStream(conf.encoderChannel, &stream, kStreamTimeoutMs);
    if (result != 0) throw std::runtime_error("Unable to capture stream. Error code: " + std::to_string(result));
}

void AudioEncoder::releaseStream(int32_t channel, AUDIO_STREAM_S& stream) {
    const AudioEncoderChannelConf& conf = AudioEncoderConf::getChannelConf(channel);
    const int result = AW_MPI_AENC_ReleaseStream(conf.encoderChannel, &stream);
    if (result != 0) throw std::runtime_error("Unable to release stream. Error code: " + std::to_string(result));
}

AudioEncoderChannelConf AudioEncoder::getChannelConf(int32_t channel) const {
    if (channel < 0 || channel >= channelConfCount) throw std::runtime_error("Invalid channel");
    return channelConfs[channel];
}

// The range test must come first, as shifting by a negative count is undefined. Unlike the other
// channel calls, a bad number gives false instead of an exception.
bool AudioEncoder::isCapturing(int32_t channel) const {
    return channel >= 0 && channel < 2 && (mRunning.load() & (1 << channel)) != 0;
}

AudioEncoder::~AudioEncoder() {
    try {
        // The values 1 and 2 are the mask bits of slots 0 and 1. The mask is read again for the
        // second test, after the first stop has changed it.
        if (mRunning.load() & 1) stopCapturing(0);
        if (mRunning.load() & 2) stopCapturing(1);
    } catch (const std::exception& e) {
        LOG_WARNING(e.what());
    }
    // A stop the kit refused leaves the loop running; it must still end before
    // the capture it reads from goes.
    {
        std::lock_guard<std::mutex> lock(mControlMutex);
        if (mLoopFlag.load()) {
            LOG_ERROR("Unable to stop encoder capture thread");
            __endCaptureLoop();
        } else if (mLoopHandle.valid()) {
            __endCaptureLoop();
        }
    }
    // Runs after the loop has ended, so no frame can be sent to a channel being destroyed. It
    // covers every configured slot, started or not, and ignores the results so that one refusal
    // does not keep the rest from being torn down.
    for (int32_t slot = 0; slot < channelConfCount; ++slot) {
        const int32_t kitChannel = channelConfs[slot].encoderChannel;
        AW_MPI_AENC_StopRecvPcm(kitChannel);
        AW_MPI_AENC_ResetChn(kitChannel);
        AW_MPI_AENC_DestroyChn(kitChannel);
    }
    LOG_INFO("Audio encoder destroyed successfully");
}
