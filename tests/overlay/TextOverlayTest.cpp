// Text and date/time overlays: background loading, FreeType drawing, the blend,
// clipping of glyphs to the bitmap and the date/time thread.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "DateTimeOverlay.h"
#include "DeviceManager.h"
#include "DevicePaths.h"
#include "OverlayFixtures.h"
#include "TestSupport.h"
#include "TextOverlay.h"
#include "mediakit_test.h"

namespace {

// Colours are 0x00RRGGBB; the top byte plays no part in the blend.
constexpr uint32_t kWhite = 0x00FFFFFF;

// Lets the tests blend glyph bitmaps of their own.
class ProbeOverlay : public TextOverlay {
public:
    using TextOverlay::TextOverlay;
    // Takes the region mutex before the text mutex and holds both during the blend. Code that
    // needs both must keep one order, or two threads can block each other. The position may be
    // negative or beyond the bitmap, as clipping is left to __blendGlyph.
    void blendAt(const FT_Bitmap& glyph, int32_t x, int32_t y) {
        std::lock_guard<std::mutex> regionLock(mRegionMutex);
        std::lock_guard<std::mutex> textLock(mTextMutex);
        __blendGlyph(glyph, x, y);
    }
};

class TextOverlayTest : public ::testing::Test {
protected:
    // The time zone is fixed to UTC because the expected date strings are written for it; without
    // this, the machine's own zone could shift the hours.
    void SetUp() override {
        mediakit_test::reset();
        ASSERT_EQ(0, DeviceManager::systemUserCount()) << "an earlier test left users behind";
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    // Users that a failed test left behind are released before the kit is reset, so the following
    // test starts from zero.
    void TearDown() override {
        EXPECT_EQ(0, DeviceManager::systemUserCount());
        while (DeviceManager::systemUserCount() > 0) DeviceManager::checkDeinitSystem();
        mediakit_test::reset();
    }
    // The file name is built from the size alone, so a second background of equal size in the same
    // test overwrites the first. The colour is 0xRRGGBBAA, unlike the text colour.
    std::string background(unsigned w, unsigned h, uint32_t rgba) {
        const std::string path = dir.file("bg_" + std::to_string(w) + "x" + std::to_string(h) + ".png");
        orvtest::writeBox(path, w, h, rgba);
        return path;
    }
    orvtest::TempDir dir;
};

// Points at four bytes in the order blue, green, red, alpha. There is no range check, so x and y
// must lie inside the bitmap, and the vector must outlive the pointer.
const uint8_t* pixel(const std::vector<uint8_t>& bgra, int width, int x, int y) {
    return &bgra[(size_t(y) * width + x) * 4];
}

TEST_F(TextOverlayTest, BackgroundIsRoundedTo16AndSetsTheFontSize) {
    orvtest::LogCapture logs;
    // Distinct red, green and blue so the byte order shows.
    const std::string path = dir.file("bg.png");
    // Red is 0x10, green 0x20, blue 0x30 and alpha 0xC0, so the bitmap must hold the bytes 30 20
    // 10 C0. Swapped channels would show at once.
    orvtest::writeBox(path, 200, 30, 0x102030C0);
    TextOverlay overlay("hd", path, orvtest::kRobotoFont);
    // Both sides go up to a multiple of 16: 200 becomes 13 * 16 = 208 and 30 becomes 32. The log
    // still names the size of the file.
    EXPECT_EQ(208, overlay.getBackgroundWidth());
    EXPECT_EQ(32, overlay.getBackgroundHeight());
    // An offset of 8 and a font size of 16 fill the rounded height: 8 + 16 + 8 = 32.
    EXPECT_EQ(std::make_pair(8, 8), overlay.getTextOffset());
    EXPECT_TRUE(logs.contains("Creating text overlay for \"hd\" quality"));
    EXPECT_TRUE(logs.contains("Loading background image. w: 200, h: 30"));
    EXPECT_TRUE(logs.contains("Image height: 32 - Text offset: 8"));
    EXPECT_TRUE(logs.contains("Font size: 16"));

    // An empty text shows the background alone, in a region of its size.
    overlay.setText("");
    const auto size = overlay.getSize();
    EXPECT_EQ(208, size.width);
    EXPECT_EQ(32, size.height);
    EXPECT_EQ(MM_PIXEL_FORMAT_ARGB_8888, size.pixelFormat);
    const auto bitmap = overlay.copyBitmap();
    ASSERT_EQ(208u * 32u * 4u, bitmap.size());
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 208; ++x) {
            const uint8_t* p = pixel(bitmap, 208, x, y);
            // Only the file's own 200 x 30 pixels carry colour. The 8 columns and 2 rows gained by
            // rounding must stay zero in all four bytes, or a border would show in the video.
            if (x < 200 && y < 30) {
                ASSERT_EQ(0x30, p[0]) << x << "," << y;  // blue
                ASSERT_EQ(0x20, p[1]);                   // green
                ASSERT_EQ(0x10, p[2]);                   // red
                ASSERT_EQ(0xC0, p[3]);                   // alpha
            } else {
                ASSERT_EQ(0, p[0] | p[1] | p[2] | p[3]) << "padding is transparent at " << x << "," << y;
            }
        }
    }
    // The bitmap has been drawn but no update has handed it to the kit, so it is still waiting.
    EXPECT_TRUE(overlay.isDirty());
}

