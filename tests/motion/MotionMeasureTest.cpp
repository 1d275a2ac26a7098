// The edge-difference motion measure against hand-made pictures: edge rules,
// the cluster count, the luma gate, thresholds and the priming sequence.
#include <gtest/gtest.h>

#include <vector>

#include "motion.h"

namespace {

struct Luma {
    int w, h;
    std::vector<uint8_t> bytes;
    Luma(int width, int height, uint8_t fill) : w(width), h(height), bytes(size_t(width) * size_t(height), fill) {}
    uint8_t& at(int x, int y) { return bytes[size_t(y) * size_t(w) + size_t(x)]; }
    IvaImage image() { return IvaImage{bytes.data(), w, h, w}; }
    void band(int x0, int width, uint8_t value) {
        for (int y = 0; y < h; ++y)
            for (int x = x0; x < x0 + width; ++x) at(x, y) = value;
    }
};

class Context {
public:
    Context(int w, int h) {
        ivaInitMotionContext(&ctx, uint32_t(w), uint32_t(h));
        ivaMotionSetEdgeThresholdOf(&ctx, 0);
    }
    ~Context() { ivaReleaseMotionContext(&ctx); }
    MotionContext ctx;
};

// A 3 x 3 picture whose single interior pixel sees a horizontal difference h
// and a vertical difference v.
Luma cross(int hd, int vd) {
    Luma l(3, 3, 0);
    l.at(2, 1) = uint8_t(hd);
    l.at(1, 2) = uint8_t(vd);
    return l;
}

TEST(MotionMeasure, EdgeRulesAtTheirLimits) {
    struct Row {
        int hd, vd;
        bool priming, comparison;
    } rows[] = {
        {20, 0, false, false},   // exactly the threshold is no edge
        {21, 0, true, true},     {199, 0, true, true}, {200, 0, false, false},
        {0, 20, false, false},   {0, 21, true, true},  {0, 199, true, true}, {0, 200, false, false},
        {100, 200, false, true},  // the only place the two rules differ
        {200, 100, false, false},  // comparison looks no further than a strong horizontal edge
        {10, 100, true, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.hd) + "/" + std::to_string(r.vd));
        Luma in = cross(r.hd, r.vd);
        IvaImage input = in.image();
        Luma out(3, 3, 77);
        IvaImage output = out.image();
        detectEdge(&input, &output, 20);
        EXPECT_EQ(r.priming ? 255 : 0, out.at(1, 1));
        // The border of an edge map is always 0.
        for (int i = 0; i < 9; ++i)
            if (i != 4) {
                EXPECT_EQ(0, out.bytes[size_t(i)]);
            }

        Context c(3, 3);
        std::copy(in.bytes.begin(), in.bytes.end(), c.ctx.current.data);
        ivaMotionCompare(&c.ctx, nullptr);
        EXPECT_EQ(r.comparison ? 255 : 0, c.ctx.current.data[4]);
    }
}

