// Overlay regions and the overlay list against the host media kit: handles,
// creation and re-creation, attachment, positions and bitmap hand-over, read
// back from the kit's call log.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "DeviceManager.h"
#include "OverlayRegion.h"
#include "TestSupport.h"
#include "VideoOverlay.h"
#include "mediakit_test.h"

namespace {

// Written by FirstHandleEnvironment before the first test runs and compared with 100 in the handle
// test. Zero means that no handle was taken yet, as handles lie between 100 and 1023.
uint32_t gFirstHandle = 0;

// Takes the very first handle of the process before any test runs.
class FirstHandleEnvironment : public ::testing::Environment {
public:
    // The region lives only for this call. Its handle is used up all the same, because the counter
    // moves on with each construction and does not wait for a destruction.
    void SetUp() override {
        OverlayRegion first;
        gFirstHandle = first.getHandle();
    }
};
// Registered during static initialisation, so it is in place before the tests are started.
// GoogleTest owns the environment and deletes it, so it must not be deleted here.
const auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new FirstHandleEnvironment);

// A region whose bitmap the test fills and reads.
class TestRegion : public OverlayRegion {
public:
    // Overwrites the whole bitmap with one byte value, so a later look tells a kept bitmap from a
    // fresh one. The mutex is held because the data pointer and mDataSize must belong to the same
    // bitmap.
    void fill(uint8_t value) {
        std::lock_guard<std::mutex> lock(mRegionMutex);
        std::memset(__bitmapData(), value, mDataSize);
    }
    // Returns a copy taken under the region's mutex, so the result stays valid when the region is
    // re-created or destroyed afterwards.
    std::vector<uint8_t> bytes() {
        std::lock_guard<std::mutex> lock(mRegionMutex);
        return std::vector<uint8_t>(__bitmapData(), __bitmapData() + mDataSize);
    }
};

class OverlayRegionTest : public ::testing::Test {
protected:
    // The kit is reset first, so faults and log entries start fresh. A failed ASSERT here keeps
    // the test body from running on a wrong user count.
    void SetUp() override {
        mediakit_test::reset();
        ASSERT_EQ(0, DeviceManager::systemUserCount()) << "an earlier test left users behind";
    }
    // A leaked user is reported first and then released in a loop, so one failing test does not
    // make the next ones fail too. The kit is reset last, since releasing users still calls into
    // it.
    void TearDown() override {
        EXPECT_EQ(0, DeviceManager::systemUserCount());
        while (DeviceManager::systemUserCount() > 0) DeviceManager::checkDeinitSystem();
        mediakit_test::reset();
    }
    // Reading also empties the log, so each call returns just what happened since the previous
    // one. Tests call it without using the result to drop the calls of their preparation.
    static std::vector<std::string> takeLog() {
        auto log = mediakit_test::callLog();
        mediakit_test::clearCallLog();
        return log;
    }
    // The opening bracket is part of the match, so a call whose name merely begins with the given
    // name is not counted.
    static size_t countCalls(const std::vector<std::string>& log, const std::string& name) {
        return size_t(std::count_if(log.begin(), log.end(),
                                    [&](const std::string& l) { return l.rfind(name + "(", 0) == 0; }));
    }
    static bool allZero(const std::vector<uint8_t>& b) {
        return std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0; });
    }
};

TEST_F(OverlayRegionTest, HandlesStartAt100AndWrapAfter1023) {
    EXPECT_EQ(100u, gFirstHandle);
    // Walk the counter up to 1023 wherever earlier tests left it; the next one is 100.
    uint32_t previous = 0;
    // There are 924 handles from 100 to 1023. Even when the first one seen is 100, the wrap shows
    // in the 925th round, so 1000 rounds are enough.
    for (int i = 0; i < 1000; ++i) {
        OverlayRegion region;
        const uint32_t handle = region.getHandle();
        ASSERT_GE(handle, 100u);
        ASSERT_LE(handle, 1023u);
        // The wrap is checked before the plus-one rule below, which would expect 1024 here.
        if (previous == 1023u) {
            EXPECT_EQ(100u, handle);
            return;
        }
        // Zero marks the first round, which has no predecessor to compare with.
        if (previous != 0) {
            ASSERT_EQ(previous + 1, handle);
        }
        previous = handle;
    }
    FAIL() << "the counter never reached 1023";
}

