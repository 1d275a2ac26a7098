/*
 * Makes the grey pictures that the QR tests show to the scanner. QR codes come from the qrencode
 * program by way of a PNG file, barcodes are drawn module by module from the EAN-13 code tables,
 * and frameWith pastes either kind onto a light background. Pictures and frames alike hold one
 * byte per pixel, row after row without padding, so a pixel lies at y * width + x.
 */
#include "QrPictures.h"

#include <lodepng.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "TestSupport.h"

namespace qrtest {

Grey qrCode(const std::string& payload, int scale) {
    orvtest::TempDir dir;
    // The payload travels in a file and not as an argument, so quotes, line breaks and UTF-8 bytes
    // reach qrencode unchanged.
    orvtest::writeFile(dir.file("payload"), payload);
    std::string out;
    if (orvtest::run({"/usr/bin/qrencode", "-8", "-l", "M", "-s", std::to_string(scale), "-m", "4", "-r",
                      dir.file("payload"), "-o", dir.file("code.png")},
                     &out) != 0) {
        throw std::runtime_error("qrencode failed: " + out);
    }
    Grey g;
    unsigned w = 0, h = 0;
    // The decoder converts whatever pixel format the PNG has to 8-bit grey, so pixels holds
    // exactly w * h bytes.
    if (lodepng::decode(g.pixels, w, h, dir.file("code.png"), LCT_GREY, 8) != 0) {
        throw std::runtime_error("cannot decode the qrencode picture");
    }
    g.width = static_cast<int>(w);
    g.height = static_cast<int>(h);
    return g;
}

Grey ean13(const std::string& digits, int moduleWidth, int barHeight) {
    static const char* const L[] = {"0001101", "0011001", "0010011", "0111101", "0100011",
                                    "0110001", "0101111", "0111011", "0110111", "0001011"};
    static const char* const R[] = {"1110010", "1100110", "1101100", "1000010", "1011100",
                                    "1001110", "1010000", "1000100", "1001000", "1110100"};
    // The first digit gets no bars of its own; it selects which code set each of the next six
    // digits uses. A leading 4 gives "LGLLGG".
    static const char* const parity[] = {"LLLLLL", "LLGLGG", "LLGGLG", "LLGGGL", "LGLLGG",
                                         "LGGLLG", "LGGGLL", "LGLGLG", "LGLGGL", "LGGLGL"};
    if (digits.size() != 13) throw std::invalid_argument("EAN-13 needs 13 digits");
    std::string bits = "101";
    const char* p = parity[digits[0] - '0'];
    for (int i = 1; i <= 6; ++i) {
        int d = digits[i] - '0';
        if (p[i - 1] == 'L') {
            bits += L[d];
        } else {
            std::string r = R[d];
            // The third code set, G, is R read backwards: for 0, "1110010" becomes "0100111".
            bits += std::string(r.rbegin(), r.rend());
        }
    }
    bits += "01010";
    for (int i = 7; i <= 12; ++i) bits += R[digits[i] - '0'];
    bits += "101";
    const int quiet = 12;
    Grey g;
    // The symbol has 3 + 42 + 5 + 42 + 3 = 95 modules. With 12 quiet modules on each side and 3
    // pixels per module, the picture is 357 pixels wide.
    g.width = (static_cast<int>(bits.size()) + 2 * quiet) * moduleWidth;
    g.height = barHeight + 40;
    g.pixels.assign(static_cast<size_t>(g.width) * g.height, 255);
    for (size_t m = 0; m < bits.size(); ++m) {
        if (bits[m] != '1') continue;
        for (int y = 20; y < 20 + barHeight; ++y) {
            for (int x = 0; x < moduleWidth; ++x) {
                g.pixels[static_cast<size_t>(y) * g.width + (quiet + static_cast<int>(m)) * moduleWidth + x] = 0;
            }
        }
    }
    return g;
}

std::vector<uint8_t> emptyFrame(int width, int height) {
    return std::vector<uint8_t>(static_cast<size_t>(width) * height, 180);
}

std::vector<uint8_t> frameWith(const Grey& picture, int x, int y, int width, int height) {
    std::vector<uint8_t> frame = emptyFrame(width, height);
    // Parts beyond the right or bottom edge are cut off; x and y must not be negative.
    for (int r = 0; r < picture.height && y + r < height; ++r) {
        for (int c = 0; c < picture.width && x + c < width; ++c) {
            frame[static_cast<size_t>(y + r) * width + x + c] = picture.pixels[static_cast<size_t>(r) * picture.width + c];
        }
    }
    return frame;
}

std::string setupPayload(const std::string& ssid, const std::string& psk, const std::string& token) {
    nlohmann::json j = {{"network", {{"ssid", ssid}, {"psk", psk}, {"wpa", true}, {"hidden", false}}},
                        {"token", token}};
    // Keys come out sorted, "hidden" before "psk", and text that is not valid UTF-8 makes dump
    // throw.
    return j.dump();
}

}  // namespace qrtest
