// Video encoder channels and overlay regions of the host kit, checked against
// real H.265 (ffprobe) and the composed-frame tap.
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "KitTestHelpers.h"
#include "TestSupport.h"

using namespace kittest;

namespace {

// Brings the media system up before each test. Tests derived from this fixture start with no
// encoder channel or pipe, so each creates its own; RegionTest extends this set-up rather than
// replacing it.
struct VencTest : KitTest {
    void SetUp() override {
        KitTest::SetUp();
        MPP_SYS_CONF_S conf{};
        conf.nAlignWidth = 32;
        AW_MPI_SYS_SetConf(&conf);
        // A failed ASSERT in SetUp keeps the test body from running, so no test goes on to use a
        // system that did not start.
        ASSERT_EQ(0, AW_MPI_SYS_Init());
    }

    // Feeds n frames of a pipe into an encoder channel, as the capture loop does.
    // Returns the number of frames sent (safe to call from a helper thread).
    static int feed(int pipe, int chn, int n) {
        // A frame that does not arrive within two seconds is passed over, not retried, so the
        // result can be below n; callers compare it with the number they asked for. The frame goes
        // back to the pipe whether or not the encoder took it, because a pipe hands out no more
        // once three are held.
        int sent = 0;
        for (int i = 0; i < n; ++i) {
            VIDEO_FRAME_INFO_S f{};
            if (AW_MPI_VI_GetFrame(pipe, 0, &f, 2000) != 0) continue;
            // The comparison binds tighter than the addition, so this adds 1 for a send that
            // returned 0 and nothing for a refused one.
            sent += AW_MPI_VENC_SendFrame(chn, &f, 0) == 0;
            AW_MPI_VI_ReleaseFrame(pipe, 0, &f);
        }
        return sent;
    }

    // Feeds frames one at a time, each encoded before the next is sent, so that
    // a slow machine drops none.
    static int feedSettled(int pipe, int chn, int n) {
        // Goes through feed() with n = 1 and then waits on the channel's counters. The result of
        // the wait is not looked at: if it runs out, the next frame is sent anyway, and the caller
        // notices through the dropped count or a missing stream.
        int sent = 0;
        for (int i = 0; i < n; ++i) {
            sent += feed(pipe, chn, 1);
            orvtest::waitFor(
                [&] {
                    auto c = mediakit_test::vencCounters(chn);
                    // Each received frame ends up in one of the three other counters, so equality
                    // means nothing is still queued or being encoded. With 20 to 15 conversion, 40
                    // received balance as 10 skipped + 0 dropped + 30 encoded.
                    return c.received == c.skipped + c.dropped + c.encoded;
                },
                std::chrono::seconds(30));
        }
        return sent;
    }

