// The motion measure against a plain, pixel-by-pixel rendering of the same
// arithmetic kept here: whole maps, one step after the other. Every code path
// the processor has must give the same counts, means, results and edge maps,
// byte for byte, on pictures that reach every corner of the fast code
// (random bytes, moving boxes, edges on the borders, sizes around the chunk
// width, thresholds at their limits, partial rectangles).
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "motion.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The state carried from picture to picture. current holds the picture before a comparison and its
// edge map afterwards. previousEdges is empty at first and must have w * h bytes before
// referenceCompare indexes it. previousMean starts at 0, which is below the luma gate.
struct Reference {
    int w = 0, h = 0;
    int32_t countThreshold = 1;
    int32_t edgeThreshold = 20;
    Bytes previousEdges, current;
    int32_t consecutiveCount = 0;
    int32_t previousMean = 0;
    bool primed = false;
};

int absDiff(int a, int b) {
    return a > b ? a - b : b - a;
}

// The larger of the two differences alone decides, unlike in referenceCompare: 100 across and 200
// down give a maximum of 200 and no edge here, but an edge there. Outer rows and columns keep
// their 0.
Bytes primingEdges(const Bytes& src, int w, int h, int t) {
    Bytes out(src.size(), 0);
    for (int r = 1; r < h - 1; ++r)
        for (int c = 1; c < w - 1; ++c) {
            const int hd = absDiff(src[size_t(r * w + c - 1)], src[size_t(r * w + c + 1)]);
            const int vd = absDiff(src[size_t((r - 1) * w + c)], src[size_t((r + 1) * w + c)]);
            const int m = std::max(hd, vd);
            out[size_t(r * w + c)] = t < m && m <= 199 ? 255 : 0;
        }
    return out;
}

// The comparison of ref.current against ref.previousEdges, step by step.
int32_t referenceCompare(Reference& ref, const IvaRect* roi) {
    const int w = ref.w, h = ref.h, t = ref.edgeThreshold;
    Bytes change(size_t(w) * size_t(h), 0), nb(change.size(), 0);
    uint64_t sum = 0, n = 0;
    for (int r = 1; r < h - 1; ++r)
        for (int c = 1; c < w - 1; ++c) {
            // The mean is taken one row higher than the edges: rows 0 to h - 3, columns 1 to w -
            // 2.
            sum += ref.current[size_t((r - 1) * w + c)];
            ++n;
            const int hd = absDiff(ref.current[size_t(r * w + c - 1)], ref.current[size_t(r * w + c + 1)]);
            const int vd = absDiff(ref.current[size_t((r - 1) * w + c)], ref.current[size_t((r + 1) * w + c)]);
            // A horizontal difference above the threshold settles the matter, even when it is too
            // strong: 200 across and 100 down is no edge. The vertical one is looked at only when
            // the horizontal one is at or below the threshold.
            const bool edge = hd > t ? hd <= 199 : (vd > t && vd <= 199);
            change[size_t(r * w + c)] = edge ? 255 : 0;
        }
    // Kept before the XOR below turns change into a difference map, because the next picture is
    // compared against the plain edges.
    ref.current = change;
    // Rounds to the nearest integer, halves upwards. A picture less than 3 pixels wide or high has
    // no interior, so n is 0 and the division must be skipped.
    const int32_t mean = n > 0 ? int32_t((sum + n / 2) / n) : 0;
    // Unlike the edge loops, this one reaches the last row and column. The new edges are 0 there,
    // so the XOR yields the previous map's own bytes. Row 0 and column 0 are left out and stay 0.
    for (int r = 1; r < h; ++r)
        for (int c = 1; c < w; ++c) {
            const size_t i = size_t(r * w + c);
            // Works in place from top to bottom: the row above already holds differences when nb
            // reads it. With arbitrary previous bytes only an exact complement gives 255; 0x0f,
            // for example, gives 0x0f or 0xf0 and never counts.
            const uint8_t x = uint8_t(change[i] ^ ref.previousEdges[i]);
            change[i] = x;
            // Above-right of the last column is column 0 of this row.
            nb[i] = x == 255 && change[i - size_t(w)] == 255 && change[i - size_t(w) + 1] == 255 ? 255 : 0;
        }
    // A pixel counts when nb is set on it, its left, upper and upper-left neighbours. nb is 0 in
    // rows 0 and 1, in column 0 and in the last column, so counting starts at row 3 and column 2,
    // and a picture 3 rows high always counts 0.
    int32_t count = 0;
    for (int r = 1; r < h; ++r)
        for (int c = 1; c < w; ++c) {
            const size_t i = size_t(r * w + c);
            // The rectangle includes both its ends and limits only the counted pixel; the
            // neighbours tested with it may lie outside.
            const bool inside = roi == nullptr || (roi->x0 <= c && c <= roi->x1 && roi->y0 <= r && r <= roi->y1);
            if (inside && nb[i] == 255 && nb[i - 1] == 255 && nb[i - size_t(w)] == 255 && nb[i - size_t(w) - 1] == 255)
                ++count;
        }
    // Both means must lie in 20 to 245, ends included. The mean is stored even when the count is
    // dropped, so one dark picture also silences the one after it.
    if (mean < 20 || mean > 245 || ref.previousMean < 20 || ref.previousMean > 245) count = 0;
    ref.previousMean = mean;
    return count;
}

