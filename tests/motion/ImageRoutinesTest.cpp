// Image operations, image descriptors, ION buffers, colour conversions and the
// 2D graphics wrappers, each against small hand-made images.
#include <gtest/gtest.h>

#include <vector>

#include "DeviceManager.h"
#include "aw_g2d.h"
#include "imgproc.h"
#include "mediakit_test.h"
#include "nna_g2d.h"

namespace {

// An image over a vector the test owns.
struct Picture {
    // image holds a raw pointer into bytes, so bytes must keep its size once the constructor is
    // done, and a copied Picture would still describe the pixels of the first one.
    std::vector<uint8_t> bytes;
    IvaImage image{};
    Picture(int w, int h, std::vector<uint8_t> values) : bytes(std::move(values)) {
        // Missing values become zero, so an empty list gives a black w x h image. The resize has
        // to come before bytes.data() is taken, since growing the vector may move its storage.
        bytes.resize(size_t(w) * size_t(h));
        image = IvaImage{bytes.data(), w, h, w};
    }
};

TEST(ImageRoutines, CreateAndReleaseImages) {
    IvaImage image{};
    // The result is the number of pixels, 52500 here, not the number of bytes; zero is the failure
    // value checked further down.
    EXPECT_EQ(300 * 175, ivaCreateImage(&image, 300, 175));
    EXPECT_EQ(300, image.width);
    EXPECT_EQ(175, image.height);
    EXPECT_EQ(300, image.stride);
    ASSERT_NE(nullptr, image.data);
    // Room for four bytes a pixel, zero-filled.
    EXPECT_EQ(0, image.data[300 * 175 * 4 - 1]);
    ivaReleaseImage(&image);
    EXPECT_EQ(nullptr, image.data);
    EXPECT_EQ(0, image.width);
    EXPECT_EQ(0, image.height);
    EXPECT_EQ(0, image.stride);

    EXPECT_EQ(0, ivaCreateImage(nullptr, 4, 4));
    EXPECT_EQ(0, ivaCreateImage(&image, 0, 4));
    EXPECT_EQ(0, ivaCreateImage(&image, 4, -1));

    IvaImage32 wide{};
    ASSERT_EQ(12, ivaCreateImage32(&wide, 4, 3));
    for (int i = 0; i < 12; ++i) EXPECT_EQ(0, wide.data[i]);
    ivaReleaseImage32(&wide);
    EXPECT_EQ(nullptr, wide.data);
    IvaImage16 half{};
    ASSERT_EQ(6, ivaCreateImage16(&half, 2, 3));
    for (int i = 0; i < 6; ++i) EXPECT_EQ(0, half.data[i]);
    ivaReleaseImage16(&half);
    EXPECT_EQ(0, half.width);
}

TEST(ImageRoutines, AbsdiffThresholdAndForegroundCount) {
    Picture a(3, 2, {0, 10, 255, 100, 7, 50});
    Picture b(3, 2, {5, 10, 0, 200, 3, 50});
    Picture d(3, 2, {});
    ivaAbsdiff(&a.image, &b.image, &d.image);
    EXPECT_EQ((std::vector<uint8_t>{5, 0, 255, 100, 4, 0}), d.bytes);

    Picture t(3, 2, {});
    // With threshold 4 and output value 9, the differences 5, 255 and 100 become 9, while the 4 in
    // the fifth place equals the threshold and becomes 0.
    ivaThreshold(&d.image, &t.image, 4, 9);
    // Strictly above the threshold.
    EXPECT_EQ((std::vector<uint8_t>{9, 0, 9, 9, 0, 0}), t.bytes);

    Picture f(4, 3, {1, 1, 0, 1,  //
                     0, 1, 1, 1,  //
                     1, 0, 1, 1});
    struct Row {
        IvaRect rect;
        int32_t count;
    } rows[] = {
        {{0, 0, 4, 2}, 9},     // whole image: columns up to x1 exclusive, rows inclusive
        {{0, 0, 3, 2}, 6},     // the last column left out
        {{1, 1, 3, 1}, 2},     // one row, columns 1 and 2
        {{0, 0, 0, 2}, 0},     // no column
        {{-5, -5, 50, 50}, 9}  // cut to the image
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.rect.x0) + "," + std::to_string(r.rect.y0) + "," + std::to_string(r.rect.x1) +
                     "," + std::to_string(r.rect.y1));
        EXPECT_EQ(r.count, ivaGetForgroundPixCount(&f.image, &r.rect, 1));
    }
}

