/*
 * Turns prompt numbers into WAV paths and plays them through one AudioPlayback, built from the
 * stored settings or a default document. advertise and stop share a mutex, so the check for a
 * running prompt and the action on it stay together. The queries take no lock and rely on the
 * playback's own state.
 */
#include "Advertiser.h"

#include <nlohmann/json.hpp>

#include "DevicePaths.h"
#include "Log.h"
#include "PersistenceManager.h"

namespace {
// Must stay above kSoundFiles: namespace-scope objects in one source file are initialised from top
// to bottom, and the table builds its paths from this string.
const std::string kSoundsFolder = "/vendor/sounds/";
}

const std::unordered_map<AdvertiserSound, std::string> kSoundFiles = {
    {AdvertiserSound::Welcome, kSoundsFolder + "welcome.wav"},
    {AdvertiserSound::ShowQr, kSoundsFolder + "show_qr.wav"},
    {AdvertiserSound::QrCodeRead, kSoundsFolder + "qr_code_read.wav"},
    {AdvertiserSound::ConfigError, kSoundsFolder + "config_error.wav"},
    {AdvertiserSound::Connecting, kSoundsFolder + "connecting.wav"},
    {AdvertiserSound::ConnectingThroughEth, kSoundsFolder + "connecting_through_eth.wav"},
    {AdvertiserSound::Connected, kSoundsFolder + "connected.wav"},
    {AdvertiserSound::ConnectionError, kSoundsFolder + "connection_error.wav"},
    {AdvertiserSound::Alarm, kSoundsFolder + "alarm.wav"},
};

Advertiser::Advertiser() : Advertiser(orv::devicePath(kSoundsFolder)) {}

Advertiser::Advertiser(const std::string& soundsFolder) : mSoundsFolder(soundsFolder) {
    if (mSoundsFolder.empty() || mSoundsFolder.back() != '/') mSoundsFolder += '/';
    const std::string stored = PersistenceManager::getInstance().get("advertiser");
    nlohmann::json configuration;
    if (!stored.empty()) {
        configuration = nlohmann::json::parse(stored);  // a bad value leaves as the parse error
    } else {
        LOG_WARNING("Advertiser configuration not found, using default configuration.");
        configuration = {{"audio_device", 0}, {"audio_channel", 0}, {"audio_sample_rate", 16000}, {"audio_volume", 70}};
    }
    audioPlayback = std::make_unique<AudioPlayback>(configuration);
}

Advertiser::~Advertiser() {
    LOG_INFO("Destroying advertiser");
    audioPlayback.reset();
}

// Swaps the folder by cutting the 15 characters of "/vendor/sounds/" off the table's path: with
// mSoundsFolder "/tmp/s/", Welcome gives "/tmp/s/welcome.wav".
std::string Advertiser::__soundFile(AdvertiserSound sound) const {
    const std::string& file = kSoundFiles.at(sound);
    return mSoundsFolder + file.substr(kSoundsFolder.size());
}

void Advertiser::advertise(AdvertiserSound sound, bool repeat) {
    std::lock_guard<std::mutex> lock(advertiseMutex);
    // None has no entry in kSoundFiles, so it must leave before __soundFile, whose at() would
    // throw.
    if (sound == AdvertiserSound::None) return;
    if (audioPlayback->isPlaying()) return;
    const std::string file = __soundFile(sound);
    // Stored before play, so a reader that finds this prompt playing does not get the previous
    // number. The end of a prompt does not clear it, which is why getCurrentSound asks isPlaying
    // first.
    currentSound.store(sound);
    audioPlayback->play(file, repeat);
}

void Advertiser::stop() {
    std::lock_guard<std::mutex> lock(advertiseMutex);
    if (audioPlayback->isPlaying()) audioPlayback->stop();
}

AdvertiserSound Advertiser::getCurrentSound() const {
    return audioPlayback->isPlaying() ? currentSound.load() : AdvertiserSound::None;
}

bool Advertiser::isPlaying() const { return audioPlayback->isPlaying(); }
