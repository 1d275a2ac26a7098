// Overlay regions as the encoder channels draw them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace kit {

struct RgnBitmap {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> bgra;  // B, G, R, A per pixel
};

struct RegionDraw {
    int x = 0;
    int y = 0;
    int layer = 0;
    int fgAlpha = 0;
    std::shared_ptr<const RgnBitmap> bitmap;
};

// The shown regions attached to an encoder channel, lowest layer first.
// Takes the kit lock.
std::vector<RegionDraw> regionsForVenc(int chn);
// Blends the regions into an NV21 picture, clipped to the picture.
void blendRegions(uint8_t* nv21, int w, int h, const std::vector<RegionDraw>& regions);

}  // namespace kit
