// Helpers shared by the audio tests: signal measures, WAV and raw files, the
// real decoders (ffmpeg/ffprobe) as peers.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace audiotest {

inline std::vector<int16_t> sine(uint32_t rate, double hz, int amplitude, size_t count, size_t offset = 0) {
    std::vector<int16_t> s(count);
    for (size_t i = 0; i < count; ++i)
        s[i] = int16_t(std::lround(amplitude * std::sin(2.0 * M_PI * hz * double(i + offset) / rate)));
    return s;
}

// Signal-to-noise ratio (dB) of `got` against `ref`, after finding the best
// alignment of got within +-maxShift samples (decoders may add a delay).
inline double snrDb(const std::vector<int16_t>& ref, const std::vector<int16_t>& got, int maxShift = 0) {
    double best = -1e9;
    for (int shift = -maxShift; shift <= maxShift; ++shift) {
        double sig = 0, noise = 0;
        size_t n = 0;
        for (size_t i = 0; i < ref.size(); ++i) {
            const long j = long(i) + shift;
            if (j < 0 || j >= long(got.size())) continue;
            const double d = double(got[size_t(j)]) - ref[i];
            sig += double(ref[i]) * ref[i];
            noise += d * d;
            ++n;
        }
        if (n < ref.size() / 2) continue;
        const double snr = noise == 0 ? 200.0 : 10.0 * std::log10(sig / noise);
        best = std::max(best, snr);
    }
    return best;
}

inline void writeBytes(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

inline std::vector<uint8_t> readBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline std::vector<int16_t> readS16(const std::string& path) {
    std::vector<uint8_t> b = readBytes(path);
    std::vector<int16_t> s(b.size() / 2);
    for (size_t i = 0; i < s.size(); ++i) s[i] = int16_t(b[2 * i] | (b[2 * i + 1] << 8));
    return s;
}

// A plain WAV file: the 44-byte header (with the given fields) then `data`.
inline std::vector<uint8_t> wavBytes(uint32_t rate, uint16_t channels, const std::vector<uint8_t>& data,
                                     uint16_t format = 1, uint16_t bits = 16, uint32_t fmtSize = 16) {
    std::vector<uint8_t> h;
    auto put = [&](const char* s) { h.insert(h.end(), s, s + 4); };
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) h.push_back(uint8_t(v >> (8 * i)));
    };
    auto u16 = [&](uint16_t v) {
        h.push_back(uint8_t(v));
        h.push_back(uint8_t(v >> 8));
    };
    put("RIFF");
    u32(uint32_t(36 + data.size()));
    put("WAVE");
    put("fmt ");
    u32(fmtSize);
    u16(format);
    u16(channels);
    u32(rate);
    u32(rate * channels * bits / 8);
    u16(uint16_t(channels * bits / 8));
    u16(bits);
    put("data");
    u32(uint32_t(data.size()));
    h.insert(h.end(), data.begin(), data.end());
    return h;
}

inline std::vector<uint8_t> s16Bytes(const std::vector<int16_t>& s) {
    std::vector<uint8_t> b(s.size() * 2);
    for (size_t i = 0; i < s.size(); ++i) {
        b[2 * i] = uint8_t(s[i]);
        b[2 * i + 1] = uint8_t(uint16_t(s[i]) >> 8);
    }
    return b;
}

// Decodes a file with ffmpeg into raw 16-bit mono samples at its own rate.
// inputArgs go before -i (e.g. {"-f", "alaw", "-ar", "8000"}).
inline std::vector<int16_t> ffmpegDecode(const std::vector<std::string>& inputArgs, const std::string& in,
                                         const std::string& rawOut) {
    std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
    argv.insert(argv.end(), inputArgs.begin(), inputArgs.end());
    argv.insert(argv.end(), {"-i", in, "-f", "s16le", "-ac", "1", "-acodec", "pcm_s16le", rawOut});
    std::string out;
    const int rc = orvtest::run(argv, &out);
    EXPECT_EQ(0, rc) << out;
    return readS16(rawOut);
}

// "codec_name,sample_rate,channels" of the first audio stream, as ffprobe reads it.
inline std::string ffprobeAudio(const std::string& path, const std::vector<std::string>& inputArgs = {}) {
    std::vector<std::string> argv = {"ffprobe", "-v", "error"};
    argv.insert(argv.end(), inputArgs.begin(), inputArgs.end());
    argv.insert(argv.end(), {"-select_streams", "a:0", "-show_entries", "stream=codec_name,sample_rate,channels",
                             "-of", "csv=p=0", path});
    std::string out;
    const int rc = orvtest::run(argv, &out);
    EXPECT_EQ(0, rc) << out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// Makes a WAV file with sox (synth); extra effects after "synth".
inline void soxSynth(const std::string& path, uint32_t rate, int channels, double seconds, const std::string& wave,
                     double hz) {
    std::string out;
    const int rc = orvtest::run({"sox", "-n", "-r", std::to_string(rate), "-c", std::to_string(channels), "-b", "16",
                                 "-e", "signed-integer", path, "synth", std::to_string(seconds), wave,
                                 std::to_string(hz), "vol", "0.5"},
                                &out);
    ASSERT_EQ(0, rc) << out;
}

}  // namespace audiotest
