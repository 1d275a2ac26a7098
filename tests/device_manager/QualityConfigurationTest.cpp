// The quality table: every row the callers rely on, and its errors.
#include <gtest/gtest.h>

#include <thread>

#include "DeviceManager.h"
#include "TestSupport.h"

namespace {

// The first letter lands in the lowest byte: 'N' 0x4E, 'M' 0x4D, '2' 0x32 and '1' 0x31 give
// 0x31324D4E.
constexpr uint32_t NM21 = 'N' | ('M' << 8) | ('2' << 16) | ('1' << 24);
constexpr uint32_t LC22 = 'L' | ('C' << 8) | ('2' << 16) | ('2' << 24);

// First in this program: concurrent first calls all see the whole table.
TEST(QualityConfigurationTest, ConcurrentFirstCallsAgree) {
    std::vector<std::thread> threads;
    // Sized before the threads start, so each thread writes its own element and the vector never
    // reallocates under them.
    std::vector<QualityConfiguration> results(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([i, &results] { results[i] = DeviceManager::getQualityConfiguration("fhd", 20); });
    // The joins must come before the results are read; after them no thread is still writing.
    for (auto& t : threads) t.join();
    for (const auto& q : results) {
        EXPECT_EQ(1920, q.width);
        EXPECT_EQ(2464000, q.bitrate);
    }
}

// An fps of 0 is accepted with bitrate 0 even for "fhd". The motion qualities also take a non-zero
// fps and keep bitrate 0: "motion" at 10 returns fps 10, bitrate 0.
TEST(QualityConfigurationTest, Rows) {
    struct Row {
        const char* quality;
        int fps;
        QualityConfiguration want;
    } rows[] = {
        {"fhd", 20, {1920, 1080, 20, 2464000, LC22, 35}},
        {"fhd", 15, {1920, 1080, 15, 1908000, LC22, 35}},
        {"hd", 20, {1280, 720, 20, 1392000, LC22, 35}},
        {"hd", 15, {1280, 720, 15, 928000, LC22, 35}},
        {"sd", 20, {854, 480, 20, 610000, LC22, 35}},
        {"sd", 15, {854, 480, 15, 438000, LC22, 35}},
        {"fhd", 0, {1920, 1080, 0, 0, LC22, 35}},
        {"qr", 0, {1280, 720, 0, 0, NM21, 32}},
        {"motion", 0, {300, 175, 0, 0, NM21, 32}},
        {"motion_small", 0, {150, 87, 0, 0, NM21, 32}},
        {"motion", 10, {300, 175, 10, 0, NM21, 32}},
        {"motion", 1, {300, 175, 1, 0, NM21, 32}},
        {"motion_small", 5, {150, 87, 5, 0, NM21, 32}},
    };
    for (const Row& r : rows) {
        // Names the failing row, for example "hd at 15", as all rows share the same checks.
        SCOPED_TRACE(std::string(r.quality) + " at " + std::to_string(r.fps));
        QualityConfiguration q = DeviceManager::getQualityConfiguration(r.quality, r.fps);
        EXPECT_EQ(r.want.width, q.width);
        EXPECT_EQ(r.want.height, q.height);
        EXPECT_EQ(r.want.fps, q.fps);
        EXPECT_EQ(r.want.bitrate, q.bitrate);
        EXPECT_EQ(r.want.fourcc, q.fourcc);
        EXPECT_EQ(r.want.pixelFormat, q.pixelFormat);
    }
}

// The quality is looked up before the frame rate matters: "HD" fails by name at 20 and at 0 alike,
// so names are case-sensitive. A known quality with an unlisted rate, such as "qr" at 10, fails on
// the bitrate.
TEST(QualityConfigurationTest, ErrorsAreLoggedAndThrown) {
    struct Row {
        std::string quality;
        int fps;
        std::string text;
    } rows[] = {
        {"qr", 10, "Bitrate for 10 FPS not found in map!"},
        {"hd", 25, "Bitrate for 25 FPS not found in map!"},
        {"hd", 10, "Bitrate for 10 FPS not found in map!"},
        {"sd", 1, "Bitrate for 1 FPS not found in map!"},
        {"fhd", -20, "Bitrate for -20 FPS not found in map!"},
        {"HD", 20, "Video quality \"HD\" not found in map!"},
        {"HD", 0, "Video quality \"HD\" not found in map!"},
        {"", 20, "Video quality \"\" not found in map!"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        orvtest::LogCapture logs;
        try {
            DeviceManager::getQualityConfiguration(r.quality, r.fps);
            // Reached only if the call returns normally, which would otherwise let the row pass
            // unnoticed.
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(r.text, e.what());
        }
        // The same text must be both thrown and logged, with the log line carrying the "[Error] "
        // prefix.
        EXPECT_TRUE(logs.contains("[Error] " + r.text)) << logs.text();
    }
}

}  // namespace
