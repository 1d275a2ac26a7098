// Media system, video input, ISP, ION, clock and the test controls of the host kit.
#include <lodepng.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>

#include "KitTestHelpers.h"
#include "TestSupport.h"

using namespace kittest;
using Clock = std::chrono::steady_clock;

// Records without pointers keep the camera's layout, so fields sit at the
// offsets the callers were written against.
static_assert(sizeof(VI_ATTR_S) == 228, "VI attributes are 228 bytes");
// Checked by the compiler, so a field added, resized or moved stops the build instead of silently
// shifting what callers read and write.
static_assert(offsetof(VI_ATTR_S, nbufs) == 200 && offsetof(VI_ATTR_S, fps) == 208, "VI attribute layout");
static_assert(sizeof(VENC_CHN_ATTR_S) == 188, "encoder attributes are 188 bytes");
static_assert(offsetof(VENC_CHN_ATTR_S, level) == 40 && offsetof(VENC_CHN_ATTR_S, idrInterval) == 60 &&
                  offsetof(VENC_CHN_ATTR_S, srcPixelFormat) == 76 && offsetof(VENC_CHN_ATTR_S, rcMode) == 88 &&
                  offsetof(VENC_CHN_ATTR_S, maxBitRate) == 108 && offsetof(VENC_CHN_ATTR_S, quality) == 124 &&
                  offsetof(VENC_CHN_ATTR_S, gopMode) == 164 && offsetof(VENC_CHN_ATTR_S, gopSize) == 184,
              "encoder attribute layout");
static_assert(sizeof(MPP_SYS_CONF_S) == 260, "system configuration is 260 bytes");
// 28 words of 4 bytes make 112 bytes, with the gain control switch in word 14, at byte 56.
static_assert(sizeof(AIO_ATTR_S) == 28 * 4 && offsetof(AIO_ATTR_S, bAgcEnable) == 14 * 4, "audio attributes");
static_assert(offsetof(VIDEO_FRAME_INFO_S, width) == 0 && offsetof(VIDEO_FRAME_INFO_S, height) == 4,
              "width and height lead the frame record");