// The first picture only primes the edge map. The second is compared while previousMean is still
// 0, so it counts nothing. The third can start a run and the fourth is the earliest that can
// return 1.
int referenceProcess(Reference& ref, const Bytes& picture, const IvaRect* roi) {
    if (!ref.primed) {
        ref.previousEdges = primingEdges(picture, ref.w, ref.h, ref.edgeThreshold);
        ref.primed = true;
        return 0;
    }
    // Works on a copy, since referenceCompare overwrites current with edges.
    ref.current = picture;
    const int32_t count = referenceCompare(ref, roi);
    int result = 0;
    if (count > ref.countThreshold) {
        // Reads the run before it is increased: the first count above the threshold returns 0, the
        // next one in a row returns 1. A count equal to the threshold ends the run.
        result = ref.consecutiveCount > 0 ? 1 : 0;
        ++ref.consecutiveCount;
    } else {
        ref.consecutiveCount = 0;
    }
    // Makes the new edge map the previous one. The old map left in current is overwritten by the
    // next picture.
    std::swap(ref.previousEdges, ref.current);
    return result;
}

// Runs a test body once per code path this processor has, then returns to
// the best one.
template <typename Body>
void onEveryPath(Body body) {
    int paths = 0;
    for (int path : {0, 1}) {
        // A non-zero return means the path cannot be selected here, so it is skipped rather than
        // failed.
        if (ivaMotionSetCodePath(path) != 0) continue;
        SCOPED_TRACE(path == 0 ? "portable path" : "wide path");
        ++paths;
        body();
    }
    // The selected path outlives the body, so it is set back for the tests that follow: the wide
    // one if it is accepted, else the portable one.
    if (ivaMotionSetCodePath(1) != 0) ivaMotionSetCodePath(0);
    // Without this, a run in which both paths were refused would pass without testing anything.
    EXPECT_GE(paths, 1);
}

// Both limits are included. Each call advances the caller's generator, so the order of calls
// decides which pictures come out.
Bytes randomPicture(std::mt19937& rng, int w, int h, int low, int high) {
    std::uniform_int_distribution<int> value(low, high);
    Bytes p(size_t(w) * size_t(h));
    for (auto& b : p) b = uint8_t(value(rng));
    return p;
}

// Textured background with a striped box moving right; the box may run over
// every border.
Bytes boxPicture(int w, int h, int step, int boxX, int boxY, int boxW, int boxH) {
    Bytes p(size_t(w) * size_t(h));
    // Values run from 90 to 139. Pixels two apart differ by 14 or, where the modulo wraps, 36
    // across, and by 26 or 24 down. At threshold 20 the whole background interior is therefore
    // edges, at 30 only the wrapped columns are.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) p[size_t(y * w + x)] = uint8_t(90 + (x * 7 + y * 13) % 50);
    // The stripes are two pixels wide, so inside the box pixels two apart across always differ by
    // 240, which is too strong for an edge. The edges come from the box's rim against the
    // background.
    const int x0 = boxX + 3 * step;
    // Clipped to the picture, as x0 and boxY may be negative. x - x0 stays at 0 or more, so the
    // stripe pattern keeps its phase when the box is cut off on the left.
    for (int y = std::max(0, boxY); y < std::min(h, boxY + boxH); ++y)
        for (int x = std::max(0, x0); x < std::min(w, x0 + boxW); ++x)
            p[size_t(y * w + x)] = ((x - x0) / 2) % 2 ? 250 : 10;
    return p;
}