TEST_F(TextOverlayTest, MissingFilesFailTheConstructor) {
    orvtest::LogCapture logs;
    const std::string missing = dir.file("datetime-bg_none.png");
    // Caught by hand, since EXPECT_THROW would not give access to the message.
    try {
        TextOverlay overlay("none", missing, orvtest::kRobotoFont);
        FAIL() << "constructed without a background";
    } catch (const std::runtime_error& e) {
        const std::string text = e.what();
        EXPECT_EQ(0u, text.find("PNG decoder error. ")) << text;
        // 78 is LodePNG's error for a file that cannot be opened. The path follows it, so the log
        // tells which file is missing.
        EXPECT_NE(std::string::npos, text.find(" (78), filename=" + missing)) << text;
        EXPECT_TRUE(logs.contains(text));
    }
    // The background is valid here, so the constructor gets past the picture and fails at the
    // font.
    EXPECT_THROW(TextOverlay("hd", background(64, 32, 0x000000FF), dir.file("nofont.ttf")), std::runtime_error);
    EXPECT_TRUE(logs.contains("Unable to load font"));
}

TEST_F(TextOverlayTest, DefaultFilesComeFromTheDeviceRootsVendorFolder) {
    // Works once the device root is filled; otherwise the error names the path.
    try {
        TextOverlay overlay("hd");
        EXPECT_EQ(32, overlay.getBackgroundHeight());
    } catch (const std::runtime_error& e) {
        // The expected path is built with devicePath, so the check follows whatever device root is
        // in use.
        EXPECT_NE(std::string::npos,
                  std::string(e.what()).find("filename=" + orv::devicePath("/vendor/datetime-bg_hd.png")))
            << e.what();
    }
}

// Each byte moves from the background towards the text colour by coverage / 255, and alpha moves
// towards 255 in the same way. The arrays are in the order blue, green, red, alpha.
TEST_F(TextOverlayTest, BlendFollowsCoverage) {
    struct Case {
        uint8_t bg[4];
        uint8_t coverage;
        uint32_t color;
        uint8_t want[4];
    };
    // Coverage 51 is a fifth of 255: over 100 100 100 with alpha 64, blue and green give 100 * 204
    // / 255 = 80, red gives 33405 / 255 = 131, and alpha gives (64 * 204 + 255 * 51) / 255 = 102,
    // rounded down.
    const Case cases[] = {
        {{10, 20, 30, 255}, 255, kWhite, {255, 255, 255, 255}},
        {{10, 20, 30, 255}, 0, kWhite, {10, 20, 30, 255}},
        {{0, 0, 0, 0}, 255, kWhite, {255, 255, 255, 255}},
        {{0, 0, 0, 0}, 128, kWhite, {128, 128, 128, 128}},
        {{100, 100, 100, 64}, 51, 0x00FF0000, {80, 80, 131, 102}},  // red text: (100*204 + 255*51)/255
        {{0, 0, 0, 0}, 255, 0xFF000000, {0, 0, 0, 255}},            // the colour's top byte is not used
    };
    for (const Case& c : cases) {
        uint8_t out[4];
        TextOverlay::blendPixel(c.bg, c.coverage, c.color, out);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(c.want[i], out[i]) << "byte " << i << " coverage " << int(c.coverage);
    }
}

TEST_F(TextOverlayTest, TextIsDrawnInWhiteOverTheBackground) {
    // An opaque black background has zero in its colour bytes, so any other value there comes from
    // the text.
    ProbeOverlay overlay("hd", background(200, 30, 0x000000FF), orvtest::kRobotoFont);
    overlay.setTextColor(kWhite);
    overlay.setText("88:88");
    const auto bitmap = overlay.copyBitmap();
    ASSERT_EQ(208u * 32u * 4u, bitmap.size());
    int white = 0, grey = 0, changedOutsideText = 0;
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 208; ++x) {
            const uint8_t* p = pixel(bitmap, 208, x, y);
            if (p[0] == 255 && p[1] == 255 && p[2] == 255 && p[3] == 255) ++white;
            else if (p[0] > 0 && p[0] < 255) ++grey;
            // The text starts at the offset (8, 8) and is 16 pixels high.
            if ((x < 8 || x > 80) && (p[0] | p[1] | p[2]) != 0 && x < 200 && y < 30) ++changedOutsideText;
        }
    }
    // The counts are lower bounds, not exact numbers, so small differences in how FreeType draws
    // the font do not matter.
    EXPECT_GT(white, 20) << "fully covered pixels are opaque white";
    EXPECT_GT(grey, 10) << "edges are anti-aliased";
    EXPECT_EQ(0, changedOutsideText);
    EXPECT_EQ("88:88", overlay.getText());
}