namespace {

// System start is a helper and not part of SetUp, because some tests must act first: one calls the
// kit while it is down, others set the picture source beforehand. Its ASSERT ends only the helper.
struct ViTest : KitTest {
    void initSystem() {
        MPP_SYS_CONF_S conf{};
        conf.nAlignWidth = 32;
        AW_MPI_SYS_SetConf(&conf);
        ASSERT_EQ(0, AW_MPI_SYS_Init());
    }
};

// All arguments are valid, so the missing system start is the only reason to fail. The calls run
// while the table is being filled, before any check is made.
TEST_F(ViTest, CallsBeforeSystemInitFailWithNegativeKitCodes) {
    VI_ATTR_S attr = viAttr(320, 240);
    VENC_CHN_ATTR_S venc = vencAttr(320, 240);
    RGN_ATTR_S rgn{};
    rgn.overlay.mPixelFmt = MM_PIXEL_FORMAT_ARGB_8888;
    rgn.overlay.mSize = SIZE_S{32, 32};
    CLOCK_CHN_ATTR_S clk{1, {}};
    VIDEO_FRAME_INFO_S frame{};
    struct Row {
        const char* name;
        int result;
        int module;
    } rows[] = {
        {"AW_MPI_VI_CreateVipp", AW_MPI_VI_CreateVipp(0), MOD_ID_VI},
        {"AW_MPI_VI_SetVippAttr", AW_MPI_VI_SetVippAttr(0, &attr), MOD_ID_VI},
        {"AW_MPI_VI_GetFrame", AW_MPI_VI_GetFrame(0, 0, &frame, 10), MOD_ID_VI},
        {"AW_MPI_VENC_CreateChn", AW_MPI_VENC_CreateChn(0, &venc), MOD_ID_VENC},
        {"AW_MPI_RGN_Create", AW_MPI_RGN_Create(100, &rgn), MOD_ID_RGN},
        {"ispKitInit", ispKitInit(), MOD_ID_ISP},
        {"AW_MPI_CLOCK_CreateChn", AW_MPI_CLOCK_CreateChn(0, &clk), MOD_ID_CLOCK},
        {"AW_MPI_AI_Enable", AW_MPI_AI_Enable(0), MOD_ID_AI},
        {"AW_MPI_AO_EnableChn", AW_MPI_AO_EnableChn(0, 0), MOD_ID_AO},
        {"AW_MPI_SYS_Exit", AW_MPI_SYS_Exit(), MOD_ID_SYS},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_LT(r.result, 0);
        // A kit code carries both the module that failed and the reason. Checking the two parts
        // separately shows that each module reports under its own number but with the same reason.
        EXPECT_EQ(r.module, MPP_ERR_MODULE(r.result));
        EXPECT_EQ(EN_ERR_SYS_NOTREADY, MPP_ERR_REASON(r.result));
    }
    IonAllocAttr ion{4096, 4096, 3, 0};
    // These two do not return kit codes: an allocation signals failure with a null pointer, and
    // the light value with -1.
    EXPECT_EQ(nullptr, ion_allocMem_extend(&ion));
    EXPECT_EQ(-1, ispKitGetLightValue(0));
    EXPECT_FALSE(mediakit_test::systemInitialised());
}

TEST_F(ViTest, TwoSecondsOfFramesArePacedAtTheAttributeRate) {
    initSystem();
    openPipe(0, 1920, 1080);
    VIDEO_FRAME_INFO_S f{};
    // The first frame starts the clock, so that set-up time does not count.
    ASSERT_EQ(0, AW_MPI_VI_GetFrame(0, 0, &f, 500));
    ASSERT_EQ(0, AW_MPI_VI_ReleaseFrame(0, 0, &f));
    // Taken after one complete get and release, so the two seconds cover only steady delivery.
    const auto start = Clock::now();
    int frames = 0;
    while (Clock::now() - start < std::chrono::seconds(2)) {
        ASSERT_EQ(0, AW_MPI_VI_GetFrame(0, 0, &f, 500));
        EXPECT_EQ(1920u, f.width);
        EXPECT_EQ(1080u, f.height);
        EXPECT_EQ(1920u, f.stride[0]);
        // Chroma follows luma with no gap, 1920 * 1080 = 2073600 bytes further on; code that
        // treats the frame as a single NV21 block depends on that.
        EXPECT_EQ(static_cast<uint8_t*>(f.virAddr[0]) + 1920 * 1080, f.virAddr[1]);
        ASSERT_EQ(0, AW_MPI_VI_ReleaseFrame(0, 0, &f));
        ++frames;
    }
    // Two seconds at 20 frames a second make 40; the margin of 2 covers frames that fall on either
    // edge of the interval.
    EXPECT_NEAR(40, frames, 2);
}

TEST_F(ViTest, AFourthUnreleasedFrameTimesOutAndABadReleaseIsRefused) {
    initSystem();
    openPipe(1, 320, 240);
    VIDEO_FRAME_INFO_S f[4]{};
    // Takes all the frames a channel lends out at once and keeps them, so the next request has
    // nothing to wait for but a release.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(0, AW_MPI_VI_GetFrame(1, 0, &f[i], 500));
    const auto t0 = Clock::now();
    int rc = AW_MPI_VI_GetFrame(1, 0, &f[3], 500);
    EXPECT_LT(rc, 0);
    EXPECT_EQ(EN_ERR_TIMEOUT, MPP_ERR_REASON(rc));
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(450));  // the full wait, no spinning
    EXPECT_EQ(3, mediakit_test::outstandingViFrames(1, 0));

