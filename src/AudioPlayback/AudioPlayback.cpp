/*
 * Feeds WAV samples to an audio output channel from a dedicated thread, one 2048-byte frame at a
 * time. play leaves a request under requestMutex and wakes __loop, which runs __playFile and
 * clears the playing flag when the file ends. __playFile keeps one frame with the kit while it
 * prepares the next, and the kit's release event, arriving in __audioEventCallback, paces it.
 * frameMutex guards the map that keeps sample buffers alive until they are released. The channel
 * is acquired before the thread starts and released after the thread is joined.
 */
#include "AudioPlayback.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "DeviceManager.h"
#include "JsonNumbers.h"
#include "Log.h"
#include "ThreadName.h"

namespace {

constexpr size_t kFrameBytes = 2048;  // 1024 samples of 16 bits, one channel
constexpr uint32_t kFrameSamples = kFrameBytes / 2;
constexpr std::streamoff kWavHeaderBytes = 44;
constexpr auto kMinReleaseWait = std::chrono::milliseconds(500);
constexpr auto kShutdownPoll = std::chrono::milliseconds(100);
constexpr int kShutdownPolls = 100;  // 10 s; playback ends within a frame or two of a stop

// The order of the tests matters: reading a missing key of a const JSON object with [] is
// undefined, so contains has to come first.
bool isNumber(const nlohmann::json& configuration, const char* key) {
    return configuration.is_object() && configuration.contains(key) && configuration[key].is_number();
}

// WAV fields are little-endian. The bytes 80 3E 00 00 give 0x3E80, which is 16000. Each byte is
// widened before its shift, so the top byte cannot overflow a signed int.
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

}  // namespace

// __init comes last because it opens the channel with these attributes and starts the thread that
// reads them.
AudioPlayback::AudioPlayback(const nlohmann::json& configuration) {
    std::memset(&outputAttributes, 0, sizeof(outputAttributes));
    __parseConfig(configuration);
    outputAttributes.enBitwidth = 1;  // 16-bit samples
    outputAttributes.u32ChnCnt = 1;   // mono
    __init();
}

// Each key falls back on its own, so one bad field does not discard the others.
void AudioPlayback::__parseConfig(const nlohmann::json& configuration) {
    if (isNumber(configuration, "audio_device")) {
        device = static_cast<int32_t>(static_cast<uint32_t>(orv::jsonToInt64(configuration["audio_device"])));
    } else {
        LOG_WARNING("Audio device field missing or with wrong type. Using default audio device 0");
        device = 0;
    }
    if (isNumber(configuration, "audio_channel")) {
        channel = static_cast<int32_t>(static_cast<uint32_t>(orv::jsonToInt64(configuration["audio_channel"])));
    } else {
        LOG_WARNING("Audio channel field missing or with wrong type. Using default audio channel 0");
        channel = 0;
    }
    if (isNumber(configuration, "audio_sample_rate")) {
        // This rate opens the channel, sets the frame timing and is also the only rate
        // __parseWavHeader accepts.
        outputAttributes.enSamplerate = static_cast<uint32_t>(orv::jsonToInt64(configuration["audio_sample_rate"]));
    } else {
        LOG_WARNING("Audio sample rate field missing or with wrong type. Using default sample rate of 16000Hz");
        outputAttributes.enSamplerate = 16000;
    }
    if (isNumber(configuration, "audio_volume")) {
        volume = static_cast<int32_t>(orv::jsonToInt64(configuration["audio_volume"]));
    } else {
        LOG_WARNING("Audio volume field missing or with wrong type. Using default volume of 60dB");
        volume = 60;
    }
}