TEST_F(TextOverlayTest, UnknownAndHighCharactersAreDrawn) {
    ProbeOverlay overlay("hd", background(200, 30, 0x000000FF), orvtest::kRobotoFont);
    overlay.setTextColor(kWhite);
    overlay.setText("");
    // The reference picture without text. A bitmap that equals it would mean that the character
    // left no mark.
    const auto empty = overlay.copyBitmap();
    // A control character has no glyph of its own (index 0: the missing-glyph
    // shape); 0xE9 is a character code above 127, which must not turn negative.
    for (const std::string& text : {std::string("\x01"), std::string("\xE9")}) {
        // With a signed char, 0xE9 is -23, so it has to be made unsigned before it is used as a
        // character code; as intended it is 233.
        overlay.setText(text);
        EXPECT_NE(empty, overlay.copyBitmap()) << int(uint8_t(text[0]));
    }
}

TEST_F(TextOverlayTest, TextLongerThanTheBackgroundGrowsTheRegionWithinBounds) {
    // 100 x 20 is rounded to 112 x 32, so a width above 112 below can only come from the text.
    ProbeOverlay overlay("sd", background(100, 20, 0x000000FF), orvtest::kRobotoFont);
    overlay.setTextColor(kWhite);
    const std::string text(120, 'W');
    overlay.setText(text);  // ASan guards every bitmap and background access
    const auto size = overlay.getSize();
    EXPECT_GT(size.width, 112);
    // The grown size obeys the same rounding as the background, whatever width the text needs.
    EXPECT_EQ(0, size.width % 16);
    EXPECT_EQ(0, size.height % 16);
    const auto bitmap = overlay.copyBitmap();
    ASSERT_EQ(size_t(size.width) * size.height * 4, bitmap.size());
    // The background sits in the top-left corner of the larger bitmap.
    EXPECT_EQ(255, pixel(bitmap, size.width, 0, 0)[3]);
    // A shorter text later keeps the larger region (no new kit region).
    mediakit_test::clearCallLog();
    // The new text needs less room than the region has, so the region is kept and no create call
    // may appear in the log just cleared.
    overlay.setText("W");
    const auto names = mediakit_test::callNames();
    EXPECT_EQ(names.end(), std::find(names.begin(), names.end(), "AW_MPI_RGN_Create"));
    EXPECT_EQ(size.width, overlay.getSize().width);
}

TEST_F(TextOverlayTest, GlyphsAreClippedToTheBitmap) {
    ProbeOverlay overlay("hd", background(64, 32, 0x000000FF), orvtest::kRobotoFont);
    overlay.setTextColor(kWhite);
    // Gives the overlay a bitmap with nothing but the background on it, which the blends below
    // then draw on.
    overlay.setText("");
    // Full coverage throughout, so each pixel the glyph reaches turns plain white and the clipped
    // edges are sharp.
    std::vector<unsigned char> coverage(40 * 40, 255);
    FT_Bitmap glyph{};
    glyph.rows = 40;
    glyph.width = 40;
    // Equal to the width, so the rows follow each other without gaps.
    glyph.pitch = 40;
    glyph.buffer = coverage.data();
    glyph.pixel_mode = FT_PIXEL_MODE_GRAY;
    glyph.num_grays = 256;
    // Hanging over every edge of the 64 x 32 bitmap.
    overlay.blendAt(glyph, -20, -20);
    // Spans columns 44 to 83 and rows 12 to 51, of which only columns 44 to 63 and rows 12 to 31
    // lie inside the bitmap.
    overlay.blendAt(glyph, 44, 12);
    // Lies wholly outside, so nothing may be drawn or written.
    overlay.blendAt(glyph, 1000, 1000);
    const auto bitmap = overlay.copyBitmap();
    ASSERT_EQ(64u * 32u * 4u, bitmap.size());
    // The glyph at -20 covers -20 to 19 in both directions. So (19, 19) is the last white pixel,
    // while (20, 0) and (0, 20) stay black.
    EXPECT_EQ(255, pixel(bitmap, 64, 0, 0)[0]);
    EXPECT_EQ(255, pixel(bitmap, 64, 19, 19)[0]);
    EXPECT_EQ(0, pixel(bitmap, 64, 20, 0)[0]);
    EXPECT_EQ(0, pixel(bitmap, 64, 0, 20)[0]);
    EXPECT_EQ(255, pixel(bitmap, 64, 44, 12)[0]);
    EXPECT_EQ(255, pixel(bitmap, 64, 63, 31)[0]);
    // One column left of the second glyph: its clipped rows must not spill over to the
    // neighbouring pixels.
    EXPECT_EQ(0, pixel(bitmap, 64, 43, 31)[0]);
}