// Construction alone must not reach the kit. A region that was neither attached nor positioned
// answers -1 for both coordinates and the layer, and counts as hidden.
TEST_F(OverlayRegionTest, NoKitCallBeforeTheFirstCreate) {
    TestRegion region;
    EXPECT_FALSE(region.isCreated());
    EXPECT_EQ(-1, region.getX());
    EXPECT_EQ(-1, region.getY());
    EXPECT_EQ(-1, region.getLayer());
    EXPECT_FALSE(region.isVisible());
    EXPECT_EQ(0u, countCalls(takeLog(), "AW_MPI_RGN_Create"));
}

// A region is kept when the new size fits into the old one and the pixel format is equal;
// otherwise it is destroyed and created anew. Each case starts from its own 320 x 64 region in
// format 10.
TEST_F(OverlayRegionTest, CreateKeepsOrRecreatesTheRegion) {
    struct Case {
        const char* name;
        OverlayRegionSize size;
        bool recreated;
    };
    const Case cases[] = {
        {"same size and format", {320, 64, 10}, false},
        {"smaller", {304, 48, 10}, false},
        {"wider", {336, 64, 10}, true},
        {"taller", {320, 80, 10}, true},
        {"other pixel format", {320, 64, 8}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestRegion region;
        region.create(0, {320, 64, 10});
        // 0xAB is neither zero nor a value a new bitmap starts with, so it survives only if the
        // bitmap is really the old one.
        region.fill(0xAB);
        // Drops the calls of the first create, so the counts below belong to the second one alone.
        takeLog();
        region.create(0, c.size);
        const auto log = takeLog();
        EXPECT_EQ(c.recreated ? 1u : 0u, countCalls(log, "AW_MPI_RGN_Create"));
        EXPECT_EQ(c.recreated ? 1u : 0u, countCalls(log, "AW_MPI_RGN_Destroy"));
        const auto bytes = region.bytes();
        if (c.recreated) {
            // Format 10 takes four bytes per pixel and format 8 takes two: the wider case gives
            // 336 * 64 * 4 = 86016 bytes, the other format 320 * 64 * 2 = 40960.
            EXPECT_EQ(size_t(c.size.width) * c.size.height * (c.size.pixelFormat == 10 ? 4 : 2), bytes.size());
            EXPECT_TRUE(allZero(bytes)) << "a new bitmap starts transparent";
            EXPECT_EQ(c.size.width, region.getSize().width);
        } else {
            // A smaller request changes neither buffer nor reported size: after asking for 304 x
            // 48 there are still 320 * 64 * 4 = 81920 bytes and the width stays 320.
            EXPECT_EQ(320u * 64u * 4u, bytes.size());
            EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](uint8_t v) { return v == 0xAB; }))
                << "a kept region keeps its contents";
            EXPECT_EQ(320, region.getSize().width);
        }
        // Being created twice still counts as one user, so one release at destruction is enough.
        EXPECT_EQ(1, DeviceManager::systemUserCount());
    }
}

TEST_F(OverlayRegionTest, ARegionIsAMediaSystemUserEvenWithoutCaptures) {
    // Nothing else holds the media system here: the region must still exist in the kit.
    {
        TestRegion region;
        region.create(0, {32, 32, 10});
        EXPECT_TRUE(region.isCreated());
        EXPECT_TRUE(mediakit_test::systemInitialised());
        // The capture starts after creation, so it covers just the update.
        orvtest::LogCapture logs;
        region.markForUpdate();
        region.update();  // the kit knows the region: the bitmap is taken
        EXPECT_FALSE(logs.contains("Unable to set bitmap")) << logs.text();
        EXPECT_EQ(1, DeviceManager::systemUserCount());
    }
    // Leaving the block destroyed the region, and with its last user gone the media system is shut
    // down.
    EXPECT_EQ(0, DeviceManager::systemUserCount());
    EXPECT_FALSE(mediakit_test::systemInitialised());
}

