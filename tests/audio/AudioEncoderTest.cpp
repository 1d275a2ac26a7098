// The audio encoder over the host kit: real A-law and AAC checked by ffmpeg,
// the channel and loop life cycle, and concurrent starts and stops.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <thread>

#include "AudioEncoder.h"
#include "AudioTestHelpers.h"
#include "CaptureFailure.h"
#include "DeviceManager.h"
#include "TestSupport.h"
#include "mediakit_audio_test.h"
#include "mediakit_test.h"

using nlohmann::json;
using namespace audiotest;
using Clock = std::chrono::steady_clock;

namespace {

// The daemon's default audio configuration.
json defaultDocument() {
    // Parsed anew on each call, so tests can edit the result. Slot 0 is the main stream and slot 1
    // the secondary; here the kit channel numbers happen to be the same.
    return json::parse(R"({"audio_device": 0, "audio_channel": 0, "audio_sample_rate": 8000,
        "audio_num_channels": 1, "audio_agc_enable": true,
        "main_stream": {"encoder_channel": 0, "encoder_output_format": "g711a"},
        "secondary_stream": {"encoder_channel": 1, "encoder_output_format": "aac"}})");
}

// Without the secondary stream the encoder has slot 0 alone. The argument sets its kit channel, so
// that slot and kit numbers can differ.
json mainOnly(int kitChannel = 0) {
    json doc = defaultDocument();
    doc.erase("secondary_stream");
    doc["main_stream"]["encoder_channel"] = kitChannel;
    return doc;
}

class AudioEncoderTest : public ::testing::Test {
protected:
    void SetUp() override { mediakit_test::reset(); }
    // The encoder is a local of the test body and is gone by now, so a non-zero count means its
    // destruction did not give the system back.
    void TearDown() override {
        EXPECT_EQ(0, DeviceManager::systemUserCount());
        mediakit_test::reset();
    }

    // Keeps the order of the calls. Logged lines carry their arguments, so a prefix such as
    // "AW_MPI_AENC_StopRecvPcm(1)" picks out one channel, while a bare name prefix takes in the
    // others too.
    static std::vector<std::string> callsStartingWith(const std::string& prefix) {
        std::vector<std::string> out;
        for (const std::string& line : mediakit_test::callLog())
            if (line.rfind(prefix, 0) == 0) out.push_back(line);
        return out;
    }

    // Encoded bytes of a channel for about `seconds` of capture.
    static std::vector<uint8_t> collect(AudioEncoder& encoder, int channel, double seconds) {
        std::vector<uint8_t> all;
        const auto end = Clock::now() + std::chrono::duration<double>(seconds);
        // A failed getStream is simply tried again until the time is up. A channel that gives
        // nothing therefore ends in an empty vector, which the caller's size check has to catch.
        while (Clock::now() < end) {
            AUDIO_STREAM_S s{};
            try {
                encoder.getStream(channel, s);
            } catch (const std::runtime_error&) {
                continue;
            }
            // The bytes are copied before the release, because the buffer belongs to the encoder
            // and must not be read afterwards.
            all.insert(all.end(), s.pStream, s.pStream + s.mLen);
            encoder.releaseStream(channel, s);
        }
        return all;
    }
};

TEST_F(AudioEncoderTest, DefaultDocumentCreatesBothKitChannels) {
    orvtest::LogCapture log;
    {
        AudioEncoder encoder(defaultDocument());
        // The first arguments are kit channel, payload type and sample rate: 19 is g711a, 37 is
        // aac. A channel gets its callback before the next one is created.
        EXPECT_EQ((std::vector<std::string>{"AW_MPI_AENC_CreateChn(0,19,8000,1,0,16,1)",
                                            "AW_MPI_AENC_RegisterCallback(0)",
                                            "AW_MPI_AENC_CreateChn(1,37,8000,1,0,16,1)",
                                            "AW_MPI_AENC_RegisterCallback(1)"}),
                  callsStartingWith("AW_MPI_AENC_"));
        EXPECT_TRUE(DeviceManager::isInputAudioChannelHeld(0, 0));
        AudioEncoderChannelConf conf = encoder.getChannelConf(1);
        EXPECT_EQ(37, conf.payloadType);
        EXPECT_EQ(1, conf.encoderChannel);
        // Cleared as the last step of the scope, so what the log holds afterwards comes from the
        // destructor alone.
        mediakit_test::clearCallLog();
    }
    // Destruction takes every kit channel down and gives the input back.
    EXPECT_EQ((std::vector<std::string>{"AW_MPI_AENC_StopRecvPcm(0)", "AW_MPI_AENC_ResetChn(0)",
                                        "AW_MPI_AENC_DestroyChn(0)", "AW_MPI_AENC_StopRecvPcm(1)",
                                        "AW_MPI_AENC_ResetChn(1)", "AW_MPI_AENC_DestroyChn(1)"}),
              callsStartingWith("AW_MPI_AENC_"));
    EXPECT_FALSE(DeviceManager::isInputAudioChannelHeld(0, 0));
    EXPECT_TRUE(log.contains("[Information] Initializing..."));
    EXPECT_TRUE(log.contains("[Information] Initializing channel 1"));
    EXPECT_TRUE(log.contains("[Information] Audio encoder destroyed successfully"));
}

