// MotionDetector over the host media kit: scenes drawn frame by frame into its
// capture, its settings in a private boot environment.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "Base64.h"
#include "CaptureFailure.h"
#include "DeviceManager.h"
#include "MotionDetector.h"
#include "PersistenceManager.h"
#include "TestSupport.h"
#include "mediakit_test.h"
#include "motion.h"

using nlohmann::json;

// Gives the tests the block size, the frame pace and the blanking step directly; without it they
// would have to be inferred from fired or missing callbacks.
class MotionDetectorTestPeer {
public:
    static void mask(MotionDetector& d, VIDEO_FRAME_INFO_S& frame) { d.__maskBlockedBlocks(frame); }
    static int32_t blockWidth(const MotionDetector& d) { return d.mBlockWidth; }
    static int32_t blockHeight(const MotionDetector& d) { return d.mBlockHeight; }
    static int32_t framePace(const MotionDetector& d) { return d.mFramePace; }
};

namespace {

constexpr int kPipe = 2;  // the default capture's pipe
const auto kPatience = std::chrono::seconds(20);

// A scene drawn into the capture's frames: grey, with a box of vertical
// stripes that moves 4 pixels a frame while moving is on.
struct Scene {
    std::atomic<uint64_t> lastFrame{0};
    std::atomic<bool> moving{true};
    std::atomic<int> position{0};
    uint8_t background = 128;
    uint8_t stripe = 240;
    int boxX = 40, boxY = 60, boxW = 32, boxH = 40, travel = 120;

    void draw(uint64_t frameNumber, uint8_t* nv21, int w, int h) {
        lastFrame = frameNumber;
        std::memset(nv21, background, size_t(w) * size_t(h));
        // Neutral chroma of 128 behind the luma. The half height is rounded up, 88 rows for a
        // height of 175, so the last odd luma row has its colour too.
        std::memset(nv21 + size_t(w) * size_t(h), 128, size_t(w) * size_t((h + 1) / 2));
        // The position follows from the frame number rather than from a running sum: frame 7 gives
        // 28, frame 30 gives 120 % 120 = 0 and the box jumps back. With moving off the box stays
        // where it last was.
        if (moving) position = int((frameNumber * 4) % uint64_t(travel));
        const int x0 = boxX + position;
        // Two background columns alternate with two stripe columns, a pattern of period 4. That is
        // also the step per frame, so the overlapping parts of two successive positions look alike
        // and the change shows at the left and right ends of the box. Parts beyond the picture are
        // cut off.
        for (int y = boxY; y < boxY + boxH && y < h; ++y)
            for (int x = x0; x < x0 + boxW && x < w; ++x)
                if (((x - x0) / 2) % 2) nv21[size_t(y) * size_t(w) + size_t(x)] = stripe;
    }
};

struct Events {
    std::atomic<int> count{0};
    std::atomic<uint64_t> firstFrame{UINT64_MAX};
    Scene* scene = nullptr;
    static void callback(void* argument) {
        auto* e = static_cast<Events*>(argument);
        uint64_t none = UINT64_MAX;
        // The exchange succeeds for the first event, as later ones no longer find the largest
        // value that stands for no event yet. A failed exchange overwrites its expected value, so
        // none has to be a fresh local in each call.
        e->firstFrame.compare_exchange_strong(none, e->scene->lastFrame.load());
        ++e->count;
    }
};

class MotionDetectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        mediakit_test::reset();
        events.scene = &scene;
        mediakit_test::setViSourceGenerator(
            kPipe, [this](uint64_t n, uint8_t* nv21, int w, int h) { scene.draw(n, nv21, w, h); });
    }
    void TearDown() override {
        // Detectors are locals of the test bodies, so they are destroyed by now; a system user or
        // ION buffer still counted was left behind by the test.
        EXPECT_EQ(0, DeviceManager::systemUserCount());
        EXPECT_EQ(0u, mediakit_test::ionAllocations());
        mediakit_test::reset();
    }

    static void store(const json& document) {
        PersistenceManager::getInstance().set("motion_detector", document.dump());
    }
    static std::string stored() { return PersistenceManager::getInstance().get("motion_detector"); }
    static json defaults() {
        return json{{"video_input", 2},   {"video_virtual_channel", 0}, {"video_quality", "motion"},
                    {"motion_fps", 10},   {"sensitivity", "high"},      {"hor_grid_size", 25},
                    {"ver_grid_size", 25}, {"active_grid", ""}};
    }
    std::unique_ptr<MotionDetector> start() {
        return std::make_unique<MotionDetector>(false, false, &Events::callback, &events);
    }
    // Lines the detector itself logged.
    std::vector<std::string> detectorLines() const {
        std::vector<std::string> out;
        for (const auto& l : logs.lines())
            if (l.find("<MotionDetector:") != std::string::npos) out.push_back(l);
        return out;
    }
    bool framesPassed(uint64_t n) {
        return orvtest::waitFor([&] { return scene.lastFrame >= n; }, kPatience);
    }

    orvtest::ScopedBootEnv env;
    orvtest::LogCapture logs;
    Scene scene;
    Events events;
};

