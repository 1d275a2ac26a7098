// VideoCapture over the host media kit: configuration checks, the slot it
// holds, real paced frames, flip and mirror read back from an injected picture.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "DeviceManager.h"
#include "TestSupport.h"
#include "VideoCapture.h"
#include "mediakit_test.h"

using nlohmann::json;

namespace {

// Each test starts and ends with a reset media kit and no system users, so a capture that fails to
// give back its share is reported in the test that caused it. A test that deliberately leaves a
// user behind has to drop it before its body ends.
class VideoCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        mediakit_test::reset();
        ASSERT_EQ(0, DeviceManager::systemUserCount());
    }
    // Runs after the test body, when captures held in local variables have already been destroyed,
    // so the count covers their destructors too.
    void TearDown() override {
        EXPECT_EQ(0, DeviceManager::systemUserCount());
        mediakit_test::reset();
    }

    static int count(const std::vector<std::string>& names, const std::string& name) {
        int n = 0;
        for (const auto& s : names) n += s == name;
        return n;
    }

    // As a member it exists before SetUp and outlives TearDown, so messages from constructors and
    // destructors within a test are captured as well.
    orvtest::LogCapture logs;
};

// The fields are checked in the order input, virtual channel, quality, and the first problem
// decides the message. The array therefore fails on the input field. A boolean is not accepted as
// a number. Input 4 is refused while input 3 is opened by later tests.
TEST_F(VideoCaptureTest, ConfigurationErrors) {
    struct Row {
        json config;
        std::string error;
    } rows[] = {
        {json::array({0, 0, "hd"}), "Video input field missing or with wrong type"},
        {json{{"video_input", "0"}, {"video_virtual_channel", 0}, {"video_quality", "hd"}},
         "Video input field missing or with wrong type"},
        {json{{"video_input", true}, {"video_virtual_channel", 0}, {"video_quality", "hd"}},
         "Video input field missing or with wrong type"},
        {json{{"video_virtual_channel", 0}, {"video_quality", "hd"}}, "Video input field missing or with wrong type"},
        {json{{"video_input", 0}, {"video_quality", "hd"}}, "Video virtual channel field missing or with wrong type"},
        {json{{"video_input", 0}, {"video_virtual_channel", nullptr}, {"video_quality", "hd"}},
         "Video virtual channel field missing or with wrong type"},
        {json{{"video_input", 0}, {"video_virtual_channel", 0}, {"video_quality", 5}},
         "Video quality field missing or with wrong type"},
        {json{{"video_input", 0}, {"video_virtual_channel", 0}}, "Video quality field missing or with wrong type"},
        {json{{"video_input", 0}, {"video_virtual_channel", 0}, {"video_quality", "uhd"}},
         "Video quality \"uhd\" not found in map!"},
        {json{{"video_input", 4}, {"video_virtual_channel", 0}, {"video_quality", "hd"}},
         "Invalid video input index 4, virtual channel: 0"},
        {json{{"video_input", 0}, {"video_virtual_channel", -1}, {"video_quality", "hd"}},
         "Invalid video input index 0, virtual channel: -1"},
        {json{{"video_input", 1e12}, {"video_virtual_channel", 0}, {"video_quality", "hd"}},
         "Invalid video input index -2147483648, virtual channel: 0"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.config.dump());
        // Cleared in every round so that the log holds just the calls of this one constructor.
        mediakit_test::clearCallLog();
        try {
            VideoCapture capture(r.config, false, false);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(r.error, e.what());
        }
        // Nothing was taken.
        EXPECT_TRUE(mediakit_test::callLog().empty());
        EXPECT_EQ(0, DeviceManager::systemUserCount());
    }
}