TEST_F(AudioEncoderTest, TwoSecondsOfSineThroughTheMainChannelDecodeAsAlaw) {
    orvtest::TempDir dir;
    mediakit_test::setAiSourceSine(0, 0, 1000, 16000);
    AudioEncoder encoder(defaultDocument());
    encoder.startCapturing(0);
    // Two seconds at 8000 samples and one byte each give about 16000 bytes. The tolerance of 1600
    // is a tenth of that.
    std::vector<uint8_t> alaw = collect(encoder, 0, 2.0);
    encoder.stopCapturing(0);
    // 2 s at 8000 samples a second, one byte each, give or take a few frames.
    EXPECT_NEAR(double(alaw.size()), 16000.0, 1600.0);
    writeBytes(dir.file("main.alaw"), alaw);
    // Raw A-law has no header, so the format and rate must be passed to ffmpeg.
    std::vector<int16_t> decoded = ffmpegDecode({"-f", "alaw", "-ar", "8000"}, dir.file("main.alaw"),
                                                dir.file("main.raw"));
    // One A-law byte decodes to one sample, so both counts must be equal.
    ASSERT_EQ(alaw.size(), decoded.size());
    // The source sine has a period of 8 samples, so the phase is one of 8.
    const double snr = snrDb(sine(8000, 1000, 16000, decoded.size()), decoded, 8);
    // 30 dB means the noise has at most a thousandth of the signal's power.
    EXPECT_GE(snr, 30.0);
    RecordProperty("snr_db", std::to_string(snr));
}

TEST_F(AudioEncoderTest, SecondaryChannelGivesAnAdtsStreamThatFfprobeReads) {
    orvtest::TempDir dir;
    mediakit_test::setAiSourceSine(0, 0, 440, 12000);
    AudioEncoder encoder(defaultDocument());
    // Starting slot 1 alone is enough: the main channel is not started in this test.
    encoder.startCapturing(1);
    std::vector<uint8_t> aac = collect(encoder, 1, 2.0);
    encoder.stopCapturing(1);
    // An ADTS header takes at least 7 bytes, so more than that means there is some payload. It
    // also has to hold before the first byte is read.
    ASSERT_GT(aac.size(), 7u);
    // The ADTS sync word is twelve set bits, so a stream cut at a frame boundary begins with 0xFF.
    EXPECT_EQ(0xFF, aac[0]);
    writeBytes(dir.file("secondary.aac"), aac);
    EXPECT_EQ("aac,8000,1", ffprobeAudio(dir.file("secondary.aac")));
}

TEST_F(AudioEncoderTest, ChannelAndLoopLifeCycle) {
    orvtest::LogCapture log;
    AudioEncoder encoder(defaultDocument());
    encoder.startCapturing(0);
    // The message is awaited because the loop announces itself independently of the call that
    // started it.
    EXPECT_TRUE(orvtest::waitFor([&] { return log.contains("Starting Audio Encoder loop"); },
                                 std::chrono::seconds(10)));
    encoder.startCapturing(1);  // only PCM input to kit channel 1
    encoder.startCapturing(0);
    EXPECT_TRUE(log.contains("[Warning] Then encoder channel is already running"));
    encoder.stopCapturing(0);
    EXPECT_FALSE(log.contains("Stopping Audio Encoder loop"));  // slot 1 still runs
    // Slot 1 still gets frames while slot 0 does not.
    AUDIO_STREAM_S s{};
    // getStream throws when nothing comes, so returning at all proves that the loop still feeds
    // slot 1.
    encoder.getStream(1, s);
    encoder.releaseStream(1, s);
    encoder.stopCapturing(1);
    EXPECT_TRUE(log.contains("[Information] Stopping Audio Encoder loop"));  // waited for
    encoder.stopCapturing(1);
    EXPECT_TRUE(log.contains("[Warning] Then encoder channel is already stopped"));
    // The repeated start and stop caused only warnings, so the kit saw one call for each. The
    // counts are taken before the restart below adds another start and before destruction adds its
    // own stops.
    EXPECT_EQ(1u, callsStartingWith("AW_MPI_AENC_StartRecvPcm(0)").size());
    EXPECT_EQ(1u, callsStartingWith("AW_MPI_AENC_StopRecvPcm(1)").size());
    // A new start makes a new loop.
    encoder.startCapturing(0);
    encoder.stopCapturing(0);
    auto lines = log.lines();
    // No wait is needed here: the stop returns after the loop has ended, so its start message is
    // already in the log.
    EXPECT_EQ(2, std::count_if(lines.begin(), lines.end(),
                               [](const std::string& l) { return l.find("Starting Audio Encoder loop") != std::string::npos; }));
}

