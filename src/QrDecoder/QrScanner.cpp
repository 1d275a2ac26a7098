#include "QrScanner.h"

#include <zbar.h>

#include <stdexcept>

#include "Log.h"

namespace {

// The pixels belong to the capture: the image must not free them.
void keepPixels(zbar::zbar_image_t*) {}

}  // namespace

QrScanner::QrScanner() : scanner(zbar::zbar_image_scanner_create()) {
    if (scanner == nullptr) throw std::runtime_error("Unable to create QR image scanner");
    zbar::zbar_image_scanner_set_config(scanner, zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
    // Without this zbar guesses a character set and turns UTF-8 network names into
    // other characters; the payload is JSON, which is UTF-8 by definition.
    zbar::zbar_image_scanner_set_config(scanner, zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_BINARY, 1);
}

QrScanner::~QrScanner() { zbar::zbar_image_scanner_destroy(scanner); }

bool QrScanner::scanGrayImage(const uint8_t* pixels, int width, int height, std::string& out) {
    if (pixels == nullptr || width <= 0 || height <= 0) return false;
    zbar::zbar_image_t* image = zbar::zbar_image_create();
    if (image == nullptr) throw std::runtime_error("Unable to create QR image");
    // Detach the pixels before the image goes, so the library neither frees nor keeps them.
    struct Release {
        zbar::zbar_image_t* image;
        ~Release() {
            zbar::zbar_image_set_data(image, nullptr, 0, nullptr);
            zbar::zbar_image_ref(image, -1);
        }
    } release{image};
    zbar::zbar_image_set_size(image, static_cast<unsigned>(width), static_cast<unsigned>(height));
    zbar::zbar_image_set_format(image, zbar_fourcc('Y', '8', '0', '0'));
    zbar::zbar_image_set_data(image, pixels, static_cast<unsigned long>(width) * static_cast<unsigned long>(height),
                              keepPixels);
    zbar::zbar_scan_image(scanner, image);
    const zbar::zbar_symbol_set_t* symbols = zbar::zbar_image_get_symbols(image);
    const zbar::zbar_symbol_t* symbol = symbols ? zbar::zbar_symbol_set_first_symbol(symbols) : nullptr;
    if (symbol == nullptr) return false;
    LOG_INFO("QR found!");
    out.assign(zbar::zbar_symbol_get_data(symbol), zbar::zbar_symbol_get_data_length(symbol));
    return true;
}
