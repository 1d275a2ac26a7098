/*
 * Copies RGBA pictures into the region's bitmap in B, G, R, A byte order and hands out copies of
 * that bitmap. Both hold the region mutex while they touch the pixels; setImage lets go of it
 * before marking the region for update.
 */
#include "ImageOverlay.h"

#include <cstring>

#include "mediakit.h"

ImageOverlay::ImageOverlay() { setPosition(OverlayRegionPosition{0, 0, 1}); }

ImageOverlay::~ImageOverlay() { destroy(); }

void ImageOverlay::setImage(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t height) {
    // A buffer too short for the given size leaves the region as it was; surplus bytes are
    // ignored.
    if (rgba.size() < static_cast<size_t>(width) * height * 4) return;
    // Integer division does the rounding: 100 gives 115 / 16 * 16 = 112, and 96 stays 96.
    const auto roundUp16 = [](uint32_t value) { return static_cast<int32_t>((value + 15) / 16 * 16); };
    create(OVERLAY_RGN, OverlayRegionSize{roundUp16(width), roundUp16(height), MM_PIXEL_FORMAT_ARGB_8888});
    {
        std::lock_guard<std::mutex> lock(mRegionMutex);
        uint8_t* bitmap = __bitmapData();
        if (bitmap == nullptr) return;
        std::memset(bitmap, 0, mDataSize);
        // Rows step by the region's width, not the picture's: 112 pixels make 448 bytes.
        const size_t rowBytes = static_cast<size_t>(mWidth) * 4;
        for (uint32_t y = 0; y < height; ++y) {
            for (uint32_t x = 0; x < width; ++x) {
                const uint8_t* in = &rgba[(static_cast<size_t>(y) * width + x) * 4];
                uint8_t* out = bitmap + y * rowBytes + static_cast<size_t>(x) * 4;
                out[0] = in[2];  // blue
                out[1] = in[1];  // green
                out[2] = in[0];  // red
                out[3] = in[3];  // alpha
            }
        }
    }
    markForUpdate();
}

std::vector<uint8_t> ImageOverlay::copyBitmap() const {
    std::lock_guard<std::mutex> lock(mRegionMutex);
    if (!mBitmap) return {};
    return std::vector<uint8_t>(mBitmap.get(), mBitmap.get() + mDataSize);
}