TEST_F(AudioEncoderTest, SlotIndexesAndKitChannelNumbers) {
    AudioEncoder encoder(mainOnly(2));
    auto expectError = [](const std::function<void()>& f, const char* text) {
        try {
            f();
            ADD_FAILURE() << "no error, expected " << text;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(text, e.what());
        }
    };
    AUDIO_STREAM_S s{};
    // With one stream, slot 1 is past the end and -1 is below the start. Starting, stopping and
    // reading the configuration share one error text, while the stream calls have another.
    expectError([&] { encoder.startCapturing(1); }, "Invalid channel");
    expectError([&] { encoder.stopCapturing(1); }, "Invalid channel");
    expectError([&] { encoder.startCapturing(-1); }, "Invalid channel");
    expectError([&] { encoder.getChannelConf(1); }, "Invalid channel");
    expectError([&] { encoder.getStream(1, s); }, "Channel does not exist");
    expectError([&] { encoder.releaseStream(1, s); }, "Channel does not exist");

    // Everything of slot 0 addresses kit channel 2.
    encoder.startCapturing(0);
    encoder.getStream(0, s);
    encoder.releaseStream(0, s);
    encoder.stopCapturing(0);
    // The character after the bracket is the first argument, the kit channel. This works for
    // one-digit channels such as 2.
    for (const std::string& line : callsStartingWith("AW_MPI_AENC_"))
        EXPECT_EQ('2', line.at(line.find('(') + 1)) << line;
    EXPECT_FALSE(callsStartingWith("AW_MPI_AENC_SendFrame(2)").empty());

    // getStream zeroes the caller's record before it asks the kit.
    s.pStream = reinterpret_cast<uint8_t*>(&s);
    // Junk values that the failing call must clear. A successful call would overwrite them anyway
    // and prove nothing.
    s.mLen = 99;
    s.mId = 7;
    try {
        encoder.getStream(0, s);  // the channel is stopped: nothing comes
        ADD_FAILURE() << "a stopped channel gave a stream";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(0u, std::string(e.what()).rfind("Unable to capture stream. Error code: -", 0)) << e.what();
    }
    EXPECT_EQ(nullptr, s.pStream);
    EXPECT_EQ(0u, s.mLen);
    EXPECT_EQ(0u, s.mId);
}

TEST_F(AudioEncoderTest, KitFailuresAreLoggedAndLeaveTheChannelAsItWas) {
    orvtest::LogCapture log;
    // The fault hits the second creation, and the main channel is created first. The constructor
    // logs it and does not throw, so slot 0 stays usable below.
    mediakit_test::injectFault("AW_MPI_AENC_CreateChn", -1, 2);  // the secondary channel
    auto encoder = std::make_unique<AudioEncoder>(defaultDocument());
    EXPECT_TRUE(log.contains("[Error] Unable to create audio encoder channel"));

    mediakit_test::injectFault("AW_MPI_AENC_StartRecvPcm", -1);
    encoder->startCapturing(0);
    EXPECT_TRUE(log.contains("[Error] Unable to start video encoder"));
    EXPECT_FALSE(encoder->isCapturing(0));
    // The loop is started only once the kit has accepted the channel, so a refused start leaves no
    // thread behind.
    EXPECT_FALSE(log.contains("Starting Audio Encoder loop"));

    // A refused stop leaves the loop running; destruction still ends it first.
    encoder->startCapturing(0);
    mediakit_test::injectFault("AW_MPI_AENC_StopRecvPcm", -1);
    encoder->stopCapturing(0);
    EXPECT_TRUE(log.contains("[Error] Unable to stop video encoder"));
    EXPECT_TRUE(encoder->isCapturing(0));
    // The earlier fault was used up by the refused stop, so it is set again to make the stop
    // during destruction fail as well.
    mediakit_test::injectFault("AW_MPI_AENC_StopRecvPcm", -1);
    const auto start = Clock::now();
    encoder.reset();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    const std::string text = log.text();
    // The refused stop above logged a different text, so this position belongs to the destructor.
    const size_t error = text.find("[Error] Unable to stop encoder capture thread");
    const size_t stopped = text.find("Stopping Audio Encoder loop");
    const size_t destroyed = text.find("Audio encoder destroyed successfully");
    // A missing text gives npos, the largest size_t, so presence is checked before the positions
    // are compared.
    ASSERT_NE(std::string::npos, error);
    ASSERT_NE(std::string::npos, stopped);
    EXPECT_LT(error, stopped);
    EXPECT_LT(stopped, destroyed);
}