    // Frames come back to their own channel, and only once.
    ASSERT_EQ(0, AW_MPI_VI_CreateVirChn(1, 1, nullptr));
    ASSERT_EQ(0, AW_MPI_VI_EnableVirChn(1, 1));
    // The frame belongs to channel 0 of this pipe. Channel 1 refuses it and leaves it outstanding,
    // which is why the proper release below still succeeds.
    EXPECT_LT(AW_MPI_VI_ReleaseFrame(1, 1, &f[0]), 0);
    EXPECT_LT(AW_MPI_VI_DestoryVirChn(1, 0), 0);  // still enabled, frames out
    ASSERT_EQ(0, AW_MPI_VI_ReleaseFrame(1, 0, &f[0]));
    EXPECT_LT(AW_MPI_VI_ReleaseFrame(1, 0, &f[0]), 0);
    // One release is enough for delivery to go on, although two frames are still held.
    EXPECT_EQ(0, AW_MPI_VI_GetFrame(1, 0, &f[3], 500));
    // The newest frame goes back first: releases need not follow the order in which frames were
    // taken.
    EXPECT_EQ(0, AW_MPI_VI_ReleaseFrame(1, 0, &f[3]));
    EXPECT_EQ(0, AW_MPI_VI_ReleaseFrame(1, 0, &f[1]));
    EXPECT_EQ(0, AW_MPI_VI_ReleaseFrame(1, 0, &f[2]));
}

// Walks a pipe through its life and tries a wrong call at each stage. The required order is create
// pipe, set attributes, enable pipe, create channel; taking down goes the other way.
TEST_F(ViTest, StrictStateChecks) {
    initSystem();
    EXPECT_LT(AW_MPI_SYS_Init(), 0);  // already up
    VI_ATTR_S a = viAttr(320, 240);
    EXPECT_LT(AW_MPI_VI_SetVippAttr(0, &a), 0);        // pipe not created
    EXPECT_LT(AW_MPI_VI_CreateVirChn(0, 0, nullptr), 0);
    ASSERT_EQ(0, AW_MPI_VI_CreateVipp(0));
    EXPECT_LT(AW_MPI_VI_CreateVipp(0), 0);             // double create
    EXPECT_LT(AW_MPI_VI_EnableVipp(0), 0);             // no attributes yet
    VI_ATTR_S bad = viAttr(321, 240);
    EXPECT_LT(AW_MPI_VI_SetVippAttr(0, &bad), 0);      // odd width
    ASSERT_EQ(0, AW_MPI_VI_SetVippAttr(0, &a));
    ASSERT_EQ(0, AW_MPI_VI_EnableVipp(0));
    ASSERT_EQ(0, AW_MPI_VI_CreateVirChn(0, 0, nullptr));
    EXPECT_LT(AW_MPI_VI_CreateVirChn(0, 0, nullptr), 0);
    // Pipes and channels are numbered 0 to 3, so 4 is the first number out of range for either.
    EXPECT_LT(AW_MPI_VI_CreateVipp(4), 0);
    EXPECT_LT(AW_MPI_VI_CreateVirChn(0, 4, nullptr), 0);
    VI_ATTR_S got{};
    ASSERT_EQ(0, AW_MPI_VI_GetVippAttr(0, &got));
    EXPECT_EQ(320u, got.format.width);
    EXPECT_EQ(20u, got.fps);
    // A pipe cannot be destroyed under an existing channel, even one that was never enabled.
    EXPECT_LT(AW_MPI_VI_DestoryVipp(0), 0);  // its channel is still there
    // A channel that is not enabled delivers nothing, after the full wait.
    VIDEO_FRAME_INFO_S f{};
    const auto t0 = Clock::now();
    EXPECT_LT(AW_MPI_VI_GetFrame(0, 0, &f, 200), 0);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(180));
    // Accepted directly because this channel was never enabled and has no frames out.
    EXPECT_EQ(0, AW_MPI_VI_DestoryVirChn(0, 0));
    EXPECT_EQ(0, AW_MPI_VI_DisableVipp(0));
    EXPECT_EQ(0, AW_MPI_VI_DestoryVipp(0));
    EXPECT_EQ(0, AW_MPI_SYS_Exit());
}