// Hard edges on the outer rows and columns, and a pattern that changes
// between frames there.
Bytes borderPicture(int w, int h, int step) {
    Bytes p(size_t(w) * size_t(h), 128);
    for (int x = 0; x < w; ++x) {
        p[size_t(x)] = (x + step) % 3 ? 255 : 0;
        p[size_t((h - 1) * w + x)] = (x + step) % 2 ? 0 : 230;
        // Row 1 feeds the edge test directly; in a picture of two rows it would overwrite the
        // bottom row just written.
        if (h > 2) p[size_t(w + x)] = (x + step) % 4 < 2 ? 200 : 60;
    }
    // Written after the rows, so the corners and the crossings with the side columns hold the
    // column pattern.
    for (int y = 0; y < h; ++y) {
        p[size_t(y * w)] = (y + step) % 2 ? 255 : 0;
        p[size_t(y * w + w - 1)] = (y + step) % 3 ? 20 : 240;
        if (w > 2) p[size_t(y * w + w - 2)] = (y + step) % 2 ? 180 : 70;
    }
    return p;
}

// Each picture must have exactly w * h bytes; the name only serves the failure trace.
struct Scene {
    std::string name;
    int w, h;
    std::vector<Bytes> pictures;
};

std::vector<Scene> scenes() {
    // The fixed seed makes a failing scene come up again on the next run.
    std::mt19937 rng(20240611);
    std::vector<Scene> list;
    // 3 x 3 is the smallest size with an interior pixel. Widths 33, 34 and 35 have 31, 32 and 33
    // interior columns, and 65 and 66 have 63 and 64.
    const std::pair<int, int> sizes[] = {{3, 3},   {4, 5},   {5, 3},   {3, 40},  {33, 9},  {34, 7},   {34, 9},
                                         {35, 12}, {40, 30}, {65, 5},  {66, 17}, {97, 31}, {129, 3}, {300, 175},
                                         {301, 176}};
    for (const auto& [w, h] : sizes) {
        const std::string size = std::to_string(w) + "x" + std::to_string(h);
        Scene noise{"noise " + size, w, h, {}};
        for (int i = 0; i < 6; ++i) noise.pictures.push_back(randomPicture(rng, w, h, 0, 255));
        list.push_back(noise);
        // Differences here are at most 50, so the upper limit of 199 never applies and the
        // threshold alone makes the edges.
        Scene grey{"grey noise " + size, w, h, {}};
        for (int i = 0; i < 6; ++i) grey.pictures.push_back(randomPicture(rng, w, h, 100, 150));
        list.push_back(grey);
        Scene box{"moving box " + size, w, h, {}};
        for (int i = 0; i < 8; ++i) box.pictures.push_back(boxPicture(w, h, i, w / 5, h / 4, std::max(4, w / 3), h / 2));
        list.push_back(box);
        Scene corner{"box over the borders " + size, w, h, {}};
        // Starts at column -6 and covers every row, from -2 to h + 1. The left rim enters the
        // picture at step 3, where x0 is 3.
        for (int i = 0; i < 8; ++i) corner.pictures.push_back(boxPicture(w, h, i, -6, -2, w / 2 + 4, h + 4));
        list.push_back(corner);
        Scene border{"border edges " + size, w, h, {}};
        for (int i = 0; i < 6; ++i) border.pictures.push_back(borderPicture(w, h, i));
        list.push_back(border);
    }
    return list;
}