TEST_F(MotionDetectorTest, MovingBoxFiresAtTheFourthAnalysedFrameAtTheEarliest) {
    auto detector = start();
    ASSERT_TRUE(orvtest::waitFor([&] { return events.count >= 3; }, kPatience));
    // Every second frame is analysed (frames 1, 3, 5, 7 counted from 0); the
    // first only primes, the second has no previous mean, the third starts a run.
    EXPECT_EQ(7u, events.firstFrame.load());
    detector.reset();
    EXPECT_TRUE(detectorLines().empty());
    EXPECT_EQ("", stored());  // the defaults are not stored
}

TEST_F(MotionDetectorTest, StaticDarkAndBlankedScenesStayQuiet) {
    // The static scene has strong stripes but no movement; the dark one moves, but with a
    // background of 5 and stripes of 30. Contrast without movement and movement in the dark must
    // both pass without an event.
    struct Row {
        const char* name;
        bool moving;
        uint8_t background, stripe;
    } rows[] = {
        {"static", false, 128, 240},
        {"dark", true, 5, 30},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        scene.moving = r.moving;
        scene.background = r.background;
        scene.stripe = r.stripe;
        // Without this, framesPassed(40) could be satisfied at once by the number left from the
        // previous row.
        scene.lastFrame = 0;
        events.count = 0;
        auto detector = start();
        ASSERT_TRUE(framesPassed(40));
        detector.reset();
        EXPECT_EQ(0, events.count.load());
    }
}

TEST_F(MotionDetectorTest, BoxInsideBlockedBlocksStaysQuietAndOutsideFires) {
    // The box rests until the zone is set; motion before that could raise an event that the check
    // for zero would count.
    scene.moving = false;
    auto detector = start();
    // Blocks are 12 x 7: the box travels over columns 40..191 and rows 60..99,
    // inside blocks x 3..15 and y 8..14.
    json zones = json::array();
    for (int x = 3; x <= 15; ++x)
        for (int y = 8; y <= 14; ++y) zones.push_back({{"x", x}, {"y", y}});
    detector->setBlockingZone(zones);
    const uint64_t from = scene.lastFrame;
    scene.moving = true;
    // 40 frames exceed the 30 positions of a full sweep, so the box has passed over its whole path
    // before the count is checked.
    ASSERT_TRUE(framesPassed(from + 40));
    EXPECT_EQ(0, events.count.load());

    // One row of blocks less: the box's lower edge shows, and that is motion.
    json fewer = json::array();
    for (int x = 3; x <= 15; ++x)
        for (int y = 8; y <= 12; ++y) fewer.push_back({{"x", x}, {"y", y}});
    // The new list replaces the old grid. Its last block row, 12, ends at picture row 12 * 7 + 6 =
    // 90, while the box reaches down to row 99, so its lowest nine rows are visible.
    detector->setBlockingZone(fewer);
    ASSERT_TRUE(orvtest::waitFor([&] { return events.count >= 1; }, kPatience));
    detector.reset();
    EXPECT_TRUE(detectorLines().empty());
}

