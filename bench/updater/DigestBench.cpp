// Digest throughput of the updater on a bundle of the largest size an order may announce.
#include <benchmark/benchmark.h>

#include <fstream>
#include <random>

#include "BundleFixture.h"
#include "TestSupport.h"

namespace {

// Measures MD5 and SHA-256 over the same 20 MiB file. The file is built on first use and shared by
// both benchmarks, and its path is fetched before timing starts, so creating it does not count.
constexpr size_t kBundleBytes = 20 * 1024 * 1024;

const std::string& bundlePath() {
    // Declared before the path so that the directory exists when the file is written into it. Both
    // live until the program exits.
    static orvtest::TempDir dir;
    static const std::string path = [] {
        const std::string p = dir.file("bundle.bin");
        // A fixed seed yields the same bytes in every run.
        std::mt19937 rng(7);
        std::string data(kBundleBytes, '\0');
        for (char& c : data) c = static_cast<char>(rng());
        // The temporary stream closes at the end of the statement, so the file is complete before
        // it is hashed.
        std::ofstream(p, std::ios::binary) << data;
        return p;
    }();
    return path;
}

void BM_Md5OfBundle(benchmark::State& state) {
    const std::string& path = bundlePath();
    for (auto _ : state) benchmark::DoNotOptimize(UpdaterTestPeer::md5OfFile(path));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBundleBytes));
}

void BM_Sha256OfBundle(benchmark::State& state) {
    const std::string& path = bundlePath();
    for (auto _ : state) benchmark::DoNotOptimize(UpdaterTestPeer::sha256OfFile(path));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBundleBytes));
}

}  // namespace

BENCHMARK(BM_Md5OfBundle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256OfBundle)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