void AudioPlayback::__init() {
    MPPCallbackInfo callback{this, &AudioPlayback::__audioEventCallback};
    // If this throws, nothing has been taken yet and the exception leaves the constructor.
    DeviceManager::acquireOutputAudioChannel(device, channel, outputAttributes, callback);
    AW_MPI_AO_SetDevVolume(device, volume);  // the result is not examined
    try {
        playbackThread = std::thread(&AudioPlayback::__loop, this);
    } catch (...) {
        // The destructor does not run when the constructor throws, so the channel is given back
        // here. A failing release is only logged, so that the caller gets the original thread
        // error.
        try {
            DeviceManager::releaseOutputAudioChannel(device, channel);
        } catch (const std::exception& e) {
            LOG_ERROR(std::string("Error releasing audio channel: ") + e.what());
        }
        throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

void AudioPlayback::play(const std::string& file, bool repeatMode) {
    {
        // The test and the setting of playing happen under one lock, so two callers at the same
        // time cannot both have their file accepted.
        std::lock_guard<std::mutex> lock(requestMutex);
        if (playing.load()) {
            LOG_WARNING("Another audio is currently being played!");
            return;
        }
        LOG_INFO("Play called with file: " + file);
        repeat.store(repeatMode);
        // At 16000 Hz the period is 1024 * 1000000 / 16000 = 64000 microseconds. A rate of 0 gives
        // 0 instead of a division by zero.
        const uint32_t rate = outputAttributes.enSamplerate;
        // Timestamps in microseconds, one frame of samples apart.
        framePeriod = rate ? uint64_t(kFrameSamples) * 1000000u / rate : 0;
        fileName = file;
        // Set after the other request fields. The loop waits for this flag under the same mutex
        // and so sees a complete request.
        playing.store(true);
    }
    requestCondition.notify_all();
}

void AudioPlayback::stop() {
    if (playing.load()) {
        stopRequested.store(true);
        frameCondition.notify_all();  // cut a pacing wait short
    }
}

// An error in one file is logged and the thread goes on to wait for the next request.
void AudioPlayback::__loop() {
    if (!orv::setThreadName("Audio Playback")) LOG_WARNING("Cannot set thread name!");
    LOG_INFO("Starting audio playback loop at dev " + std::to_string(device) + " and channel " +
             std::to_string(channel));
    while (running.load()) {
        std::string file;
        bool repeatMode;
        {
            std::unique_lock<std::mutex> lock(requestMutex);
            // The flag is the wait condition, so a request made before the thread got here is not
            // lost.
            requestCondition.wait(lock, [&] { return playing.load(); });
            file = fileName;
            repeatMode = repeat.load();
        }
        // The destructor sends an empty name just to wake the thread; there is nothing to play and
        // the loop test then ends it.
        if (!file.empty()) {
            try {
                __playFile(file, repeatMode);
            } catch (const std::exception& e) {
                LOG_WARNING("Unable to play audio file \"" + file + "\". Reason: " + e.what());
            } catch (...) {
                LOG_WARNING("Unable to play audio file \"" + file + "\". Reason: unknown error");
            }
            // The stop request is cleared before playing, so a stop meant for this file is not
            // carried into a file accepted afterwards.
            stopRequested.store(false);
            playing.store(false);
        }
    }
    LOG_INFO("Stoping audio playback loop at dev " + std::to_string(device) + " and channel " +
             std::to_string(channel));
}

// Throws before sending anything if the file cannot be opened or its header does not fit.
// Timestamps and frame numbers start again for each file.
void AudioPlayback::__playFile(const std::string& file, bool repeatMode) {
    LOG_INFO("About to try to play file \"" + file + "\"" + (repeatMode ? " in repeat mode" : " in single-shot mode"));
    {
        std::lock_guard<std::mutex> lock(frameMutex);
        nextTimestamp = 0;
        nextFrameId = 1;
        frames.clear();
    }
    std::ifstream input(file, std::ios::binary);
    if (!input.is_open()) throw std::runtime_error("Error opening audio file.");
    __parseWavHeader(input);

    const uint32_t rate = outputAttributes.enSamplerate;
    const auto frameDuration = std::chrono::microseconds(rate ? uint64_t(kFrameSamples) * 1000000u / rate : 0);
    bool awaiting = false;  // a frame the kit took has not been reported done yet
    bool refused = false;   // the last frame was refused: nothing will be reported
    for (;;) {
        // End of file shows only after a read comes up short. With 5000 bytes of samples the reads
        // give 2048, 2048 and 904, and the loop ends after the third frame. With exactly 4096
        // bytes a third read gets nothing and one silent frame follows.
        if ((!repeatMode && input.eof()) || stopRequested.load() || !running.load()) break;
        std::shared_ptr<PlaybackFrame> frame = __newFrame();
        uint8_t* buffer = frame->samples.data();
        input.read(reinterpret_cast<char*>(buffer), std::streamsize(kFrameBytes));
        // gcount tells how much really arrived, as the last read of a file is usually partial.
        size_t got = size_t(std::max<std::streamsize>(input.gcount(), 0));
        if (got < kFrameBytes && repeatMode) {
            // Wrap inside the frame: the rest comes from the start of the data.
            input.clear();
            input.seekg(kWavHeaderBytes);
            input.read(reinterpret_cast<char*>(buffer + got), std::streamsize(kFrameBytes - got));
            got += size_t(std::max<std::streamsize>(input.gcount(), 0));
        }
        // Zeros are silence in signed 16-bit samples. Besides the end of a file, this covers a
        // repeated file whose data is too short to fill the frame with one wrap.
        if (got < kFrameBytes) std::memset(buffer + got, 0, kFrameBytes - got);

        // The next frame is already read at this point, so it can be sent as soon as the kit
        // reports the previous one.
        if (awaiting) {
            __waitFrameReleased();
        } else if (refused) {
            // The device took nothing, so nothing paces the loop: keep real time.
            std::unique_lock<std::mutex> lock(frameMutex);
            frameCondition.wait_for(lock, frameDuration, [&] { return stopRequested.load() || !running.load(); });
        }
        {
            std::lock_guard<std::mutex> lock(frameMutex);
            // Cleared before the send, since the report may arrive before AW_MPI_AO_SendFrame has
            // even returned. Clearing it afterwards could wipe out that report and leave the next
            // wait to run into its time limit.
            frameReleased.store(false);
        }
        // frameMutex is not held here, so the event callback can take it at any moment during the
        // call.
        const int result = AW_MPI_AO_SendFrame(device, channel, &frame->record);
        if (result != 0) {
            LOG_WARNING("Cannot send frame to output device. Error code: " + std::to_string(result));
            // A refused frame is never reported done: free it now and do not wait for it.
            std::lock_guard<std::mutex> lock(frameMutex);
            frames.erase(frame->record.mId);
            awaiting = false;
            refused = true;
        } else {
            awaiting = true;
            refused = false;
        }
    }
    // The last frame is still with the kit when the loop ends; waiting for it keeps playing set
    // until it is reported or the wait times out.
    if (awaiting) __waitFrameReleased();
    LOG_INFO("Finished file playing!");
}

// Waits for the kit's report on the frame in its hands. A report that never
// comes (a lost frame) must not stall playback for ever: after a few frame
// lengths the loop goes on.
bool AudioPlayback::__waitFrameReleased() {
    const uint32_t rate = outputAttributes.enSamplerate;
    const auto frameDuration = std::chrono::microseconds(rate ? uint64_t(kFrameSamples) * 1000000u / rate : 0);
    // At 16000 Hz four frames last 256 ms, so the 500 ms minimum applies; at 8000 Hz they last 512
    // ms and that is the limit.
    const auto bound = std::max<std::chrono::microseconds>(kMinReleaseWait, frameDuration * 4);
    std::unique_lock<std::mutex> lock(frameMutex);
    if (frameCondition.wait_for(lock, bound, [&] { return frameReleased.load(); })) return true;
    LOG_WARNING("The output device did not report a frame as played in time");
    return false;
}

// Accepts just the plain layout with a 16-byte fmt block and samples from byte 44 on. Each
// mismatch throws, and __loop logs the reason and drops the file.
void AudioPlayback::__parseWavHeader(std::istream& input) {
    uint8_t header[kWavHeaderBytes] = {};  // a short file reads as zeros and fails its first check
    input.read(reinterpret_cast<char*>(header), kWavHeaderBytes);
    if (std::memcmp(header, "RIFF", 4) != 0) throw std::runtime_error("RIFF header start not found in file");
    if (std::memcmp(header + 8, "WAVE", 4) != 0) throw std::runtime_error("WAVE file type not found in file");
    if (std::memcmp(header + 12, "fmt ", 4) != 0) throw std::runtime_error("fmt not found in file");
    if (le32(header + 16) != 16) throw std::runtime_error("Subchunk1 size differs from 16!");
    // Format 1 is uncompressed PCM.
    if (le16(header + 20) != 1) throw std::runtime_error("Audio format error");
    const uint16_t channels = le16(header + 22);
    if (channels != 1)
        throw std::runtime_error("Found " + std::to_string(channels) + " channel in file (1 = mono, 2 = stereo)");
    const uint32_t rate = le32(header + 24);
    if (rate != outputAttributes.enSamplerate)
        throw std::runtime_error("Found " + std::to_string(rate) +
                                 "Hz as sample frequency, that differs from 16000Hz");
    // A file shorter than the header leaves the stream in a failed state, in which seekg would do
    // nothing.
    input.clear();
    input.seekg(kWavHeaderBytes);
}

// Puts the frame into the map before it is sent, so that a release event can find it however early
// it comes.
std::shared_ptr<AudioPlayback::PlaybackFrame> AudioPlayback::__newFrame() {
    auto frame = std::make_shared<PlaybackFrame>();
    std::memset(&frame->record, 0, sizeof(frame->record));
    frame->samples.assign(kFrameBytes, 0);
    std::lock_guard<std::mutex> lock(frameMutex);
    frame->record.mSamplerate = outputAttributes.enSamplerate;
    frame->record.mBitwidth = 1;
    // The record points into the vector beside it, so samples must not be resized while the kit
    // may read it. The map's reference keeps both alive after __playFile has let go of its own.
    frame->record.mpAddr = frame->samples.data();
    frame->record.mTimeStamp = nextTimestamp;
    // Timestamps advance by framePeriod: 0, 64000, 128000 and so on at 16000 Hz.
    nextTimestamp += framePeriod;
    frame->record.mLen = uint32_t(kFrameBytes);
    frame->record.mId = nextFrameId++;
    frames[frame->record.mId] = frame;
    return frame;
}

// An unknown number is harmless and only logged.
void AudioPlayback::__releaseFrame(uint32_t frameId) {
    std::lock_guard<std::mutex> lock(frameMutex);
    if (frames.erase(frameId) == 0)
        LOG_WARNING("Tried to release frame with ID " + std::to_string(frameId) + " not in map.");
}

ERRORTYPE AudioPlayback::__audioEventCallback(void* cookie, MPP_CHN_S* channelRecord, int32_t event, void* data) {
    // The cookie is the object that __init registered with the channel.
    auto* self = static_cast<AudioPlayback*>(cookie);
    if (!self || !channelRecord || channelRecord->mModId != MOD_ID_AO) return 0;
    if (event == MPP_EVENT_RELEASE_AUDIO_BUFFER) {
        // __releaseFrame takes frameMutex and gives it back before the lock below; the mutex is
        // not recursive, so the two must not be nested.
        if (data) self->__releaseFrame(static_cast<const AUDIO_FRAME_S*>(data)->mId);
        std::lock_guard<std::mutex> lock(self->frameMutex);
        self->frameReleased.store(true);
        self->frameCondition.notify_all();
    } else {
        LOG_INFO("Audio event callback with event: " + std::to_string(event));
    }
    return 0;
}

AudioPlayback::~AudioPlayback() {
    LOG_INFO("About to destroy audio playback");
    stop();
    // Gives the current file up to 100 polls of 100 ms to end by itself before the thread is told
    // to finish.
    for (int i = 0; i < kShutdownPolls && playing.load(); ++i) std::this_thread::sleep_for(kShutdownPoll);
    {
        std::lock_guard<std::mutex> lock(requestMutex);
        running.store(false);  // also ends a file that has not noticed the stop yet
        fileName.clear();
        // The loop waits on playing, so it has to be set for an idle thread to wake, see the empty
        // name and leave.
        playing.store(true);
    }
    requestCondition.notify_all();
    frameCondition.notify_all();
    if (playbackThread.joinable()) playbackThread.join();
    try {
        DeviceManager::releaseOutputAudioChannel(device, channel);
    } catch (const std::exception& e) {
        LOG_ERROR(std::string("Error releasing audio channel: ") + e.what());
    }
    LOG_INFO("Audio playback destroyed");
    // The buffers go last, once the channel that may still have been reading them has been
    // released.
    std::lock_guard<std::mutex> lock(frameMutex);
    frames.clear();
}
