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

// ---- The comparison, fused into one walk down the picture.
//
// Row r of the new edge map is built straight from the picture and XORed with
// the previous map into a row of changed-edge marks X (0 or 255); the marks of
// rows r - 1 and r give the row's pairs of neighbourhood pixels
//   M[c] = N[c] & N[c - 1],  N[c] = X[c] & Xabove[c] & Xabove[c + 1],
// and a pixel counts when M of its row and of the row above are both set.
// The mean is summed from the same loads. Only the edge map is kept whole; X
// and M live in rows of the neighbourhood work image, which is what the work
// images are for. Rows without marks (most of a still scene) skip the
// neighbourhood step.
//
// Loops over picture rows run in chunks of a fixed width, the last chunk
// moved back to end at the row's end, so the compiler makes each chunk a few
// vector operations with no per-row scalar tail; recomputing a few pixels
// twice gives the same bytes. Loops over the work rows run over a padded
// width instead. Pictures narrower than a chunk take the same code one pixel
// at a time.

constexpr int kChunk = 32;
constexpr int kRowAlign = 64;

#define ORV_INLINE inline __attribute__((always_inline))

struct Walk {
    const uint8_t* picture;
    const uint8_t* previous;  // previous edge map
    uint8_t* edges;           // the new edge map
    int w, h;
    uint8_t low;    // edge strength from low ...
    uint8_t span;   // ... below low + span is an edge (byte arithmetic, wraps)
    int step;       // chunk width: kChunk, or 1 for narrow pictures
    int padded;     // columns walked in the work rows, a multiple of step
    int rowLength;  // bytes of one work row
};

// Per-lane results carried from chunk to chunk.
template <int K>
struct Lanes {
    uint16_t sum[K];  // luma above the interior pixels, since the last flush
    uint8_t any[K];   // OR of the marks of the current row
    int chunks;       // chunks in sum since the last flush
    uint64_t total;   // flushed sums
};

template <int K>
ORV_INLINE void flushSum(Lanes<K>& lanes) {
    for (int k = 0; k < K; ++k) {
        lanes.total += lanes.sum[k];
        lanes.sum[k] = 0;
    }
    lanes.chunks = 0;
}

template <int K>
ORV_INLINE bool anyMark(Lanes<K>& lanes) {
    uint8_t any = 0;
    for (int k = 0; k < K; ++k) {
        any = uint8_t(any | lanes.any[k]);
        lanes.any[k] = 0;
    }
    return any != 0;
}

// The comparison rule is an edge where t < m <= 199 with m the larger of h
// and v, a v above 199 taken as 0: a strong horizontal edge decides alone, and
// so does an over-exposed vertical one. With the thresholds folded into bytes
// that test is (m - low) mod 256 < span. From lane skip on, the luma above is
// summed (earlier lanes of a moved-back chunk were summed already).
template <int K, bool Partial>
ORV_INLINE void edgeChunk(const uint8_t* __restrict up, const uint8_t* __restrict mid, const uint8_t* __restrict down,
                          const uint8_t* __restrict previous, uint8_t* __restrict out, uint8_t* __restrict x,
                          uint8_t low, uint8_t span, Lanes<K>& lanes, int skip) {
    for (int k = 0; k < K; ++k) {
        const uint8_t a = mid[k - 1], b = mid[k + 1], u = up[k], d = down[k];
        const uint8_t hd = uint8_t((a > b ? a : b) - (a < b ? a : b));
        const uint8_t vd = uint8_t((u > d ? u : d) - (u < d ? u : d));
        const uint8_t vKept = vd <= kMaxEdge ? vd : 0;
        const uint8_t m = hd > vKept ? hd : vKept;
        const uint8_t notEdge = uint8_t(m - low) >= span ? 0xff : 0;
        out[k] = uint8_t(~notEdge);
        // Edge XOR previous is 255 exactly where previous is the edge's complement.
        const uint8_t mark = previous[k] == notEdge ? 0xff : 0;
        x[k] = mark;
        lanes.any[k] = uint8_t(lanes.any[k] | mark);
        lanes.sum[k] = uint16_t(lanes.sum[k] + (Partial && k < skip ? 0 : u));
    }
    if (++lanes.chunks == 256) flushSum(lanes);  // 256 x 255 still fits 16 bits
}

