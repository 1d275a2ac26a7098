/*
 * Calls the scanner directly on frames held in memory, with no capture and no decoder thread, and
 * checks the returned flag, the text and the log. Where a test scans several frames it reuses one
 * scanner, so anything left over from an earlier scan would show in a later one.
 */
#include <gtest/gtest.h>

#include "QrPictures.h"
#include "QrScanner.h"
#include "TestSupport.h"

namespace {

using namespace qrtest;

TEST(QrScanner, ReadsSetupCodesByteForByte) {
    orvtest::LogCapture log;
    struct Row {
        const char* name;
        std::string payload;
        int scale;
    };
    // The UTF-8 row splits one literal in two because a hex escape takes in all hex digits that
    // follow: without the split, the c after \xa8 would become part of the escape.
    const std::vector<Row> rows = {
        {"ASCII set-up payload", setupPayload("Home", "secret123", "tok-1234567890"), 4},
        {"UTF-8 name", setupPayload("Caf\xc3\xa9 \xc3\xbc \xf0\x9f\x93\xb6", "cl\xc3\xa9 s\xc3\xa8" "cr\xc3\xa8te", "t"), 4},
        {"the two bytes C3 A9", std::string("{\"token\":\"caf\xc3\xa9\"}"), 3},
        {"quotes and line breaks", setupPayload("a\"b\nc", "p@ss:w0rd;\"x\"", "tok"), 4},
        {"small modules", setupPayload("Home", "secret123", "tok"), 2},
        {"long token", setupPayload("Home", "secret123", std::string(600, 'T')), 3},
    };
    QrScanner scanner;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<uint8_t> frame = frameWith(qrCode(row.payload, row.scale));
        const std::vector<uint8_t> before = frame;
        // A fresh string for each row, so a text left from the row before cannot pass for this
        // row's result.
        std::string out;
        ASSERT_TRUE(scanner.scanGrayImage(frame.data(), kWidth, kHeight, out));
        EXPECT_EQ(out, row.payload);
        EXPECT_EQ(frame, before) << "the capture's pixels are only read";
    }
    EXPECT_TRUE(log.contains("[Information] QR found!"));
    // The payload (key and token) is never logged.
    EXPECT_FALSE(log.contains("secret123"));
    EXPECT_FALSE(log.contains("tok-1234567890"));
}

TEST(QrScanner, NoCodeLeavesTheTextAlone) {
    QrScanner scanner;
    std::string out = "unchanged";
    std::vector<uint8_t> frame = emptyFrame();
    EXPECT_FALSE(scanner.scanGrayImage(frame.data(), kWidth, kHeight, out));
    // Noise is no code either.
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>((i * 2654435761u) >> 24);
    // The noise is the top byte of a multiplied index, so it is the same on each run and a failure
    // can be repeated.
    EXPECT_FALSE(scanner.scanGrayImage(frame.data(), kWidth, kHeight, out));
    EXPECT_EQ(out, "unchanged");
    // A missing picture and a width of 0 are answered with false, like a picture without a code.
    EXPECT_FALSE(scanner.scanGrayImage(nullptr, kWidth, kHeight, out));
    EXPECT_FALSE(scanner.scanGrayImage(frame.data(), 0, kHeight, out));
}

TEST(QrScanner, OtherBarcodesCountAsFound) {
    // Only the first symbol counts and its kind is not checked: a product barcode in
    // view is handed over like a set-up code (the payload parser then refuses it).
    QrScanner scanner;
    std::vector<uint8_t> frame = frameWith(ean13("4006381333931"));
    std::string out;
    ASSERT_TRUE(scanner.scanGrayImage(frame.data(), kWidth, kHeight, out));
    // All 13 digits come back, including the leading 4, which is present only in the pattern of
    // the left half.
    EXPECT_EQ(out, "4006381333931");
}

TEST(QrScanner, ScansFramesOfOtherSizes) {
    QrScanner scanner;
    const std::string payload = setupPayload("Home", "secret123", "tok");
    // The rows have no padding, so the width passed to the scanner is also the distance between
    // rows and has to match the width the frame was made with.
    std::vector<uint8_t> frame = frameWith(qrCode(payload, 3), 10, 10, 640, 360);
    std::string out;
    ASSERT_TRUE(scanner.scanGrayImage(frame.data(), 640, 360, out));
    EXPECT_EQ(out, payload);
}

}  // namespace
