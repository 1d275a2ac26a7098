// Frames per second of the host kit's H.265 encoder at the encoder qualities,
// on the kit's default moving pattern. One picture at a time (send, then wait
// for the encoded picture), as the capture loop feeds one channel.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "mediakit.h"
#include "mediakit_test.h"

namespace {

// Times one encoder channel at three picture sizes. Each run configures the kit, copies 20
// captured pictures into memory, opens the H.265 channel and then times a loop that sends one
// picture and waits for its stream before sending the next. Capture must come first, because the
// loop replays those copies in a ring and never touches the capture channel again. The kit's state
// is global, so a run calls reset on entry, after a failed channel set-up and at the end.
struct Quality {
    const char* name;
    int width, height;
};

const Quality kQualities[] = {{"fhd", 1920, 1080}, {"hd", 1280, 720}, {"sd", 854, 480}};

void BM_KitEncoder(benchmark::State& state) {
    const Quality& q = kQualities[state.range(0)];
    state.SetLabel(q.name);
    mediakit_test::reset();
    MPP_SYS_CONF_S conf;
    std::memset(&conf, 0, sizeof(conf));
    conf.nAlignWidth = 32;
    AW_MPI_SYS_SetConf(&conf);
    if (AW_MPI_SYS_Init() != 0) {
        state.SkipWithError("AW_MPI_SYS_Init failed");
        return;
    }
    // Grab a second of pattern frames up front so that capture pacing does not count.
    VI_ATTR_S vi;
    std::memset(&vi, 0, sizeof(vi));
    vi.type = 9;
    vi.memtype = 1;
    vi.format.width = uint32_t(q.width);
    vi.format.height = uint32_t(q.height);
    vi.format.pixelformat = VI_FOURCC_LBC_2_0X;
    vi.nbufs = 3;
    vi.nplanes = 2;
    vi.fps = 120;
    AW_MPI_VI_CreateVipp(0);
    AW_MPI_VI_SetVippAttr(0, &vi);
    AW_MPI_VI_EnableVipp(0);
    AW_MPI_VI_CreateVirChn(0, 0, nullptr);
    AW_MPI_VI_EnableVirChn(0, 0);
    // One full-size plane plus a half-size one: 1920 x 1080 x 3 / 2 is 3,110,400 bytes. The copy
    // reads them in one run from the first plane's address, so it relies on the second plane
    // following directly.
    const size_t frameBytes = size_t(q.width) * q.height * 3 / 2;
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < 20; ++i) {
        VIDEO_FRAME_INFO_S f;
        // Leaving early gives fewer than 20 pictures, which the size check before the timed loop
        // reports as a failed set-up.
        if (AW_MPI_VI_GetFrame(0, 0, &f, 1000) != 0) break;
        const uint8_t* p = static_cast<const uint8_t*>(f.virAddr[0]);
        frames.emplace_back(p, p + frameBytes);
        AW_MPI_VI_ReleaseFrame(0, 0, &f);
    }

    VENC_CHN_ATTR_S a;
    std::memset(&a, 0, sizeof(a));
    a.type = PT_H265;
    a.h265Flags = 1;
    a.picWidth = a.srcWidth = uint32_t(q.width);
    a.picHeight = a.srcHeight = uint32_t(q.height);
    a.level = 186;
    a.intraInP = 1;
    a.srcWord = 4;
    a.srcPixelFormat = MM_PIXEL_FORMAT_YUV_AW_LBC_2_0X;
    a.rcMode = VENC_RC_MODE_H265VBR;
    a.rcWord1 = 1;
    a.srcFrameRate = a.dstFrameRate = 20;
    a.maxBitRate = 2611200;
    a.maxQp = 51;
    a.minQp = 1;
    if (frames.size() != 20 || AW_MPI_VENC_CreateChn(0, &a) != 0 || AW_MPI_VENC_StartRecvPicEx(0, nullptr) != 0) {
        state.SkipWithError("set-up failed");
        mediakit_test::reset();
        return;
    }
    size_t index = 0;
    uint64_t bytes = 0;
    for (auto _ : state) {
        std::vector<uint8_t>& data = frames[index++ % frames.size()];
        VIDEO_FRAME_INFO_S f;
        std::memset(&f, 0, sizeof(f));
        f.width = uint32_t(q.width);
        f.height = uint32_t(q.height);
        f.virAddr[0] = data.data();
        // The second plane starts right after the first inside the copy, at byte 2,073,600 for
        // 1920 x 1080.
        f.virAddr[1] = data.data() + size_t(q.width) * q.height;
        // The index was already advanced above, so the first picture gets 50000 and the values
        // keep rising when the ring of 20 wraps.
        f.pts = index * 50000;
        AW_MPI_VENC_SendFrame(0, &f, 0);
        VENC_STREAM_S s{};
        if (AW_MPI_VENC_GetStream(0, &s, 5000) != 0) {
            state.SkipWithError("no picture");
            break;
        }
        bytes += s.packs[0].len0 + s.packs[0].len1;
        AW_MPI_VENC_ReleaseStream(0, &s);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    // Average bytes per picture, as kilobits at 20 pictures a second: 16,320 bytes give 2611.2,
    // the configured maximum. The test avoids dividing by zero when no iteration ran.
    state.counters["kbit_per_s_at_20fps"] =
        state.iterations() ? double(bytes) * 8 * 20 / 1000 / double(state.iterations()) : 0;
    mediakit_test::reset();
}

BENCHMARK(BM_KitEncoder)->DenseRange(0, 2)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