    // Waits until the encoder has dealt with every frame it received.
    void settle(int chn) {
        // Same balance as in feedSettled(), but a timeout is a failure here. The ASSERT leaves
        // only this helper; the calling test carries on with its own checks.
        ASSERT_TRUE(orvtest::waitFor(
            [&] {
                auto c = mediakit_test::vencCounters(chn);
                return c.received == c.skipped + c.dropped + c.encoded;
            },
            std::chrono::seconds(30)));
    }
};

// Returns what the tool printed and ignores how the run ended, so a tool that is absent or fails
// shows up as a text mismatch in the caller's EXPECT.
std::string ffprobe(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/ffprobe"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    orvtest::run(argv, &out);
    return out;
}

// Asks for the headers before the channel is started or has seen a frame: callers need them ahead
// of the first picture, for instance to begin a file.
TEST_F(VencTest, ParameterSetsAreThereRightAfterCreate) {
    VENC_CHN_ATTR_S a = vencAttr(640, 360);
    ASSERT_EQ(0, AW_MPI_VENC_CreateChn(2, &a));
    EXPECT_LT(AW_MPI_VENC_CreateChn(2, &a), 0);  // double create
    VencHeaderData h{};
    ASSERT_EQ(0, AW_MPI_VENC_GetH264SpsPpsInfo(2, &h));
    ASSERT_GT(h.nLength, 10u);
    std::vector<uint8_t> bytes(h.pBuffer, h.pBuffer + h.nLength);
    EXPECT_EQ(0, bytes[0]);
    EXPECT_EQ(0, bytes[1]);
    EXPECT_EQ((std::vector<int>{32, 33, 34}), nalTypes(bytes));  // VPS, SPS, PPS
    VencHeaderData again{};
    ASSERT_EQ(0, AW_MPI_VENC_GetH264SpsPpsInfo(2, &again));
    // The same address on a second call lets a caller keep the pointer for the life of the
    // channel. After DestroyChn the query itself must fail.
    EXPECT_EQ(h.pBuffer, again.pBuffer);  // stable until the channel goes
    EXPECT_EQ(0, AW_MPI_VENC_DestroyChn(2));
    EXPECT_LT(AW_MPI_VENC_GetH264SpsPpsInfo(2, &h), 0);
}

// Each row starts again from a valid set of attributes and spoils one thing, so a refusal can only
// come from that field. All rows use channel 0, which therefore still does not exist when the last
// check tries to start it.
TEST_F(VencTest, RefusesAttributesItCannotHonour) {
    struct Row {
        const char* what;
        VENC_CHN_ATTR_S attr;
    };
    std::vector<Row> rows;
    VENC_CHN_ATTR_S a = vencAttr(640, 360);
    a.type = 96;
    rows.push_back({"payload", a});
    a = vencAttr(640, 360);
    a.rcMode = 3;
    rows.push_back({"rate control", a});
    a = vencAttr(640, 360);
    a.srcWidth = 0;
    rows.push_back({"size", a});
    // Source rate 15, destination rate 20: conversion can leave frames out but not invent them.
    a = vencAttr(640, 360, 15, 20);
    rows.push_back({"destination faster than source", a});
    a = vencAttr(640, 360);
    a.srcPixelFormat = 7;
    rows.push_back({"pixel format", a});
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_LT(AW_MPI_VENC_CreateChn(0, &r.attr), 0);
    }
    VENC_CHN_ATTR_S ok = vencAttr(640, 360);
    // The attributes are good here, so it is the channel number 16 that is refused.
    EXPECT_LT(AW_MPI_VENC_CreateChn(16, &ok), 0);
    EXPECT_LT(AW_MPI_VENC_StartRecvPicEx(0, nullptr), 0);  // use before create
}