// Makes a picture in which each flip or mirror shows. For 64 x 48 the corners are 20 (top left),
// 61 (top right), 161 (bottom left) and 202 (bottom right), all different. The modulus keeps
// values within 20 to 219, so they fit a byte.
std::vector<uint8_t> asymmetricLuma(int w, int h) {
    std::vector<uint8_t> luma(size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) luma[size_t(y) * w + x] = uint8_t((x * 7 + y * 3) % 200 + 20);
    return luma;
}

TEST_F(ViTest, InjectedPictureReadsBackFlippedAndMirrored) {
    const int w = 64, h = 48;
    const std::vector<uint8_t> src = asymmetricLuma(w, h);
    mediakit_test::setViSourceLuma(2, w, h, src);
    initSystem();
    openPipe(2, w, h);
    struct Case {
        int flip, mirror;
    } cases[] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE("flip " + std::to_string(c.flip) + " mirror " + std::to_string(c.mirror));
        // Both switches are set in each case because they keep their state from the case before.
        // They take effect on an enabled pipe, with the next frame.
        ASSERT_EQ(0, AW_MPI_VI_SetVippFlip(2, c.flip));
        ASSERT_EQ(0, AW_MPI_VI_SetVippMirror(2, c.mirror));
        VIDEO_FRAME_INFO_S f{};
        ASSERT_EQ(0, AW_MPI_VI_GetFrame(2, 0, &f, 500));
        const uint8_t* y = static_cast<const uint8_t*>(f.virAddr[0]);
        int mismatches = 0;
        for (int r = 0; r < h; ++r) {
            for (int x = 0; x < w; ++x) {
                // Maps an output pixel back to its source: with both switches on, output (0, 0)
                // comes from column 63 of row 47, so it must be 202.
                int sr = c.flip ? h - 1 - r : r, sx = c.mirror ? w - 1 - x : x;
                // Differences are counted and checked once, so a wrong orientation gives one
                // failure instead of up to 3072.
                mismatches += y[r * w + x] != src[size_t(sr) * w + sx];
            }
        }
        EXPECT_EQ(0, mismatches);
        const uint8_t* vu = static_cast<const uint8_t*>(f.virAddr[1]);
        // The source supplied luma only, so chroma must be the neutral 128, or the picture would
        // be tinted.
        EXPECT_EQ(128, vu[0]);
        EXPECT_EQ(128, vu[1]);
        ASSERT_EQ(0, AW_MPI_VI_ReleaseFrame(2, 0, &f));
    }
}

TEST_F(ViTest, PngSourceIsScaledToThePipeAndStalledSourceTimesOut) {
    orvtest::TempDir dir;
    // 4x2 picture: left half white, right half black.
    std::vector<unsigned char> rgba(4 * 2 * 4);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x)
            for (int c = 0; c < 3; ++c) rgba[size_t(4 * (y * 4 + x) + c)] = x < 2 ? 255 : 0;
    // Alpha is set in a pass of its own, since the loop above writes just the three colour bytes;
    // the picture is fully opaque.
    for (int i = 0; i < 8; ++i) rgba[size_t(4 * i + 3)] = 255;
    const std::string png = dir.file("pic.png");
    ASSERT_EQ(0u, lodepng::encode(png, rgba, 4, 2));
    // A file that cannot be read is reported by the return value and does not prevent the next
    // source from being set.
    EXPECT_FALSE(mediakit_test::setViSourcePng(0, dir.file("missing.png")));
    ASSERT_TRUE(mediakit_test::setViSourcePng(0, png));
    initSystem();
    openPipe(0, 320, 176);
    VIDEO_FRAME_INFO_S f{};
    ASSERT_EQ(0, AW_MPI_VI_GetFrame(0, 0, &f, 500));
    const uint8_t* y = static_cast<const uint8_t*>(f.virAddr[0]);
    // 4:2 scaled to fit 320x176: 320x160 with 8 white rows above and below.
    EXPECT_EQ(235, y[20 * 320 + 10]);   // BT.601 white
    // Row 20 lies inside the picture. Column 10 falls in its white left half, column 300 in the
    // black right half.
    EXPECT_EQ(16, y[20 * 320 + 300]);   // black
    EXPECT_EQ(16, y[8 * 320 + 300]);
    // Rows 8 to 167 hold the picture, so 7 and 168 are the border rows next to it. Column 300 is
    // used because the picture is black there; on the left, border and picture would both be
    // white.
    EXPECT_EQ(235, y[7 * 320 + 300]);   // border
    EXPECT_EQ(235, y[168 * 320 + 300]);
    ASSERT_EQ(0, AW_MPI_VI_ReleaseFrame(0, 0, &f));

    mediakit_test::setViSourceStalled(0, true);
    // A stalled source looks like a camera that stopped: the request times out. Once the stall is
    // lifted the same pipe delivers again without being reopened.
    EXPECT_LT(AW_MPI_VI_GetFrame(0, 0, &f, 150), 0);
    mediakit_test::setViSourceStalled(0, false);
    ASSERT_EQ(0, AW_MPI_VI_GetFrame(0, 0, &f, 500));
    ASSERT_EQ(0, AW_MPI_VI_ReleaseFrame(0, 0, &f));
}

