// An overlay region showing a still picture (the logo): 8-bit RGBA pixels copied
// into the region's ARGB bitmap, the rest of the region transparent.
#pragma once

#include <cstdint>
#include <vector>

#include "OverlayRegion.h"

class ImageOverlay : public OverlayRegion {
public:
    // Placed at the top left corner, layer 1, until the owner moves it.
    ImageOverlay();
    // The kit region goes before the base part does.
    ~ImageOverlay() override;

    // Creates the region at the picture's size rounded up to multiples of 16 and
    // copies the picture (rows of width RGBA pixels) into it.
    void setImage(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t height);
    // A copy of the bitmap (B, G, R, A bytes, rows of the region width).
    std::vector<uint8_t> copyBitmap() const;
};
