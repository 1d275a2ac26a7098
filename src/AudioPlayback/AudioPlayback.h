// Plays 16-bit mono PCM WAV files on one audio output channel of the media
// kit, one file at a time, once or over and over until stopped, from its own
// "Audio Playback" thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "mediakit.h"

class AudioPlayback {
public:
    // Takes the output channel named by "audio_device", "audio_channel",
    // "audio_sample_rate" and "audio_volume" (each optional) and starts the
    // thread; throws when the channel cannot be taken.
    explicit AudioPlayback(const nlohmann::json& configuration);
    ~AudioPlayback();
    AudioPlayback(const AudioPlayback&) = delete;
    AudioPlayback& operator=(const AudioPlayback&) = delete;

    // Asks the thread to play the file (not empty); refused, with a warning,
    // while another file plays. Never waits for the playback.
    void play(const std::string& fileName, bool repeat);
    // Asks the thread to end the current file before its next frame.
    void stop();
    bool isPlaying() const { return playing.load(); }

    int32_t getDevice() const { return device; }
    int32_t getChannel() const { return channel; }
    int32_t getVolume() const { return volume; }
    uint32_t getSampleRate() const { return outputAttributes.enSamplerate; }

private:
    // A frame record with its own sample buffer.
    struct PlaybackFrame {
        AUDIO_FRAME_S record;
        std::vector<uint8_t> samples;
    };

    void __parseConfig(const nlohmann::json& configuration);
    void __init();
    void __loop();
    void __playFile(const std::string& file, bool repeatMode);
    void __parseWavHeader(std::istream& input);
    std::shared_ptr<PlaybackFrame> __newFrame();
    void __releaseFrame(uint32_t frameId);
    bool __waitFrameReleased();
    static ERRORTYPE __audioEventCallback(void* cookie, MPP_CHN_S* channelRecord, int32_t event, void* data);

    int32_t device = 0;
    int32_t channel = 0;
    AIO_ATTR_S outputAttributes;
    int32_t volume = 60;
    std::string fileName;
    std::atomic<bool> repeat{false};
    std::atomic<bool> playing{false};
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> running{true};
    std::atomic<bool> frameReleased{false};
    std::mutex requestMutex;
    std::condition_variable requestCondition;
    std::mutex frameMutex;
    std::condition_variable frameCondition;
    std::unordered_map<uint32_t, std::shared_ptr<PlaybackFrame>> frames;
    uint64_t nextTimestamp = 0;
    uint64_t framePeriod = 0;
    uint32_t nextFrameId = 1;
    std::thread playbackThread;
};
