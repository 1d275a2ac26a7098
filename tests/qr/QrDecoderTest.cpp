/*
 * Runs the decoder against a simulated video input and checks the decoded text, the log and the
 * frames it uses. A FrameFeed installs a picture source on one input pipe and counts frames from
 * the first one delivered, so a test can tell on which frame a code was found. The fixture resets
 * the simulated media kit around each test, and tests that go through several cases reset it again
 * between them. A feed is declared before the decoder that reads it: the decoder is then destroyed
 * first and stops asking for frames while the feed still exists.
 */
#include <gtest/gtest.h>
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "CaptureFailure.h"
#include "PersistenceManager.h"
#include "QrDecoder.h"
#include "QrPictures.h"
#include "TestSupport.h"
#include "mediakit_test.h"

#include <lodepng.h>

namespace {

using namespace std::chrono_literals;
using namespace qrtest;

// Feeds a video input pipe with grey pictures chosen per frame, counting the frames
// from the first one the decoder takes (1 = the first).
class FrameFeed {
public:
    using Chooser = std::function<const std::vector<uint8_t>*(uint64_t frame)>;

    // The generator keeps a raw pointer to this object and nothing here takes it out again, so the
    // feed must stay in place for as long as a decoder reads the pipe.
    FrameFeed(int pipe, Chooser chooser) : chooser_(std::move(chooser)) {
        mediakit_test::setViSourceGenerator(pipe, [this](uint64_t number, uint8_t* nv21, int w, int h) {
            // Frames may be requested on another thread while the test polls frames(). The chooser
            // runs with this lock held, so it must not call frames() itself: the mutex is not
            // recursive and the call would deadlock.
            std::lock_guard<std::mutex> lock(mutex_);
            // The kit's own numbering need not start at 1. If the first number seen is 57, it
            // becomes the base, and 57 and 58 count as frames 1 and 2.
            if (!base_) base_ = number;
            const uint64_t frame = number - *base_ + 1;
            frames_ = frame;
            const std::vector<uint8_t>* luma = chooser_(frame);
            const size_t lumaSize = static_cast<size_t>(w) * h;
            // A null picture, or one whose size does not match the input, becomes plain light
            // grey. A picture of the wrong size therefore shows up as "no code found" and is never
            // copied past the end of the luma plane.
            if (luma && luma->size() == lumaSize) {
                std::copy(luma->begin(), luma->end(), nv21);
            } else {
                std::fill(nv21, nv21 + lumaSize, 180);
            }
            // NV21 keeps its interleaved chroma after the luma, at half the height rounded up. The
            // value 128 is neutral, so the picture has no colour. At 1280x720 this fills 460800
            // bytes behind 921600 bytes of luma.
            std::fill(nv21 + lumaSize, nv21 + lumaSize + static_cast<size_t>(w) * ((h + 1) / 2), 128);
        });
    }
    uint64_t frames() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }

private:
    Chooser chooser_;
    mutable std::mutex mutex_;
    // Empty until the first frame is requested; an optional is used because 0 could be a real
    // frame number.
    std::optional<uint64_t> base_;
    uint64_t frames_ = 0;
};

class QrDecoderTest : public ::testing::Test {
protected:
    // The members env and log are built before this body runs and are destroyed after the
    // destructor's body, so both resets happen inside the scoped environment with the log still
    // being captured.
    QrDecoderTest() { mediakit_test::reset(); }
    ~QrDecoderTest() override { mediakit_test::reset(); }

    // Waits for the decoder's result the way the daemon core polls it.
    static bool poll(QrDecoder& d, std::string& out, std::chrono::milliseconds limit = 20s) {
        // A wait of 0 makes each try a quick look, and waitFor adds the repetition and the time
        // limit. A true return has consumed the result, so a test polls successfully once per
        // decoder.
        return orvtest::waitFor([&] { return d.getResult(out, 0); }, limit);
    }

    orvtest::ScopedBootEnv env;
    orvtest::LogCapture log;
};

