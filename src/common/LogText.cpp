#include "LogText.h"

#include <cstdint>

namespace orv {

namespace {

void appendHex(std::string& out, unsigned char byte) {
    static const char digits[] = "0123456789abcdef";
    out += "\\x";
    out += digits[byte >> 4];
    out += digits[byte & 0x0f];
}

// Length of the valid UTF-8 sequence starting at text[i], or 0 when it is not one
// (overlong forms, surrogates and code points past U+10FFFF are not valid).
std::size_t utf8Length(std::string_view text, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t n;
    uint32_t cp;
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        n = 2;
        cp = b0 & 0x1f;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        n = 3;
        cp = b0 & 0x0f;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        n = 4;
        cp = b0 & 0x07;
    } else {
        return 0;
    }
    if (i + n > text.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xc0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (b & 0x3f);
    }
    if ((n == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff))) {
        return 0;
    }
    return n;
}

// Appends the escaped form of the character or byte at text[i] when it fits within
// `room` more bytes; returns how many bytes of `text` it took (0 when it did not fit).
std::size_t appendUnit(std::string& out, std::string_view text, std::size_t i, std::size_t room) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
        if (b < 0x20 || b == 0x7f || b == '\\') {
            if (room < 4) return 0;
            appendHex(out, b);
        } else {
            if (room < 1) return 0;
            out += static_cast<char>(b);
        }
        return 1;
    }
    const std::size_t n = utf8Length(text, i);
    if (n == 0) {
        if (room < 4) return 0;
        appendHex(out, b);
        return 1;
    }
    if (n == 2 && b == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
        // A C1 control (U+0080..U+009F): both of its bytes.
        if (room < 8) return 0;
        appendHex(out, b);
        appendHex(out, static_cast<unsigned char>(text[i + 1]));
        return n;
    }
    if (room < n) return 0;
    out.append(text.data() + i, n);
    return n;
}

}  // namespace

std::string logSafe(std::string_view text, std::size_t limit) {
    std::string out;
    out.reserve(text.size() < limit ? text.size() : limit);
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t taken = appendUnit(out, text, i, limit - out.size());
        if (taken == 0) {
            out += "... (" + std::to_string(text.size() - i) + " of " + std::to_string(text.size()) +
                   " bytes left out)";
            break;
        }
        i += taken;
    }
    return out;
}

std::string logSafeWhole(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        i += appendUnit(out, text, i, 8);
    }
    return out;
}

}  // namespace orv
