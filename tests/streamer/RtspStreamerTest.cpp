// The RTSP streamer on the host media kit: its settings, overlays, the pause and
// resume around a change of resolution, the single instance, a taken port, what an
// RTSP client receives, and the register tunnel's connection to its server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <lodepng.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AudioEncoder.h"
#include "CaptureFailure.h"
#include "DeviceManager.h"
#include "PersistenceManager.h"
#include "RtspPublisher.h"
#include "RtspStreamer.hpp"
#include "RtspTestSupport.h"
#include "TestSupport.h"
#include "TunnelConnectionRegistry.h"
#include "VideoEncoder.h"
#include "mediakit_test.h"

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Runs a streamer against the host media kit and judges it from outside: by region counts, encoder
// state, log lines, recorded kit calls and real RTSP traffic. The fixture owns the two encoders
// and a folder of overlay pictures, and its tests build streamers over them, so whatever a
// destroyed or failed streamer leaves behind shows in encoders that are still alive. Settings are
// written before a streamer is built, and since a second one is refused, a test drops the old
// streamer before it makes the next. The hour-offset parser and the publisher's treatment of the
// tunnel are tested without the fixture.
const char* const kFont = "/usr/share/fonts/truetype/roboto/unhinted/RobotoTTF/Roboto-Regular.ttf";

// Size in pixels of a picture file, before the padding: the region made from it is larger when a
// side is not a multiple of 16.
struct PictureSize {
    unsigned width;
    unsigned height;
};
// Overlay pictures of the test's vendor folder.
const PictureSize kBackgroundSd{200, 30};
// Differs from the SD background in width and height, so a test can tell which of the two files an
// overlay was made from.
const PictureSize kBackgroundHd{224, 40};
// Neither side is a multiple of 16, so the region needs padding on the right and at the bottom:
// 40x20 becomes 48x32.
const PictureSize kLogo{40, 20};

// Every pixel gets the same four values, so a test can compare any pixel of the picture without
// knowing its position. A failed write ends only this helper; the caller runs on with the failure
// recorded.
void writePng(const std::string& path, PictureSize size, uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha) {
    std::vector<unsigned char> rgba(size.width * size.height * 4);
    for (size_t i = 0; i < rgba.size(); i += 4) {
        rgba[i] = red;
        rgba[i + 1] = green;
        rgba[i + 2] = blue;
        rgba[i + 3] = alpha;
    }
    ASSERT_EQ(0u, lodepng::encode(path, rgba, size.width, size.height));
}

// The quality appears twice, for the input and for the main stream, and both must follow the
// argument. Only encoder channel 0 is configured, which BadChannelsAreRefused relies on.
json videoDocument(const std::string& quality) {
    return {{"video_input", 0},
            {"video_virtual_channel", 0},
            {"video_quality", quality},
            {"main_stream", {{"encoder_channel", 0}, {"encoder_output_quality", quality}, {"encoder_output_fps", 20}}}};
}

json audioDocument() {
    return json::parse(R"({"audio_device": 0, "audio_channel": 0, "audio_sample_rate": 8000,
        "audio_num_channels": 1, "audio_agc_enable": true,
        "main_stream": {"encoder_channel": 0, "encoder_output_format": "g711a"}})");
}