TEST_F(QrDecoderTest, DefaultConfigurationReadsTheCodeOnTheTenthFrame) {
    const std::string payload = setupPayload("Home", "secret123", "token-abcdef-123456");
    const std::vector<uint8_t> code = frameWith(qrCode(payload));
    FrameFeed feed(2, [&](uint64_t) { return &code; });
    QrDecoder decoder;
    std::string out;
    ASSERT_TRUE(poll(decoder, out));
    EXPECT_EQ(out, payload);
    // The exact count also shows that the decoder stopped taking frames once it had its result.
    EXPECT_EQ(feed.frames(), 10u) << "frames 1 to 9 are skipped, the 10th is scanned";
    // The JSON library sorts object keys, hence video_input, video_quality, video_virtual_channel
    // in this order.
    EXPECT_TRUE(log.contains(
        "[Warning] Using QR Decoder default configuration: \n"
        "{\"video_input\":2,\"video_quality\":\"qr\",\"video_virtual_channel\":0}"));
    for (const char* line : {"[Information] Started QR Decoder loop", "[Information] QR found!",
                             "[Information] Exited QR Decoder loop"}) {
        EXPECT_TRUE(log.contains(line)) << line;
    }
    // The payload carries the key and the token: none of it reaches the log.
    EXPECT_FALSE(log.contains("secret123"));
    EXPECT_FALSE(log.contains("token-abcdef-123456"));
    // This quoted key would appear if the payload's JSON were logged as it is, whatever network
    // name or token it held.
    EXPECT_FALSE(log.contains("\"network\""));
    EXPECT_EQ(mediakit_test::outstandingViFrames(2, 0), 0);
    // The result is taken once.
    EXPECT_THROW(decoder.getResult(out, 0), std::future_error);
}

TEST_F(QrDecoderTest, PngPictureShownToTheQrInput) {
    // A qrencode picture, as a PNG of the capture size, shown to the "qr" input.
    orvtest::TempDir dir;
    const std::string payload = setupPayload("Home \xc3\xa9", "secret123", "tok-png");
    const std::vector<uint8_t> frame = frameWith(qrCode(payload, 5), 400, 150);
    // With 8-bit grey the encoder takes one byte per pixel, which is the layout of the frame
    // buffer, so no conversion is needed. It returns 0 on success.
    ASSERT_EQ(lodepng::encode(dir.file("qr.png"), frame, kWidth, kHeight, LCT_GREY, 8), 0u);
    ASSERT_TRUE(mediakit_test::setViSourcePng(2, dir.file("qr.png")));
    QrDecoder decoder;
    std::string out;
    ASSERT_TRUE(poll(decoder, out));
    EXPECT_EQ(out, payload);
    EXPECT_FALSE(log.contains("tok-png"));
}

TEST_F(QrDecoderTest, OnlyEveryTenthFrameIsScanned) {
    const std::string payload = setupPayload("Home", "secret123", "tok");
    const std::vector<uint8_t> code = frameWith(qrCode(payload));
    struct Row {
        const char* name;
        std::set<uint64_t> visible;  // frames that show the code
        uint64_t foundOn;            // 0: never within 35 frames
    };
    // Within 35 frames the scans fall on 10, 20 and 30. A code visible on frames 1 to 9 or 11 to
    // 19 slips between them, while a single frame is enough if it is one of the three.
    const std::vector<Row> rows = {
        {"frames 1 to 9", {1, 2, 3, 4, 5, 6, 7, 8, 9}, 0},
        {"frame 10 only", {10}, 10},
        {"frame 11 to 19", {11, 12, 13, 14, 15, 16, 17, 18, 19}, 0},
        {"frame 20 on", {20, 21, 22, 23, 24, 25}, 20},
        {"frame 30 only", {30}, 30},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        mediakit_test::reset();
        // The lambda refers to row and code, which both outlive the decoder made below. Frames
        // outside the row's set get a null picture and so show plain grey.
        FrameFeed feed(2, [&](uint64_t frame) { return row.visible.count(frame) ? &code : nullptr; });
        QrDecoder decoder;
        std::string out;
        if (row.foundOn) {
            ASSERT_TRUE(poll(decoder, out));
            EXPECT_EQ(out, payload);
            EXPECT_EQ(feed.frames(), row.foundOn);
        } else {
            // Reaching frame 35 puts the scans of frames 10, 20 and 30 behind, with a few frames
            // to spare, before the absence of a result is judged.
            ASSERT_TRUE(orvtest::waitFor([&] { return feed.frames() >= 35; }, 30s));
            EXPECT_FALSE(decoder.getResult(out, 0));
        }
    }
}