TEST_F(ViTest, DefaultPatternMovesAndGeneratorsDrawEachFrame) {
    initSystem();
    openPipe(0, 320, 240);
    VIDEO_FRAME_INFO_S a{}, b{};
    ASSERT_EQ(0, AW_MPI_VI_GetFrame(0, 0, &a, 500));
    // Both frames are held together, so they occupy different buffers and can be compared.
    // Releasing the first one earlier would allow its memory to be reused.
    ASSERT_EQ(0, AW_MPI_VI_GetFrame(0, 0, &b, 500));
    EXPECT_NE(0, std::memcmp(a.virAddr[0], b.virAddr[0], 320 * 240));
    EXPECT_GT(b.pts, a.pts);
    EXPECT_EQ(a.frameId + 1, b.frameId);
    ASSERT_EQ(0, AW_MPI_VI_ReleaseFrame(0, 0, &a));
    ASSERT_EQ(0, AW_MPI_VI_ReleaseFrame(0, 0, &b));

    // The generator gets a frame number and has to fill the whole NV21 buffer, chroma included.
    // Luma is n % 200, so the brightness tells which frame was drawn.
    mediakit_test::setViSourceGenerator(0, [](uint64_t n, uint8_t* nv21, int w, int h) {
        std::memset(nv21, int(n % 200), size_t(w) * h);
        // Rounding up gives an odd height its last chroma row; here it is 120 rows for 240.
        std::memset(nv21 + size_t(w) * h, 128, size_t(w) * ((h + 1) / 2));
    });
    ASSERT_EQ(0, AW_MPI_VI_GetFrame(0, 0, &a, 500));
    ASSERT_EQ(0, AW_MPI_VI_GetFrame(0, 0, &b, 500));
    const uint8_t la = static_cast<uint8_t*>(a.virAddr[0])[0], lb = static_cast<uint8_t*>(b.virAddr[0])[0];
    // One step of brightness between two frames shows that the generator ran once for each, with
    // its number going up by one.
    EXPECT_EQ(la + 1, lb);
    ASSERT_EQ(0, AW_MPI_VI_ReleaseFrame(0, 0, &a));
    ASSERT_EQ(0, AW_MPI_VI_ReleaseFrame(0, 0, &b));
}

// Channel 2 is created without attributes and still delivers 150 x 87, so the size comes from the
// pipe.
TEST_F(ViTest, SecondChannelOfAPipeSharesItsSizeAndOddHeightsWork) {
    initSystem();
    openPipe(3, 150, 87);
    ASSERT_EQ(0, AW_MPI_VI_CreateVirChn(3, 2, nullptr));
    ASSERT_EQ(0, AW_MPI_VI_EnableVirChn(3, 2));
    VIDEO_FRAME_INFO_S f{};
    ASSERT_EQ(0, AW_MPI_VI_GetFrame(3, 2, &f, 500));
    EXPECT_EQ(150u, f.width);
    EXPECT_EQ(87u, f.height);
    EXPECT_EQ(MM_PIXEL_FORMAT_YVU_SEMIPLANAR_420, f.pixelFormat);
    // The frame is writable until released (detectors blank it in place).
    std::memset(f.virAddr[0], 0, 150 * 87);
    // 87 luma rows need 44 chroma rows, (87 + 1) / 2. Writing all of them checks that the buffer
    // has room for the rounded-up row.
    std::memset(f.virAddr[1], 128, 150 * 44);
    ASSERT_EQ(0, AW_MPI_VI_ReleaseFrame(3, 2, &f));
}