// Counts the logged calls that start with the prefix; a match further inside an entry does not
// count. End a prefix that holds a number with its separator, or handle 1 would also match handle
// 10.
size_t countCalls(const std::string& prefix) {
    const auto log = mediakit_test::callLog();
    return size_t(std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// DESCRIBE, SETUP of both tracks interleaved (0-1 video, 2-3 audio) and PLAY.
bool play(rtsptest::RawClient& client, int port) {
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/ch0";
    if (!client.connect("127.0.0.1", port)) return false;
    client.send("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n");
    if (client.reply().rfind("RTSP/1.0 200 OK", 0) != 0) return false;
    client.send("SETUP " + url + "/track0 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
    // This reply is checked through its Session header: without a session the second SETUP and
    // PLAY could not refer to the first.
    const std::string setup = client.reply();
    const size_t at = setup.find("Session: ");
    if (at == std::string::npos) return false;
    // Cuts the id out between the 9 characters of "Session: " and the next semicolon or line end.
    // With the header at 50 and a semicolon at 63, the id starts at 59 and is 63 - 50 - 9 = 4
    // characters long.
    const std::string session = setup.substr(at + 9, setup.find_first_of(";\r", at) - at - 9);
    client.send("SETUP " + url + "/track1 RTSP/1.0\r\nCSeq: 3\r\nSession: " + session +
                "\r\nTransport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n\r\n");
    if (client.reply().rfind("RTSP/1.0 200 OK", 0) != 0) return false;
    client.send("PLAY " + url + " RTSP/1.0\r\nCSeq: 4\r\nSession: " + session + "\r\n\r\n");
    return client.reply().rfind("RTSP/1.0 200 OK", 0) == 0;
}

// The H.265 NAL unit type an RTP payload carries (the inner type of a fragment).
int nalTypeOf(const rtsptest::InterleavedFrame& frame) {
    // The type is the six bits below the top bit of the first byte: 0x40 gives 32, a VPS. Type 49
    // marks a fragment, whose real type sits in the low six bits of the third byte, so 0x93 there
    // gives 19.
    const int type = (frame.payload()[0] >> 1) & 0x3F;
    return type == 49 ? (frame.payload()[2] & 0x3F) : type;
}

// Holds what must outlive a streamer. Tests keep their streamers in local variables, so these are
// gone before TearDown releases the encoders and counts the remaining users of the media system.
class RtspStreamerTest : public ::testing::Test {
protected:
    void SetUp() override {
        mediakit_test::reset();
        // Starting from zero users lets the same check in TearDown blame this test alone for what
        // is left.
        ASSERT_EQ(0, DeviceManager::systemUserCount());
        orvtest::makeDirs(vendor_.path());
        // The pictures exist in both qualities because a test changes from sd to hd between pause
        // and resume.
        writePng(vendor_.file("datetime-bg_sd.png"), kBackgroundSd, 20, 20, 20, 160);
        writePng(vendor_.file("datetime-bg_hd.png"), kBackgroundHd, 20, 20, 20, 160);
        writePng(vendor_.file("logo-ovl_sd.png"), kLogo, 10, 20, 30, 200);
        writePng(vendor_.file("logo-ovl_hd.png"), kLogo, 10, 20, 30, 200);
        // A link rather than the font itself, so a test can remove it from the folder and leave
        // the installed font alone.
        ASSERT_EQ(0, ::symlink(kFont, vendor_.file("Roboto-Regular.ttf").c_str()));
        video_ = std::make_shared<VideoEncoder>(videoDocument("sd"), false, false);
        audio_ = std::make_shared<AudioEncoder>(audioDocument());
    }
    void TearDown() override {
        // The encoders use the media system themselves, so they must go before the count can be
        // expected to be zero.
        audio_.reset();
        video_.reset();
        // Not a fatal check: the loop below must still drain leftover users, or the next test
        // would already fail in SetUp.
        EXPECT_EQ(0, DeviceManager::systemUserCount()) << "a region or channel was left behind";
        while (DeviceManager::systemUserCount() > 0) DeviceManager::checkDeinitSystem();
        mediakit_test::reset();
    }

    // Port 0 means any free port. The port is stored before the constructor runs, so port_ changes
    // even when construction throws; a test that needs the earlier port must save it first.
    std::unique_ptr<RtspStreamer> makeStreamer(int port = 0) {
        port_ = port != 0 ? port : orvtest::freeTcpPort();
        return std::make_unique<RtspStreamer>("ch0", "127.0.0.1", port_, video_, 0, audio_, 0, vendor_.path());
    }
    // Counts the regions in the encoder's overlay, not in the streamer, so it also works after the
    // streamer is gone. The usual values are 2 for date and logo, and 3 with the Wi-Fi overlay.
    size_t regions() const { return video_->getOverlay().regionCount(); }
    // Call it before makeStreamer, since the tests look at the effect on a newly built streamer.
    static void setSetting(const std::string& key, const std::string& value) {
        PersistenceManager::getInstance().set(key, value);
    }

    // Asks ffprobe for the video track's codec and size over TCP, from the port used last. The
    // exit status is dropped: a failed or timed-out probe shows as output without the text the
    // caller searches for.
    std::string probeSize() {
        std::string out;
        orvtest::run({"timeout", "120", "ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-select_streams", "v",
                      "-show_entries", "stream=codec_name,width,height",
                      "rtsp://127.0.0.1:" + std::to_string(port_) + "/ch0"},
                     &out);
        return out;
    }

    orvtest::ScopedBootEnv env_;
    // Removed only with the fixture, after TearDown, so the pictures and the font link stay in
    // place for as long as a streamer can load them.
    orvtest::TempDir vendor_;
    std::shared_ptr<VideoEncoder> video_;
    std::shared_ptr<AudioEncoder> audio_;
    int port_ = 0;
};

}  // namespace

TEST(RtspStreamerSettings, HourOffsetText) {
    // Leading blanks and a sign are accepted and reading stops at the first other character, so "
    // 7x" gives 7 and "2.5" gives 2. Text without a number, or one beyond 32 bits such as
    // 99999999999, falls back to -3.
    const std::vector<std::pair<std::string, int32_t>> cases = {
        {"-5", -5}, {"2.5", 2}, {"abc", -3}, {"", -3}, {"99999999999", -3}, {"  7x", 7}, {"+4", 4}, {"0", 0}};
    // The quotes in the message make the empty text and leading blanks visible.
    for (const auto& c : cases) EXPECT_EQ(c.second, RtspStreamer::parseHourOffset(c.first)) << "\"" << c.first << "\"";
}

TEST_F(RtspStreamerTest, SettingsTablesDecideHourOffsetAndWifiOverlay) {
    struct Case {
        std::string hourOffset;
        int32_t expectedOffset;
        std::string document;
        bool wifi;
    };
    // Only the JSON value true in a well-formed object turns the overlay on. The number 1, an
    // object inside an array, a cut-off document and one with a trailing comment all leave it off,
    // and the hour offset is still read in those rows.
    const std::vector<Case> cases = {
        {"", -3, "", false},
        {"-5", -5, R"({"wifi_overlay": true})", true},
        {"2.5", 2, R"({"wifi_overlay": 1})", false},
        {"x", -3, R"({"wifi_overlay": false})", false},
        {"1", 1, R"([{"wifi_overlay": true}])", false},
        {"1", 1, R"({"wifi_overlay": tru)", false},
        {"1", 1, "{\"wifi_overlay\": true} // on", false},
        {"1", 1, R"({"other": 1, "wifi_overlay": true})", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hourOffset + " | " + c.document);
        setSetting("hour_offset", c.hourOffset);
        setSetting("rtsp_streamer", c.document);
        auto streamer = makeStreamer();
        EXPECT_EQ(c.expectedOffset, streamer->getHourOffset());
        EXPECT_EQ(c.wifi, streamer->getWifiOverlay() != nullptr);
        EXPECT_EQ(c.wifi ? 3u : 2u, regions());
        if (c.wifi) {
            // Directly below the date overlay, hidden until it has a text.
            const auto wifi = streamer->getWifiOverlay();
            EXPECT_EQ(0, wifi->getX());
            EXPECT_EQ(32, wifi->getY());  // the 30-pixel background, rounded up to 16
            EXPECT_EQ(2, wifi->getLayer());
            EXPECT_FALSE(wifi->isVisible());
        }
        // Destroyed here rather than at the end of the round, so the next check can show that the
        // streamer took its regions along while the encoder lives on.
        streamer.reset();
        EXPECT_EQ(0u, regions());
    }
}

TEST_F(RtspStreamerTest, OverlaysSitWhereTheStreamShowsThem) {
    auto streamer = makeStreamer();
    const auto date = streamer->getDateOverlay();
    ASSERT_TRUE(date);
    EXPECT_EQ(0, date->getX());
    EXPECT_EQ(0, date->getY());
    EXPECT_EQ(2, date->getLayer());
    // The mask drops the top byte, so only the colour has to be white.
    EXPECT_EQ(0x00FFFFFFu, date->getTextColor() & 0x00FFFFFFu);

    // The logo: top right, its picture as B, G, R, A, the padding to 16 transparent.
    const auto logo = streamer->getLogoOverlay();
    ASSERT_TRUE(logo);
    const OverlayRegionSize size = logo->getSize();
    // The 40x20 picture is padded to the next multiples of 16, 48 and 32.
    EXPECT_EQ(48, size.width);
    EXPECT_EQ(32, size.height);
    EXPECT_EQ(816, logo->getX());  // 854 - 48, rounded up to a multiple of 16
    EXPECT_EQ(0, logo->getY());
    EXPECT_EQ(1, logo->getLayer());
    EXPECT_TRUE(logo->isVisible());
    const std::vector<uint8_t> bitmap = logo->copyBitmap();
    ASSERT_EQ(size_t(48 * 32 * 4), bitmap.size());
    // The file holds red 10, green 20, blue 30; the bitmap stores blue first, so the first pixel
    // reads 30, 20, 10 and then alpha 200.
    EXPECT_EQ((std::vector<uint8_t>{30, 20, 10, 200}), std::vector<uint8_t>(bitmap.begin(), bitmap.begin() + 4));
    // Row 19 is still within the picture's 20 rows, but column 45 is past its 40 columns: pixel 19
    // * 48 + 45 = 957, byte 3828.
    const size_t beyond = (19 * 48 + 45) * 4;  // right of the picture
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 0}),
              std::vector<uint8_t>(bitmap.begin() + beyond, bitmap.begin() + beyond + 4));
    // Row 25 lies under the 20 picture rows while column 5 is within its width: pixel 1205, byte
    // 4820. Its alpha, three bytes on, must be 0.
    const size_t below = (25 * 48 + 5) * 4;  // below the picture
    EXPECT_EQ(0, bitmap[below + 3]);
}