// A create that throws must leave no trace: no created region and no counted user. The fault hits
// one call only, so the same object can then be created normally.
TEST_F(OverlayRegionTest, FailedSystemStartLeavesTheRegionUncreated) {
    mediakit_test::injectFault("AW_MPI_SYS_Init", -1);
    TestRegion region;
    EXPECT_THROW(region.create(0, {32, 32, 10}), std::runtime_error);
    EXPECT_FALSE(region.isCreated());
    EXPECT_EQ(0, DeviceManager::systemUserCount());
    region.create(0, {32, 32, 10});
    EXPECT_TRUE(region.isCreated());
}

TEST_F(OverlayRegionTest, AttachedBeforeCreationIsAttachedOnEveryCreation) {
    TestRegion region;
    // The region does not exist in the kit yet, so channel, position and visibility can only be
    // remembered and are applied by create.
    region.attachToChannel(MOD_ID_VENC, 0, 3);
    region.setPosition({17, 16, 2});
    region.show();
    EXPECT_TRUE(region.isAttached());
    takeLog();

    region.create(0, {64, 32, 10});
    // The names are read before takeLog, which empties the log they come from.
    auto names = mediakit_test::callNames();
    auto log = takeLog();
    auto create = std::find(names.begin(), names.end(), "AW_MPI_RGN_Create");
    ASSERT_NE(names.end(), create);
    ASSERT_NE(names.end(), create + 1);
    EXPECT_EQ("AW_MPI_RGN_AttachToChn", *(create + 1));
    // Names and log lines run in parallel, so the index found in one picks the full line, with its
    // arguments, in the other.
    const std::string attach = log[size_t(create + 1 - names.begin())];
    // Channel {8,0,3}; shown, type 0, x 32, y 16, alphas 0, layer 2.
    EXPECT_NE(std::string::npos, attach.find("{8,0,3}")) << attach;
    EXPECT_NE(std::string::npos, attach.find("{1,0,32,16,0,0,2}")) << attach;

    region.create(0, {128, 32, 10});  // grows: destroyed, created and attached again
    names = mediakit_test::callNames();
    const std::vector<std::string> want = {"AW_MPI_RGN_DetachFromChn", "AW_MPI_RGN_Destroy", "AW_MPI_RGN_Create",
                                           "AW_MPI_RGN_AttachToChn"};
    std::vector<std::string> rgn;
    for (const auto& n : names) {
        // Other kit calls are left out, so the comparison below covers the exact order of the
        // region calls: detach must come before destroy, and attach after create.
        if (n.rfind("AW_MPI_RGN_", 0) == 0) rgn.push_back(n);
    }
    EXPECT_EQ(want, rgn);
}

TEST_F(OverlayRegionTest, PositionsAreRoundedUpToMultiplesOf16) {
    struct Case {
        int32_t in, out;
    };
    // Multiples of 16 stay as they are and anything between goes up: 1910 / 16 is 119.4, so it
    // becomes 120 * 16 = 1920.
    const Case cases[] = {{0, 0}, {1, 16}, {15, 16}, {16, 16}, {17, 32}, {31, 32}, {32, 32}, {1910, 1920}};
    TestRegion region;
    region.attachToChannel(MOD_ID_VENC, 0, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        // The region is never created here; the rounded values can be read back from the object
        // alone.
        region.setPosition({c.in, c.in, 7});
        EXPECT_EQ(c.out, region.getX());
        EXPECT_EQ(c.out, region.getY());
        EXPECT_EQ(7, region.getLayer()) << "the layer is not rounded";
    }
}