TEST_F(TextOverlayTest, DateTimeOverlayShowsTheShiftedLocalTime) {
    // The first argument is in nanoseconds since 1970 and the second a shift in whole hours, so -3
    // turns 12:00 into 09:00.
    EXPECT_EQ("14/12/2026 - 09:00:00", DateTimeOverlay::formatTime(1797249600LL * 1000000000LL, -3));
    // The part below a second is cut off, not rounded: 0.999999999 s later it is still 12:00:00.
    EXPECT_EQ("14/12/2026 - 12:00:00", DateTimeOverlay::formatTime(1797249600LL * 1000000000LL + 999999999, 0));
    EXPECT_EQ("01/01/1970 - 01:00:00", DateTimeOverlay::formatTime(0, 1));

    orvtest::LogCapture logs;
    // Declared outside the block, because it is checked after the overlay and its thread are gone.
    std::string threadName;
    {
        // 12:00:00 UTC on 14 December 2026.
        DateTimeOverlay overlay("hd", -3, background(200, 30, 0x000000FF), orvtest::kRobotoFont,
                                [] { return int64_t(1797249600) * 1000000000LL; });
        // The text is stored before its region is made: wait for both.
        ASSERT_TRUE(orvtest::waitFor([&] { return !overlay.getText().empty() && overlay.isCreated(); },
                                     std::chrono::seconds(10)));
        EXPECT_EQ("14/12/2026 - 09:00:00", overlay.getText());
        EXPECT_TRUE(overlay.isVisible());
        EXPECT_TRUE(overlay.isCreated());
        // The thread is named.
        DIR* tasks = opendir("/proc/self/task");
        ASSERT_NE(nullptr, tasks);
        // The thread has to be looked up while the overlay is alive. An entry whose comm file
        // cannot be opened makes getline fail and is passed over.
        while (dirent* e = readdir(tasks)) {
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            if (std::getline(comm, name) && name == "DateTime-ovl") threadName = name;
        }
        closedir(tasks);
    }
    EXPECT_EQ("DateTime-ovl", threadName);
    for (const char* line : {"Starting datetime update thread", "Stopping datetime update thread",
                             "Exiting datetime update thread", "Datetime update thread stopped"}) {
        // Two of these lines belong to stopping, so they are looked for only after the destructor
        // has run.
        EXPECT_TRUE(logs.contains(line)) << line;
    }
}

TEST_F(TextOverlayTest, DateTimeThreadRedrawsAndStopsPromptly) {
    // Atomic because the overlay's thread counts while the test reads. It is declared before the
    // overlay, so it outlives the thread that uses it.
    std::atomic<int> calls{0};
    auto overlay = std::make_unique<DateTimeOverlay>("hd", 0, background(200, 30, 0x000000FF), orvtest::kRobotoFont,
                                                     [&] {
                                                         // Each call is one second later than the previous
                                                         // one, so the shown time advances with each reading,
                                                         // not with the real clock.
                                                         ++calls;
                                                         return int64_t(calls.load()) * 1000000000LL;
                                                     });
    ASSERT_TRUE(orvtest::waitFor([&] { return calls.load() >= 3; }, std::chrono::seconds(10)));
    // The last digit is left out because the thread may have moved on since the wait. The other 20
    // characters hold for 1 to 9 seconds after midnight.
    EXPECT_EQ("01/01/1970 - 00:00:0", overlay->getText().substr(0, 20));
    const auto start = std::chrono::steady_clock::now();
    overlay.reset();
    // A generous limit for a loaded machine; what matters is that the destructor ends the thread's
    // wait and returns.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(TextOverlayTest, DateTimeThreadSurvivesAFailedRound) {
    orvtest::LogCapture logs;
    // The first region needs the media system, whose start fails once.
    mediakit_test::injectFault("AW_MPI_SYS_Init", -7);
    // The constructor must not throw: the failure occurs in the thread, which has to carry on and
    // create the region in a later round, once the fault is used up.
    DateTimeOverlay overlay("hd", 0, background(200, 30, 0x000000FF), orvtest::kRobotoFont);
    ASSERT_TRUE(orvtest::waitFor([&] { return overlay.isCreated(); }, std::chrono::seconds(10))) << logs.text();
    EXPECT_TRUE(logs.contains("MPI init failed with code: -7")) << logs.text();
    EXPECT_FALSE(overlay.getText().empty());
}

}  // namespace