TEST_F(RtspStreamerTest, MissingLogoLeavesTheStreamWithoutOne) {
    ASSERT_EQ(0, ::unlink(vendor_.file("logo-ovl_sd.png").c_str()));
    auto streamer = makeStreamer();
    // The getter still returns an object; isCreated tells that no region stands behind it. Unlike
    // a failing date overlay, a missing logo does not stop the stream.
    EXPECT_FALSE(streamer->getLogoOverlay()->isCreated());
    EXPECT_TRUE(orvtest::waitFor([&] { return streamer->isStreamingStarted(); }, 30s));
}

TEST_F(RtspStreamerTest, BrokenDateOverlayFailsTheConstruction) {
    ASSERT_EQ(0, ::unlink(vendor_.file("Roboto-Regular.ttf").c_str()));
    // Without the font the date overlay cannot be made, and the exception must leave no region
    // behind in the shared encoder.
    EXPECT_THROW(makeStreamer(), std::exception);
    EXPECT_EQ(0u, regions());
    // Nothing was registered: a working streamer may follow.
    ASSERT_EQ(0, ::symlink(kFont, vendor_.file("Roboto-Regular.ttf").c_str()));
    auto streamer = makeStreamer();
    EXPECT_EQ(2u, regions());
}

// Walks through the whole cycle: stream at sd, pause, change to hd, resume, destroy. The repeated
// pause and resume calls check that each is ignored with a warning when the streamer is already in
// that state.
TEST_F(RtspStreamerTest, PauseAndResumeAroundAResolutionChange) {
    setSetting("rtsp_streamer", R"({"wifi_overlay": true})");
    auto streamer = makeStreamer();
    ASSERT_TRUE(orvtest::waitFor([&] { return streamer->isStreamingStarted(); }, 30s));
    EXPECT_TRUE(video_->isChannelRunning(0));
    EXPECT_TRUE(orvtest::waitFor([&] { return audio_->isCapturing(0); }, 30s));  // the audio thread's own start
    streamer->setWifiOverlayText("-61 dBm");
    // The probe in the message runs only when the check fails, so it is a second probe and not the
    // output that was compared.
    EXPECT_NE(std::string::npos, probeSize().find("codec_name=hevc\nwidth=854\nheight=480")) << probeSize();

    orvtest::LogCapture logs;
    streamer->pause();
    EXPECT_TRUE(streamer->isPaused());
    // Checked without waiting: both channels must have stopped by the time pause returns, because
    // the caller changes the quality next.
    EXPECT_FALSE(video_->isChannelRunning(0));
    EXPECT_FALSE(audio_->isCapturing(0));
    EXPECT_EQ(0u, regions());
    // Paused, the streamer has no date overlay, so the getter returns null and callers must test
    // it.
    EXPECT_FALSE(streamer->getDateOverlay());
    streamer->pause();
    EXPECT_TRUE(logs.contains("Tried to pause the RTSP Stream but it is already paused"));

    video_->updateQuality(0, "hd");
    streamer->resume();
    EXPECT_FALSE(streamer->isPaused());
    EXPECT_TRUE(video_->isChannelRunning(0));
    EXPECT_TRUE(audio_->isCapturing(0));
    // Each overlay once, made for the new size.
    EXPECT_EQ(3u, regions());
    // 224 is the width of the hd file; the sd file would give 200, so the picture was loaded anew
    // and not kept from before the pause.
    EXPECT_EQ(int32_t(kBackgroundHd.width), streamer->getDateOverlay()->getBackgroundWidth());
    // 1280 - 48 = 1232 is already 77 * 16, so no rounding is added here, unlike at 854.
    EXPECT_EQ(1280 - 48, streamer->getLogoOverlay()->getX());
    EXPECT_EQ(48, streamer->getWifiOverlay()->getY());  // the 40-pixel background, rounded up
    // The new Wi-Fi overlay shows the level again, even an unchanged one.
    streamer->setWifiOverlayText("-61 dBm");
    EXPECT_TRUE(streamer->getWifiOverlay()->isVisible());
    EXPECT_EQ("-61 dBm", streamer->getWifiOverlay()->getText());

    streamer->resume();
    EXPECT_TRUE(logs.contains("Tried to resume the RTSP Stream but it is not paused"));
    EXPECT_NE(std::string::npos, probeSize().find("codec_name=hevc\nwidth=1280\nheight=720")) << probeSize();

    // The fixture still holds both encoders, so the channels stop because the streamer stops them,
    // not because the encoders are destroyed.
    streamer.reset();
    EXPECT_EQ(0u, regions());
    EXPECT_FALSE(video_->isChannelRunning(0));
    EXPECT_FALSE(audio_->isCapturing(0));
}

