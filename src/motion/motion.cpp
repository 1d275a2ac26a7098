// The motion measure. Pictures are compared as edge maps: an edge pixel that
// appears or disappears counts as changed, but only inside a 3 x 3 cluster of
// such pixels, so sensor noise and single-pixel flicker do not count. Pictures
// too dark or too bright to trust give no count.
//
// The preconditions stay checked in every build: a wrong size here means
// reading or writing past an image.
#undef NDEBUG
#include "motion.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <utility>

// Wider vectors where the processor has them, chosen once at load time.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__)
#define ORV_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define ORV_VECTOR_CLONES
#endif

namespace {

// The process-wide motion context.
MotionContext _ctx;

// Edges stronger than this are taken for over-exposed borders, not detail.
constexpr int kMaxEdge = 199;
constexpr int kDarkMean = 20;
constexpr int kBrightMean = 245;

inline int absDiff(uint8_t a, uint8_t b) {
    return a > b ? a - b : b - a;
}

bool hasImages(const MotionContext* ctx) {
    return ctx->previousEdges.data != nullptr && ctx->current.data != nullptr && ctx->changes.data != nullptr &&
           ctx->neighbourhood.data != nullptr;
}

// Comparison-rule edge map of the interior of src into dst (border 0) and the
// mean luma of the pixels just above the interior ones.
ORV_VECTOR_CLONES int32_t comparisonEdges(const uint8_t* __restrict src, uint8_t* __restrict dst, int w, int h,
                                          int t) {
    std::memset(dst, 0, size_t(w));
    std::memset(dst + size_t(h - 1) * size_t(w), 0, size_t(w));
    uint64_t sum = 0;
    const uint8_t threshold = uint8_t(std::clamp(t, 0, 255));
    for (int r = 1; r + 1 < h; ++r) {
        const uint8_t* up = src + size_t(r - 1) * size_t(w);
        const uint8_t* mid = up + w;
        const uint8_t* down = mid + w;
        uint8_t* out = dst + size_t(r) * size_t(w);
        out[0] = 0;
        out[w - 1] = 0;
        uint32_t rowSum = 0;
        // Byte arithmetic only, so the compiler can do 16 or 32 pixels at once.
        for (int c = 1; c + 1 < w; ++c) {
            const uint8_t hd = uint8_t(std::max(mid[c - 1], mid[c + 1]) - std::min(mid[c - 1], mid[c + 1]));
            const uint8_t vd = uint8_t(std::max(up[c], down[c]) - std::min(up[c], down[c]));
            const uint8_t strongH = hd > threshold ? 0xff : 0;
            const uint8_t edgeH = hd <= kMaxEdge ? 0xff : 0;
            const uint8_t edgeV = (vd > threshold) & (vd <= kMaxEdge) ? 0xff : 0;
            out[c] = uint8_t((strongH & edgeH) | (~strongH & edgeV));
        }
        // 16-bit partial sums (at most 257 bytes each) are cheap to vectorise.
        for (int c0 = 1; c0 + 1 < w; c0 += 256) {
            const int c1 = std::min(c0 + 256, w - 1);
            uint16_t part = 0;
            for (int c = c0; c < c1; ++c) part = uint16_t(part + up[c]);
            rowSum += part;
        }
        sum += rowSum;
    }
    const int64_t n = int64_t(w - 2) * int64_t(h - 2);
    return n > 0 ? int32_t((sum + uint64_t(n) / 2) / uint64_t(n)) : 0;
}

// Steps after the new edge map (in edges) is known: difference with the
// previous map, neighbourhood, cluster count inside roi, and the luma gate.
ORV_VECTOR_CLONES int32_t countChanges(MotionContext* ctx, const uint8_t* edges, int32_t mean, const IvaRect* roi) {
    const int w = int(ctx->width);
    const int h = int(ctx->height);
    uint8_t* changes = ctx->changes.data;
    uint8_t* neighbourhood = ctx->neighbourhood.data;
    const uint8_t* previous = ctx->previousEdges.data;
    // Row 0 and column 0 are never written below but are read as neighbours.
    std::memset(changes, 0, size_t(w));
    std::memset(neighbourhood, 0, size_t(w));
    for (int r = 1; r < h; ++r) {
        changes[size_t(r) * size_t(w)] = 0;
        neighbourhood[size_t(r) * size_t(w)] = 0;
    }
    const int x0 = std::max<int>(1, roi ? roi->x0 : 1);
    const int x1 = std::min<int>(w - 1, roi ? roi->x1 : w - 1);
    const int y0 = std::max<int>(1, roi ? roi->y0 : 1);
    const int y1 = std::min<int>(h - 1, roi ? roi->y1 : h - 1);
    int32_t count = 0;
    for (int r = 1; r < h; ++r) {
        const size_t row = size_t(r) * size_t(w);
        const uint8_t* __restrict e = edges + row;
        const uint8_t* __restrict p = previous + row;
        uint8_t* __restrict x = changes + row;
        const uint8_t* __restrict above = changes + row - w;  // already updated
        uint8_t* __restrict nb = neighbourhood + row;
        const uint8_t* __restrict nbUp = neighbourhood + row - w;
        for (int c = 1; c < w; ++c) x[c] = uint8_t(e[c] ^ p[c]);
        for (int c = 1; c + 1 < w; ++c)
            nb[c] = (x[c] == 255) & (above[c] == 255) & (above[c + 1] == 255) ? 255 : 0;
        // The pixel above-right of the last column is column 0 of this row,
        // which is never marked.
        nb[w - 1] = 0;
        if (r >= y0 && r <= y1) {
            uint32_t rowCount = 0;
            for (int c = x0; c <= x1; ++c)
                rowCount += (nb[c] & nb[c - 1] & nbUp[c] & nbUp[c - 1]) == 255;
            count += int32_t(rowCount);
        }
    }
    if (mean < kDarkMean || mean > kBrightMean || ctx->previousMean < kDarkMean || ctx->previousMean > kBrightMean)
        count = 0;
    ctx->previousMean = mean;
    return count;
}

int setEdgeThreshold(MotionContext* ctx, int mode) {
    switch (mode) {
        case 0:
            ctx->edgeThreshold = 20;
            return 0;
        case 1:
            ctx->edgeThreshold = 30;
            return 0;
        default:
            return -1;
    }
}

int setSensitivity(MotionContext* ctx, int level) {
    switch (level) {
        case 0:
            ctx->countThreshold = 1;
            return 0;
        case 1:
            ctx->countThreshold = 3;
            return 0;
        case 2:
            ctx->countThreshold = 8;
            return 0;
        default:
            return -1;
    }
}

int32_t compare(MotionContext* ctx, const uint8_t* picture, const IvaRect* roi) {
    const int w = int(ctx->width);
    const int h = int(ctx->height);
    uint8_t* current = ctx->current.data;
    int32_t mean;
    if (picture == current) {
        // Edges need the untouched rows above and below: build them aside.
        mean = comparisonEdges(picture, ctx->changes.data, w, h, ctx->edgeThreshold);
        std::memcpy(current, ctx->changes.data, size_t(w) * size_t(h));
    } else {
        mean = comparisonEdges(picture, current, w, h, ctx->edgeThreshold);
    }
    return countChanges(ctx, current, mean, roi);
}

}  // namespace

