// Time of the motion measure per analysed 300 x 175 picture, next to two
// bounds for one memory pass over the same picture (52,500 bytes):
//   in_cache_copy_ns  one copy of the picture with both buffers in cache;
//   dram_copy_ns      the picture's bytes at the streaming copy rate over
//                     buffers far larger than the last-level cache.
// x_in_cache_copy and x_dram_copy are the measure's time over each bound; the
// goal is within 4 times the bound of one pass.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "Base64.h"
#include "motion.h"

namespace {

constexpr int kWidth = 300;
constexpr int kHeight = 175;
constexpr size_t kFrameBytes = size_t(kWidth) * kHeight;
// Far beyond any last-level cache of the machines we build on (8 MiB here).
constexpr size_t kStreamBytes = size_t(256) << 20;

// Textured pictures with a moving striped box, so every stage does real work.
std::vector<std::vector<uint8_t>> makePictures(int count) {
    std::vector<std::vector<uint8_t>> pictures;
    for (int i = 0; i < count; ++i) {
        std::vector<uint8_t> p(kFrameBytes);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) p[size_t(y) * kWidth + x] = uint8_t(96 + ((x * 7 + y * 13) % 64));
        const int x0 = 20 + 6 * i;
        for (int y = 60; y < 120; ++y)
            for (int x = x0; x < x0 + 40; ++x) p[size_t(y) * kWidth + x] = ((x - x0) / 2) % 2 ? 240 : 30;
        pictures.push_back(std::move(p));
    }
    return pictures;
}

double nanosecondsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
}

// Nanoseconds of one copy of the picture with both buffers in cache.
double inCacheCopyNanoseconds() {
    std::vector<uint8_t> a(kFrameBytes, 1), b(a.size());
    const int rounds = 20000;
    double best = 1e30;
    for (int rep = 0; rep < 5; ++rep) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < rounds; ++i) {
            std::memcpy(b.data(), a.data(), a.size());
            benchmark::DoNotOptimize(b.data());
            benchmark::ClobberMemory();
            a[size_t(i) % a.size()] ^= 1;
        }
        best = std::min(best, nanosecondsSince(t0) / rounds);
    }
    return best;
}

// Nanoseconds to copy the picture's bytes at the streaming rate of main
// memory: whole copies of a buffer far larger than the caches, scaled.
double dramCopyNanoseconds() {
    std::vector<uint8_t> a(kStreamBytes, 1), b(kStreamBytes, 2);
    double best = 1e30;
    for (int rep = 0; rep < 4; ++rep) {
        const auto t0 = std::chrono::steady_clock::now();
        std::memcpy(b.data(), a.data(), a.size());
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
        best = std::min(best, nanosecondsSince(t0));
    }
    return best * double(kFrameBytes) / double(kStreamBytes);
}

struct Bounds {
    double inCache;
    double dram;
};

const Bounds& bounds() {
    static const Bounds measured{inCacheCopyNanoseconds(), dramCopyNanoseconds()};
    return measured;
}

void reportAgainstBounds(benchmark::State& state, double perFrame) {
    const Bounds& b = bounds();
    state.counters["in_cache_copy_ns"] = b.inCache;
    state.counters["dram_copy_ns"] = b.dram;
    state.counters["x_in_cache_copy"] = perFrame / b.inCache;
    state.counters["x_dram_copy"] = perFrame / b.dram;
}

const char* pathName(int path) {
    return path == 0 ? "portable" : "avx2";
}

// The in-cache bound as a benchmark of its own, for the record.
void BM_OnePassOverFrameInCache(benchmark::State& state) {
    std::vector<uint8_t> a(kFrameBytes, 1), b(a.size());
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), a.size());
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(a.size()));
}
BENCHMARK(BM_OnePassOverFrameInCache);

// The measure alone: one analysed picture after another on one context.
void BM_MotionPerAnalysedFrame(benchmark::State& state) {
    const int path = int(state.range(0));
    if (ivaMotionSetCodePath(path) != 0) {
        state.SkipWithError("code path not available on this processor");
        return;
    }
    state.SetLabel(pathName(path));
    const auto pictures = makePictures(16);
    MotionContext ctx;
    ivaInitMotionContext(&ctx, kWidth, kHeight);
    ivaMotionSetEdgeThresholdOf(&ctx, 0);
    ivaMotionSetSensitivityOf(&ctx, 0);
    const IvaRect roi{0, 0, kWidth - 2, kHeight - 2};
    size_t i = 0;
    int64_t motion = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        IvaImage picture{const_cast<uint8_t*>(pictures[i].data()), kWidth, kHeight, kWidth};
        motion += ivaMotionProcess(&ctx, &picture, &roi);
        i = (i + 1) % pictures.size();
    }
    const double perFrame = nanosecondsSince(t0) / double(state.iterations());
    benchmark::DoNotOptimize(motion);
    ivaReleaseMotionContext(&ctx);
    ivaMotionSetCodePath(0);
    ivaMotionSetCodePath(1);  // back to the best path
    reportAgainstBounds(state, perFrame);
}
BENCHMARK(BM_MotionPerAnalysedFrame)->Arg(0)->Arg(1);

// What the detector does per analysed frame after blanking: copy the luma
// plane into its frame buffer, fill the descriptor, detect.
void BM_DetectorWorkPerAnalysedFrame(benchmark::State& state) {
    const int path = int(state.range(0));
    if (ivaMotionSetCodePath(path) != 0) {
        state.SkipWithError("code path not available on this processor");
        return;
    }
    state.SetLabel(pathName(path));
    const auto pictures = makePictures(16);
    std::vector<uint8_t> memory(kFrameBytes);
    IonBuffer buffer{memory.data(), 0x1000, uint32_t(memory.size()), 0};
    ivaMotionInit(kWidth, kHeight);
    ivaMotionSetEdgeThreshold(0);
    ivaMotionSetSensitivity(0);
    size_t i = 0;
    int64_t motion = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::memcpy(buffer.virAddr, pictures[i].data(), kFrameBytes);
        ImageDescriptor image;
        int32_t result = 0;
        if (ivaFillImage(&image, &buffer, kWidth, kHeight, IMAGE_FORMAT_Y8) == FILL_IMAGE_OK &&
            ivaMotionDetect(&image, MotionRect{0, 0, kWidth - 1, kHeight - 1}, &result) == 0)
            motion += result;
        i = (i + 1) % pictures.size();
    }
    const double perFrame = nanosecondsSince(t0) / double(state.iterations());
    benchmark::DoNotOptimize(motion);
    ivaMotionRelease();
    ivaMotionSetCodePath(0);
    ivaMotionSetCodePath(1);
    reportAgainstBounds(state, perFrame);
}
BENCHMARK(BM_DetectorWorkPerAnalysedFrame)->Arg(0)->Arg(1);

void BM_Base64StoredGrid(benchmark::State& state) {
    std::vector<uint8_t> grid(79, 0x5a);
    for (auto _ : state) {
        const std::string text = orv::base64Encode(grid);
        benchmark::DoNotOptimize(orv::base64Decode(text));
    }
}
BENCHMARK(BM_Base64StoredGrid);

}  // namespace

BENCHMARK_MAIN();