// Counts the display calls for the Wi-Fi region's handle to see whether a text was drawn. The
// inner block destroys the first streamer before the second, without the overlay, is made.
TEST_F(RtspStreamerTest, WifiTextIsDrawnOnlyWhenItChanges) {
    {
        setSetting("rtsp_streamer", R"({"wifi_overlay": true})");
        auto streamer = makeStreamer();
        const auto wifi = streamer->getWifiOverlay();
        ASSERT_TRUE(wifi);
        // The comma closes the handle, so calls for a longer number with the same first digits are
        // not counted.
        const std::string shows = "AW_MPI_RGN_SetDisplayAttr(" + std::to_string(wifi->getHandle()) + ",";
        streamer->setWifiOverlayText("-70 dBm");
        EXPECT_TRUE(wifi->isVisible());
        EXPECT_EQ("-70 dBm", wifi->getText());
        const size_t before = countCalls(shows);
        streamer->setWifiOverlayText("-70 dBm");
        EXPECT_EQ(before, countCalls(shows));
        streamer->setWifiOverlayText("-50 dBm");
        EXPECT_EQ("-50 dBm", wifi->getText());
        // Only more calls are required, not an exact number, so the test does not depend on how
        // many one redraw takes.
        EXPECT_GT(countCalls(shows), before);
    }
    setSetting("rtsp_streamer", "");
    auto streamer = makeStreamer();
    streamer->setWifiOverlayText("-70 dBm");
    // Without the overlay the text is not even remembered, and no region is added for it.
    EXPECT_EQ("", streamer->getWifiText());
    EXPECT_EQ(2u, regions());
}