TEST_F(MotionDetectorTest, FramePacingAndStoredRateLimits) {
    // The pace is 20 divided by the rate, fraction dropped: 20 / 7 gives 2 and 20 / 6 gives 3. The
    // fourth analysed frame is then 4 * pace - 1, for instance 4 * 3 - 1 = 11. The refused rates
    // 0, -3, 21 and 1e12 fall back to 10, so pace 2, with a warning; 1e12 also covers a number too
    // large for a 32-bit integer.
    struct Row {
        json motionFps;
        int32_t pace;
        uint64_t firstFrame;  // the fourth analysed frame, counted from 0
        bool warned;
    } rows[] = {
        {20, 1, 3, false}, {10, 2, 7, false}, {7, 2, 7, false},  {6, 3, 11, false}, {7.9, 2, 7, false},
        {0, 2, 7, true},   {-3, 2, 7, true},  {21, 2, 7, true},  {1e12, 2, 7, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.motionFps.dump());
        // Each row counts its frames from 0 again, which the exact firstFrame value relies on. The
        // generator has to be set after the reset, as in SetUp.
        mediakit_test::reset();
        mediakit_test::setViSourceGenerator(
            kPipe, [this](uint64_t n, uint8_t* nv21, int w, int h) { scene.draw(n, nv21, w, h); });
        events.count = 0;
        events.firstFrame = UINT64_MAX;
        json doc = defaults();
        doc["motion_fps"] = r.motionFps;
        store(doc);
        const size_t before = detectorLines().size();
        auto detector = start();
        EXPECT_EQ(r.pace, MotionDetectorTestPeer::framePace(*detector));
        ASSERT_TRUE(orvtest::waitFor([&] { return events.count >= 1; }, kPatience));
        detector.reset();
        EXPECT_EQ(r.firstFrame, events.firstFrame.load());
        const auto lines = detectorLines();
        ASSERT_EQ(before + (r.warned ? 1 : 0), lines.size());
        if (r.warned) {
            EXPECT_NE(std::string::npos, lines.back().find("[Warning] Stored motion_fps"));
            EXPECT_NE(std::string::npos, lines.back().find("using 10"));
        }
    }
}

