// The zbar image scanner of the QR decoder: finds a QR code in an 8-bit grey
// image that belongs to someone else (it is never copied, kept or freed).
#pragma once

#include <cstdint>
#include <string>

namespace zbar {
struct zbar_image_scanner_s;
}

class QrScanner {
public:
    QrScanner();
    ~QrScanner();
    QrScanner(const QrScanner&) = delete;
    QrScanner& operator=(const QrScanner&) = delete;

    // Scans width x height grey pixels (rows back to back); true with the data of the
    // first symbol found, byte for byte, in out.
    bool scanGrayImage(const uint8_t* pixels, int width, int height, std::string& out);

private:
    zbar::zbar_image_scanner_s* scanner;
};