TEST_F(RtspStreamerTest, SecondStreamerIsRefused) {
    auto first = makeStreamer();
    // The refused attempt below overwrites port_, so the first streamer's port is kept here.
    const int firstPort = port_;
    try {
        auto second = makeStreamer();
        FAIL() << "a second streamer was made";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("Tried to create more than one RTSP Streamer", e.what());
    }
    // The first one is untouched and still serves its clients.
    EXPECT_EQ(2u, regions());
    rtsptest::RawClient client;
    ASSERT_TRUE(play(client, firstPort));
    EXPECT_TRUE(client.frame(60000).has_value());
    client.close();

    // Destroying and making a streamer again leaves one set of overlays.
    first.reset();
    auto again = makeStreamer();
    EXPECT_EQ(2u, regions());
}

// A paused streamer must still be able to end quickly; the two-second limit would catch a
// destructor that waits for a resume.
TEST_F(RtspStreamerTest, DestructionWhilePausedIsPrompt) {
    auto streamer = makeStreamer();
    ASSERT_TRUE(orvtest::waitFor([&] { return streamer->isStreamingStarted(); }, 30s));
    streamer->pause();
    const auto start = Clock::now();
    streamer.reset();
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_EQ(0u, regions());
}

// Encoders that fail at once on every request: both stream loops rest after a failure
// and warn once, instead of spinning silently; the stream comes back with them.
TEST_F(RtspStreamerTest, FailingStreamsAreNotRetriedAtOnce) {
    orvtest::LogCapture logs;
    auto streamer = makeStreamer();
    ASSERT_TRUE(orvtest::waitFor([&] { return streamer->isStreamingStarted(); }, 30s));
    // True once the log holds a released video frame, which proves that a frame went all the way
    // through the video loop.
    const auto released = [] {
        const auto names = mediakit_test::callNames();
        return std::count(names.begin(), names.end(), "AW_MPI_VENC_ReleaseStream") > 0;
    };
    // The failures must hit loops that are already delivering, so a first frame is awaited.
    ASSERT_TRUE(orvtest::waitFor(released, 60s));
    const auto failing =
        kittest::failCaptureFor({"AW_MPI_VENC_GetStream", "AW_MPI_AENC_GetStream"}, std::chrono::seconds(1), logs);
    // The lower bound shows that the loops go on asking during the failure, the upper one that
    // they rest between attempts.
    EXPECT_GE(failing.requests, 5u);
    EXPECT_LE(failing.requests, 200u);
    EXPECT_LE(failing.logBytes, 2048u);
    EXPECT_TRUE(logs.contains("[Warning] Unable to capture stream. Error code: -3"));
    // Frames released before the failure would satisfy the next wait at once; with the log
    // emptied, only a new frame can.
    mediakit_test::clearCallLog();
    EXPECT_TRUE(orvtest::waitFor(released, 60s));
    streamer.reset();
}