TEST(ImageRoutines, ErodeKeepsOnlyFullNeighbourhoods) {
    // A 4 x 3 block of ones inside a 6 x 5 image: only its two inner pixels
    // have eight non-zero neighbours.
    std::vector<uint8_t> v(30, 0);
    for (int y = 1; y <= 3; ++y)
        for (int x = 1; x <= 4; ++x) v[size_t(y * 6 + x)] = 1;
    Picture in(6, 5, v);
    std::vector<uint8_t> expected(30, 0);
    expected[2 * 6 + 2] = 200;
    expected[2 * 6 + 3] = 200;

    // The output starts at 77, a value the erosion does not produce here, so the comparison also
    // proves that the border and the rejected pixels are written as 0 rather than left alone.
    Picture out(6, 5, std::vector<uint8_t>(30, 77));
    ivaErode(&in.image, &out.image, nullptr, 200);
    EXPECT_EQ(expected, out.bytes);

    // Through a work image the input may be the output.
    Picture work(6, 5, {});
    // A result depends on eight neighbours, so writing straight into the input would let pixels
    // already eroded spoil the ones still to come. The work image keeps the two apart.
    ivaErode(&in.image, &in.image, &work.image, 200);
    EXPECT_EQ(expected, in.bytes);
}

TEST(ImageRoutines, LocalBinaryPatternAndSobel) {
    // 5 x 5, centre (2, 2) is 50; neighbours chosen per bit.
    IvaImage32 in{};
    ASSERT_EQ(25, ivaCreateImage32(&in, 5, 5));
    // The patch lands on rows and columns 1 to 3 of the zeroed image, which puts its middle value
    // 50 at index 2 * 5 + 2 = 12.
    const int32_t nb[3][3] = {{60, 10, 50}, {49, 50, 51}, {0, 99, 50}};
    for (int dy = 0; dy < 3; ++dy)
        for (int dx = 0; dx < 3; ++dx) in.data[(1 + dy) * 5 + 1 + dx] = nb[dy][dx];
    Picture lbp(5, 5, std::vector<uint8_t>(25, 33));
    ivaLocalBinaryPattern(&in, &lbp.image);
    // upper-left 60>=50 (bit 7), upper 10 no, upper-right 50>=50 (bit 5),
    // left 49 no, right 51 (bit 3), lower-left 0 no, lower 99 (bit 1), lower-right 50 (bit 0).
    EXPECT_EQ(0x80 | 0x20 | 0x08 | 0x02 | 0x01, lbp.bytes[12]);
    // The pixel above the centre holds 10 next to 60 and 50, so its code would not be 0 if it were
    // computed. The zeros expected here, over a prefill of 33, mean that a border two pixels wide
    // is cleared.
    for (int i = 0; i < 25; ++i)
        if (i != 12) {
            EXPECT_EQ(0, lbp.bytes[size_t(i)]) << i;
        }
    ivaReleaseImage32(&in);

    // A vertical step from 0 to 100 between columns 1 and 2.
    Picture step(4, 3, {0, 0, 100, 100, 0, 0, 100, 100, 0, 0, 100, 100});
    IvaImage32 mag{};
    ASSERT_EQ(12, ivaCreateImage32(&mag, 4, 3));
    // The result is the sum of the squared gradients without a root: 400 * 400 + 0 = 160000. That
    // does not fit 16 bits, so the output has to be a 32-bit image.
    ivaSobelMagnitude(&step.image, &mag);
    // gx = 4 * 100 at both interior pixels, gy = 0.
    EXPECT_EQ(160000, mag.data[1 * 4 + 1]);
    EXPECT_EQ(160000, mag.data[1 * 4 + 2]);
    EXPECT_EQ(0, mag.data[0]);
    EXPECT_EQ(0, mag.data[1 * 4 + 3]);
    ivaReleaseImage32(&mag);
}

