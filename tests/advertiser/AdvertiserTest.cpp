// The advertiser: its setting, the prompt files, one prompt at a time, the
// repeated alarm, and a log free of prompt texts and settings.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "Advertiser.h"
#include "AudioTestHelpers.h"
#include "DevicePaths.h"
#include "DeviceManager.h"
#include "PersistenceManager.h"
#include "TestSupport.h"
#include "mediakit_audio_test.h"
#include "mediakit_test.h"

using namespace audiotest;

namespace {

// The order matters: the tests pair entry i with AdvertiserSound(i + 1), so "welcome" is 1 and
// "alarm" is 9. Reordering this list or the enum alone breaks the checks of file names.
const char* kNames[] = {"welcome",  "show_qr",   "qr_code_read",     "config_error", "connecting",
                        "connecting_through_eth", "connected", "connection_error", "alarm"};

// Gives a test a reset simulated audio output and a temporary folder of tones. Advertisers are
// locals of the test bodies, so they are destroyed before TearDown looks for leftovers.
class AdvertiserTest : public ::testing::Test {
protected:
    // The tones run from 300 Hz for "welcome" to 1100 Hz for "alarm". At 16 kHz, 0.3 s is 4800
    // samples, a length the repeat test relies on.
    void SetUp() override {
        mediakit_test::reset();
        // Each prompt a short tone of its own pitch, 16 kHz mono.
        for (int i = 0; i < 9; ++i)
            soxSynth(sounds.file(std::string(kNames[i]) + ".wav"), 16000, 1, 0.3, "sine", 300 + 100 * i);
    }
    // The count is read before the reset and after the test's advertiser is gone, so anything but
    // 0 means that a system user was not given back.
    void TearDown() override {
        EXPECT_EQ(0, DeviceManager::systemUserCount());
        mediakit_test::reset();
    }

    // Keeps the order of the calls, so a test can compare whole sequences of values and not just
    // their presence.
    static std::vector<std::string> aoCalls(const std::string& prefix) {
        std::vector<std::string> out;
        // A search from the end limited to position 0 can match at the start of the line alone,
        // which makes this a prefix test.
        for (const std::string& line : mediakit_test::callLog())
            if (line.rfind(prefix, 0) == 0) out.push_back(line);
        return out;
    }

    // False means that the sound was still set after ten seconds. Callers assert on it, since
    // their later checks need an idle advertiser.
    bool waitSilent(Advertiser& a) {
        return orvtest::waitFor([&] { return a.getCurrentSound() == AdvertiserSound::None; }, std::chrono::seconds(10));
    }