// Encodes 45 frames, writes them to a file behind the parameter sets, and checks the key frame
// spacing twice: from the pack types the kit reports, and from what ffprobe decodes.
TEST_F(VencTest, EncodesDecodableHevcWithAnIdrEveryDestinationRateFrames) {
    orvtest::TempDir dir;
    openPipe(0, 640, 360);
    VENC_CHN_ATTR_S a = vencAttr(640, 360);
    ASSERT_EQ(0, AW_MPI_VENC_CreateChn(0, &a));
    VENC_FRAME_RATE_S rate{20, 20};
    ASSERT_EQ(0, AW_MPI_VENC_SetFrameRate(0, &rate));
    VIDEO_FRAME_INFO_S f{};
    ASSERT_EQ(0, AW_MPI_VI_GetFrame(0, 0, &f, 500));
    // A refused send does not take the frame over; it still has to be released to the pipe on the
    // next line.
    EXPECT_LT(AW_MPI_VENC_SendFrame(0, &f, 0), 0);  // not receiving yet
    ASSERT_EQ(0, AW_MPI_VI_ReleaseFrame(0, 0, &f));
    ASSERT_EQ(0, AW_MPI_VENC_StartRecvPicEx(0, nullptr));
    EXPECT_LT(AW_MPI_VENC_StartRecvPicEx(0, nullptr), 0);
    // Makes the kit hand out each pack in two pieces, so that the second pointer and length are
    // used every time rather than only when the ring happens to wrap.
    mediakit_test::forceVencRingWrap(0, true);

    VencHeaderData h{};
    ASSERT_EQ(0, AW_MPI_VENC_GetH264SpsPpsInfo(0, &h));
    // The packs begin directly with a picture NAL (type 19 or 1, checked below), so the parameter
    // sets must be put in front for the file to be decodable.
    std::string file(reinterpret_cast<char*>(h.pBuffer), h.nLength);
    std::vector<int> packTypes;
    // All 45 frames are encoded before the first stream is fetched, so the channel has to hold 45
    // finished streams without dropping any.
    ASSERT_EQ(45, feedSettled(0, 0, 45));
    // Each pass either adds one pack type or ends the test through an ASSERT, so a missing stream
    // cannot make this loop forever.
    while (packTypes.size() < 45) {
        VENC_STREAM_S s{};
        int rc = AW_MPI_VENC_GetStream(0, &s, 10000);
        ASSERT_EQ(0, rc);
        ASSERT_EQ(1u, s.packCount);
        EXPECT_GT(s.packs[0].len1, 0u);  // split as a ring wrap
        // Joins both pieces of the pack; the NAL scan must see them as one run of bytes, since a
        // start code may lie across the split.
        std::vector<uint8_t> bytes = packBytes(s);
        std::vector<int> types = nalTypes(bytes);
        ASSERT_FALSE(types.empty());
        EXPECT_EQ(s.packs[0].naluType, types[0]);
        packTypes.push_back(s.packs[0].naluType);
        file.append(reinterpret_cast<char*>(bytes.data()), bytes.size());
        ASSERT_EQ(0, AW_MPI_VENC_ReleaseStream(0, &s));
        EXPECT_LT(AW_MPI_VENC_ReleaseStream(0, &s), 0);  // not outstanding any more
    }
    EXPECT_EQ(0u, mediakit_test::vencCounters(0).dropped);
    for (size_t i = 0; i < packTypes.size(); ++i) {
        SCOPED_TRACE(i);
        // Type 19 is an IDR picture and type 1 an ordinary trailing one. With a destination rate
        // of 20, packs 0, 20 and 40 are IDRs, which gives the three key frames counted further
        // down.
        EXPECT_EQ(i % 20 == 0 ? 19 : 1, packTypes[i]);
    }
    orvtest::writeFile(dir.file("out.h265"), file);
    // Fields are codec, width, height and the number of frames actually read, so 45 here shows
    // that no picture was lost or undecodable.
    EXPECT_EQ("hevc,640,360,45\n",
              ffprobe({"-v", "error", "-count_frames", "-show_entries", "stream=codec_name,width,height,nb_read_frames",
                       "-of", "csv=p=0", dir.file("out.h265")}));
    std::string keys = ffprobe({"-v", "error", "-show_entries", "frame=key_frame", "-of", "csv=p=0", dir.file("out.h265")});
    EXPECT_EQ("1\n", keys.substr(0, 2));
    int keyCount = 0;
    std::istringstream in(keys);
    std::string line;
    // One line is printed per frame, so i is the frame number and can be checked against the
    // spacing of 20.
    for (int i = 0; std::getline(in, line); ++i) {
        if (line == "1") {
            ++keyCount;
            EXPECT_EQ(0, i % 20) << "key frame at " << i;
        }
    }
    EXPECT_EQ(3, keyCount);

    ASSERT_EQ(0, AW_MPI_VENC_StopRecvPic(0));
    EXPECT_LT(AW_MPI_VENC_StopRecvPic(0), 0);
    VENC_STREAM_S s{};
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_LT(AW_MPI_VENC_GetStream(0, &s, 300), 0);  // stopped: fails after the wait
    // The bound is 20 ms below the requested 300 ms to allow for timer rounding. It proves that a
    // stopped channel still waits instead of failing at once, which would make a polling caller
    // spin.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(280));
    EXPECT_EQ(0, AW_MPI_VENC_ResetChn(0));
    EXPECT_EQ(0, AW_MPI_VENC_DestroyChn(0));
}

