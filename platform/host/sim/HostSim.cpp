/*
 * Reads small text files from the simulation folder through a cache, and appends a line per played
 * audio frame to another file there. text() and stamp() take the cache mutex and go through
 * lookup, which reads the content again only when the file's stamp has changed. recordAudioFrame
 * bypasses the cache and does nothing unless the simulation is switched on.
 */
#include "HostSim.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

// Defined true by orv_host_sim_on (the daemon); tests that embed the kit keep false.
extern "C" {
// Weak, so that a strong definition linked into the same program replaces it instead of clashing.
__attribute__((weak)) bool orv_host_simulation = false;
}

namespace orv_host_sim {
namespace {

struct Cached {
    std::chrono::steady_clock::time_point checked{};
    std::string text;
    uint64_t stamp = 0;
};

std::mutex& cacheMutex() {
    static std::mutex& m = *new std::mutex;  // never destroyed: kit threads read it until exit
    return m;
}

// The caller must hold cacheMutex and copy what it needs before letting go, since the reference
// points into the shared map.
const Cached& lookup(const std::string& name) {
    static auto& cache = *new std::map<std::string, Cached>;  // never destroyed, as above
    const auto now = std::chrono::steady_clock::now();
    Cached& c = cache[name];
    if (c.checked != std::chrono::steady_clock::time_point{} && now - c.checked < std::chrono::milliseconds(200))
        return c;
    // Set before the file is looked at, so an absent file is not asked for again either until the
    // interval is over.
    c.checked = now;
    const std::string path = dir() + "/" + name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        c.stamp = 0;
        c.text.clear();
        return c;
    }
    // Mixing in the size tells apart two writes with the same modification time: sizes 1 and 2
    // differ in bits 40 and 41.
    const uint64_t stamp = (uint64_t(st.st_mtim.tv_sec) * 1000000000ull + uint64_t(st.st_mtim.tv_nsec)) ^
                           (uint64_t(st.st_size) << 40) ^ 1ull;
    if (stamp == c.stamp) return c;
    c.stamp = stamp;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    c.text = all.str();
    while (!c.text.empty() && (c.text.back() == '\n' || c.text.back() == ' ' || c.text.back() == '\r' ||
                               c.text.back() == '\t'))
        c.text.pop_back();
    return c;
}

// The same CRC-32 as in zlib, so recorded sums can be compared with those of common tools; the
// nine characters 123456789 give cbf43926.
uint32_t crc32(const void* data, uint32_t bytes) {
    static uint32_t table[256];
    static std::once_flag once;
    std::call_once(once, [] {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
    });
    uint32_t c = 0xFFFFFFFFu;
    const auto* p = static_cast<const unsigned char*>(data);
    for (uint32_t i = 0; i < bytes; ++i) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

}  // namespace

bool enabled() { return orv_host_simulation; }

const std::string& dir() {
    static const std::string d = std::string(ORV_HOST_SIM_DEVROOT) + "/sim";
    return d;
}

std::string text(const std::string& name) {
    std::lock_guard<std::mutex> lock(cacheMutex());
    return lookup(name).text;
}

uint64_t stamp(const std::string& name) {
    std::lock_guard<std::mutex> lock(cacheMutex());
    return lookup(name).stamp;
}

void recordAudioFrame(int dev, int chn, uint32_t id, const void* data, uint32_t bytes) {
    if (!enabled()) return;
    struct stat st {};
    if (::stat(dir().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    char line[96];
    // The longest possible line takes 55 characters, so the buffer holds it whole and n is its
    // true length.
    const int n = std::snprintf(line, sizeof(line), "%d %d %u %u %08x\n", dev, chn, id, bytes, crc32(data, bytes));
    // One append per line: a reader never sees half a line.
    const int fd = ::open((dir() + "/audio-output").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (::write(fd, line, size_t(n)) < 0) {
    }
    ::close(fd);
}

}  // namespace orv_host_sim