TEST_F(AudioEncoderTest, FrameErrorsInTheLoopAreWarningsAndTheLoopGoesOn) {
    orvtest::LogCapture log;
    AudioEncoder encoder(mainOnly());
    mediakit_test::injectFault("AW_MPI_AI_GetFrame", -5, 1, 2);
    mediakit_test::injectFault("AW_MPI_AENC_SendFrame", -6, 1, 1);
    encoder.startCapturing(0);
    EXPECT_TRUE(orvtest::waitFor([&] { return log.contains("Unable to send frame to encoder"); },
                                 std::chrono::seconds(10)));
    // No wait here: a frame has to be captured before it can be sent, so the capture warning is
    // already in the log when the send warning appears.
    EXPECT_TRUE(log.contains("[Warning] Unable to capture audio frame. Error code: -5"));
    AUDIO_STREAM_S s{};
    encoder.getStream(0, s);  // frames still flow
    encoder.releaseStream(0, s);
    encoder.stopCapturing(0);
}

// A capture that fails at once on every request is retried after a rest, with one
// warning rather than one per request; frames flow again once it is back.
TEST_F(AudioEncoderTest, FailingCaptureIsNotRetriedAtOnce) {
    orvtest::LogCapture log;
    AudioEncoder encoder(mainOnly());
    encoder.startCapturing(0);
    AUDIO_STREAM_S s{};
    // One stream is taken first, so the capture is known to work before it is made to fail.
    encoder.getStream(0, s);
    encoder.releaseStream(0, s);
    const auto failing = kittest::failCaptureFor({"AW_MPI_AI_GetFrame"}, std::chrono::seconds(1), log);
    // At least 5 requests in the second show that the loop keeps trying; at most 200 means a rest
    // of about 5 ms or more on average. The warning is 55 characters long, so the byte limit
    // leaves room for fewer than 38 of them.
    EXPECT_GE(failing.requests, 5u);
    EXPECT_LE(failing.requests, 200u);
    EXPECT_LE(failing.logBytes, 2048u);
    EXPECT_TRUE(log.contains("[Warning] Unable to capture audio frame. Error code: -3"));
    EXPECT_TRUE(orvtest::waitFor(
        [&] {
            // The loop may still be resting when the capture recovers, so a failed getStream
            // counts as "not yet" and is tried again. A stream that does come must be released.
            try {
                encoder.getStream(0, s);
            } catch (const std::exception&) {
                return false;
            }
            encoder.releaseStream(0, s);
            return true;
        },
        std::chrono::seconds(10)));
    encoder.stopCapturing(0);
}

TEST_F(AudioEncoderTest, ConcurrentStartsAndStopsNeverHang) {
    auto encoder = std::make_unique<AudioEncoder>(defaultDocument());
    std::atomic<int> done{0};
    // The seeds repeat the same choices in every run, though the threads still interleave
    // differently. Starting a running slot or stopping a stopped one just logs a warning, so any
    // order of calls is allowed.
    auto worker = [&](unsigned seed) {
        std::mt19937 rng(seed);
        for (int i = 0; i < 250; ++i) {
            const int slot = int(rng() % 2);
            if (rng() % 2)
                encoder->startCapturing(slot);
            else
                encoder->stopCapturing(slot);
        }
        ++done;
    };
    std::vector<std::future<void>> workers;
    // The async policy is needed: a deferred task would not run under wait_for and would never be
    // ready.
    for (unsigned t = 0; t < 4; ++t) workers.push_back(std::async(std::launch::async, worker, t + 1));
    for (auto& w : workers) ASSERT_EQ(std::future_status::ready, w.wait_for(std::chrono::seconds(120)));
    // A future is also ready when its task threw, and get() is not called here. The count of 4 is
    // what shows that each worker reached its end.
    EXPECT_EQ(4, done.load());
    // Destroyed on another thread so that a hang appears as a timeout. The workers are finished by
    // then, as they use the encoder through a reference.
    auto destroyed = std::async(std::launch::async, [&] { encoder.reset(); });
    ASSERT_EQ(std::future_status::ready, destroyed.wait_for(std::chrono::seconds(30)));
    EXPECT_EQ(0, DeviceManager::systemUserCount());
}

}  // namespace