// A two-pixel wide bright band on grey over the full height gives an edge
// area four columns wide; changed against an empty edge map, its inner
// 2 columns x (height - 4) rows count.
TEST(MotionMeasure, CountsOnlyClustersOfChangedEdges) {
    const int w = 20, h = 10;
    Luma band(w, h, 128);
    band.band(8, 2, 250);
    struct Row {
        const char* name;
        IvaRect roi;
        int32_t count;
    } rows[] = {
        {"whole picture", {0, 0, 18, 8}, 12},
        {"first counted column only", {0, 0, 8, 8}, 6},
        {"rows 3 and 4", {0, 3, 19, 4}, 4},
        {"left of the band", {0, 0, 7, 9}, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Context c(w, h);
        c.ctx.previousMean = 128;
        std::copy(band.bytes.begin(), band.bytes.end(), c.ctx.current.data);
        EXPECT_EQ(r.count, ivaMotionCompare(&c.ctx, &r.roi));
        // Rows 0 to 7, columns 1 to 18: 16 pixels of 128 and 2 of 250 a row.
        EXPECT_EQ(142, c.ctx.previousMean);
    }

    // The same edges as before: nothing changed.
    Context same(w, h);
    same.ctx.previousMean = 128;
    IvaImage b = band.image();
    detectEdge(&b, &same.ctx.previousEdges, 20);
    std::copy(band.bytes.begin(), band.bytes.end(), same.ctx.current.data);
    const IvaRect all{0, 0, 19, 9};
    EXPECT_EQ(0, ivaMotionCompare(&same.ctx, &all));

    // A single changed pixel (noise) never forms a cluster.
    Context noise(w, h);
    noise.ctx.previousMean = 128;
    Luma dot(w, h, 128);
    dot.at(10, 5) = 250;
    std::copy(dot.bytes.begin(), dot.bytes.end(), noise.ctx.current.data);
    EXPECT_EQ(0, ivaMotionCompare(&noise.ctx, &all));
}

// A 40 x 30 scene with a box of vertical stripes (14 x 20, three stripes two
// pixels wide) moving right by 3 pixels a step; for steps 0 to 6 the box stays
// inside the rows and columns the mean is taken over.
Luma movingBox(int step, uint8_t background, uint8_t stripe) {
    Luma l(40, 30, background);
    const int x0 = 4 + 3 * step;
    for (int y = 4; y < 24; ++y)
        for (int x = x0; x < x0 + 14; ++x) l.at(x, y) = ((x - x0) / 2) % 2 ? stripe : background;
    return l;
}

TEST(MotionMeasure, FirstPicturePrimesAndTheFourthIsTheEarliestMotion) {
    Context c(40, 30);
    ivaMotionSetSensitivityOf(&c.ctx, 0);
    const IvaRect roi{0, 0, 38, 28};
    std::vector<int> results;
    for (int i = 0; i < 6; ++i) {
        Luma l = movingBox(i, 128, 250);
        IvaImage img = l.image();
        results.push_back(ivaMotionProcess(&c.ctx, &img, &roi));
    }
    EXPECT_EQ((std::vector<int>{0, 0, 0, 1, 1, 1}), results);
    EXPECT_EQ(1, c.ctx.primed);

    // A still scene: nothing, and the run of counts is broken.
    for (int i = 0; i < 3; ++i) {
        Luma l = movingBox(5, 128, 250);
        IvaImage img = l.image();
        EXPECT_EQ(0, ivaMotionProcess(&c.ctx, &img, &roi));
    }
    EXPECT_EQ(0, c.ctx.consecutiveCount);
}

TEST(MotionMeasure, DarkAndBrightPicturesCountNothing) {
    // Background 21 with 120 stripe pixels of 0: mean luma 19, edges of 21.
    Context c(40, 30);
    ivaMotionSetSensitivityOf(&c.ctx, 0);
    c.ctx.previousMean = 128;
    const IvaRect roi{0, 0, 38, 28};
    Luma first = movingBox(0, 21, 0);
    IvaImage img = first.image();
    detectEdge(&img, &c.ctx.previousEdges, 20);
    c.ctx.primed = 1;
    Luma dark = movingBox(1, 21, 0);
    std::copy(dark.bytes.begin(), dark.bytes.end(), c.ctx.current.data);
    EXPECT_EQ(0, ivaMotionCompare(&c.ctx, &roi));
    EXPECT_EQ(19, c.ctx.previousMean);
    // The picture after a dark one counts nothing either, however lit.
    Luma lit = movingBox(2, 128, 250);
    std::copy(lit.bytes.begin(), lit.bytes.end(), c.ctx.current.data);
    EXPECT_EQ(0, ivaMotionCompare(&c.ctx, &roi));
    Luma next = movingBox(3, 128, 250);
    std::copy(next.bytes.begin(), next.bytes.end(), c.ctx.current.data);
    EXPECT_GT(ivaMotionCompare(&c.ctx, &roi), 1);

    // Background 250 with stripes of 229: mean above 245.
    Luma bright = movingBox(4, 250, 229);
    std::copy(bright.bytes.begin(), bright.bytes.end(), c.ctx.current.data);
    EXPECT_EQ(0, ivaMotionCompare(&c.ctx, &roi));
    EXPECT_GT(c.ctx.previousMean, 245);
}

TEST(MotionMeasure, ACountEqualToTheThresholdIsNoMotion) {
    const IvaRect roi{0, 0, 38, 28};
    // The count of one step of the box, measured.
    Context probe(40, 30);
    probe.ctx.previousMean = 128;
    Luma a = movingBox(0, 128, 250);
    IvaImage ai = a.image();
    detectEdge(&ai, &probe.ctx.previousEdges, 20);
    Luma b = movingBox(1, 128, 250);
    std::copy(b.bytes.begin(), b.bytes.end(), probe.ctx.current.data);
    const int32_t count = ivaMotionCompare(&probe.ctx, &roi);
    ASSERT_GT(count, 2);

    for (int32_t threshold : {count, count - 1}) {
        SCOPED_TRACE(threshold);
        Context c(40, 30);
        c.ctx.countThreshold = threshold;
        std::vector<int> results;
        // Prime, compare against mean 0, then the same step twice.
        for (int step : {0, 1, 0, 1, 0}) {
            Luma l = movingBox(step, 128, 250);
            IvaImage img = l.image();
            results.push_back(ivaMotionProcess(&c.ctx, &img, &roi));
        }
        if (threshold == count) {
            EXPECT_EQ((std::vector<int>{0, 0, 0, 0, 0}), results);
            EXPECT_EQ(0, c.ctx.consecutiveCount);
        } else {
            EXPECT_EQ((std::vector<int>{0, 0, 0, 1, 1}), results);
            EXPECT_EQ(3, c.ctx.consecutiveCount);
        }
    }
}

TEST(MotionMeasure, InitialValuesAndSetters) {
    ivaMotionInit(300, 175);
    const MotionContext* ctx = ivaMotionContext();
    EXPECT_EQ(300u, ctx->width);
    EXPECT_EQ(175u, ctx->height);
    EXPECT_EQ(8, ctx->countThreshold);
    EXPECT_EQ(0, ctx->consecutiveThreshold);
    EXPECT_EQ(30, ctx->edgeThreshold);
    EXPECT_EQ(0, ctx->previousMean);
    EXPECT_EQ(0, ctx->primed);
    EXPECT_EQ(300, ctx->current.width);

    struct Row {
        int level;
        int result;
        int32_t threshold;
    } sensitivity[] = {{0, 0, 1}, {1, 0, 3}, {2, 0, 8}, {3, -1, 8}, {-1, -1, 8}};
    for (const Row& r : sensitivity) {
        SCOPED_TRACE(r.level);
        EXPECT_EQ(r.result, ivaMotionSetSensitivity(r.level));
        EXPECT_EQ(r.threshold, ctx->countThreshold);
    }
    struct EdgeRow {
        int mode;
        int result;
        int32_t threshold;
    } edges[] = {{0, 0, 20}, {2, -1, 20}, {1, 0, 30}, {-1, -1, 30}, {0, 0, 20}};
    for (const EdgeRow& r : edges) {
        SCOPED_TRACE(r.mode);
        EXPECT_EQ(r.result, ivaMotionSetEdgeThreshold(r.mode));
        EXPECT_EQ(r.threshold, ctx->edgeThreshold);
    }
    EXPECT_EQ(-2, ivaMotionSetSensitivityOf(nullptr, 0));
    EXPECT_EQ(-2, ivaMotionSetEdgeThresholdOf(nullptr, 0));
    // Starting over keeps nothing of the former context.
    ivaMotionInit(40, 30);
    EXPECT_EQ(8, ctx->countThreshold);
    EXPECT_EQ(40u, ctx->width);
    ivaMotionRelease();
    EXPECT_EQ(nullptr, ctx->current.data);
}

TEST(MotionMeasure, DetectReadsPlaneZeroOfTheDescriptor) {
    ivaMotionInit(40, 30);
    ivaMotionSetEdgeThreshold(0);
    ivaMotionSetSensitivity(0);
    std::vector<uint8_t> memory(40 * 30);
    IonBuffer buffer{memory.data(), 0x1000, uint32_t(memory.size()), 0};
    ImageDescriptor image{};
    ASSERT_EQ(0, ivaFillImage(&image, &buffer, 40, 30, IMAGE_FORMAT_Y8));
    std::vector<int32_t> results;
    for (int i = 0; i < 5; ++i) {
        Luma l = movingBox(i, 128, 250);
        std::copy(l.bytes.begin(), l.bytes.end(), memory.begin());
        int32_t result = -1;
        EXPECT_EQ(0, ivaMotionDetect(&image, MotionRect{0, 0, 39, 29}, &result));
        results.push_back(result);
    }
    EXPECT_EQ((std::vector<int32_t>{0, 0, 0, 1, 1}), results);

    // A picture of another size than the context's is refused.
    ImageDescriptor other{};
    ASSERT_EQ(0, ivaFillImage(&other, &buffer, 30, 30, IMAGE_FORMAT_Y8));
    int32_t result = -1;
    EXPECT_EQ(-1, ivaMotionDetect(&other, MotionRect{0, 0, 29, 29}, &result));
    EXPECT_EQ(0, result);
    ivaMotionRelease();
}

TEST(MotionMeasureDeathTest, PreconditionsStopTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(ivaInitMotionContext(nullptr, 4, 4), "NULL != ctx");
    Luma a(4, 4, 0), b(5, 4, 0);
    IvaImage ai = a.image(), bi = b.image();
    EXPECT_DEATH(detectEdge(&ai, &bi, 20),
                 "piImage->width == poImage->width && piImage->height == poImage->height");
}

}  // namespace