    // As members, both exist before SetUp writes the tones and last until after TearDown.
    orvtest::ScopedBootEnv env;
    orvtest::TempDir sounds;
};

TEST_F(AdvertiserTest, SoundTableNamesEveryPromptFile) {
    ASSERT_EQ(9u, kSoundFiles.size());
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ("/vendor/sounds/" + std::string(kNames[i]) + ".wav", kSoundFiles.at(AdvertiserSound(i + 1)));
    EXPECT_EQ(0u, kSoundFiles.count(AdvertiserSound::None));
}

// The blocks share one persistence store but not an advertiser: the scopes end one before the next
// is built, so the channel is free again.
TEST_F(AdvertiserTest, SettingDefaultsAndValues) {
    {
        orvtest::LogCapture log;
        Advertiser a(sounds.path());
        EXPECT_TRUE(log.contains("[Warning] Advertiser configuration not found, using default configuration."));
        EXPECT_EQ((std::vector<std::string>{"AW_MPI_AO_SetPubAttr(0,16000)"}), aoCalls("AW_MPI_AO_SetPubAttr"));
        // A first call sets 60 in both runs. The second carries the volume in use: 70 from the
        // default configuration here, 60 below, where the stored setting has no volume.
        EXPECT_EQ((std::vector<std::string>{"AW_MPI_AO_SetDevVolume(0,60)", "AW_MPI_AO_SetDevVolume(0,70)"}),
                  aoCalls("AW_MPI_AO_SetDevVolume"));
        EXPECT_TRUE(DeviceManager::isOutputAudioChannelHeld(0, 0));
        EXPECT_EQ("", PersistenceManager::getInstance().get("advertiser"));  // the default is not stored
    }
    EXPECT_FALSE(DeviceManager::isOutputAudioChannelHeld(0, 0));
    // Without this the exact comparison below would also see the first advertiser's two volume
    // calls.
    mediakit_test::clearCallLog();
    {
        PersistenceManager::getInstance().set("advertiser",
                                              R"({"audio_device": 0, "audio_channel": 0, "audio_sample_rate": 16000})");
        orvtest::LogCapture log;
        Advertiser a(sounds.path());
        EXPECT_FALSE(log.contains("Advertiser configuration not found"));
        EXPECT_TRUE(log.contains("[Warning] Audio volume field missing or with wrong type. Using default volume of 60dB"));
        EXPECT_EQ((std::vector<std::string>{"AW_MPI_AO_SetDevVolume(0,60)", "AW_MPI_AO_SetDevVolume(0,60)"}),
                  aoCalls("AW_MPI_AO_SetDevVolume"));
    }
    {
        PersistenceManager::getInstance().set("advertiser", R"({"audio_channel": 3, "audio_volume": 40})");
        Advertiser a(sounds.path());
        // The setting names no device, yet channel 3 is held on device 0, so a missing device
        // falls back to 0.
        EXPECT_TRUE(DeviceManager::isOutputAudioChannelHeld(0, 3));
    }
    // A stored value that is not JSON stops the construction; nothing is held.
    for (const char* bad : {"{", "{\"audio_device\": 0} trailing"}) {
        // One text is cut short, the other is a valid object with something after it: the whole
        // stored value must parse, not just its beginning.
        PersistenceManager::getInstance().set("advertiser", bad);
        EXPECT_THROW(Advertiser a(sounds.path()), nlohmann::json::parse_error) << bad;
        // A constructor that throws gets no destructor call, so nothing may stay registered at
        // this point.
        EXPECT_EQ(0, DeviceManager::systemUserCount());
    }
}

TEST_F(AdvertiserTest, OnePromptAtATime) {
    orvtest::LogCapture log;
    Advertiser a(sounds.path());
    a.advertise(AdvertiserSound::None, false);
    a.advertise(AdvertiserSound::None, true);
    EXPECT_FALSE(a.isPlaying());
    EXPECT_EQ(AdvertiserSound::None, a.getCurrentSound());

    a.advertise(AdvertiserSound::ShowQr, false);
    // Read without waiting: the current sound must already be set when advertise returns, or a
    // second call could slip in.
    EXPECT_EQ(AdvertiserSound::ShowQr, a.getCurrentSound());
    EXPECT_TRUE(a.isPlaying());
    // Another prompt while show_qr plays is skipped: no queueing, no interruption.
    a.advertise(AdvertiserSound::Connected, false);
    EXPECT_EQ(AdvertiserSound::ShowQr, a.getCurrentSound());
    ASSERT_TRUE(waitSilent(a));
    EXPECT_FALSE(a.isPlaying());
    EXPECT_TRUE(log.contains("Play called with file: " + sounds.file("show_qr.wav")));
    EXPECT_FALSE(log.contains("connected.wav"));
    // What played is show_qr.wav, whole, padded to full frames.
    std::vector<uint8_t> wav = readBytes(sounds.file("show_qr.wav"));
    std::vector<uint8_t> played = s16Bytes(mediakit_test::aoSinkSamples(0, 0));
    // 44 is the size of the WAV header. The assertion also guards the iterator arithmetic below,
    // which would run past the end if fewer bytes had been played.
    ASSERT_GE(played.size(), wav.size() - 44);
    EXPECT_EQ(std::vector<uint8_t>(wav.begin() + 44, wav.end()),
              std::vector<uint8_t>(played.begin(), played.begin() + long(wav.size() - 44)));

    // Once idle, the next prompt plays.
    a.advertise(AdvertiserSound::Connected, false);
    EXPECT_EQ(AdvertiserSound::Connected, a.getCurrentSound());
    ASSERT_TRUE(waitSilent(a));
}

TEST_F(AdvertiserTest, RepeatedAlarmPlaysUntilStopped) {
    orvtest::LogCapture log;
    Advertiser a(sounds.path());
    a.stop();  // nothing plays: nothing happens
    // The wait below needs more than 16000 * 3 / 10 * 2 = 9600 samples, twice the 4800 of the
    // tone, so a single pass is not enough.
    a.advertise(AdvertiserSound::Alarm, true);
    // 0.3 s of alarm, still playing well after its end.
    ASSERT_TRUE(orvtest::waitFor([] { return mediakit_test::aoSinkSamples(0, 0).size() > 16000 * 3 / 10 * 2; },
                                 std::chrono::seconds(10)));
    EXPECT_EQ(AdvertiserSound::Alarm, a.getCurrentSound());
    a.stop();
    // Asked to stop, but not ended yet: a new prompt is still refused.
    a.advertise(AdvertiserSound::Welcome, false);
    ASSERT_TRUE(waitSilent(a));
    // Leaves time for the refused prompt to show up in case it had been queued rather than
    // dropped.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(a.isPlaying());
    EXPECT_EQ(AdvertiserSound::None, a.getCurrentSound());
    EXPECT_FALSE(log.contains("welcome.wav"));
}

TEST_F(AdvertiserTest, UnknownAndMissingPrompts) {
    orvtest::LogCapture log;
    Advertiser a(sounds.path());
    // 10 is one past the last prompt. The exception must leave the advertiser idle, as a sound
    // left set would block later prompts.
    EXPECT_THROW(a.advertise(AdvertiserSound(10), false), std::out_of_range);
    EXPECT_THROW(a.advertise(AdvertiserSound(-1), false), std::out_of_range);
    EXPECT_EQ(AdvertiserSound::None, a.getCurrentSound());
    EXPECT_FALSE(a.isPlaying());

    // A missing prompt file: the playback gives up and the advertiser is idle again.
    std::remove(sounds.file("connecting.wav").c_str());
    // The call itself does not throw for a missing file; the failure shows in the log and in the
    // return to silence.
    a.advertise(AdvertiserSound::Connecting, false);
    ASSERT_TRUE(waitSilent(a));
    EXPECT_TRUE(log.contains("Reason: Error opening audio file."));
    // A prompt at another rate is refused by the playback's checks.
    soxSynth(sounds.file("connected.wav"), 22050, 1, 0.2, "sine", 500);
    a.advertise(AdvertiserSound::Connected, false);
    ASSERT_TRUE(waitSilent(a));
    EXPECT_TRUE(log.contains("Reason: Found 22050Hz as sample frequency, that differs from 16000Hz"));
    // Covers both failed prompts: the checks come before any frame reaches the output.
    EXPECT_TRUE(mediakit_test::aoPlayedFrames(0, 0).empty());
}

TEST_F(AdvertiserTest, LogHoldsNoPromptTextNorSetting) {
    // A spoken prompt like the device's, and a setting with a value of its own.
    const std::string spoken = "Please show the QR code to the camera";
    std::string out;
    ASSERT_EQ(0, orvtest::run({"espeak-ng", "-w", sounds.file("raw.wav"), spoken}, &out)) << out;
    // Converted to 16 kHz mono because a prompt at another rate is refused, and the log would then
    // say nothing about a real playback.
    ASSERT_EQ(0, orvtest::run({"sox", "-G", sounds.file("raw.wav"), "-r", "16000", "-c", "1", "-b", "16", "-e",
                               "signed-integer", sounds.file("show_qr.wav")},
                              &out))
        << out;
    // The "note" field holds a marker that appears nowhere else, so a log line quoting the whole
    // setting would be caught.
    PersistenceManager::getInstance().set(
        "advertiser", R"({"audio_device": 0, "audio_channel": 0, "audio_sample_rate": 16000, "audio_volume": 70, "note": "marker-7f3a"})");
    orvtest::LogCapture log;
    {
        Advertiser a(sounds.path());
        a.advertise(AdvertiserSound::ShowQr, false);
        ASSERT_TRUE(waitSilent(a));
        a.advertise(AdvertiserSound::Alarm, true);
        a.stop();
    }
    // Taken after the scope has closed, so the lines of the destructor are searched too.
    const std::string text = log.text();
    // These two lines show that the capture worked; without them the absences below would prove
    // nothing.
    EXPECT_TRUE(log.contains("Finished file playing!"));
    EXPECT_TRUE(log.contains("[Information] Destroying advertiser"));
    EXPECT_EQ(std::string::npos, text.find(spoken));
    EXPECT_EQ(std::string::npos, text.find("QR code to the camera"));
    EXPECT_EQ(std::string::npos, text.find("marker-7f3a"));
    EXPECT_EQ(std::string::npos, text.find("audio_volume"));
}

TEST_F(AdvertiserTest, DeviceRootPromptsPassThePlaybackChecks) {
    const std::string folder = orv::devicePath("/vendor/sounds/");
    std::string missing;
    for (const char* name : kNames)
        if (readBytes(folder + name + ".wav").empty()) missing += std::string(" ") + name;
    // Prompts absent from the device root skip the test, with their names listed, instead of
    // failing it.
    if (!missing.empty()) GTEST_SKIP() << "device root not filled (scripts/fill-devroot):" << missing;
    orvtest::LogCapture log;
    Advertiser a;  // the device root's "/vendor/sounds/"
    for (int i = 1; i <= 9; ++i) {
        // Emptied for each prompt, or frames of the one before would satisfy the wait below.
        mediakit_test::clearAoSink(0, 0);
        a.advertise(AdvertiserSound(i), false);
        // Its first frame is enough to show that it passed the checks.
        EXPECT_TRUE(orvtest::waitFor([] { return !mediakit_test::aoPlayedFrames(0, 0).empty(); },
                                     std::chrono::seconds(5)))
            << kNames[i - 1];
        a.stop();
        // The next prompt would be refused while this one is still ending.
        ASSERT_TRUE(waitSilent(a)) << kNames[i - 1];
    }
    EXPECT_FALSE(log.contains("Unable to play audio file")) << log.text();
}

}  // namespace
