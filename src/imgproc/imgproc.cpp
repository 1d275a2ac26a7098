// Grey images and image operations. The preconditions stay checked in every
// build: a wrong size here means writing past an image.
#undef NDEBUG
#include "imgproc.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>

namespace {

// The product is taken in 64 bits so that large sides cannot wrap: 65536 x 65536 would be 0 in 32
// bits. The bound of 536870911 pixels keeps even four bytes a pixel within int32_t, so the create
// functions can return width * height as an int32_t.
bool validSize(int32_t width, int32_t height) {
    return width > 0 && height > 0 && int64_t(width) * height <= INT32_MAX / 4;
}

// Takes the smaller from the larger because the result is unsigned: 10 and 250 give 240, where a
// plain 10 - 250 cut to a byte would give 16.
inline uint8_t absDiff(uint8_t a, uint8_t b) {
    return a > b ? uint8_t(a - b) : uint8_t(b - a);
}

}  // namespace

// The record is filled in only after the allocation succeeds, so a return of 0 leaves it as it
// was. A buffer it already holds is not freed here: release the image before creating it again.
// The caller owns the new buffer until ivaReleaseImage.
extern "C" int32_t ivaCreateImage(IvaImage* image, int32_t width, int32_t height) {
    if (image == nullptr || !validSize(width, height)) return 0;
    auto* data = static_cast<uint8_t*>(std::calloc(size_t(width) * size_t(height), 4));
    if (data == nullptr) return 0;
    image->data = data;
    image->width = width;
    image->height = height;
    image->stride = width;
    return width * height;
}

// Clearing the pointer makes a second release harmless, since free() ignores null. The record must
// have been created before or hold a null pointer, as whatever data points to is freed.
extern "C" void ivaReleaseImage(IvaImage* image) {
    if (image == nullptr) return;
    image->width = 0;
    image->height = 0;
    image->stride = 0;
    std::free(image->data);
    image->data = nullptr;
}

// Follows the same contract as ivaCreateImage, but the record has no stride: rows lie exactly
// width pixels apart.
extern "C" int32_t ivaCreateImage32(IvaImage32* image, int32_t width, int32_t height) {
    if (image == nullptr || !validSize(width, height)) return 0;
    auto* data = static_cast<int32_t*>(std::calloc(size_t(width) * size_t(height), sizeof(int32_t)));
    if (data == nullptr) return 0;
    image->data = data;
    image->width = width;
    image->height = height;
    return width * height;
}

extern "C" void ivaReleaseImage32(IvaImage32* image) {
    if (image == nullptr) return;
    image->width = 0;
    image->height = 0;
    std::free(image->data);
    image->data = nullptr;
}

extern "C" int32_t ivaCreateImage16(IvaImage16* image, int32_t width, int32_t height) {
    if (image == nullptr || !validSize(width, height)) return 0;
    auto* data = static_cast<int16_t*>(std::calloc(size_t(width) * size_t(height), sizeof(int16_t)));
    if (data == nullptr) return 0;
    image->data = data;
    image->width = width;
    image->height = height;
    return width * height;
}

extern "C" void ivaReleaseImage16(IvaImage16* image) {
    if (image == nullptr) return;
    image->width = 0;
    image->height = 0;
    std::free(image->data);
    image->data = nullptr;
}

// All three images must have equal sizes, as one index runs over them. Each output byte depends
// only on the input bytes at its own index, so the difference may overwrite either input.
extern "C" void ivaAbsdiff(const IvaImage* pImage1, const IvaImage* pImage2, IvaImage* pdiffImage) {
    assert(NULL != pImage1);
    assert(NULL != pImage2);
    assert(pImage1->width == pImage2->width && pImage2->width == pdiffImage->width);
    assert(pImage1->height == pImage2->height && pImage2->height == pdiffImage->height);
    const size_t n = size_t(pImage1->width) * size_t(pImage1->height);
    const uint8_t* a = pImage1->data;
    const uint8_t* b = pImage2->data;
    uint8_t* d = pdiffImage->data;
    for (size_t i = 0; i < n; ++i) d[i] = absDiff(a[i], b[i]);
}

// The comparison is strict: with a threshold of 20, a pixel of 20 becomes 0 and one of 21 becomes
// value. A negative threshold selects every pixel, and 255 or more selects none. Input and output
// may be the same image.
extern "C" void ivaThreshold(const IvaImage* piImage, IvaImage* poImage, int32_t threshold, uint8_t value) {
    assert(NULL != piImage);
    assert(NULL != poImage);
    assert(piImage->width == poImage->width);
    assert(piImage->height == poImage->height);
    const size_t n = size_t(piImage->width) * size_t(piImage->height);
    const uint8_t* in = piImage->data;
    uint8_t* out = poImage->data;
    for (size_t i = 0; i < n; ++i) out[i] = int32_t(in[i]) > threshold ? value : 0;
}