// Runs two start/stop rounds of three frames on one channel without destroying it. If the key
// frame count ran on, the second round would begin at frame 3 and yield type 1; type 19 shows that
// starting resets it.
TEST_F(VencTest, RestartBeginsWithAnIdr) {
    openPipe(0, 320, 240);
    VENC_CHN_ATTR_S a = vencAttr(320, 240);
    ASSERT_EQ(0, AW_MPI_VENC_CreateChn(0, &a));
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(0, AW_MPI_VENC_StartRecvPicEx(0, nullptr));
        ASSERT_EQ(3, feedSettled(0, 0, 3));
        for (int i = 0; i < 3; ++i) {
            VENC_STREAM_S s{};
            ASSERT_EQ(0, AW_MPI_VENC_GetStream(0, &s, 10000));
            EXPECT_EQ(i == 0 ? 19 : 1, s.packs[0].naluType);
            ASSERT_EQ(0, AW_MPI_VENC_ReleaseStream(0, &s));
        }
        ASSERT_EQ(0, AW_MPI_VENC_StopRecvPic(0));
    }
}

// At 20 in and 15 out one frame in four is left out: of 40 frames, 10 are skipped and 30 encoded.
TEST_F(VencTest, FrameRateConversionKeepsThreeOfFour) {
    openPipe(0, 320, 240);
    VENC_CHN_ATTR_S a = vencAttr(320, 240, 20, 15);
    ASSERT_EQ(0, AW_MPI_VENC_CreateChn(1, &a));
    VENC_FRAME_RATE_S rate{20, 15};
    ASSERT_EQ(0, AW_MPI_VENC_SetFrameRate(1, &rate));
    ASSERT_EQ(0, AW_MPI_VENC_StartRecvPicEx(1, nullptr));
    int got = 0;
    // All 40 sends count as successful, because a frame skipped by rate conversion is still
    // accepted.
    ASSERT_EQ(40, feedSettled(0, 1, 40));
    for (;;) {
        VENC_STREAM_S s{};
        // Encoding has already finished, so the first failed fetch means the queue is empty, and
        // the loop can end there.
        if (AW_MPI_VENC_GetStream(1, &s, 300) != 0) break;
        ++got;
        ASSERT_EQ(0, AW_MPI_VENC_ReleaseStream(1, &s));
    }
    auto c = mediakit_test::vencCounters(1);
    EXPECT_EQ(40u, c.received);
    EXPECT_EQ(10u, c.skipped);
    EXPECT_EQ(30, got);
}

TEST_F(VencTest, DropsFramesInsteadOfStallingWhenBehind) {
    // A full-HD frame sent far faster than real time: every send returns at
    // once and the surplus is counted as dropped.
    VENC_CHN_ATTR_S a = vencAttr(1920, 1080);
    ASSERT_EQ(0, AW_MPI_VENC_CreateChn(0, &a));
    ASSERT_EQ(0, AW_MPI_VENC_StartRecvPicEx(0, nullptr));
    // One NV21 picture: 1920 * 1080 luma bytes followed by half as many for chroma, 3110400 in
    // all. It is built by hand so that the pace of a pipe does not slow the sends.
    std::vector<uint8_t> frame(1920 * 1080 * 3 / 2, 100);
    VIDEO_FRAME_INFO_S f{};
    f.width = 1920;
    f.height = 1080;
    f.virAddr[0] = frame.data();
    f.virAddr[1] = frame.data() + 1920 * 1080;
    for (int i = 0; i < 60; ++i) ASSERT_EQ(0, AW_MPI_VENC_SendFrame(0, &f, 0));
    // The counters are final only once the queue has drained; read earlier, dropped + encoded
    // could still be below 60.
    settle(0);
    auto c = mediakit_test::vencCounters(0);
    EXPECT_EQ(60u, c.received);
    EXPECT_GT(c.dropped, 0u);
    // No rate conversion applies here, so nothing is skipped and these two must account for every
    // frame.
    EXPECT_EQ(60u, c.dropped + c.encoded);
    // A frame of another size is refused.
    f.width = 1280;
    EXPECT_LT(AW_MPI_VENC_SendFrame(0, &f, 0), 0);
}