TEST_F(QrDecoderTest, PicturesAsTheUserShowsThem) {
    struct Row {
        const char* name;
        std::vector<uint8_t> frame;
        std::optional<std::string> result;  // none: no result within 35 frames
    };
    // The name mixes two-byte sequences (C3 A9, C3 BC) with a four-byte one (F0 9F 93 B6), so a
    // conversion to another character set on the way would change the text.
    const std::string utf8 = setupPayload("Caf\xc3\xa9 \xc3\xbc\xf0\x9f\x93\xb6", "secret123", "tok");
    const std::vector<Row> rows = {
        {"no code", emptyFrame(), std::nullopt},
        // Names in UTF-8 arrive byte for byte.
        {"UTF-8 network name", frameWith(qrCode(utf8)), utf8},
        {"the bytes C3 A9 stay", frameWith(qrCode("{\"token\":\"caf\xc3\xa9\"}")), "{\"token\":\"caf\xc3\xa9\"}"},
        // Any symbol counts: the payload parser of the caller refuses a product code.
        {"product barcode", frameWith(ean13("4006381333931")), "4006381333931"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        mediakit_test::reset();
        FrameFeed feed(2, [&](uint64_t) { return &row.frame; });
        QrDecoder decoder;
        // The marker text reveals a write to out even when getResult returns false.
        std::string out = "unchanged";
        if (row.result) {
            ASSERT_TRUE(poll(decoder, out));
            EXPECT_EQ(out, *row.result);
        } else {
            ASSERT_TRUE(orvtest::waitFor([&] { return feed.frames() >= 35; }, 30s));
            EXPECT_FALSE(decoder.getResult(out, 0));
            EXPECT_EQ(out, "unchanged");
        }
    }
}

TEST_F(QrDecoderTest, PollingDoesNotWaitAndDestructionStopsWithinAFrameWait) {
    FrameFeed feed(2, [](uint64_t) { return nullptr; });
    // Held by pointer so that the test can destroy it at a chosen moment and time the destruction.
    auto decoder = std::make_unique<QrDecoder>();
    std::string out = "unchanged";
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(decoder->getResult(out, 0));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_EQ(out, "unchanged");
    EXPECT_FALSE(decoder->getResult(out, 200));
    // Three frames prove that the loop is capturing, so the destruction timed below interrupts
    // real work and not a start-up.
    ASSERT_TRUE(orvtest::waitFor([&] { return feed.frames() >= 3; }, 10s));

    t0 = std::chrono::steady_clock::now();
    decoder.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    EXPECT_EQ(mediakit_test::outstandingViFrames(2, 0), 0) << "every frame taken went back";
    // Checked without waiting: the loop must have ended by the time the destructor returns.
    EXPECT_TRUE(log.contains("[Information] Exited QR Decoder loop"));
}

TEST_F(QrDecoderTest, StalledCaptureStillStops) {
    // Stalled before the decoder exists, so its very first request already finds no frame.
    mediakit_test::setViSourceStalled(2, true);
    auto decoder = std::make_unique<QrDecoder>();
    // The warning shows that a request has come back without a frame, so the stop is timed with
    // the loop in its failure path.
    EXPECT_TRUE(orvtest::waitFor([&] { return log.contains("Unable to capture video frame. Error code: "); }, 10s));
    auto t0 = std::chrono::steady_clock::now();
    decoder.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

// A capture that fails at once on every request is retried after a rest, and its
// warning is written once rather than for every request.
TEST_F(QrDecoderTest, FailingCaptureIsNotRetriedAtOnce) {
    FrameFeed feed(2, [](uint64_t) { return nullptr; });
    QrDecoder decoder;
    // Two good frames first, so that the failures hit a capture that was already working.
    ASSERT_TRUE(orvtest::waitFor([&] { return feed.frames() >= 2; }, 10s));
    const auto failing = kittest::failCaptureFor({"AW_MPI_VI_GetFrame"}, 1s, log);
    // The lower bound shows that retries go on. The upper one, 200 requests in about 1 s, means an
    // average of at least 5 ms between them.
    EXPECT_GE(failing.requests, 5u);
    EXPECT_LE(failing.requests, 200u);
    // The warning is 55 characters long; written for each of 200 requests it would take about
    // 11000 bytes, far above this limit.
    EXPECT_LE(failing.logBytes, 2048u);
    EXPECT_TRUE(log.contains("[Warning] Unable to capture video frame. Error code: -3"));
    // Scanning goes on once the capture is back.
    const uint64_t before = feed.frames();
    EXPECT_TRUE(orvtest::waitFor([&] { return feed.frames() >= before + 3; }, 10s));
}

TEST_F(QrDecoderTest, OneDecoderAtATime) {
    FrameFeed feed(2, [](uint64_t) { return nullptr; });
    {
        QrDecoder first;
        try {
            // The constructor is expected to throw, so no second object comes to exist and the
            // first keeps its place.
            QrDecoder second;
            FAIL() << "a second decoder was created";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Tried to create more than one Qr Decoder");
        }
        // The refusal reaches the caller as an exception and is not logged as well.
        EXPECT_FALSE(log.contains("Tried to create more than one Qr Decoder"));
    }
    // Once the first is gone a new one may be made, and it works.
    const std::string payload = setupPayload("Home", "secret123", "tok");
    const std::vector<uint8_t> code = frameWith(qrCode(payload));
    // The reset comes before the new feed is installed, so that the source set up next is the one
    // the new decoder reads.
    mediakit_test::reset();
    FrameFeed again(2, [&](uint64_t) { return &code; });
    QrDecoder next;
    std::string out;
    ASSERT_TRUE(poll(next, out));
    EXPECT_EQ(out, payload);
}

TEST_F(QrDecoderTest, ConfigurationFromTheSetting) {
    // Another input and channel from the setting; the default is not logged.
    PersistenceManager::getInstance().set("qr_decoder",
                                          R"({"video_input":1,"video_virtual_channel":0,"video_quality":"qr"})");
    const std::string payload = setupPayload("Home", "secret123", "tok");
    const std::vector<uint8_t> code = frameWith(qrCode(payload));
    // Only pipe 1 shows the code, so a result proves that the input number came from the setting
    // and not from the default, which is 2.
    FrameFeed feed(1, [&](uint64_t) { return &code; });
    {
        QrDecoder decoder;
        std::string out;
        ASSERT_TRUE(poll(decoder, out));
        EXPECT_EQ(out, payload);
    }
    EXPECT_FALSE(log.contains("Using QR Decoder default configuration"));

    // A malformed setting ends the task with the parser's error.
    PersistenceManager::getInstance().set("qr_decoder", "{");
    {
        // Each decoder lives in its own block because a second one cannot be made while another
        // exists.
        QrDecoder decoder;
        std::string out;
        // The task fails some time after construction. Until then getResult returns false, so the
        // call is repeated until it throws the task's error.
        EXPECT_THROW(
            {
                while (!decoder.getResult(out, 100)) {
                }
            },
            nlohmann::json::parse_error);
    }
    // A capture that cannot be made ends the task with its error.
    PersistenceManager::getInstance().set("qr_decoder", R"({"video_input":2,"video_virtual_channel":0})");
    {
        QrDecoder decoder;
        std::string out;
        // This setting is well-formed JSON but names no video_quality. Any standard exception is
        // accepted, so the test does not fix the error's type.
        EXPECT_THROW(
            {
                while (!decoder.getResult(out, 100)) {
                }
            },
            std::exception);
    }
}

TEST_F(QrDecoderTest, ScansOnAThreadNamedQrDecoder) {
    FrameFeed feed(2, [](uint64_t) { return nullptr; });
    QrDecoder decoder;
    // The first frame shows that the capture loop is running, so its thread exists when the names
    // are read.
    ASSERT_TRUE(orvtest::waitFor([&] { return feed.frames() >= 1; }, 10s));
    bool named = false;
    DIR* d = ::opendir("/proc/self/task");
    // Linux lists one directory per thread here, with the thread's name in comm. If the directory
    // cannot be opened the loop is skipped and the test fails on named. The entry "." has no comm
    // file, and ".." leads to the main thread's name, so neither needs filtering.
    while (dirent* e = d ? ::readdir(d) : nullptr) {
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name) && name == "QR Decoder") named = true;
    }
    if (d) ::closedir(d);
    EXPECT_TRUE(named);
}

}  // namespace