extern "C" void ivaInitMotionContext(MotionContext* ctx, uint32_t width, uint32_t height) {
    assert(NULL != ctx);
    std::memset(ctx, 0, sizeof(*ctx));
    ivaCreateImage(&ctx->previousEdges, int32_t(width), int32_t(height));
    ivaCreateImage(&ctx->current, int32_t(width), int32_t(height));
    ivaCreateImage(&ctx->changes, int32_t(width), int32_t(height));
    ivaCreateImage(&ctx->neighbourhood, int32_t(width), int32_t(height));
    ctx->width = width;
    ctx->height = height;
    ctx->countThreshold = 8;
    ctx->consecutiveThreshold = 0;
    ctx->edgeThreshold = 30;
    ctx->consecutiveCount = 0;
    ctx->previousMean = 0;
    ctx->primed = 0;
}

extern "C" void ivaReleaseMotionContext(MotionContext* ctx) {
    if (ctx == nullptr) return;
    ivaReleaseImage(&ctx->previousEdges);
    ivaReleaseImage(&ctx->current);
    ivaReleaseImage(&ctx->changes);
    ivaReleaseImage(&ctx->neighbourhood);
}

extern "C" int ivaMotionSetEdgeThresholdOf(MotionContext* ctx, int mode) {
    return ctx == nullptr ? -2 : setEdgeThreshold(ctx, mode);
}

