// The streamer on the host media kit at the main stream's size, with its overlays,
// against real players: ffprobe sees both tracks and ffmpeg decodes without errors.
#include <gtest/gtest.h>
#include <lodepng.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "AudioEncoder.h"
#include "DeviceManager.h"
#include "PersistenceManager.h"
#include "RtspStreamer.hpp"
#include "TestSupport.h"
#include "VideoEncoder.h"
#include "mediakit_test.h"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Builds a full-HD stream with all three overlays and lets ffprobe and ffmpeg play it over TCP.
// SetUp does all the preparation and returns once streaming has started, so a test only runs a
// player on url() and reads its output. The streamer borrows both encoders, which is why TearDown
// destroys it first and only then checks that the media system has no users left.
void writePng(const std::string& path, unsigned width, unsigned height, uint8_t grey, uint8_t alpha) {
    std::vector<unsigned char> rgba(width * height * 4);
    for (size_t i = 0; i < rgba.size(); i += 4) {
        rgba[i] = rgba[i + 1] = rgba[i + 2] = grey;
        rgba[i + 3] = alpha;
    }
    ASSERT_EQ(0u, lodepng::encode(path, rgba, width, height));
}

class StreamerPeersTest : public ::testing::Test {
protected:
    void SetUp() override {
        mediakit_test::reset();
        // Only the fhd pictures are needed, as the quality never changes here.
        writePng(vendor_.file("datetime-bg_fhd.png"), 320, 48, 24, 160);
        writePng(vendor_.file("logo-ovl_fhd.png"), 128, 64, 255, 220);
        ASSERT_EQ(0, ::symlink("/usr/share/fonts/truetype/roboto/unhinted/RobotoTTF/Roboto-Regular.ttf",
                               vendor_.file("Roboto-Regular.ttf").c_str()));
        // Must come before the streamer is built, or the third overlay would be missing.
        PersistenceManager::getInstance().set("rtsp_streamer", R"({"wifi_overlay": true})");
        video_ = std::make_shared<VideoEncoder>(
            json{{"video_input", 0},
                 {"video_virtual_channel", 0},
                 {"video_quality", "fhd"},
                 {"main_stream", {{"encoder_channel", 0}, {"encoder_output_quality", "fhd"}, {"encoder_output_fps", 20}}}},
            false, false);
        audio_ = std::make_shared<AudioEncoder>(json::parse(R"({"audio_device": 0, "audio_channel": 0,
            "audio_sample_rate": 8000, "audio_num_channels": 1, "audio_agc_enable": true,
            "main_stream": {"encoder_channel": 0, "encoder_output_format": "g711a"}})"));
        port_ = orvtest::freeTcpPort();
        // Listens on all interfaces, while the players connect through the loopback address.
        streamer_ = std::make_unique<RtspStreamer>("ch0", "0.0.0.0", port_, video_, 0, audio_, 0, vendor_.path());
        // The Wi-Fi overlay stays hidden until it has a text, so this puts it into the picture the
        // players decode.
        streamer_->setWifiOverlayText("-58 dBm");
        // If streaming does not start in time, this fatal failure keeps the test body from
        // running.
        ASSERT_TRUE(orvtest::waitFor([&] { return streamer_->isStreamingStarted(); }, 60s));
    }
    void TearDown() override {
        streamer_.reset();
        audio_.reset();
        video_.reset();
        EXPECT_EQ(0, DeviceManager::systemUserCount());
        mediakit_test::reset();
    }
    std::string url() const { return "rtsp://127.0.0.1:" + std::to_string(port_) + "/ch0"; }

    orvtest::ScopedBootEnv env_;
    orvtest::TempDir vendor_;
    std::shared_ptr<VideoEncoder> video_;
    std::shared_ptr<AudioEncoder> audio_;
    std::unique_ptr<RtspStreamer> streamer_;
    int port_ = 0;
};

}  // namespace

TEST_F(StreamerPeersTest, FfprobeSeesFullHdVideoAndALawAudio) {
    // Date, logo and Wi-Fi overlay; with fewer, the players would be testing a simpler picture.
    EXPECT_EQ(3u, video_->getOverlay().regionCount());
    std::string out;
    orvtest::run({"timeout", "180", "ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                  "stream=codec_name,width,height,sample_rate", url()},
                 &out);
    EXPECT_NE(out.find("codec_name=hevc\nwidth=1920\nheight=1080"), std::string::npos) << out;
    // Width and height do not exist for an audio track, so the sample rate follows directly after
    // the codec name.
    EXPECT_NE(out.find("codec_name=pcm_alaw\nsample_rate=8000"), std::string::npos) << out;
}

TEST_F(StreamerPeersTest, FfmpegDecodesFiveSecondsWithoutErrors) {
    std::string out;  // standard output and error
    // With "-v error" ffmpeg prints nothing but errors, and the null output decodes every frame
    // without storing it. "-t 5" ends a live stream that has no end of its own, and timeout stops
    // a player that hangs.
    const int status = orvtest::run({"timeout", "300", "ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp",
                                     "-i", url(), "-t", "5", "-f", "null", "-"},
                                    &out);
    // Also fails when timeout had to stop ffmpeg, which could otherwise pass with empty output.
    EXPECT_EQ(0, status);
    EXPECT_EQ("", out);
}
