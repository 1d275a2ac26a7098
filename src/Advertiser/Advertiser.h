// Speaks the camera's prompts (welcome, set-up steps, alarm) through one
// audio playback configured by the `advertiser` setting.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "AdvertiserSound.h"
#include "AudioPlayback.h"

// The prompt files, "/vendor/sounds/" + name + ".wav", for the sounds 1 to 9.
extern const std::unordered_map<AdvertiserSound, std::string> kSoundFiles;

class Advertiser {
public:
    // Reads the `advertiser` setting (a default document when unset) and takes
    // the audio output. soundsFolder stands in for "/vendor/sounds/" (tests).
    Advertiser();
    explicit Advertiser(const std::string& soundsFolder);
    ~Advertiser();
    Advertiser(const Advertiser&) = delete;
    Advertiser& operator=(const Advertiser&) = delete;

    // Starts the prompt unless it is 0 or another prompt plays (a prompt is
    // never interrupted or queued). A number without a file throws
    // std::out_of_range.
    void advertise(AdvertiserSound sound, bool repeat);
    // Ends the prompt that plays, if any; the playback ends it before its next frame.
    void stop();
    // The sound playing now, 0 when none.
    AdvertiserSound getCurrentSound() const;
    bool isPlaying() const;

private:
    std::string __soundFile(AdvertiserSound sound) const;

    std::string mSoundsFolder;
    std::unique_ptr<AudioPlayback> audioPlayback;
    std::atomic<AdvertiserSound> currentSound{AdvertiserSound::None};
    std::mutex advertiseMutex;
};