extern "C" void ivaErode(const IvaImage* piImage, IvaImage* poImage, IvaImage* ptImage, uint8_t value) {
    assert(NULL != piImage);
    assert(NULL != poImage);
    assert(piImage->width == poImage->width);
    assert(piImage->height == poImage->height);
    if (ptImage != NULL) {
        assert(piImage->width == ptImage->width);
        assert(piImage->height == ptImage->height);
    }
    const int32_t w = piImage->width;
    const int32_t h = piImage->height;
    IvaImage* target = ptImage != NULL ? ptImage : poImage;
    const uint8_t* in = piImage->data;
    uint8_t* out = target->data;
    // Gives the border its zeros, as the loops below visit interior pixels only; an image under 3
    // pixels wide or high stays all 0. This would also wipe the input if it shared the target's
    // buffer.
    std::memset(out, 0, size_t(w) * size_t(h));
    for (int32_t y = 1; y + 1 < h; ++y) {
        for (int32_t x = 1; x + 1 < w; ++x) {
            bool all = true;
            // The break below leaves only the inner loop; testing all here ends the outer one too,
            // at the first zero neighbour.
            for (int32_t dy = -1; dy <= 1 && all; ++dy)
                for (int32_t dx = -1; dx <= 1; ++dx)
                    if (in[size_t(y + dy) * size_t(w) + size_t(x + dx)] == 0) {
                        all = false;
                        break;
                    }
            out[size_t(y) * size_t(w) + size_t(x)] = all ? value : 0;
        }
    }
    if (target != poImage) std::memcpy(poImage->data, out, size_t(w) * size_t(h));
}

extern "C" int32_t ivaGetForgroundPixCount(const IvaImage* pImage, const IvaRect* rect, uint8_t value) {
    assert(NULL != pImage);
    if (rect == NULL) return 0;
    const int32_t y0 = std::max<int32_t>(0, rect->y0);
    // The last row is included but the last column is not, hence the different limits here and for
    // x1. In a 10 x 10 image, corners (0,0) and (3,3) cover 4 rows of 3 pixels, 12 in all. A
    // rectangle wholly outside the image leaves a loop with nothing to run over and counts 0.
    const int32_t y1 = std::min<int32_t>(pImage->height - 1, rect->y1);
    const int32_t x0 = std::max<int32_t>(0, rect->x0);
    const int32_t x1 = std::min<int32_t>(pImage->width, rect->x1);
    int32_t count = 0;
    for (int32_t y = y0; y <= y1; ++y) {
        const uint8_t* row = pImage->data + size_t(y) * size_t(pImage->width);
        for (int32_t x = x0; x < x1; ++x) count += row[x] == value;
    }
    return count;
}

extern "C" void ivaLocalBinaryPattern(const IvaImage32* piImage, IvaImage* poImage) {
    assert(NULL != piImage);
    assert(NULL != poImage);
    assert(piImage->width == poImage->width);
    assert(piImage->height == poImage->height);
    const int32_t w = piImage->width;
    const int32_t h = piImage->height;
    const int32_t* in = piImage->data;
    uint8_t* out = poImage->data;
    std::memset(out, 0, size_t(w) * size_t(h));
    // The margin of 2 keeps every neighbour off the outermost ring, which ivaSobelMagnitude leaves
    // at 0.
    for (int32_t y = 2; y + 2 < h; ++y) {
        for (int32_t x = 2; x + 2 < w; ++x) {
            auto at = [&](int32_t dx, int32_t dy) { return in[size_t(y + dy) * size_t(w) + size_t(x + dx)]; };
            const int32_t c = at(0, 0);
            uint8_t code = 0;
            // Equality sets the bit, so a flat area codes as 255 and a pixel above all its
            // neighbours as 0. With only the upper-left and right neighbours at or above the
            // centre, the code is 128 + 8 = 136.
            code |= uint8_t((at(-1, -1) >= c) << 7);
            code |= uint8_t((at(0, -1) >= c) << 6);
            code |= uint8_t((at(1, -1) >= c) << 5);
            code |= uint8_t((at(-1, 0) >= c) << 4);
            code |= uint8_t((at(1, 0) >= c) << 3);
            code |= uint8_t((at(-1, 1) >= c) << 2);
            code |= uint8_t((at(0, 1) >= c) << 1);
            code |= uint8_t(at(1, 1) >= c);
            out[size_t(y) * size_t(w) + size_t(x)] = code;
        }
    }
}

extern "C" void ivaSobelMagnitude(const IvaImage* piImage, IvaImage32* poImage) {
    assert(NULL != piImage);
    assert(NULL != poImage);
    assert(piImage->width == poImage->width);
    assert(piImage->height == poImage->height);
    const int32_t w = piImage->width;
    const int32_t h = piImage->height;
    const uint8_t* in = piImage->data;
    int32_t* out = poImage->data;
    std::memset(out, 0, size_t(w) * size_t(h) * sizeof(int32_t));
    for (int32_t y = 1; y + 1 < h; ++y) {
        for (int32_t x = 1; x + 1 < w; ++x) {
            auto p = [&](int32_t dx, int32_t dy) {
                return int32_t(in[size_t(y + dy) * size_t(w) + size_t(x + dx)]);
            };
            // Each gradient lies within 4 * 255 = 1020 either way, so the sum of squares stays
            // below 2080801 and fits int32_t. With a left column of 0 and the other two at 10, gx
            // is 40, gy is 0 and the result is 1600.
            const int32_t gx = (p(1, -1) + 2 * p(1, 0) + p(1, 1)) - (p(-1, -1) + 2 * p(-1, 0) + p(-1, 1));
            const int32_t gy = (p(-1, 1) + 2 * p(0, 1) + p(1, 1)) - (p(-1, -1) + 2 * p(0, -1) + p(1, -1));
            out[size_t(y) * size_t(w) + size_t(x)] = gx * gx + gy * gy;
        }
    }
}