// Row r (1 to h - 2) of the edge map, and its changed-edge marks.
template <int K>
ORV_INLINE void edgeRow(const Walk& walk, int r, uint8_t* __restrict x, Lanes<K>& lanes) {
    const size_t w = size_t(walk.w);
    const uint8_t* mid = walk.picture + size_t(r) * w;
    const uint8_t* previous = walk.previous + size_t(r) * w;
    uint8_t* out = walk.edges + size_t(r) * w;
    const int end = walk.w - 1;  // interior columns are 1 to w - 2
    const uint8_t low = walk.low;
    const uint8_t span = walk.span;
    int c = 1;
    for (; c + K <= end; c += K)
        edgeChunk<K, false>(mid - w + c, mid + c, mid + w + c, previous + c, out + c, x + c, low, span, lanes, 0);
    if (c < end) {
        const int back = end - K;
        edgeChunk<K, true>(mid - w + back, mid + back, mid + w + back, previous + back, out + back, x + back, low,
                           span, lanes, c - back);
    }
    out[0] = 0;
    out[end] = 0;
    x[0] = 0;
    x[end] = previous[end] == 0xff ? 0xff : 0;
    lanes.any[0] = uint8_t(lanes.any[0] | x[end]);
}

// Neighbourhood pairs of one row from the marks of this row and the row
// above; with Count, the pixels of the rectangle's columns go to the
// per-column counters (255 is -1 in a byte). Columns 1 to n; n is a multiple
// of the vector width, so the loop has no tail worth the name.
template <bool Count, bool Masked>
ORV_INLINE void neighbourhoodRow(const uint8_t* __restrict x, const uint8_t* __restrict xa,
                                 const uint8_t* __restrict ma, const uint8_t* __restrict roi, uint8_t* __restrict m,
                                 uint8_t* __restrict counts, int n) {
    for (int c = 1; c <= n; ++c) {
        const uint8_t pair = uint8_t(x[c] & x[c - 1] & xa[c - 1] & xa[c] & xa[c + 1]);
        m[c] = pair;
        if (Count) counts[c] = uint8_t(counts[c] - (pair & ma[c] & (Masked ? roi[c] : 0xff)));
    }
}

ORV_INLINE uint32_t flushCounts(uint8_t* counts, int length) {
    uint32_t total = 0;
    for (int c = 0; c < length; ++c) total += counts[c];
    std::memset(counts, 0, size_t(length));
    return total;
}

struct WalkResult {
    uint64_t sum;    // luma of the pixels above the interior ones
    int32_t count;   // counted pixels of the rectangle
};

// Writes the new edge map; counts nothing when countNothing (the luma gate
// is shut already).
template <int K>
ORV_INLINE WalkResult walkPicture(const Walk& walk, uint8_t* work, const IvaRect* roi, bool countNothing) {
    const int w = walk.w;
    const int h = walk.h;
    const size_t length = size_t(walk.rowLength);
    uint8_t* x = work;
    uint8_t* xAbove = work + length;
    uint8_t* m = work + 2 * length;
    uint8_t* mAbove = work + 3 * length;
    uint8_t* counts = work + 4 * length;
    uint8_t* inRoi = work + 5 * length;
    const uint8_t* zeros = work + 6 * length;
    std::memset(work, 0, 7 * length);
    const int x0 = std::max<int>(1, roi ? roi->x0 : 1);
    const int x1 = std::min<int>(w - 1, roi ? roi->x1 : w - 1);
    const int y0 = std::max<int>(1, roi ? roi->y0 : 1);
    const int y1 = std::min<int>(h - 1, roi ? roi->y1 : h - 1);
    if (x0 <= x1) std::memset(inRoi + x0, 0xff, size_t(x1 - x0 + 1));
    // Column w - 1 never counts (its pixel above-right is column 0), nor do
    // the padding columns: a rectangle from column 1 to w - 2 is whole rows.
    const bool masked = x0 > 1 || x1 < w - 2;
    std::memset(walk.edges, 0, size_t(w));

    Lanes<K> lanes{};
    uint32_t count = 0;
    int pending = 0;          // rows in the counters since the last flush
    bool xAboveMarked = false;  // row 0 has no marks
    bool mAboveZero = true;
    for (int r = 1; r < h; ++r) {
        bool marked;
        if (r < h - 1) {
            edgeRow<K>(walk, r, x, lanes);
            marked = anyMark(lanes);
        } else {
            // The last row of an edge map is empty; marks come from the old map.
            std::memset(walk.edges + size_t(r) * size_t(w), 0, size_t(w));
            const uint8_t* previous = walk.previous + size_t(r) * size_t(w);
            uint8_t any = 0;
            for (int c = 1; c < w; ++c) {
                x[c] = previous[c] == 0xff ? 0xff : 0;
                any = uint8_t(any | x[c]);
            }
            marked = any != 0;
        }
        if (!countNothing) {
            bool mZero = true;
            if (marked || xAboveMarked) {
                const uint8_t* ma = mAboveZero ? zeros : mAbove;
                const bool counting = r >= y0 && r <= y1 && !mAboveZero;
                if (!counting)
                    neighbourhoodRow<false, false>(x, xAbove, ma, inRoi, m, counts, walk.padded);
                else if (masked)
                    neighbourhoodRow<true, true>(x, xAbove, ma, inRoi, m, counts, walk.padded);
                else
                    neighbourhoodRow<true, false>(x, xAbove, ma, inRoi, m, counts, walk.padded);
                if (counting && ++pending == 255) {
                    count += flushCounts(counts, walk.rowLength);
                    pending = 0;
                }
                mZero = false;
            }
            std::swap(m, mAbove);
            mAboveZero = mZero;
        }
        std::swap(x, xAbove);
        xAboveMarked = marked;
    }
    if (pending > 0) count += flushCounts(counts, walk.rowLength);
    flushSum(lanes);
    return WalkResult{lanes.total, int32_t(count)};
}

