// Audio playback over the host kit's real-time output: what reaches the sink,
// frame by frame, the WAV checks, timing, and no hang on a refused or lost frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "AudioPlayback.h"
#include "AudioTestHelpers.h"
#include "DeviceManager.h"
#include "TestSupport.h"
#include "mediakit_audio_test.h"
#include "mediakit_test.h"

using nlohmann::json;
using namespace audiotest;
using Clock = std::chrono::steady_clock;

namespace {

// Equal to the defaults except for the volume, 70 instead of 60, so a test can tell a value that
// was read from one that was filled in.
const json kConfig = {{"audio_device", 0}, {"audio_channel", 0}, {"audio_sample_rate", 16000}, {"audio_volume", 70}};

// Each test starts with a reset kit and its own folder for files. Playback objects must be gone
// when a test body ends, because TearDown expects no media system user to remain.
class AudioPlaybackTest : public ::testing::Test {
protected:
    void SetUp() override { mediakit_test::reset(); }
    void TearDown() override {
        EXPECT_EQ(0, DeviceManager::systemUserCount());
        mediakit_test::reset();
    }

    // Returns false when the bound passes while something is still playing, so a hang becomes a
    // failed assertion and does not block the run.
    bool waitIdle(AudioPlayback& p, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        return orvtest::waitFor([&] { return !p.isPlaying(); }, bound);
    }

    // A WAV file of 16 kHz mono whose data are the given bytes.
    std::string wavFile(const std::string& name, const std::vector<uint8_t>& data, uint32_t rate = 16000) {
        const std::string path = dir.file(name);
        writeBytes(path, wavBytes(rate, 1, data));
        return path;
    }

    // Bytes run from 1 to 251 and start over. As 2048 is no multiple of 251, the second frame
    // starts with 41, not 1, so lost, doubled or swapped frames show. Having no zeros sets the
    // data apart from padding.
    static std::vector<uint8_t> counting(size_t n) {
        std::vector<uint8_t> d(n);
        for (size_t i = 0; i < n; ++i) d[i] = uint8_t(1 + i % 251);  // never zero
        return d;
    }

    // Turns the samples the sink received on device 0, channel 0 into bytes, so they can be
    // compared directly with the data part of a WAV file.
    static std::vector<uint8_t> sinkBytes() { return s16Bytes(mediakit_test::aoSinkSamples(0, 0)); }