// Numbers may arrive as unsigned or fractional JSON values, and fractions are cut off, not
// rounded: 1.7 opens input 1 and 0.2 opens channel 0. The quality name alone selects the size and
// the pixel format.
TEST_F(VideoCaptureTest, OpensThePipeAtTheQualityWithTwentyFramesPerSecond) {
    struct Row {
        json config;
        int pipe, chn, width, height;
        const char* fourcc;
    } rows[] = {
        {json{{"video_input", 1.7}, {"video_virtual_channel", 0}, {"video_quality", "motion"}}, 1, 0, 300, 175, "NM21"},
        {json{{"video_input", 2u}, {"video_virtual_channel", 3}, {"video_quality", "qr"}}, 2, 3, 1280, 720, "NM21"},
        {json{{"video_input", 0}, {"video_virtual_channel", 0.2}, {"video_quality", "sd"}}, 0, 0, 854, 480, "LC22"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.config.dump());
        // Destroyed at the end of each round, which gives its slot back before the next row opens
        // another.
        VideoCapture capture(r.config, false, false);
        EXPECT_EQ(r.pipe, capture.getPipe());
        EXPECT_EQ(r.chn, capture.getVirtualChannel());
        EXPECT_EQ(r.width, capture.getWidth());
        EXPECT_EQ(r.height, capture.getHeight());
        EXPECT_EQ(20, capture.getFrameRate());
        const VI_ATTR_S& a = capture.getInputAttributes();
        EXPECT_EQ(9u, a.type);
        EXPECT_EQ(1u, a.memtype);
        EXPECT_EQ(uint32_t(r.width), a.format.width);
        EXPECT_EQ(uint32_t(r.height), a.format.height);
        // Compares the four format characters as they lie in memory, which avoids spelling the
        // code as an integer.
        EXPECT_EQ(0, std::memcmp(&a.format.pixelformat, r.fourcc, 4));
        EXPECT_EQ(1u, a.format.field);
        EXPECT_EQ(3u, a.nbufs);
        EXPECT_EQ(2u, a.nplanes);
        EXPECT_EQ(20u, a.fps);
        EXPECT_EQ(2u, a.capturemode);
        EXPECT_TRUE(DeviceManager::isVideoChannelHeld(r.pipe, r.chn));
        // Reads the attributes back from the kit and compares the complete structure, so a value
        // that the capture reports but never applied would be found.
        VI_ATTR_S kit{};
        ASSERT_EQ(0, AW_MPI_VI_GetVippAttr(r.pipe, &kit));
        EXPECT_EQ(0, std::memcmp(&kit, &a, sizeof(kit)));
    }
}

TEST_F(VideoCaptureTest, TwoSecondsOfFramesArePaced) {
    VideoCapture capture(json{{"video_input", 2}, {"video_virtual_channel", 0}, {"video_quality", "motion"}}, false,
                         false);
    VIDEO_FRAME_INFO_S f{};
    // The first frame is fetched before the clock starts, so that start-up delay does not count
    // towards the measured rate.
    capture.getFrame(f);
    capture.releaseFrame(f);
    const auto start = std::chrono::steady_clock::now();
    int frames = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(2)) {
        capture.getFrame(f);
        EXPECT_EQ(300u, f.width);
        EXPECT_EQ(175u, f.height);
        EXPECT_EQ(300u, f.stride[0]);
        capture.releaseFrame(f);
        ++frames;
    }
    // Two seconds at 20 frames per second give 40 frames, and 38 to 42 are accepted. This works
    // because getFrame waits for the next frame instead of returning the same one again.
    EXPECT_NEAR(40, frames, 2);
}

TEST_F(VideoCaptureTest, FrameErrorsCarryTheKitCode) {
    VideoCapture a(json{{"video_input", 0}, {"video_virtual_channel", 0}, {"video_quality", "motion_small"}}, false,
                   false);
    VideoCapture b(json{{"video_input", 0}, {"video_virtual_channel", 1}, {"video_quality", "motion_small"}}, false,
                   false);
    // Room for the three frames that may be out together, which matches the three buffers
    // requested from the kit, and for the one that must be refused.
    VIDEO_FRAME_INFO_S f[4]{};
    for (int i = 0; i < 3; ++i) a.getFrame(f[i]);
    try {
        a.getFrame(f[3]);  // a fourth frame while three are out
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        // Searching backwards from position 0 can only match at the very start, so this is a
        // prefix test. The prefix ends in a minus sign: the code must be negative, while its value
        // is left open.
        EXPECT_EQ(0, std::string(e.what()).rfind("Unable to capture video frame. Error code: -", 0)) << e.what();
    }
    try {
        b.releaseFrame(f[0]);  // not its frame
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(0, std::string(e.what()).rfind("Unable to release video frame. Error code: -", 0)) << e.what();
    }
    // The refused release through the other capture must not have affected the first frame, so its
    // owner can still return all three.
    for (int i = 0; i < 3; ++i) a.releaseFrame(f[i]);
}