using WalkFunction = WalkResult (*)(const Walk&, uint8_t*, const IvaRect*, bool);

WalkResult walkPortable(const Walk& walk, uint8_t* work, const IvaRect* roi, bool countNothing) {
    return walk.step == kChunk ? walkPicture<kChunk>(walk, work, roi, countNothing)
                               : walkPicture<1>(walk, work, roi, countNothing);
}

// The same code for processors with 256-bit vectors, chosen at run time; the
// portable build above stays the default everywhere else.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ORV_WIDE_PATH 1
__attribute__((target("avx2"))) WalkResult walkWide(const Walk& walk, uint8_t* work, const IvaRect* roi,
                                                    bool countNothing) {
    return walk.step == kChunk ? walkPicture<kChunk>(walk, work, roi, countNothing)
                               : walkPicture<1>(walk, work, roi, countNothing);
}

WalkFunction bestWalk() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? walkWide : walkPortable;
}
#else
#define ORV_WIDE_PATH 0
WalkFunction bestWalk() {
    return walkPortable;
}
#endif

WalkFunction walkFunction = bestWalk();

size_t roundUp(size_t value, size_t to) {
    return (value + to - 1) / to * to;
}

bool gateShut(int32_t mean) {
    return mean < kDarkMean || mean > kBrightMean;
}

// The comparison of a picture (not one of the context's own work images)
// against the previous edge map; the new edge map goes into ctx->current.
int32_t comparePicture(MotionContext* ctx, const uint8_t* picture, const IvaRect* roi) {
    const int w = int(ctx->width);
    const int h = int(ctx->height);
    int32_t mean = 0;
    int32_t count = 0;
    if (w < 3 || h < 3) {
        // No interior pixel: an empty edge map, and a mean of nothing is 0.
        std::memset(ctx->current.data, 0, size_t(w) * size_t(h));
    } else {
        Walk walk{};
        walk.picture = picture;
        walk.previous = ctx->previousEdges.data;
        walk.edges = ctx->current.data;
        walk.w = w;
        walk.h = h;
        const int t = std::clamp(ctx->edgeThreshold, -1, kMaxEdge);
        walk.low = uint8_t(t + 1);
        walk.span = uint8_t(kMaxEdge - t);
        // The seven work rows must fit into the neighbourhood image (4 w h bytes).
        const size_t workBytes = size_t(4) * size_t(w) * size_t(h);
        walk.step = kChunk;
        walk.padded = int(roundUp(size_t(w - 1), kChunk));
        walk.rowLength = int(roundUp(size_t(walk.padded) + 2, kRowAlign));
        if (w - 2 < kChunk || 7 * size_t(walk.rowLength) > workBytes) {
            walk.step = 1;
            walk.padded = w - 1;
            walk.rowLength = w + 1;
        }
        const WalkResult result = walkFunction(walk, ctx->neighbourhood.data, roi, gateShut(ctx->previousMean));
        const int64_t n = int64_t(w - 2) * int64_t(h - 2);
        mean = int32_t((result.sum + uint64_t(n) / 2) / uint64_t(n));
        count = result.count;
    }
    if (gateShut(mean) || gateShut(ctx->previousMean)) count = 0;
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
    // The walk writes the current picture and the neighbourhood image: a
    // picture held in either is compared from a copy.
    if (picture == ctx->current.data || picture == ctx->neighbourhood.data) {
        std::memcpy(ctx->changes.data, picture, size_t(ctx->width) * size_t(ctx->height));
        picture = ctx->changes.data;
    }
    return comparePicture(ctx, picture, roi);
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

extern "C" int ivaMotionSetCodePath(int path) {
    if (path == 0) {
        walkFunction = walkPortable;
        return 0;
    }
#if ORV_WIDE_PATH
    if (path == 1 && __builtin_cpu_supports("avx2")) {
        walkFunction = walkWide;
        return 0;
    }
#endif
    return -1;
}

extern "C" const MotionContext* ivaMotionContext(void) {
    return &_ctx;
}
