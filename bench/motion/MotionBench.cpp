// Time of the motion measure per analysed 300 x 175 picture, next to the time
// of one memory pass over the same picture (a copy), which bounds what any
// single-pass algorithm could reach. The goal is within 4 times that bound.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "Base64.h"
#include "motion.h"

namespace {

constexpr int kWidth = 300;
constexpr int kHeight = 175;

// Textured pictures with a moving striped box, so every stage does real work.
std::vector<std::vector<uint8_t>> makePictures(int count) {
    std::vector<std::vector<uint8_t>> pictures;
    for (int i = 0; i < count; ++i) {
        std::vector<uint8_t> p(size_t(kWidth) * kHeight);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) p[size_t(y) * kWidth + x] = uint8_t(96 + ((x * 7 + y * 13) % 64));
        const int x0 = 20 + 6 * i;
        for (int y = 60; y < 120; ++y)
            for (int x = x0; x < x0 + 40; ++x) p[size_t(y) * kWidth + x] = ((x - x0) / 2) % 2 ? 240 : 30;
        pictures.push_back(std::move(p));
    }
    return pictures;
}

// Nanoseconds of one copy of the picture, measured in the same cache state.
double onePassNanoseconds() {
    std::vector<uint8_t> a(size_t(kWidth) * kHeight, 1), b(a.size());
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
        const double ns =
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / rounds;
        if (ns < best) best = ns;
    }
    return best;
}

void BM_OnePassOverFrame(benchmark::State& state) {
    std::vector<uint8_t> a(size_t(kWidth) * kHeight, 1), b(a.size());
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), a.size());
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(a.size()));
}
BENCHMARK(BM_OnePassOverFrame);

void BM_MotionPerAnalysedFrame(benchmark::State& state) {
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
    const double perFrame =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
        double(state.iterations());
    benchmark::DoNotOptimize(motion);
    ivaReleaseMotionContext(&ctx);
    static const double bound = onePassNanoseconds();
    state.counters["one_pass_ns"] = bound;
    state.counters["times_one_pass"] = perFrame / bound;
}
BENCHMARK(BM_MotionPerAnalysedFrame);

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