TEST(ImageRoutinesDeathTest, PreconditionsStopTheProcess) {
    // The threadsafe style starts the test binary afresh for a death statement instead of merely
    // forking, which matters when other threads may exist in the process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Picture a(3, 2, {});
    Picture b(2, 2, {});
    // The text is a regular expression looked for in the child's error output, so the process must
    // die at the named check; a crash elsewhere would not match.
    EXPECT_DEATH(ivaAbsdiff(nullptr, &a.image, &a.image), "NULL != pImage1");
    EXPECT_DEATH(ivaAbsdiff(&a.image, &b.image, &a.image),
                 "pImage1->width == pImage2->width && pImage2->width == pdiffImage->width");
    EXPECT_DEATH(ivaThreshold(&a.image, &b.image, 1, 1), "piImage->width == poImage->width");
    EXPECT_DEATH(ivaErode(&a.image, &a.image, &b.image, 1), "piImage->width == ptImage->width");
    EXPECT_DEATH(ivaGetForgroundPixCount(nullptr, nullptr, 1), "NULL != pImage");
}

TEST(ImageDescriptor, FillImageTable) {
    std::vector<uint8_t> memory(4 * 300 * 175);
    // For 52500 pixels the formats need 1, 1.5, 3 and 4 bytes a pixel: 52500, 78750, 157500 and
    // 210000. A size exactly at the need gives 0, one byte less gives 1, and the unknown format 5
    // gives 2 even with ample room.
    struct Row {
        int32_t format;
        uint32_t size;
        int result;
        uint32_t components;
    } rows[] = {
        {IMAGE_FORMAT_Y8, 52500, 0, 1},        {IMAGE_FORMAT_Y8, 52499, 1, 0},
        {5, 52500 * 4, 2, 0},                  {IMAGE_FORMAT_YUV420_A, 78750, 0, 3},
        {IMAGE_FORMAT_YUV420_C, 78749, 1, 0},  {IMAGE_FORMAT_RGB24_A, 157500, 0, 3},
        {IMAGE_FORMAT_RGB24_B, 157499, 1, 0},  {IMAGE_FORMAT_ARGB32_D, 210000, 0, 4},
        {IMAGE_FORMAT_ARGB32_A, 209999, 1, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.format) + "/" + std::to_string(r.size));
        IonBuffer buffer{memory.data(), 0x40001000u, r.size, 0};
        ImageDescriptor image{};
        EXPECT_EQ(r.result, ivaFillImage(&image, &buffer, 300, 175, r.format));
        EXPECT_EQ(r.components, image.components);
        // An unknown format ends the row's checks. A buffer that is too small does not: the
        // descriptor is still marked valid with its size, format and first plane, while components
        // stays 0, so it takes the return value or components to tell it from a good one.
        if (r.result == 2) continue;
        EXPECT_EQ(1u, image.valid);
        EXPECT_EQ(300u, image.width);
        EXPECT_EQ(175u, image.height);
        EXPECT_EQ(r.format, image.format);
        EXPECT_EQ(memory.data(), image.virAddr[0]);
        EXPECT_EQ(0x40001000u, image.phyAddr[0]);
        if (r.result == 0 && (r.format == IMAGE_FORMAT_YUV420_A || r.format == IMAGE_FORMAT_YUV420_C)) {
            // The chroma follows the luma plane in the same buffer.
            EXPECT_EQ(memory.data() + 52500, image.virAddr[1]);
            EXPECT_EQ(0x40001000u + 52500u, image.phyAddr[1]);
        }
    }
}