TEST_F(MotionDetectorTest, StoredConfigurationFallbacks) {
    struct Row {
        const char* name;
        std::string text;
        json expected;  // the configuration in force
        std::vector<std::pair<uint32_t, uint32_t>> blocked;
        int warnings;
    };
    json lowNoGrid = defaults();
    // "low" is a valid value, yet with active_grid missing the whole document is dropped and the
    // default "high" applies.
    lowNoGrid["sensitivity"] = "low";
    lowNoGrid.erase("active_grid");
    json wrongType = defaults();
    wrongType["hor_grid_size"] = "25";
    json unknownSensitivity = defaults();
    // An unknown sensitivity costs one value and not the document: it becomes "mid", which is not
    // the default "high", and nothing is logged.
    unknownSensitivity["sensitivity"] = "ultra";
    json unknownExpected = defaults();
    unknownExpected["sensitivity"] = "mid";
    // 25 x 25 blocks need 625 bits, so 79 bytes. Block (x, y) is bit y * 25 + x, lowest bit first;
    // (24, 24) is bit 624, the first one in byte 78.
    std::vector<uint8_t> bits(79, 0);
    bits[0] = 0x01;
    bits[78] = 0x01;
    json withGrid = defaults();
    withGrid["active_grid"] = orv::base64Encode(bits);
    json shortGrid = defaults();
    // Valid base64 of three bytes instead of 79: the text stays in the configuration, but no block
    // is taken from it and nothing is logged.
    shortGrid["active_grid"] = "AAAA";
    json brokenGrid = defaults();
    brokenGrid["active_grid"] = "AA$A";
    json zeroGrid = withGrid;
    // The zero size alone is put back to 25; the stored grid fits that size again and its blocks
    // stay in force.
    zeroGrid["hor_grid_size"] = 0;
    json zeroGridExpected = withGrid;
    json tallGrid = defaults();
    // The picture has 175 rows, so 176 blocks would be less than one pixel high.
    tallGrid["ver_grid_size"] = 176;
    json smallGrid = defaults();
    smallGrid["hor_grid_size"] = 10.9;
    smallGrid["ver_grid_size"] = 5;
    std::vector<uint8_t> smallBits(7, 0);  // 10 x 5 blocks
    smallBits[0] = 0x01;                   // (0, 0)
    smallBits[6] = 0x02;                   // bit 49: (9, 4)
    smallGrid["active_grid"] = orv::base64Encode(smallBits);

    const Row rows[] = {
        {"unset", "", defaults(), {}, 0},
        {"not JSON", "{\"motion_fps\":", defaults(), {}, 0},
        {"an array", "[1,2]", defaults(), {}, 0},
        {"a key missing", lowNoGrid.dump(), defaults(), {}, 0},
        {"a wrong type", wrongType.dump(), defaults(), {}, 0},
        {"unknown sensitivity", unknownSensitivity.dump(), unknownExpected, {}, 0},
        {"stored grid", withGrid.dump(), withGrid, {{0, 0}, {24, 24}}, 0},
        {"grid of another length", shortGrid.dump(), shortGrid, {}, 0},
        {"malformed grid", brokenGrid.dump(), defaults(), {}, 1},
        {"zero grid size", zeroGrid.dump(), zeroGridExpected, {{0, 0}, {24, 24}}, 1},
        {"grid taller than the picture", tallGrid.dump(), defaults(), {}, 1},
        {"small grid", smallGrid.dump(), smallGrid, {{0, 0}, {9, 4}}, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        PersistenceManager::getInstance().set("motion_detector", r.text);
        const size_t before = detectorLines().size();
        auto detector = start();
        EXPECT_EQ(r.expected, detector->getConfiguration());
        std::vector<std::pair<uint32_t, uint32_t>> blocked;
        for (const auto& item : detector->getBlockingZone())
            blocked.emplace_back(item["x"].get<uint32_t>(), item["y"].get<uint32_t>());
        EXPECT_EQ(r.blocked, blocked);
        EXPECT_EQ(before + size_t(r.warnings), detectorLines().size());
        EXPECT_EQ(r.text, stored());  // nothing is written back
        detector.reset();
    }
}

TEST_F(MotionDetectorTest, SmallGridBlocksReachThePictureEdges) {
    json doc = defaults();
    doc["hor_grid_size"] = 10.9;  // truncated to 10: blocks of 30 x 35
    doc["ver_grid_size"] = 5;
    store(doc);
    auto detector = start();
    EXPECT_EQ(30, MotionDetectorTestPeer::blockWidth(*detector));
    EXPECT_EQ(35, MotionDetectorTestPeer::blockHeight(*detector));
    detector->setBlockingZone(json::parse(R"([{"x":9,"y":4},{"x":0,"y":0}])"));
    EXPECT_EQ(json::parse(R"([{"x":0,"y":0},{"x":9,"y":4}])"), detector->getBlockingZone());
    // 50 blocks: 7 bytes.
    const json saved = json::parse(stored());
    EXPECT_EQ(7u, orv::base64Decode(saved["active_grid"].get<std::string>()).size());
}

TEST_F(MotionDetectorTest, BlankingCoversTheBlocksAndTheLastOnesReachTheEdges) {
    auto detector = start();
    EXPECT_EQ(12, MotionDetectorTestPeer::blockWidth(*detector));
    EXPECT_EQ(7, MotionDetectorTestPeer::blockHeight(*detector));
    detector->setBlockingZone(json::parse(R"([{"x":24,"y":24},{"x":1,"y":2}])"));

    // The frame has a luma plane and no chroma address, so blanking has to confine itself to
    // virAddr[0].
    std::vector<uint8_t> luma(300 * 175, 200);
    VIDEO_FRAME_INFO_S frame{};
    frame.width = 300;
    frame.height = 175;
    frame.virAddr[0] = luma.data();
    MotionDetectorTestPeer::mask(*detector, frame);
    auto blank = [&](int x, int y) { return luma[size_t(y) * 300 + size_t(x)] == 0; };
    int zeros = 0;
    for (uint8_t v : luma) zeros += v == 0;
    // Block (24, 24): columns 288..299, rows 168..174; block (1, 2): 12..23, 14..20.
    EXPECT_EQ(12 * 7 + 12 * 7, zeros);
    EXPECT_TRUE(blank(288, 168));
    EXPECT_TRUE(blank(299, 174));
    EXPECT_FALSE(blank(287, 168));
    EXPECT_FALSE(blank(288, 167));
    EXPECT_TRUE(blank(12, 14));
    EXPECT_TRUE(blank(23, 20));
    EXPECT_FALSE(blank(24, 20));
    EXPECT_FALSE(blank(12, 21));

    // On a 7 x 7 grid the last block takes the rest: 300 = 6 * 42 + 48.
    detector.reset();
    json doc = defaults();
    doc["hor_grid_size"] = 7;
    doc["ver_grid_size"] = 7;
    store(doc);
    detector = start();
    detector->setBlockingZone(json::parse(R"([{"x":6,"y":6}])"));
    std::fill(luma.begin(), luma.end(), uint8_t(200));
    MotionDetectorTestPeer::mask(*detector, frame);
    zeros = 0;
    for (uint8_t v : luma) zeros += v == 0;
    // 175 divides evenly into 7 * 25, so just the width has a remainder: the last block spans
    // columns 252 to 299 and rows 150 to 174, 48 * 25 = 1200 pixels.
    EXPECT_EQ((300 - 6 * 42) * (175 - 6 * 25), zeros);
    EXPECT_TRUE(blank(299, 174));
    EXPECT_TRUE(blank(252, 150));
    EXPECT_FALSE(blank(251, 150));
}

TEST_F(MotionDetectorTest, SetBlockingZoneStoresTheGrid) {
    auto detector = start();
    EXPECT_TRUE(detector->getBlockingZone().is_null());
    detector->setBlockingZone(json::parse(R"([{"x":24,"y":1},{"x":0,"y":0}])"));
    EXPECT_EQ(json::parse(R"([{"x":0,"y":0},{"x":24,"y":1}])"), detector->getBlockingZone());
    json saved = json::parse(stored());
    const std::string grid = saved["active_grid"].get<std::string>();
    EXPECT_EQ(108u, grid.size());
    // Block (24, 1) is bit 1 * 25 + 24 = 49, which is bit 1 of byte 6 and so the value 0x02.
    std::vector<uint8_t> bits(79, 0);
    bits[0] = 0x01;  // bit 0
    bits[6] = 0x02;  // bit 49
    EXPECT_EQ(bits, orv::base64Decode(grid));
    json expected = defaults();
    expected["active_grid"] = grid;
    // Compact, members in key order.
    EXPECT_EQ(expected.dump(), stored());
    EXPECT_EQ(stored().find(' '), std::string::npos);

    // A later detector starts with the stored grid.
    detector.reset();
    detector = start();
    EXPECT_EQ(json::parse(R"([{"x":0,"y":0},{"x":24,"y":1}])"), detector->getBlockingZone());

    // Fractions are cut; an empty array clears everything and stores zeros.
    detector->setBlockingZone(json::parse(R"([{"x":3.7,"y":24.9}])"));
    EXPECT_EQ(json::parse(R"([{"x":3,"y":24}])"), detector->getBlockingZone());
    detector->setBlockingZone(json::array());
    EXPECT_TRUE(detector->getBlockingZone().is_null());
    EXPECT_EQ(orv::base64Encode(std::vector<uint8_t>(79, 0)), json::parse(stored())["active_grid"]);
    detector.reset();
    EXPECT_TRUE(detectorLines().empty());
}

TEST_F(MotionDetectorTest, RefusedZonesChangeNothing) {
    auto detector = start();
    // A zone is set first, so that a refusal which cleared or partly changed the grid would show.
    detector->setBlockingZone(json::parse(R"([{"x":3,"y":4}])"));
    const std::string before = stored();
    const json zoneBefore = detector->getBlockingZone();
    // 1e12 is caught by the size check, before it could be narrowed to 32 bits. Negative numbers
    // get past that check and turn up as unsigned values: -1 becomes 2^32 - 1 = 4294967295, and
    // -2.5 is cut to -2, which gives 4294967294.
    struct Row {
        const char* zones;
        const char* error;
    } rows[] = {
        {R"({"x":0})", "JSON Object to configure grid is not an array"},
        {R"("[]")", "JSON Object to configure grid is not an array"},
        {R"([{"x":"3","y":1}])", "Item with x field missing or with wrong type"},
        {R"([{"y":1}])", "Item with x field missing or with wrong type"},
        {R"([5])", "Item with x field missing or with wrong type"},
        {R"([{"x":1}])", "Item with y field missing or with wrong type"},
        {R"([{"x":1,"y":null}])", "Item with y field missing or with wrong type"},
        {R"([{"x":30,"y":1}])", "Item with x size greater than the grid itself"},
        {R"([{"x":1e12,"y":1}])", "Item with x size greater than the grid itself"},
        {R"([{"x":1,"y":26}])", "Item with y size greater than the grid itself"},
        {R"([{"x":0,"y":0},{"x":2,"y":"a"}])", "Item with y field missing or with wrong type"},
        // Inside the size check yet outside the grid: refused before the grid changes.
        {R"([{"x":25,"y":1}])", "Invalid block index: (25, 1)"},
        {R"([{"x":1,"y":1},{"x":0,"y":25}])", "Invalid block index: (0, 25)"},
        {R"([{"x":-1,"y":0}])", "Invalid block index: (4294967295, 0)"},
        {R"([{"x":0,"y":-2.5}])", "Invalid block index: (0, 4294967294)"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.zones);
        try {
            detector->setBlockingZone(json::parse(r.zones));
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(r.error, e.what());
        }
        // Both the grid in use and the stored text must be untouched, also when a valid item came
        // before the refused one.
        EXPECT_EQ(zoneBefore, detector->getBlockingZone());
        EXPECT_EQ(before, stored());
    }
}

TEST_F(MotionDetectorTest, SetSensitivityStoresAndSetsTheThreshold) {
    auto detector = start();
    EXPECT_EQ(1, ivaMotionContext()->countThreshold);  // "high"
    EXPECT_EQ(20, ivaMotionContext()->edgeThreshold);
    try {
        // A name the map does not have is an error here, while an unknown name in the stored
        // document is quietly turned into "mid".
        detector->setSensitivity("medium");
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("Sensitivity \"medium\" not found in sensitivity map.", e.what());
    }
    EXPECT_EQ("", stored());
    EXPECT_EQ(1, ivaMotionContext()->countThreshold);

    // The threshold falls as the sensitivity rises: 8, 3, 1. "low" comes back at the end to show
    // that the threshold can also go up again after "high".
    const std::pair<const char*, int32_t> rows[] = {{"low", 8}, {"mid", 3}, {"high", 1}, {"low", 8}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.first);
        detector->setSensitivity(r.first);
        EXPECT_EQ(r.second, ivaMotionContext()->countThreshold);
        EXPECT_EQ(r.first, json::parse(stored())["sensitivity"]);
        EXPECT_EQ(r.first, detector->getConfiguration()["sensitivity"]);
    }
    json expected = defaults();
    expected["sensitivity"] = "low";
    EXPECT_EQ(expected.dump(), stored());

    // The mended values are what is stored.
    detector.reset();
    json doc = defaults();
    // The rate 0 is mended to 10 on loading, but the stored text keeps the 0 until a setter writes
    // the whole configuration.
    doc["motion_fps"] = 0;
    store(doc);
    detector = start();
    detector->setSensitivity("mid");
    EXPECT_EQ(10, json::parse(stored())["motion_fps"]);
}