// ---- overlay regions

std::vector<uint8_t> solid(int w, int h, uint8_t b, uint8_t g, uint8_t r, uint8_t a) {
    // Widening w first makes the whole product size_t, so it cannot overflow int.
    std::vector<uint8_t> px(size_t(w) * h * 4);
    for (size_t i = 0; i < px.size(); i += 4) {
        // Bytes go blue, green, red, alpha: the order of a 32-bit ARGB word in little-endian
        // memory.
        px[i] = b;
        px[i + 1] = g;
        px[i + 2] = r;
        px[i + 3] = a;
    }
    return px;
}

// Runs two encoder channels on one flat grey pipe (luma 128), so that any other value in a
// composed frame comes from a region, and a region on one channel can be shown to be absent from
// the other.
struct RegionTest : VencTest {
    static constexpr int W = 320, H = 240;
    std::vector<uint8_t> grey = std::vector<uint8_t>(W * H, 128);

    void SetUp() override {
        VencTest::SetUp();
        mediakit_test::setViSourceLuma(0, W, H, grey);
        openPipe(0, W, H);
        for (int chn : {0, 1}) {
            VENC_CHN_ATTR_S a = vencAttr(W, H);
            ASSERT_EQ(0, AW_MPI_VENC_CreateChn(chn, &a));
            ASSERT_EQ(0, AW_MPI_VENC_StartRecvPicEx(chn, nullptr));
            mediakit_test::enableVencTap(chn, true);
        }
    }

    // Creates a region, gives it pixels and attaches it, in that order. x and y are the top left
    // corner in the frame. Failed ASSERTs leave only this helper, not the test.
    void makeRegion(RGN_HANDLE h, int w, int hh, const std::vector<uint8_t>& px, int chn, int x, int y, int layer = 1) {
        RGN_ATTR_S ra{};
        ra.enType = OVERLAY_RGN;
        ra.overlay.mPixelFmt = MM_PIXEL_FORMAT_ARGB_8888;
        ra.overlay.mSize = SIZE_S{uint32_t(w), uint32_t(hh)};
        ASSERT_EQ(0, AW_MPI_RGN_Create(h, &ra));
        std::vector<uint8_t> copy = px;
        BITMAP_S bmp{MM_PIXEL_FORMAT_ARGB_8888, uint32_t(w), uint32_t(hh), copy.data()};
        ASSERT_EQ(0, AW_MPI_RGN_SetBitMap(h, &bmp));
        // Had the kit kept the caller's pointer, the region would now be all zero and the colour
        // checks in the tests would fail.
        std::fill(copy.begin(), copy.end(), 0);  // the kit kept its own copy
        MPP_CHN_S c{MOD_ID_VENC, 0, chn};
        RGN_CHN_ATTR_S ca{};
        ca.bShow = 1;
        ca.x = x;
        ca.y = y;
        ca.mLayer = layer;
        ASSERT_EQ(0, AW_MPI_RGN_AttachToChn(h, &c, &ca));
    }

    // Region changes become visible only in a frame composed after them, so this sends exactly one
    // new frame and waits for a higher sequence number than the last. It uses EXPECT because a
    // function that returns a value cannot contain ASSERT.
    mediakit_test::ComposedFrame compose(int chn) {
        mediakit_test::ComposedFrame before, after;
        mediakit_test::lastComposedFrame(chn, before);
        EXPECT_EQ(1, feed(0, chn, 1));
        EXPECT_TRUE(orvtest::waitFor(
            [&] { return mediakit_test::lastComposedFrame(chn, after) && after.sequence > before.sequence; },
            std::chrono::seconds(10)));
        return after;
    }