// The host media kit is shared by the tests of the process, so it is reset on both sides; an
// injected fault or a leftover allocation could otherwise reach the next test.
class IonBuffers : public ::testing::Test {
protected:
    void SetUp() override { mediakit_test::reset(); }
    void TearDown() override { mediakit_test::reset(); }
};

TEST_F(IonBuffers, AllocateFlushAndFree) {
    IonBuffer early{nullptr, 0, 4096, 0};
    // The media system opens the ION device: nothing before it.
    EXPECT_EQ(-1, ionBufferAlloc(&early));

    DeviceManager::checkInitSystem();
    mediakit_test::clearCallLog();
    // The flag starts at 7 to show that the allocation overwrites it with 0.
    IonBuffer buffer{nullptr, 0, 52500, 7};
    ASSERT_EQ(0, ionBufferAlloc(&buffer));
    EXPECT_NE(nullptr, buffer.virAddr);
    EXPECT_NE(0u, buffer.phyAddr);
    EXPECT_EQ(0u, buffer.flag);
    EXPECT_EQ(52500u, buffer.size);
    EXPECT_EQ(1u, mediakit_test::ionAllocations());
    const auto log = mediakit_test::callLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ("ion_allocMem_extend(52500,4096,3,0)", log[0]);
    buffer.virAddr[52499] = 1;  // the whole size is usable
    EXPECT_EQ(0, ionBufferFlush(&buffer));

    mediakit_test::injectFault("ion_allocMem_extend", -1);
    IonBuffer refused{nullptr, 0, 100, 0};
    EXPECT_EQ(-1, ionBufferAlloc(&refused));

    // The count falls from 1 to 0 although a second allocation was asked for in between, so the
    // refused one left nothing counted.
    ionBufferFree(&buffer);
    EXPECT_EQ(0u, mediakit_test::ionAllocations());
    EXPECT_EQ(nullptr, buffer.virAddr);
    EXPECT_EQ(0, ionDeviceOpen());
    EXPECT_EQ(0, ionDeviceClose());
    DeviceManager::checkDeinitSystem();
}

TEST(ColourConversion, GreyFromRgbAndBgr) {
    // Red, green, blue, white, a mixed pixel and black. The division drops fractions, so red gives
    // 77 * 255 / 256 = 76, and the weights add up to 256, which keeps white at exactly 255.
    const std::vector<uint8_t> rgb = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 10, 20, 30, 0, 0, 0};
    std::vector<uint8_t> grey(6);
    ASSERT_EQ(0, nna_rgb_to_grey(rgb.data(), grey.data(), 3, 2));
    // (77 R + 150 G + 29 B) / 256
    EXPECT_EQ((std::vector<uint8_t>{76, 149, 28, 255, (77 * 10 + 150 * 20 + 29 * 30) / 256, 0}), grey);
    ASSERT_EQ(0, nna_bgr_to_grey(rgb.data(), grey.data(), 3, 2));
    EXPECT_EQ((std::vector<uint8_t>{28, 149, 76, 255, (77 * 30 + 150 * 20 + 29 * 10) / 256, 0}), grey);
    EXPECT_EQ(1, nna_rgb_to_grey(nullptr, grey.data(), 3, 2));
}