TEST_F(MotionDetectorTest, StartFailuresLeaveNothingBehind) {
    {
        // The slot is taken.
        VideoCapture other(json{{"video_input", 2}, {"video_virtual_channel", 0}, {"video_quality", "qr"}}, false,
                           false);
        EXPECT_ANY_THROW(start());
    }
    EXPECT_EQ(0, DeviceManager::systemUserCount());

    mediakit_test::injectFault("ion_allocMem_extend", -1);
    try {
        start();
        ADD_FAILURE() << "started";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("Unable to allocate the motion frame buffer", e.what());
    }
    EXPECT_EQ(0, DeviceManager::systemUserCount());
    // The channel has to be free again although the constructor threw; the destructor of a
    // detector that was not finished does not run, so it cannot do this.
    EXPECT_FALSE(DeviceManager::isVideoChannelHeld(2, 0));
}

TEST_F(MotionDetectorTest, FramesLargerThanTheBufferAreSkipped) {
    // Another user opened the pipe first at a larger size: the detector's
    // channel delivers frames of that size.
    VideoCapture other(json{{"video_input", 2}, {"video_virtual_channel", 1}, {"video_quality", "sd"}}, false, false);
    // The other capture uses virtual channel 1, so the detector can still open channel 0 on the
    // same pipe.
    auto detector = start();
    ASSERT_TRUE(framesPassed(30));
    detector.reset();
    // The box moves and would have fired first at frame 7 in frames that fit, so 30 frames without
    // an event mean that they were skipped.
    EXPECT_EQ(0, events.count.load());
}