extern "C" int ivaMotionSetSensitivityOf(MotionContext* ctx, int level) {
    return ctx == nullptr ? -2 : setSensitivity(ctx, level);
}

extern "C" void detectEdge(const IvaImage* piImage, IvaImage* poImage, int32_t t) {
    assert(piImage->width == poImage->width && piImage->height == poImage->height);
    const int w = piImage->width;
    const int h = piImage->height;
    const uint8_t* src = piImage->data;
    uint8_t* dst = poImage->data;
    assert(src != dst);
    std::memset(dst, 0, size_t(w));
    if (h > 1) std::memset(dst + size_t(h - 1) * size_t(w), 0, size_t(w));
    for (int r = 1; r + 1 < h; ++r) {
        const uint8_t* up = src + size_t(r - 1) * size_t(w);
        const uint8_t* mid = up + w;
        const uint8_t* down = mid + w;
        uint8_t* out = dst + size_t(r) * size_t(w);
        out[0] = 0;
        out[w - 1] = 0;
        for (int c = 1; c + 1 < w; ++c) {
            const int m = std::max(absDiff(mid[c - 1], mid[c + 1]), absDiff(up[c], down[c]));
            out[c] = t < m && m <= kMaxEdge ? 255 : 0;
        }
    }
}

extern "C" int32_t ivaMotionCompare(MotionContext* ctx, const IvaRect* roi) {
    assert(NULL != ctx);
    assert(hasImages(ctx));
    return compare(ctx, ctx->current.data, roi);
}

extern "C" int ivaMotionProcess(MotionContext* ctx, const IvaImage* picture, const IvaRect* roi) {
    assert(NULL != ctx);
    assert(hasImages(ctx));
    assert(uint32_t(picture->width) == ctx->width && uint32_t(picture->height) == ctx->height);
    if (!ctx->primed) {
        // The first picture only gives the edge map the next one is compared with.
        detectEdge(picture, &ctx->previousEdges, ctx->edgeThreshold);
        ctx->primed = 1;
        return 0;
    }
    // The picture goes straight into the edge builder: the current picture
    // only ever needs to hold its edge map afterwards.
    const int32_t count = compare(ctx, picture->data, roi);
    int result = 0;
    if (count > ctx->countThreshold) {
        result = ctx->consecutiveCount > ctx->consecutiveThreshold ? 1 : 0;
        ctx->consecutiveCount += 1;
    } else {
        ctx->consecutiveCount = 0;
    }
    std::swap(ctx->previousEdges, ctx->current);
    return result;
}

extern "C" void ivaMotionInit(uint32_t width, uint32_t height) {
    // A new detector starts over: the images of the one before are not kept.
    ivaReleaseMotionContext(&_ctx);
    ivaInitMotionContext(&_ctx, width, height);
}

extern "C" void ivaMotionRelease(void) {
    ivaReleaseMotionContext(&_ctx);
}

extern "C" int ivaMotionSetEdgeThreshold(int mode) {
    return setEdgeThreshold(&_ctx, mode);
}

extern "C" int ivaMotionSetSensitivity(int level) {
    return setSensitivity(&_ctx, level);
}

extern "C" int ivaMotionDetect(const ImageDescriptor* image, MotionRect rect, int32_t* result) {
    if (result == nullptr) return -1;
    *result = 0;
    if (image == nullptr || image->virAddr[0] == nullptr || image->width != _ctx.width ||
        image->height != _ctx.height || !hasImages(&_ctx))
        return -1;
    IvaImage picture{image->virAddr[0], int32_t(image->width), int32_t(image->height), int32_t(image->width)};
    const IvaRect roi{int16_t(rect.left), int16_t(rect.top), int16_t(rect.right - 1), int16_t(rect.bottom - 1)};
    *result = ivaMotionProcess(&_ctx, &picture, &roi);
    return 0;
}

extern "C" const MotionContext* ivaMotionContext(void) {
    return &_ctx;
}
