// Test pictures for the QR decoder: real QR codes made by qrencode, and a product
// barcode, drawn into grey frames of the decoder's capture size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qrtest {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

struct Grey {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;
};

// A qrencode picture of payload (8-bit mode, bytes as given), modules of scale pixels.
Grey qrCode(const std::string& payload, int scale = 4);
// An EAN-13 barcode of the 13 digits given (the check digit must be right).
Grey ean13(const std::string& digits, int moduleWidth = 3, int barHeight = 160);
// A light frame of the capture size with picture pasted at (x, y).
std::vector<uint8_t> frameWith(const Grey& picture, int x = 200, int y = 100, int width = kWidth, int height = kHeight);
std::vector<uint8_t> emptyFrame(int width = kWidth, int height = kHeight);
// A set-up payload with this network and token.
std::string setupPayload(const std::string& ssid, const std::string& psk, const std::string& token);

}  // namespace qrtest
