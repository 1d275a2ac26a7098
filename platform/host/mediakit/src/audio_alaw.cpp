// G.711 A-law encoding table.
//
// The 256 codes stand for 128 magnitudes on each side of zero: segment 0 holds
// 16 evenly spaced levels, each following segment doubles the step. A sample
// is quantised to the nearest level, so the decision points lie half-way
// between neighbouring levels. The table is indexed by the sample's top 14
// bits, which is all the precision the coarsest-step segment 0 needs (step 16
// in 16-bit units).
#include "audio_alaw.h"

#include <array>

namespace kit {
namespace {

constexpr int kIndexBits = 14;
constexpr int kTableSize = 1 << kIndexBits;
constexpr int kZero = kTableSize / 2;  // index of the samples 0..3
constexpr uint8_t kEvenBitMask = 0x55;   // A-law inverts every other bit on the line
constexpr uint8_t kPositive = 0x80;

// Magnitude (16-bit units) of level i, 0 <= i < 128: segment i >> 4, step i & 15.
int levelMagnitude(int i) {
    const int segment = i >> 4;
    const int step = i & 15;
    if (segment == 0) return (2 * step + 1) << 3;
    return (2 * step + 33) << (segment + 2);
}

uint8_t positiveCode(int level) { return uint8_t(level ^ kPositive ^ kEvenBitMask); }
uint8_t negativeCode(int level) { return uint8_t(level ^ kEvenBitMask); }

std::array<uint8_t, kTableSize> buildTable() {
    std::array<uint8_t, kTableSize> table{};
    table[kZero] = positiveCode(0);
    // distance d (in table steps) from the zero index picks the first level whose
    // upper decision point (rounded to table steps) lies beyond d.
    int level = 0;
    for (int d = 1; d < kZero; ++d) {
        while (level < 127) {
            const int decision = (levelMagnitude(level) + levelMagnitude(level + 1) + 4) >> 3;
            if (d < decision) break;
            ++level;
        }
        table[size_t(kZero + d)] = positiveCode(level);
        table[size_t(kZero - d)] = negativeCode(level);
    }
    table[0] = table[1];  // -32768 has no mirror image; it saturates like its neighbour
    return table;
}

const std::array<uint8_t, kTableSize>& table() {
    static const std::array<uint8_t, kTableSize> t = buildTable();
    return t;
}

}  // namespace

uint8_t alawEncode(int16_t sample) { return table()[size_t((int(sample) + 32768) >> 2)]; }

void alawEncode(const int16_t* in, size_t count, uint8_t* out) {
    const auto& t = table();
    for (size_t i = 0; i < count; ++i) out[i] = t[size_t((int(in[i]) + 32768) >> 2)];
}

int16_t alawDecode(uint8_t code) {
    const int v = code ^ kEvenBitMask;
    const int magnitude = levelMagnitude(v & 0x7F);
    return int16_t((v & kPositive) ? magnitude : -magnitude);
}

}  // namespace kit