    orvtest::TempDir dir;
};

TEST_F(AudioPlaybackTest, ConfigurationDefaultsAndWarnings) {
    {
        // Created before the playback, so that messages from the constructor are captured too.
        orvtest::LogCapture log;
        AudioPlayback p(kConfig);
        EXPECT_EQ(70, p.getVolume());
        EXPECT_EQ(16000u, p.getSampleRate());
        EXPECT_FALSE(log.contains("[Warning]"));
        // The device manager's volume first, then the playback's own.
        std::vector<std::string> volumes;
        for (const std::string& line : mediakit_test::callLog())
            if (line.rfind("AW_MPI_AO_SetDevVolume", 0) == 0) volumes.push_back(line);
        // The order matters: the device manager sets its 60 while opening the device, so the
        // configured 70 has to come afterwards to remain in force.
        EXPECT_EQ((std::vector<std::string>{"AW_MPI_AO_SetDevVolume(0,60)", "AW_MPI_AO_SetDevVolume(0,70)"}),
                  volumes);
        EXPECT_TRUE(log.contains("[Information] Starting audio playback loop at dev 0 and channel 0"));
    }
    const char* warnings[] = {
        "[Warning] Audio device field missing or with wrong type. Using default audio device 0",
        "[Warning] Audio channel field missing or with wrong type. Using default audio channel 0",
        "[Warning] Audio sample rate field missing or with wrong type. Using default sample rate of 16000Hz",
        "[Warning] Audio volume field missing or with wrong type. Using default volume of 60dB",
    };
    // None of these documents holds the fields, and three are not even objects. Each must lead to
    // defaults and four warnings, not to an exception from the JSON library.
    for (const json& doc : {json::object(), json::array(), json(nullptr), json("x")}) {
        orvtest::LogCapture log;
        AudioPlayback p(doc);
        EXPECT_EQ(0, p.getDevice());
        EXPECT_EQ(0, p.getChannel());
        EXPECT_EQ(16000u, p.getSampleRate());
        EXPECT_EQ(60, p.getVolume());
        for (const char* w : warnings) EXPECT_TRUE(log.contains(w)) << doc.dump() << ": " << w;
    }
    {
        orvtest::LogCapture log;
        // The channel is text, so it counts as a wrong type and is replaced with a warning.
        // Fractions are numbers and are cut, not rounded: 8000.9 gives 8000 and 42.5 gives 42.
        AudioPlayback p(json{{"audio_channel", "0"}, {"audio_sample_rate", 8000.9}, {"audio_volume", 42.5}});
        EXPECT_EQ(0, p.getChannel());
        EXPECT_EQ(8000u, p.getSampleRate());
        EXPECT_EQ(42, p.getVolume());
        EXPECT_TRUE(log.contains(warnings[1]));
        EXPECT_FALSE(log.contains(warnings[2]));
    }
    {
        // Kept alive while the second one is constructed, as the channel is free again once its
        // holder is destroyed.
        AudioPlayback first(kConfig);
        try {
            AudioPlayback second(kConfig);
            ADD_FAILURE() << "two playbacks on one output channel";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ("Audio output at index 0, channel: 0 already initialized!", e.what());
        }
    }
}

TEST_F(AudioPlaybackTest, OneSecondFilePlaysInRealTimeAndTheSinkHoldsItsSamples) {
    const std::string file = dir.file("tone.wav");
    soxSynth(file, 16000, 1, 1.0, "sine", 440);
    const std::vector<uint8_t> wav = readBytes(file);
    // One second of 16000 samples of two bytes makes 32000 bytes, after a header of 44.
    ASSERT_EQ(44u + 32000u, wav.size());
    orvtest::LogCapture log;
    AudioPlayback p(kConfig);
    const auto start = Clock::now();
    p.play(file, false);
    // The state must change within play itself. If only the worker set it, waitIdle could see an
    // idle player and return before the file had started.
    EXPECT_TRUE(p.isPlaying());
    ASSERT_TRUE(waitIdle(p));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // 1.0 s give or take one frame of 1024 samples (64 ms).
    EXPECT_NEAR(1.0, seconds, 0.064);
    std::vector<uint8_t> played = sinkBytes();
    ASSERT_EQ(16u * 2048u, played.size());  // 15 full frames and one padded
    // The samples must arrive unchanged and in order; the remaining 32768 - 32000 = 768 bytes of
    // the last frame are silence.
    EXPECT_EQ(std::vector<uint8_t>(wav.begin() + 44, wav.end()), std::vector<uint8_t>(played.begin(), played.begin() + 32000));
    EXPECT_EQ(std::vector<uint8_t>(played.size() - 32000, 0), std::vector<uint8_t>(played.begin() + 32000, played.end()));
    EXPECT_TRUE(log.contains("[Information] Play called with file: " + file));
    EXPECT_TRUE(log.contains("[Information] About to try to play file \"" + file + "\" in single-shot mode"));
    EXPECT_TRUE(log.contains("[Information] Finished file playing!"));
    EXPECT_FALSE(log.contains("[Warning]"));
}

TEST_F(AudioPlaybackTest, FramesAreSplitPaddedAndWrappedAsTheFileSays) {
    AudioPlayback p(kConfig);
    // A single-shot file ends with the first frame that cannot be filled. 5000 bytes make two full
    // frames and one with 904 bytes, while 4096 fill two exactly, so the end is only noticed in a
    // third, silent frame. An empty file gives one silent frame.
    struct Row {
        size_t dataBytes;
        size_t frames;
        size_t dataInLast;  // data bytes in the last frame, the rest zeros
    } rows[] = {{5000, 3, 904}, {4096, 3, 0}, {0, 1, 0}, {2048, 2, 0}, {100, 1, 100}};
    for (const Row& r : rows) {
        // The sink collects across files, so it is emptied before each row.
        mediakit_test::clearAoSink(0, 0);
        const std::vector<uint8_t> data = counting(r.dataBytes);
        p.play(wavFile("split.wav", data), false);
        ASSERT_TRUE(waitIdle(p));
        auto frames = mediakit_test::aoPlayedFrames(0, 0);
        ASSERT_EQ(r.frames, frames.size()) << r.dataBytes;
        for (size_t i = 0; i < frames.size(); ++i) {
            // Numbering starts again at 1 with each file, though the playback object is the same.
            EXPECT_EQ(uint32_t(i + 1), frames[i].id);
            EXPECT_EQ(2048u, frames[i].bytes);
        }
        std::vector<uint8_t> played = sinkBytes();
        std::vector<uint8_t> expect = data;
        // Extends the data with zeros to whole frames, which is exactly what the sink should hold.
        expect.resize(r.frames * 2048, 0);
        EXPECT_EQ(expect, played) << r.dataBytes;
        // Counting non-zero bytes gives the amount of data, since counting() produces no zeros.
        const size_t lastData = size_t(std::count_if(played.end() - 2048, played.end(), [](uint8_t b) { return b != 0; }));
        EXPECT_EQ(r.dataInLast, lastData) << r.dataBytes;
    }

    // Repeat: the data wrap inside a frame and play until stopped.
    mediakit_test::clearAoSink(0, 0);
    // 3000 is no multiple of 2048, so the end of the data falls inside a frame and the wrap can be
    // seen.
    const std::vector<uint8_t> data = counting(3000);
    p.play(wavFile("repeat.wav", data), true);
    ASSERT_TRUE(orvtest::waitFor([] { return mediakit_test::aoPlayedFrames(0, 0).size() >= 3; },
                                 std::chrono::seconds(10)));
    EXPECT_TRUE(p.isPlaying());
    // Stopping from outside is the only way a repeated file ends; the player must become idle soon
    // after.
    p.stop();
    ASSERT_TRUE(waitIdle(p, std::chrono::seconds(2)));
    std::vector<uint8_t> played = sinkBytes();
    ASSERT_GE(played.size(), 3u * 2048u);
    std::vector<uint8_t> looped;
    while (looped.size() < played.size()) looped.insert(looped.end(), data.begin(), data.end());
    looped.resize(played.size());
    // Covers the last frame too: a stop takes effect between frames and neither cuts one short nor
    // pads it with zeros.
    EXPECT_EQ(looped, played);  // second frame: the last 952 bytes, then the first 1096
}

// Going back to the start of an empty file yields no data. The loop must not spin forever trying
// to fill a frame, so it has to send silence and still notice the stop.
TEST_F(AudioPlaybackTest, EmptyFileInRepeatModePlaysSilenceUntilStopped) {
    AudioPlayback p(kConfig);
    p.play(wavFile("empty.wav", {}), true);
    ASSERT_TRUE(orvtest::waitFor([] { return mediakit_test::aoPlayedFrames(0, 0).size() >= 3; },
                                 std::chrono::seconds(10)));
    p.stop();
    ASSERT_TRUE(waitIdle(p, std::chrono::seconds(2)));
    std::vector<uint8_t> played = sinkBytes();
    // The number of frames depends on timing, so the expected length is taken from what was
    // played.
    EXPECT_EQ(std::vector<uint8_t>(played.size(), 0), played);
}

TEST_F(AudioPlaybackTest, WavChecksRefuseWhatCannotBePlayed) {
    const std::vector<uint8_t> data = counting(4000);
    std::vector<uint8_t> notRiff = wavBytes(16000, 1, data);
    // The offsets are those of a WAV header: the RIFF mark starts at 0, WAVE at 8 and the fmt
    // chunk at 12. Spoiling one letter makes just that check fail.
    notRiff[0] = 'X';
    std::vector<uint8_t> notWave = wavBytes(16000, 1, data);
    notWave[8] = 'X';
    std::vector<uint8_t> noFmt = wavBytes(16000, 1, data);
    noFmt[12] = 'X';
    // Each file breaks one rule and is otherwise playable, so the reason names the check that
    // refused it. The four-byte file passes the RIFF check and fails at the next one, because
    // nothing follows.
    struct Row {
        std::string name;
        std::vector<uint8_t> bytes;
        std::string reason;
    } rows[] = {
        {"not-riff.wav", notRiff, "RIFF header start not found in file"},
        {"not-wave.wav", notWave, "WAVE file type not found in file"},
        {"no-fmt.wav", noFmt, "fmt not found in file"},
        {"fmt18.wav", wavBytes(16000, 1, data, 1, 16, 18), "Subchunk1 size differs from 16!"},
        {"float.wav", wavBytes(16000, 1, data, 3), "Audio format error"},
        {"stereo.wav", wavBytes(16000, 2, data), "Found 2 channel in file (1 = mono, 2 = stereo)"},
        {"rate8k.wav", wavBytes(8000, 1, data), "Found 8000Hz as sample frequency, that differs from 16000Hz"},
        {"short.wav", {'R', 'I', 'F', 'F'}, "WAVE file type not found in file"},
    };
    // One object serves all rows, so this also shows that a refused file leaves the player ready
    // for the next.
    AudioPlayback p(kConfig);
    for (const Row& r : rows) {
        orvtest::LogCapture log;
        const std::string path = dir.file(r.name);
        writeBytes(path, r.bytes);
        p.play(path, false);
        // A refusal must also end the playing state, or the next play would be turned away as
        // busy.
        ASSERT_TRUE(waitIdle(p, std::chrono::seconds(2))) << r.name;
        EXPECT_TRUE(log.contains("[Warning] Unable to play audio file \"" + path + "\". Reason: " + r.reason))
            << r.name << "\n" << log.text();
    }
    // Real files from sox: stereo, and a rate other than the configured one.
    soxSynth(dir.file("sox-stereo.wav"), 16000, 2, 0.2, "sine", 440);
    soxSynth(dir.file("sox-8k.wav"), 8000, 1, 0.2, "sine", 440);
    for (auto [name, reason] : {std::pair<std::string, std::string>{"sox-stereo.wav", "Found 2 channel in file"},
                                {"sox-8k.wav", "Found 8000Hz as sample frequency, that differs from 16000Hz"}}) {
        orvtest::LogCapture log;
        p.play(dir.file(name), false);
        ASSERT_TRUE(waitIdle(p, std::chrono::seconds(2)));
        EXPECT_TRUE(log.contains("Reason: " + reason)) << name;
    }
    {
        orvtest::LogCapture log;
        // A missing file is no exception for the caller: play returns normally and the reason
        // appears in the log.
        p.play(dir.file("missing.wav"), false);
        ASSERT_TRUE(waitIdle(p, std::chrono::seconds(2)));
        EXPECT_TRUE(log.contains("Reason: Error opening audio file."));
    }
    // The sink was not cleared during this test, so this covers all the refused files together.
    EXPECT_TRUE(mediakit_test::aoPlayedFrames(0, 0).empty());  // nothing was sent

}

TEST_F(AudioPlaybackTest, ConfiguredRateDecidesWhichFilesPlay) {
    soxSynth(dir.file("8k.wav"), 8000, 1, 0.2, "sine", 440);
    soxSynth(dir.file("16k.wav"), 16000, 1, 0.2, "sine", 440);
    // The configuration is shared and constant, so a copy is changed.
    json config = kConfig;
    config["audio_sample_rate"] = 8000;
    AudioPlayback p(config);
    orvtest::LogCapture log;
    p.play(dir.file("8k.wav"), false);
    ASSERT_TRUE(waitIdle(p));
    // At 8000 Hz, 0.2 s are 1600 samples, or 3200 bytes, so there is something to find in the
    // sink.
    EXPECT_FALSE(mediakit_test::aoPlayedFrames(0, 0).empty());
    EXPECT_TRUE(log.contains("Finished file playing!"));
    p.play(dir.file("16k.wav"), false);
    ASSERT_TRUE(waitIdle(p));
    EXPECT_TRUE(log.contains("Reason: Found 16000Hz as sample frequency, that differs from 16000Hz"));
}

TEST_F(AudioPlaybackTest, PlayWhilePlayingIsRefusedAndStopWhileIdleDoesNothing) {
    orvtest::LogCapture log;
    AudioPlayback p(kConfig);
    // Must not leave a stop request behind, or the first file below would end early.
    p.stop();
    EXPECT_FALSE(p.isPlaying());
    // Four full frames and a silent one last about 320 ms, long enough for the second call to
    // arrive while this file is playing.
    const std::string first = wavFile("first.wav", counting(2048 * 4));
    const std::string second = wavFile("second.wav", std::vector<uint8_t>(2048, 0x7F));
    p.play(first, false);
    // A busy player neither queues the new file nor breaks off the current one; it only writes a
    // warning.
    p.play(second, false);
    EXPECT_TRUE(log.contains("[Warning] Another audio is currently being played!"));
    ASSERT_TRUE(waitIdle(p));
    std::vector<uint8_t> expect = counting(2048 * 4);
    // 8192 bytes fill four frames exactly, so a fifth frame of zeros follows.
    expect.resize(2048 * 5, 0);
    EXPECT_EQ(expect, sinkBytes());  // only the first file
    // The call is turned away before it is logged as a play, so this line appears only for
    // accepted files.
    EXPECT_FALSE(log.contains("Play called with file: " + second));
    p.play(second, false);  // accepted once idle
    ASSERT_TRUE(waitIdle(p));
    EXPECT_TRUE(log.contains("Play called with file: " + second));
}

TEST_F(AudioPlaybackTest, RefusedFramesNeverStallPlayback) {
    orvtest::LogCapture log;
    AudioPlayback p(kConfig);
    // One refused frame in the middle: it is skipped, the rest plays.
    const std::vector<uint8_t> data = counting(2048 * 6);
    // The third send is the one that fails; the calls before and after it succeed.
    mediakit_test::injectFault("AW_MPI_AO_SendFrame", -7, 3);
    auto start = Clock::now();
    p.play(wavFile("one-refused.wav", data), false);
    ASSERT_TRUE(waitIdle(p, std::chrono::seconds(5)));
    // Six full frames and the silent end make 7 * 64 = 448 ms, plus a second of margin. Waiting
    // for a played report that a refused frame never gets would break this limit.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(7 * 64 + 1000));
    EXPECT_TRUE(log.contains("[Warning] Cannot send frame to output device. Error code: -7"));
    auto frames = mediakit_test::aoPlayedFrames(0, 0);
    std::vector<uint32_t> ids;
    for (auto& f : frames) ids.push_back(f.id);
    // Number 3 is missing and not reused, so a refused frame still uses up its number and its data
    // are not sent again.
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 4, 5, 6, 7}), ids);

    // Every frame refused: a short file still ends at once, a repeated one on stop.
    mediakit_test::injectFault("AW_MPI_AO_SendFrame", -7, 1, -1);
    start = Clock::now();
    p.play(wavFile("all-refused.wav", counting(2048 * 3)), false);
    ASSERT_TRUE(waitIdle(p, std::chrono::seconds(5)));
    // No frame reaches the device, so nothing has to be waited for and the file is over well
    // before its playing time matters.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    p.play(wavFile("all-refused.wav", counting(2048 * 3)), true);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Refusals alone do not end a repeated file; it goes on trying until it is stopped.
    EXPECT_TRUE(p.isPlaying());
    start = Clock::now();
    p.stop();
    ASSERT_TRUE(waitIdle(p, std::chrono::seconds(5)));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    mediakit_test::clearFaults();
}