    static int lumaAt(const mediakit_test::ComposedFrame& f, int x, int y) { return f.nv21[size_t(y) * f.width + x]; }
};

TEST_F(RegionTest, OpaqueAndHalfTransparentPixelsBlendIntoTheirChannelOnly) {
    makeRegion(100, 32, 32, solid(32, 32, 0, 0, 255, 255), 0, 16, 16);   // opaque red
    makeRegion(101, 32, 32, solid(32, 32, 0, 0, 255, 128), 0, 96, 16);   // half red
    makeRegion(102, 32, 32, solid(32, 32, 255, 255, 255, 255), 1, 16, 16);  // white, channel 1 only
    auto f0 = compose(0);
    ASSERT_EQ(W, f0.width);
    EXPECT_NEAR(81, lumaAt(f0, 20, 20), 1);   // BT.601 red
    // A 32 pixel region at 16 covers 16 to 47, so 47 is its last pixel and 48, below, the first
    // one outside.
    EXPECT_NEAR(81, lumaAt(f0, 47, 47), 1);
    EXPECT_EQ(128, lumaAt(f0, 15, 15));       // outside stays grey
    EXPECT_EQ(128, lumaAt(f0, 48, 48));
    // Alpha 128 of 255 is slightly over a half: 81 * 128/255 + 128 * 127/255 is about 104.4, and
    // the integer average is 104.
    EXPECT_NEAR((81 + 128) / 2, lumaAt(f0, 100, 20), 2);
    const uint8_t* vu = f0.nv21.data() + W * H;
    // Chroma has half the rows and stores V before U, so for pixel (20, 20) V is at 10 * 320 + 20
    // = 3220 bytes into the plane.
    EXPECT_GT(vu[(20 / 2) * W + 20], 200);  // V of red
    auto f1 = compose(1);
    EXPECT_EQ(235, lumaAt(f1, 20, 20));
    EXPECT_EQ(128, lumaAt(f1, 100, 20));
}

// Checks each change on a freshly composed frame: three regions shown, then one hidden, then one
// detached and one destroyed while still attached.
TEST_F(RegionTest, LayersClippingDisplayChangesAndDestroy) {
    makeRegion(200, 64, 32, solid(64, 32, 0, 0, 0, 255), 0, 0, 0);                  // black, layer 1
    makeRegion(201, 32, 32, solid(32, 32, 255, 255, 255, 255), 0, 16, 0, 2);         // white on top
    // Placed at (304, 224), so only 16 x 16 of its 48 x 48 pixels fall inside the frame. The rest
    // must be cut off, not wrapped into the next row.
    makeRegion(202, 48, 48, solid(48, 48, 255, 255, 255, 255), 0, W - 16, H - 16, 0);  // mostly outside
    auto f = compose(0);
    EXPECT_EQ(16, lumaAt(f, 5, 5));
    EXPECT_EQ(235, lumaAt(f, 20, 5));
    EXPECT_EQ(235, lumaAt(f, W - 1, H - 1));
    // (303, 223) is the pixel diagonally before the region's corner and must stay grey.
    EXPECT_EQ(128, lumaAt(f, W - 17, H - 17));

    MPP_CHN_S c{MOD_ID_VENC, 0, 0};
    RGN_CHN_ATTR_S hidden{};
    hidden.bShow = 0;
    hidden.mLayer = 2;
    hidden.x = 16;
    ASSERT_EQ(0, AW_MPI_RGN_SetDisplayAttr(201, &c, &hidden));
    f = compose(0);
    // Hiding the white region uncovers the black one beneath it at the same pixel.
    EXPECT_EQ(16, lumaAt(f, 20, 5));
    ASSERT_EQ(0, AW_MPI_RGN_DetachFromChn(200, &c));
    EXPECT_LT(AW_MPI_RGN_DetachFromChn(200, &c), 0);
    ASSERT_EQ(0, AW_MPI_RGN_Destroy(202));
    EXPECT_LT(AW_MPI_RGN_Destroy(202), 0);
    f = compose(0);
    EXPECT_EQ(128, lumaAt(f, 5, 5));
    // Destroying region 202 without detaching it first also took it off the channel.
    EXPECT_EQ(128, lumaAt(f, W - 1, H - 1));
}