TEST_F(RtspStreamerTest, TakenPortFailsTheConstruction) {
    // A taker that also allows port sharing: it must still keep us out.
    const int taker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(taker, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    ::setsockopt(taker, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is still 0, so the system picks a free one, which getsockname then reports.
    ASSERT_EQ(0, ::bind(taker, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    ASSERT_EQ(0, ::listen(taker, 4));
    socklen_t length = sizeof(addr);
    ::getsockname(taker, reinterpret_cast<sockaddr*>(&addr), &length);
    const int takenPort = ntohs(addr.sin_port);

    try {
        auto streamer = makeStreamer(takenPort);
        // Not FAIL, which would return at once: the taker's socket still has to be closed and the
        // state after the failure checked.
        ADD_FAILURE() << "the streamer started on a taken port";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("Unable to listen for RTSP clients on 127.0.0.1:" +
                                                                 std::to_string(takenPort)))
            << e.what();
    }
    ::close(taker);
    EXPECT_EQ(0u, regions());
    // The failed construction must not leave the encoder running with nobody to take its frames.
    EXPECT_FALSE(video_->isChannelRunning(0));
    auto streamer = makeStreamer();
    EXPECT_EQ(2u, regions());
}

TEST_F(RtspStreamerTest, BadChannelsAreRefused) {
    // The encoder documents set up channel 0 alone, so channel 1 is refused, here for video and
    // below for audio.
    EXPECT_THROW(std::make_unique<RtspStreamer>("ch0", "127.0.0.1", orvtest::freeTcpPort(), video_, 1, audio_, 0,
                                                vendor_.path()),
                 std::runtime_error);
    EXPECT_THROW(std::make_unique<RtspStreamer>("ch0", "127.0.0.1", orvtest::freeTcpPort(), video_, 0, audio_, 1,
                                                vendor_.path()),
                 std::runtime_error);
    EXPECT_EQ(0u, regions());
    // Refused attempts must not count as the one permitted streamer, or this construction would
    // throw.
    auto streamer = makeStreamer();
}

// A client gets nothing before a key frame, then the key frame with the parameter sets
// in front (VPS first), and A-law audio packets.
TEST_F(RtspStreamerTest, ClientReceivesKeyFrameWithParameterSetsAndAudio) {
    auto streamer = makeStreamer();
    rtsptest::RawClient client;
    ASSERT_TRUE(play(client, port_));
    std::optional<rtsptest::InterleavedFrame> firstVideo;
    bool audio = false;
    const auto end = Clock::now() + 120s;
    while ((!firstVideo || !audio) && Clock::now() < end) {
        // No frame within ten seconds is not yet a failure; the loop asks again until the 120
        // seconds are over.
        auto frame = client.frame(10000);
        if (!frame) continue;
        if (frame->channel == 0 && !firstVideo) firstVideo = frame;
        // Channel 2 carries the audio packets, as agreed in play(). Audio counts only once video
        // has been seen, so the loop cannot end without a first video frame before its deadline.
        if (frame->channel == 2 && firstVideo) {
            // 8 is the fixed RTP payload type for A-law at 8000 Hz, which matches the encoder's
            // document.
            EXPECT_EQ(8, frame->payloadType());
            EXPECT_GT(frame->payloadSize(), 0u);
            audio = true;
        }
    }
    ASSERT_TRUE(firstVideo.has_value());
    EXPECT_EQ(96, firstVideo->payloadType());
    // 32 is the VPS, the first of the parameter sets; a stream joined in the middle would start
    // with a picture slice instead.
    EXPECT_EQ(32, nalTypeOf(*firstVideo));
    EXPECT_TRUE(audio);
}

// The camera's publisher spares the register tunnel's connection, which waits idle for
// the video server, and knows it by the port the tunnel claimed: an idle client beside
// it from the same address is timed out as usual (after the request time-out, 5 s).
TEST(RtspPublisherTunnel, OnlyTheClaimedConnectionOutlivesTheRequestTimeout) {
    const int port = orvtest::freeTcpPort();
    RtspPublisher publisher("ch0", "127.0.0.1", static_cast<uint16_t>(port));
    publisher.start();

    // Bound and claimed before it connects, as the tunnel does.
    const int tunnel = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    // Binding to port 0 makes the system choose the local port now, so it can be claimed before
    // the server ever sees the connection.
    ASSERT_EQ(0, ::bind(tunnel, reinterpret_cast<const sockaddr*>(&any), sizeof(any)));
    sockaddr_in bound{};
    socklen_t length = sizeof(bound);
    ASSERT_EQ(0, ::getsockname(tunnel, reinterpret_cast<sockaddr*>(&bound), &length));
    // The claim takes the port in host byte order and must stay in scope while the connection is
    // to be spared.
    TunnelConnectionRegistry::Claim claim(ntohs(bound.sin_port));
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(0, ::connect(tunnel, reinterpret_cast<const sockaddr*>(&server), sizeof(server)));

    rtsptest::RawClient plain;
    ASSERT_TRUE(plain.connect("127.0.0.1", port));
    // This client sends nothing. Thirty seconds leave ample room for the five-second time-out and
    // the sweep that acts on it.
    ASSERT_TRUE(plain.closedByServer(30000));
    // The tunnel's connection is older: the sweeps that closed the other saw it too.
    std::this_thread::sleep_for(1s);
    // A close by the server would make the socket readable, so 0 from a poll that does not wait
    // means the connection is still open and nothing has arrived.
    pollfd entry{tunnel, POLLIN, 0};
    EXPECT_EQ(0, ::poll(&entry, 1, 0)) << "the server closed the tunnel's connection";
    ::close(tunnel);
}
