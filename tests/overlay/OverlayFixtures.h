// Pictures and fonts for overlay tests: PNG backgrounds written with LodePNG and
// the Roboto font from Debian's fonts-roboto-unhinted.
#pragma once

#include <lodepng.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvtest {

inline const char* kRobotoFont = "/usr/share/fonts/truetype/roboto/unhinted/RobotoTTF/Roboto-Regular.ttf";

// An RGBA picture whose pixel (x, y) is given by the function.
template <typename F>
void writePng(const std::string& path, unsigned width, unsigned height, F pixel) {
    std::vector<unsigned char> rgba(size_t(width) * height * 4);
    for (unsigned y = 0; y < height; ++y) {
        for (unsigned x = 0; x < width; ++x) {
            const uint32_t p = pixel(x, y);  // 0xRRGGBBAA
            unsigned char* o = &rgba[(size_t(y) * width + x) * 4];
            o[0] = uint8_t(p >> 24);
            o[1] = uint8_t(p >> 16);
            o[2] = uint8_t(p >> 8);
            o[3] = uint8_t(p);
        }
    }
    if (lodepng::encode(path, rgba, width, height, LCT_RGBA, 8) != 0) throw std::runtime_error("cannot write " + path);
}

// A plain box of one colour (0xRRGGBBAA).
inline void writeBox(const std::string& path, unsigned width, unsigned height, uint32_t rgba) {
    writePng(path, width, height, [rgba](unsigned, unsigned) { return rgba; });
}

}  // namespace orvtest
