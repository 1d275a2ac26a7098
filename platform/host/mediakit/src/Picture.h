// Planar 4:2:0 pictures and the conversions the kit's sources need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kit {

struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> y;  // width x height
    std::vector<uint8_t> u;  // chromaWidth x chromaHeight
    std::vector<uint8_t> v;
    int chromaWidth() const { return (width + 1) / 2; }
    int chromaHeight() const { return (height + 1) / 2; }
    void allocate(int w, int h);
};

inline size_t nv21Size(int w, int h) { return size_t(w) * h + size_t(w) * ((h + 1) / 2); }

// BT.601 limited range.
inline uint8_t rgbToY(int r, int g, int b) { return uint8_t((66 * r + 129 * g + 25 * b + 128) / 256 + 16); }
inline uint8_t rgbToU(int r, int g, int b) { return uint8_t((-38 * r - 74 * g + 112 * b + 128) / 256 + 128); }
inline uint8_t rgbToV(int r, int g, int b) { return uint8_t((112 * r - 94 * g - 18 * b + 128) / 256 + 128); }

Picture pictureFromNv21(int w, int h, const uint8_t* nv21);
Picture pictureFromRgba(int w, int h, const uint8_t* rgba);
// Nearest-neighbour scaling into an NV21 frame of w x h (w even), keeping the
// proportions and centring on white.
void pictureToNv21(const Picture& pic, int w, int h, uint8_t* nv21);
// Copies an NV21 frame, flipping rows and/or mirroring columns.
void copyNv21Transformed(const uint8_t* src, uint8_t* dst, int w, int h, bool flip, bool mirror);

}  // namespace kit