TEST_F(VideoCaptureTest, FlipAndMirrorReadBackFromAnInjectedPicture) {
    const int w = 300, h = 175;
    // The pattern differs at all four corners, so every combination of flip and mirror is told
    // apart. Top left is 16, top right 16 + 99 = 115, bottom left 16 + 174 = 190. Bottom right
    // wraps from 273 to 73 and gives 89. Values stay between 16 and 215 and fit a byte.
    std::vector<uint8_t> luma(size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) luma[size_t(y) * w + x] = uint8_t(16 + (x / 3 + y) % 200);
    // Set before the capture is opened, and with the exact size of the "motion" quality, so the
    // pixels can be compared one to one.
    mediakit_test::setViSourceLuma(1, w, h, luma);
    VideoCapture capture(json{{"video_input", 1}, {"video_virtual_channel", 0}, {"video_quality", "motion"}}, true,
                         false);
    auto check = [&](bool flip, bool mirror) {
        SCOPED_TRACE(std::string("flip ") + (flip ? "1" : "0") + " mirror " + (mirror ? "1" : "0"));
        VIDEO_FRAME_INFO_S f{};
        capture.getFrame(f);
        // Plane 0 holds the brightness values. Indexing by width is valid because the stride
        // equals the width of 300 at this quality, as the pacing test checks.
        const uint8_t* y = static_cast<const uint8_t*>(f.virAddr[0]);
        // Mismatches are counted and reported once, since one expectation per pixel could print
        // 52500 failures. With flip set, output row 0 must equal source row 174; with mirror set,
        // column 0 must equal column 299.
        int bad = 0;
        for (int r = 0; r < h; ++r)
            for (int x = 0; x < w; ++x)
                bad += y[size_t(r) * w + x] != luma[size_t(flip ? h - 1 - r : r) * w + (mirror ? w - 1 - x : x)];
        EXPECT_EQ(0, bad);
        capture.releaseFrame(f);
    };
    check(true, false);  // applied by the constructor
    EXPECT_TRUE(capture.isFlipped());
    capture.mirror(true);
    check(true, true);
    capture.flip(false);
    check(false, true);

    mediakit_test::clearCallLog();
    capture.flip(false);
    capture.mirror(true);
    EXPECT_TRUE(mediakit_test::callLog().empty());  // no kit call for an unchanged state
    EXPECT_TRUE(logs.contains("Flip already in state 0"));
    EXPECT_TRUE(logs.contains("Mirror already in state 1"));
    capture.flip(true);
    // The log was still empty after the two calls without effect, so this single entry is the
    // complete kit traffic of one real change. Mirror has to stay on, which the next check
    // confirms from the pixels.
    EXPECT_EQ((std::vector<std::string>{"AW_MPI_VI_SetVippFlip(1,1)"}), mediakit_test::callLog());
    check(true, true);
}

TEST_F(VideoCaptureTest, SecondCaptureOnTheSameSlotFailsUntilTheFirstIsGone) {
    const json config{{"video_input", 0}, {"video_virtual_channel", 0}, {"video_quality", "hd"}};
    // Held by pointer so that the test can end its life midway and watch the slot become free.
    auto first = std::make_unique<VideoCapture>(config, false, false);
    try {
        VideoCapture second(config, false, false);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("Video input at index 0, virtual channel: 0 already taken!", e.what());
    }
    // The failed constructor must not release a slot that belongs to the first capture.
    EXPECT_TRUE(DeviceManager::isVideoChannelHeld(0, 0));
    first.reset();
    EXPECT_FALSE(DeviceManager::isVideoChannelHeld(0, 0));
    VideoCapture second(config, false, false);
    VIDEO_FRAME_INFO_S f{};
    // Fetching a frame shows that the reopened slot really delivers pictures and is not merely
    // marked as taken.
    second.getFrame(f);
    EXPECT_EQ(1280u, f.width);
    second.releaseFrame(f);
}

TEST_F(VideoCaptureTest, KitStartFailurePropagatesAndTakesNothing) {
    // Nothing clears this fault before the second attempt, so that attempt can succeed only if the
    // fault applies to a single call.
    mediakit_test::injectFault("AW_MPI_VI_EnableVipp", -9);
    const json config{{"video_input", 3}, {"video_virtual_channel", 0}, {"video_quality", "qr"}};
    EXPECT_THROW(VideoCapture(config, false, false), std::exception);
    // A constructor that throws gets no destructor call, so the slot has to be given back on the
    // error path itself.
    EXPECT_FALSE(DeviceManager::isVideoChannelHeld(3, 0));
    VideoCapture capture(config, false, false);  // the same configuration works afterwards
    EXPECT_TRUE(DeviceManager::isVideoChannelHeld(3, 0));
    DeviceManager::checkDeinitSystem();  // the system user the failed start kept
}

TEST_F(VideoCaptureTest, ReleaseFailureIsLoggedOnceAndNotThrown) {
    auto capture = std::make_unique<VideoCapture>(
        json{{"video_input", 3}, {"video_virtual_channel", 1}, {"video_quality", "motion"}}, false, false);
    mediakit_test::injectFault("AW_MPI_VI_DestoryVipp", -4);
    // Destructors are noexcept by default, so an exception leaving this one would end the process.
    // The failure can therefore only be logged.
    EXPECT_NO_THROW(capture.reset());
    int lines = 0;
    // Adds 1 for every captured line that contains the message, so a repeated report would fail as
    // well as a missing one.
    for (const std::string& line : logs.lines()) lines += line.find("Error releasing video device: ") != std::string::npos;
    EXPECT_EQ(1, lines);
    DeviceManager::checkDeinitSystem();  // the system user the failed release left
}

}  // namespace