TEST_F(MotionDetectorTest, StopsWithAStalledSourceAndWithoutCallback) {
    mediakit_test::setViSourceStalled(kPipe, true);
    auto detector = start();
    // Gives the detector time to get into its wait for a frame, the state in which stopping is to
    // be tested.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    detector.reset();  // returns after at most one frame wait

    mediakit_test::setViSourceStalled(kPipe, false);
    auto quiet = std::make_unique<MotionDetector>(false, false, nullptr, nullptr);
    // The moving box can lead to a detection from frame 7 on, so 20 frames take the detector past
    // the point where it must do without a callback.
    ASSERT_TRUE(framesPassed(20));
    quiet.reset();
}

// A capture that fails at once on every request is retried after a short rest, with one
// warning rather than one per request; detection goes on once frames come back.
TEST_F(MotionDetectorTest, FailingCaptureIsNotRetriedAtOnce) {
    auto detector = start();
    ASSERT_TRUE(framesPassed(4));
    const auto failing = kittest::failCaptureFor({"AW_MPI_VI_GetFrame"}, std::chrono::seconds(1), logs);
    // Over one second, at least 5 requests show that the retrying goes on, and at most 200 mean an
    // average of 5 ms or more between them. The log limit catches a warning per request.
    EXPECT_GE(failing.requests, 5u);
    EXPECT_LE(failing.requests, 200u);
    EXPECT_LE(failing.logBytes, 2048u);
    EXPECT_TRUE(logs.contains("[Warning] Unable to capture video frame. Error code: -3"));
    const int before = events.count.load();
    EXPECT_TRUE(orvtest::waitFor([&] { return events.count.load() > before; }, kPatience));
}

TEST_F(MotionDetectorTest, FlipAndMirrorReachTheCapture) {
    auto detector = std::make_unique<MotionDetector>(true, false, &Events::callback, &events);
    EXPECT_TRUE(detector->isFlipped());
    EXPECT_TRUE(detector->getVideoCapture()->isFlipped());
    // Cleared so that the calls found below come from the two setters and not from the start,
    // where flip was already on.
    mediakit_test::clearCallLog();
    detector->mirror(true);
    detector->flip(false);
    EXPECT_TRUE(detector->isMirrored());
    EXPECT_FALSE(detector->isFlipped());
    EXPECT_TRUE(detector->getVideoCapture()->isMirrored());
    const auto log = mediakit_test::callLog();
    EXPECT_NE(std::find(log.begin(), log.end(), "AW_MPI_VI_SetVippMirror(2,1)"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "AW_MPI_VI_SetVippFlip(2,0)"), log.end());
}

}  // namespace
