// Peak resident memory of the updater while it downloads a 20 MiB bundle from the
// HTTPS test peer: the bundle streams to its file, so the peak must not grow with it.
// Runs inside the test sandbox (bench/updater/download-rss.sh).
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "BundleFixture.h"
#include "TestKit.h"
#include "TestSupport.h"
#include "Updater.h"

namespace {

long statusKb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line)) {
        if (line.compare(0, key.size(), key) == 0) return std::stol(line.substr(key.size()));
    }
    return -1;
}

}  // namespace

int main() {
    orvtest::TempDir dir;
    const size_t sizes[] = {1 * 1024 * 1024, 20 * 1024 * 1024};
    std::printf("%-12s %12s %12s %12s %10s\n", "bundle", "HWM before", "HWM after", "growth", "seconds");
    for (size_t size : sizes) {
        const std::string file = dir.file("bundle-" + std::to_string(size));
        {
            std::mt19937 rng(11);
            std::ofstream out(file, std::ios::binary);
            std::string block(1 << 16, '\0');
            for (size_t done = 0; done < size; done += block.size()) {
                for (char& c : block) c = static_cast<char>(rng());
                out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - done)));
            }
        }
        orvtest::HttpsPeer peer({{"routes", {{{"method", "GET"}, {"path", "/b.zip"}, {"status", 200},
                                               {"body_file", file}}}}});
        orvtest::TempDir run;
        UpdateRequest order;
        order.url = peer.url("/b.zip");
        order.md5 = updtest::md5sum(file);
        const long before = statusKb("VmHWM");
        const auto start = std::chrono::steady_clock::now();
        int result = -1;
        {
            Updater updater(order, updtest::locationsIn(run.path()));
            // The bundle is no archive: the update ends at unpacking, after download and MD5.
            result = updtest::follow(updater).result;
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const long after = statusKb("VmHWM");
        std::printf("%-12zu %9ld KB %9ld KB %9ld KB %10.2f   (result %d)\n", size, before, after, after - before,
                    seconds, result);
    }
    return 0;
}