TEST_F(ViTest, CallLogAndFaultInjection) {
    initSystem();
    // Called after system start, so the list compared below begins with the first CreateVipp.
    mediakit_test::clearCallLog();
    // The 2 picks the second call by that name: the first passes, the second returns the code, the
    // third passes again.
    mediakit_test::injectFault("AW_MPI_VI_CreateVipp", MPP_DEF_ERR(MOD_ID_VI, EN_ERR_INJECTED), 2);
    EXPECT_EQ(0, AW_MPI_VI_CreateVipp(0));
    EXPECT_EQ(MPP_DEF_ERR(MOD_ID_VI, EN_ERR_INJECTED), AW_MPI_VI_CreateVipp(1));
    // Success also shows that the failed call left nothing behind: had it created pipe 1, this
    // would be refused as a double create.
    EXPECT_EQ(0, AW_MPI_VI_CreateVipp(1));  // one shot
    EXPECT_EQ(0, AW_MPI_VI_SetVippFlip(1, 1));
    const std::vector<std::string> want = {"AW_MPI_VI_CreateVipp(0)", "AW_MPI_VI_CreateVipp(1)",
                                           "AW_MPI_VI_CreateVipp(1)", "AW_MPI_VI_SetVippFlip(1,1)"};
    // The log holds the failed call as well, in order, with its arguments and no spaces between
    // them.
    EXPECT_EQ(want, mediakit_test::callLog());
    // With a count of -1 the fault starts at the first call and repeats until clearFaults().
    mediakit_test::injectFault("ispKitInit", -5, 1, -1);
    EXPECT_EQ(-5, ispKitInit());
    EXPECT_EQ(-5, ispKitInit());
    mediakit_test::clearFaults();
    EXPECT_EQ(0, ispKitInit());
}

// A light level exists only between ispKitRun and ispKitStop; outside of that the answer is -1,
// even though a value has been set.
TEST_F(ViTest, IspLightLevelOnlyWhileRunning) {
    initSystem();
    mediakit_test::setLightValue(300);
    EXPECT_EQ(-1, ispKitGetLightValue(0));
    EXPECT_LT(ispKitRun(0), 0);  // not initialised
    ASSERT_EQ(0, ispKitInit());
    ASSERT_EQ(0, ispKitRun(0));
    EXPECT_EQ(300, ispKitGetLightValue(0));
    mediakit_test::setLightValue(421);
    // The level is read anew on each call, so a change shows without restarting.
    EXPECT_EQ(421, ispKitGetLightValue(0));
    // Exit is refused while a device runs: stop first, then exit.
    EXPECT_LT(ispKitExit(), 0);  // still running
    ASSERT_EQ(0, ispKitStop(0));
    EXPECT_EQ(-1, ispKitGetLightValue(0));
    ASSERT_EQ(0, ispKitExit());
}