std::vector<IvaRect> rectangles(int w, int h) {
    // Besides ordinary areas there is one larger than every picture, one holding only the last
    // column, where nothing can count, and one whose ends are reversed, which holds no pixel.
    return {
        {0, 0, int16_t(w - 2), int16_t(h - 2)},  // what the detector passes
        {-5, -5, 1000, 1000},
        {int16_t(w / 3), int16_t(h / 4), int16_t(w / 2), int16_t(h - 1)},
        {2, 1, int16_t(w - 3), int16_t(h / 2)},
        {int16_t(w - 1), 0, int16_t(w - 1), int16_t(h - 1)},
        {5, 5, 2, 2},
    };
}

// Reads w * h bytes in one run, so it relies on the image's rows following each other without
// gaps.
Bytes mapOf(const IvaImage& image, int w, int h) {
    return Bytes(image.data, image.data + size_t(w) * size_t(h));
}

TEST(MotionReference, PictureSequencesGiveTheSameResultsAndMaps) {
    // Built once outside the lambda, so each code path sees identical pictures.
    const auto all = scenes();
    onEveryPath([&] {
        for (const Scene& scene : all) {
            for (const IvaRect& roi : rectangles(scene.w, scene.h)) {
                for (int32_t threshold : {20, 30}) {
                    SCOPED_TRACE(scene.name + " rect " + std::to_string(roi.x0) + "," + std::to_string(roi.y0) + "," +
                                 std::to_string(roi.x1) + "," + std::to_string(roi.y1) + " edge " +
                                 std::to_string(threshold));
                    // A fresh context and Reference for each combination, because edges, mean and
                    // run length carry over between pictures.
                    MotionContext ctx;
                    ivaInitMotionContext(&ctx, uint32_t(scene.w), uint32_t(scene.h));
                    ctx.edgeThreshold = threshold;
                    ctx.countThreshold = 1;
                    Reference ref;
                    ref.w = scene.w;
                    ref.h = scene.h;
                    ref.edgeThreshold = threshold;
                    for (size_t i = 0; i < scene.pictures.size(); ++i) {
                        Bytes picture = scene.pictures[i];
                        IvaImage image{picture.data(), scene.w, scene.h, scene.w};
                        const int expected = referenceProcess(ref, picture, &roi);
                        // The fatal form ends the body at the first difference: the state carries
                        // over, so later pictures would only repeat the failure.
                        ASSERT_EQ(expected, ivaMotionProcess(&ctx, &image, &roi)) << "picture " << i;
                        ASSERT_EQ(ref.consecutiveCount, ctx.consecutiveCount) << "picture " << i;
                        ASSERT_EQ(ref.previousMean, ctx.previousMean) << "picture " << i;
                        // Also holds after the first picture, which checks the priming edges and
                        // not only those of the comparison.
                        ASSERT_EQ(ref.previousEdges, mapOf(ctx.previousEdges, scene.w, scene.h)) << "picture " << i;
                        // The picture itself is left as it was.
                        ASSERT_EQ(scene.pictures[i], picture);
                    }
                    ivaReleaseMotionContext(&ctx);
                }
            }
        }
    });
}