TEST_F(RegionTest, RegionBookkeepingErrors) {
    RGN_ATTR_S ra{};
    ra.overlay.mPixelFmt = MM_PIXEL_FORMAT_ARGB_8888;
    ra.overlay.mSize = SIZE_S{32, 16};
    ASSERT_EQ(0, AW_MPI_RGN_Create(100, &ra));
    EXPECT_LT(AW_MPI_RGN_Create(100, &ra), 0);
    EXPECT_LT(AW_MPI_RGN_Create(1024, &ra), 0);
    std::vector<uint8_t> px(64 * 16 * 4);
    // 64 pixels wide for a region of 32: a bitmap larger than its region is refused.
    BITMAP_S tooWide{MM_PIXEL_FORMAT_ARGB_8888, 64, 16, px.data()};
    EXPECT_LT(AW_MPI_RGN_SetBitMap(100, &tooWide), 0);
    MPP_CHN_S vi{MOD_ID_VI, 0, 0};
    RGN_CHN_ATTR_S ca{};
    EXPECT_LT(AW_MPI_RGN_AttachToChn(100, &vi, &ca), 0);
    MPP_CHN_S venc{MOD_ID_VENC, 1, 0};  // the device does not matter for encoder channels
    ASSERT_EQ(0, AW_MPI_RGN_AttachToChn(100, &venc, &ca));
    EXPECT_LT(AW_MPI_RGN_AttachToChn(100, &venc, &ca), 0);
    MPP_CHN_S venc0{MOD_ID_VENC, 0, 0};
    // Attached through device 1, changed through device 0: both name the same attachment, since
    // only the channel number counts.
    EXPECT_EQ(0, AW_MPI_RGN_SetDisplayAttr(100, &venc0, &ca));
    struct SizeRow {
        int fmt;
        uint32_t w, h, bytes;
    } sizes[] = {{10, 208, 32, 208 * 32 * 4}, {8, 208, 32, 208 * 32 * 2}, {32, 208, 32, 0}};
    for (const SizeRow& r : sizes) {
        // The size comes from format and dimensions alone, so no pixel data is needed.
        BITMAP_S b{r.fmt, r.w, r.h, nullptr};
        EXPECT_EQ(r.bytes, BITMAP_S_GetdataSize(&b));
    }
}

TEST_F(VencTest, BoundChannelFeedsTheGroupInsteadOfGetStream) {
    openPipe(0, 320, 240);
    VENC_CHN_ATTR_S a = vencAttr(320, 240);
    ASSERT_EQ(0, AW_MPI_VENC_CreateChn(3, &a));
    MPP_CHN_S venc{MOD_ID_VENC, 0, 3}, mux{MOD_ID_MUX, 0, 0};
    // Bound before the channel starts, so that the very first stream already goes to the group.
    ASSERT_EQ(0, AW_MPI_SYS_Bind(&venc, &mux));
    ASSERT_EQ(0, AW_MPI_VENC_StartRecvPicEx(3, nullptr));
    ASSERT_EQ(3, feedSettled(0, 3, 3));
    VENC_STREAM_S s{};
    // All three frames were encoded, as the counter below confirms, yet none is left for
    // GetStream: a bound channel does not queue for both.
    EXPECT_LT(AW_MPI_VENC_GetStream(3, &s, 200), 0);
    EXPECT_EQ(3u, mediakit_test::vencCounters(3).encoded);
}

}  // namespace