TEST_F(ViTest, IonBuffersAndClockBookkeeping) {
    initSystem();
    // 52500 bytes aligned to 4096. The size is no multiple of the alignment, and the memset below
    // touches every requested byte.
    IonAllocAttr attr{52500, 4096, 3, 0};
    void* p = ion_allocMem_extend(&attr);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % 4096);
    std::memset(p, 1, 52500);
    const uint32_t phys = ion_getMemPhyAddr(p);
    EXPECT_NE(0u, phys);
    // An address inside the block translates too, with the same offset, so callers may pass on a
    // pointer to part of a buffer.
    EXPECT_EQ(phys + 100, ion_getMemPhyAddr(static_cast<char*>(p) + 100));
    EXPECT_EQ(0, ion_flushCache(p, 52500));
    EXPECT_EQ(1u, mediakit_test::ionAllocations());
    EXPECT_EQ(0, ion_freeMem(p));
    // The address is unknown after the first free, so a second one is answered with -1.
    EXPECT_EQ(-1, ion_freeMem(p));
    EXPECT_EQ(0u, mediakit_test::ionAllocations());

    CLOCK_CHN_ATTR_S clk{1, {}};
    EXPECT_LT(AW_MPI_CLOCK_Start(0), 0);
    ASSERT_EQ(0, AW_MPI_CLOCK_CreateChn(0, &clk));
    EXPECT_LT(AW_MPI_CLOCK_CreateChn(0, &clk), 0);
    EXPECT_EQ(0, AW_MPI_CLOCK_Start(0));
    EXPECT_LT(AW_MPI_CLOCK_Start(0), 0);
    EXPECT_EQ(0, AW_MPI_CLOCK_Stop(0));
    EXPECT_EQ(0, AW_MPI_CLOCK_DestroyChn(0));
    MPP_CHN_S clock{MOD_ID_CLOCK, 0, 0}, ao{MOD_ID_AO, 0, 0};
    // Clock channel 0 was destroyed two lines up, so making a link does not require the channel to
    // exist.
    EXPECT_EQ(0, AW_MPI_SYS_Bind(&clock, &ao));
    EXPECT_EQ(0, AW_MPI_SYS_UnBind(&clock, &ao));
    // A link can be undone once; the second attempt finds none.
    EXPECT_LT(AW_MPI_SYS_UnBind(&clock, &ao), 0);
}

// Exits with a pipe open and a frame still held. Destroying the parts one by one would be refused
// in that state, but a system exit clears it all.
TEST_F(ViTest, SystemExitTearsDownWhatIsLeftAndCanStartAgain) {
    initSystem();
    openPipe(0, 320, 240);
    VIDEO_FRAME_INFO_S f{};
    ASSERT_EQ(0, AW_MPI_VI_GetFrame(0, 0, &f, 500));
    ASSERT_EQ(0, AW_MPI_SYS_Exit());
    EXPECT_FALSE(mediakit_test::systemInitialised());
    initSystem();
    openPipe(0, 320, 240);  // nothing left over from the first run
    // Reuses the record of the frame lost at exit. That frame is not released: it went away with
    // the first run.
    ASSERT_EQ(0, AW_MPI_VI_GetFrame(0, 0, &f, 500));
    ASSERT_EQ(0, AW_MPI_VI_ReleaseFrame(0, 0, &f));
}

// One thread per pipe takes frames and changes settings at the same time, to show that pipes do
// not disturb one another.
TEST_F(ViTest, ConcurrentReadersOnTwoPipes) {
    initSystem();
    openPipe(0, 320, 240);
    openPipe(1, 160, 120);
    std::atomic<int> got[2]{{0}, {0}};
    std::vector<std::thread> threads;
    for (int p = 0; p < 2; ++p) {
        // p is captured by value because the loop variable changes while the thread runs; got
        // outlives the threads, which are joined before it is read.
        threads.emplace_back([p, &got] {
            for (int i = 0; i < 10; ++i) {
                VIDEO_FRAME_INFO_S f{};
                if (AW_MPI_VI_GetFrame(p, 0, &f, 500) != 0) continue;
                // The flip is switched while the thread still holds a frame, so settings change in
                // the middle of delivery and not just between frames.
                AW_MPI_VI_SetVippFlip(p, i & 1);
                // Counts only a complete get and release. Failures are not reported in the thread;
                // they leave the total below 10 for the checks at the end.
                if (AW_MPI_VI_ReleaseFrame(p, 0, &f) == 0) ++got[p];
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(10, got[0].load());
    EXPECT_EQ(10, got[1].load());
}

}  // namespace