// Direct comparisons: any bytes in the previous map (not only 0 and 255),
// edge thresholds anywhere in and beyond their range, the picture held in the
// context's current image, no rectangle at all.
TEST(MotionReference, ComparisonsWithAnyPreviousMapAndThreshold) {
    // Shared by both paths, so the second path draws other pictures than the first. That does no
    // harm, as the expected values are worked out anew each time.
    std::mt19937 rng(7);
    const std::pair<int, int> sizes[] = {{3, 3}, {7, 4}, {34, 8}, {50, 20}, {300, 175}, {301, 9}};
    onEveryPath([&] {
        for (const auto& [w, h] : sizes) {
            // Below 0 every horizontal difference exceeds the threshold and the vertical one is
            // never used. At 198 only a difference of exactly 199 is an edge; from 199 upwards
            // none is.
            for (int32_t threshold : {-300, -1, 0, 1, 20, 30, 120, 198, 199, 200, 255, 1000}) {
                for (int variant = 0; variant < 3; ++variant) {
                    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " edge " + std::to_string(threshold) +
                                 " variant " + std::to_string(variant));
                    // Variant 0 is arbitrary bytes, 1 a true edge map, 2 its complement, whose
                    // 255s in the last row and column pass through the XOR.
                    Bytes previous = variant == 0 ? randomPicture(rng, w, h, 0, 255)
                                                  : primingEdges(randomPicture(rng, w, h, 0, 255), w, h, 20);
                    if (variant == 2)
                        for (auto& b : previous) b = uint8_t(b ^ 0xff);  // borders of 255 too
                    const Bytes picture = randomPicture(rng, w, h, variant == 1 ? 60 : 0, variant == 1 ? 200 : 255);
                    const std::vector<IvaRect> rects = rectangles(w, h);
                    // One round more than there are rectangles; the last passes a null pointer,
                    // which means the whole picture.
                    for (size_t k = 0; k <= rects.size(); ++k) {
                        const IvaRect* roi = k < rects.size() ? &rects[k] : nullptr;
                        Reference ref;
                        ref.w = w;
                        ref.h = h;
                        ref.edgeThreshold = threshold;
                        ref.previousEdges = previous;
                        ref.current = picture;
                        // Opens the luma gate for this single comparison; with the initial 0 every
                        // count would be 0 and the counts would prove nothing.
                        ref.previousMean = 128;
                        MotionContext ctx;
                        ivaInitMotionContext(&ctx, uint32_t(w), uint32_t(h));
                        ctx.edgeThreshold = threshold;
                        ctx.previousMean = 128;
                        std::copy(previous.begin(), previous.end(), ctx.previousEdges.data);
                        std::copy(picture.begin(), picture.end(), ctx.current.data);
                        const int32_t expected = referenceCompare(ref, roi);
                        ASSERT_EQ(expected, ivaMotionCompare(&ctx, roi)) << "rect " << k;
                        ASSERT_EQ(ref.previousMean, ctx.previousMean) << "rect " << k;
                        ASSERT_EQ(ref.current, mapOf(ctx.current, w, h)) << "rect " << k;
                        // The comparison may only read the previous map.
                        ASSERT_EQ(previous, mapOf(ctx.previousEdges, w, h)) << "rect " << k;
                        ivaReleaseMotionContext(&ctx);
                    }
                }
            }
        }
    });
}

// Every pair of horizontal and vertical differences at every threshold the
// setters give: one picture per horizontal difference, one column per
// vertical one.
TEST(MotionReference, EveryPairOfDifferencesMakesTheSameEdge) {
    // Columns 1, 3, ... 511 are the 256 test pixels, one for each vertical difference.
    const int w = 2 * 256 + 1, h = 3;
    onEveryPath([&] {
        for (int32_t threshold : {20, 30}) {
            for (int hd = 0; hd < 256; ++hd) {
                Bytes picture(size_t(w) * h, 0);
                // Even columns of the middle row alternate between 0 and hd, so every odd column
                // sees hd across. The bottom row holds c / 2 against 0 in the top row: column 201
                // lies between 0 and hd and sees 100 down.
                for (int c = 0; c < w; c += 2) picture[size_t(w + c)] = (c / 2) % 2 ? uint8_t(hd) : 0;
                for (int c = 1; c < w; c += 2) picture[size_t(2 * w + c)] = uint8_t(c / 2);
                Reference ref;
                ref.w = w;
                ref.h = h;
                ref.edgeThreshold = threshold;
                ref.previousEdges.assign(picture.size(), 0);
                ref.current = picture;
                // Only the edge map left in current matters; with three rows the count is always
                // 0.
                referenceCompare(ref, nullptr);
                MotionContext ctx;
                ivaInitMotionContext(&ctx, uint32_t(w), uint32_t(h));
                ctx.edgeThreshold = threshold;
                std::copy(picture.begin(), picture.end(), ctx.current.data);
                ivaMotionCompare(&ctx, nullptr);
                ASSERT_EQ(ref.current, mapOf(ctx.current, w, h)) << "horizontal " << hd << " edge " << threshold;
                ivaReleaseMotionContext(&ctx);
            }
        }
    });
}

}  // namespace