TEST_F(OverlayRegionTest, UpdateHandsOverOnlyChangedBitmaps) {
    orvtest::LogCapture logs;
    TestRegion region;
    region.attachToChannel(MOD_ID_VENC, 0, 0);
    region.create(0, {32, 32, 10});
    takeLog();
    // A newly created region is not dirty, so its first update sends no bitmap.
    region.update();
    EXPECT_EQ(0u, countCalls(takeLog(), "AW_MPI_RGN_SetBitMap")) << "nothing changed";

    region.markForUpdate();
    region.update();
    EXPECT_EQ(1u, countCalls(takeLog(), "AW_MPI_RGN_SetBitMap"));
    // The hand-over clears the mark, which is why the next update sends nothing.
    EXPECT_FALSE(region.isDirty());
    region.update();
    EXPECT_EQ(0u, countCalls(takeLog(), "AW_MPI_RGN_SetBitMap"));

    mediakit_test::injectFault("AW_MPI_RGN_SetBitMap", -1);
    region.markForUpdate();
    region.update();
    // The mark is cleared on failure as well, so a kit that keeps refusing does not cause a call
    // and an error line on each update.
    EXPECT_FALSE(region.isDirty()) << "a refused bitmap is not offered again until redrawn";
    size_t errors = 0;
    for (const auto& line : logs.lines()) {
        // The address between the two parts differs from run to run, so they are searched
        // separately.
        if (line.find("Unable to set bitmap. this = 0x") != std::string::npos &&
            line.find(", ret = -1") != std::string::npos)
            ++errors;
    }
    EXPECT_EQ(1u, errors) << logs.text();
}

TEST_F(OverlayRegionTest, DestroyDetachesAndKeepsTheAttachment) {
    TestRegion region;
    region.attachToChannel(MOD_ID_VENC, 0, 1);
    region.create(0, {32, 32, 10});
    takeLog();
    region.destroy();
    EXPECT_FALSE(region.isCreated());
    // The attachment outlives the kit region, so a later create can attach it to the same channel
    // again.
    EXPECT_TRUE(region.isAttached());
    const auto names = mediakit_test::callNames();
    EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "AW_MPI_RGN_DetachFromChn"));
    EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "AW_MPI_RGN_Destroy"));
    takeLog();
    region.destroy();  // not created: nothing
    EXPECT_TRUE(mediakit_test::callNames().empty());
}

TEST_F(OverlayRegionTest, OverlayListAddsOnceRemovesAndUpdates) {
    orvtest::LogCapture logs;
    VideoOverlay overlay;
    auto a = std::make_shared<TestRegion>();
    auto b = std::make_shared<TestRegion>();
    a->create(0, {16, 16, 10});
    b->create(0, {16, 16, 10});
    overlay.addRegion(a);
    // The second add of the same pointer changes nothing but the log, so two regions remain, not
    // three.
    overlay.addRegion(a);
    overlay.addRegion(b);
    EXPECT_EQ(2u, overlay.regionCount());
    EXPECT_TRUE(logs.contains("This region is already added in the region list!"));
    EXPECT_TRUE(logs.contains("Adding new overlay region"));

    takeLog();
    a->markForUpdate();
    overlay.updateRegions();
    // Both regions are visited, but b was never marked, so one bitmap is sent.
    EXPECT_EQ(1u, countCalls(takeLog(), "AW_MPI_RGN_SetBitMap"));

    overlay.removeRegion(a);
    EXPECT_TRUE(logs.contains("Removing overlay region"));
    EXPECT_EQ(1u, overlay.regionCount());
    // Removing an absent region is reported in the log and leaves the list as it is.
    overlay.removeRegion(a);
    EXPECT_TRUE(logs.contains("Tried to remove region not found in region list!"));
    a->markForUpdate();
    overlay.updateRegions();
    EXPECT_EQ(0u, countCalls(takeLog(), "AW_MPI_RGN_SetBitMap")) << "a removed region is updated by nobody";

    // The list's reference is the last one: the region goes with the list entry.
    std::weak_ptr<TestRegion> weak = b;
    b.reset();
    // The locked pointer is a temporary that dies at the end of this statement. With b already
    // reset, no owner is left if the list has let go of its entry.
    overlay.removeRegion(std::shared_ptr<OverlayRegion>(weak.lock()));
    EXPECT_TRUE(weak.expired());
}

}  // namespace