TEST_F(AudioPlaybackTest, LostFrameReportsNeverStallPlayback) {
    orvtest::LogCapture log;
    AudioPlayback p(kConfig);
    // The frame is still played, but the kit does not report it, so the player has to give up
    // waiting after a while.
    mediakit_test::loseAoFrameEvents(0, 0, 1);
    const auto start = Clock::now();
    p.play(wavFile("lost.wav", counting(2048 * 3)), false);
    ASSERT_TRUE(waitIdle(p, std::chrono::seconds(5)));
    // Four frames of 64 ms and one bounded wait for the lost report.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(4 * 64 + 500 + 1000));
    // 6144 bytes fill three frames, and the silent last one makes four. The lost report causes no
    // frame to be dropped or sent twice.
    EXPECT_EQ(4u, mediakit_test::aoPlayedFrames(0, 0).size());
    EXPECT_TRUE(log.contains("[Warning] The output device did not report a frame as played in time"));
    EXPECT_TRUE(log.contains("Finished file playing!"));
}

TEST_F(AudioPlaybackTest, DestructionStopsARepeatedFileQuickly) {
    orvtest::LogCapture log;
    // Held by pointer, so that the destruction happens at a chosen place and can be timed.
    auto p = std::make_unique<AudioPlayback>(kConfig);
    p->play(wavFile("loop.wav", counting(10000)), true);
    ASSERT_TRUE(orvtest::waitFor([] { return mediakit_test::aoPlayedFrames(0, 0).size() >= 2; },
                                 std::chrono::seconds(10)));
    const auto start = Clock::now();
    // The file would repeat forever, so the destructor itself has to request the stop and wait for
    // the playing to end.
    p.reset();
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
    // The channel must be free again, or a new playback on it would be refused as already
    // initialised.
    EXPECT_FALSE(DeviceManager::isOutputAudioChannelHeld(0, 0));
    const std::string text = log.text();
    // Fixes the order of the shutdown: the current file ends first, then the loop stops, and only
    // then is the object reported as destroyed.
    EXPECT_LT(text.find("About to destroy audio playback"), text.find("Finished file playing!"));
    EXPECT_LT(text.find("Finished file playing!"), text.find("Stoping audio playback loop at dev 0 and channel 0"));
    EXPECT_LT(text.find("Stoping audio playback loop"), text.find("Audio playback destroyed"));
    // Nothing more is played after destruction.
    const size_t played = mediakit_test::aoPlayedFrames(0, 0).size();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Three frame lengths fit into the 200 ms, so a thread still sending would have raised the
    // count.
    EXPECT_EQ(played, mediakit_test::aoPlayedFrames(0, 0).size());
}

}  // namespace