TEST(ColourConversion, RgbToI420TakesUFromEvenRowsAndVFromOddRows) {
    // 4 x 2: row 0 red, then white, black, red; row 1 all blue.
    std::vector<uint8_t> rgb = {255, 0, 0, 255, 255, 255, 0, 0, 0, 255, 0, 0,  //
                                0,   0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 255};
    ImageDescriptor src{};
    src.width = 4;
    src.height = 2;
    src.virAddr[0] = rgb.data();
    std::vector<uint8_t> out(8 + 2 + 2, 0xEE);
    ASSERT_EQ(0, nna_rgb_to_i420(&src, out.data()));
    // BT.601 studio range: red Y 82, white 235, black 16, blue 41.
    EXPECT_EQ((std::vector<uint8_t>{82, 235, 16, 82, 41, 41, 41, 41}), std::vector<uint8_t>(out.begin(), out.begin() + 8));
    // U from row 0 at columns 0 and 2 (red, black); V from row 1 (blue, blue).
    EXPECT_EQ(90, out[8]);
    EXPECT_EQ(128, out[9]);
    EXPECT_EQ(110, out[10]);
    EXPECT_EQ(110, out[11]);
    EXPECT_EQ(1, nna_rgb_to_i420(nullptr, out.data()));
}

TEST(G2dWrappers, WithoutTheDeviceEveryRequestFails) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, nnaG2dOpen());
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ("open g2d device fail!\nNNA g2d open failed.", printed);

    std::vector<uint8_t> memory(64);
    IonBuffer buffer{memory.data(), 0x1000, 64, 0};
    ImageDescriptor a{};
    ASSERT_EQ(0, ivaFillImage(&a, &buffer, 8, 8, IMAGE_FORMAT_Y8));

    testing::internal::CaptureStdout();
    // The angle 45 is turned down by the list of allowed angles; 90 passes that check and fails at
    // the device request instead, which is why two different messages are looked for.
    EXPECT_EQ(-1, nna_g2d_frame_cpy(&a, &a, 45));
    EXPECT_EQ(-1, nna_g2d_frame_cpy(&a, &a, 90));
    G2dResizeItem item{{0, 0, 4, 4}, &a};
    EXPECT_EQ(-1, nna_g2d_frame_resize(&a, &item, 1));
    printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, printed.find("Not support rotate degree:45 only[0,90,180,270]\n"));
    EXPECT_NE(std::string::npos, printed.find("G2D_CMD_BITBLT_H failure!\n"));
    EXPECT_NE(std::string::npos, printed.find("G2D_CMD_MIXER_TASK failure!\n"));
    nnaG2dClose();
}

TEST(G2dWrappers, ContextCallsReportDeviceRefusalsAndDumpPictures) {
    // /dev/null gives a genuine open descriptor that does not understand G2D requests, so a call
    // with a permitted angle gets as far as the device and is refused there.
    FILE* notG2d = std::fopen("/dev/null", "r+");
    ASSERT_NE(nullptr, notG2d);
    G2dContext context{fileno(notG2d)};
    std::vector<uint8_t> memory(64);
    IonBuffer buffer{memory.data(), 0x1000, 64, 0};
    ImageDescriptor a{};
    ASSERT_EQ(0, ivaFillImage(&a, &buffer, 8, 8, IMAGE_FORMAT_Y8));
    const G2dPicture picture = awG2dPictureOf(&a, nullptr);

    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, AwG2dCopy(&context, &picture, &picture, 30));
    EXPECT_EQ(-1, AwG2dCopy(&context, &picture, &picture, 180));
    G2dMixerTask task{};
    task.count = 1;
    EXPECT_EQ(-1, AwG2dProcess(&context, &task));
    AwG2dDumpImage("src", &picture);
    const std::string printed = testing::internal::GetCapturedStdout();
    std::fclose(notG2d);
    EXPECT_NE(std::string::npos, printed.find("Not support rotate degree:30\n"));
    EXPECT_NE(std::string::npos, printed.find("G2D_CMD_BITBLT_H failure!\n"));
    EXPECT_NE(std::string::npos, printed.find("G2D_CMD_MIXER_TASK failure!\n"));
    EXPECT_NE(std::string::npos, printed.find("\nsrc--------\n bbuff :1\n color :0\n format :48"));
}

}  // namespace
