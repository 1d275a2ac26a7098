/*
 * Converts between bytes and base64 text with OpenSSL's block functions, adding strict checks
 * before decoding. Empty input gives empty output in both directions.
 */
#include "Base64.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace orv {

namespace {

int alphabetIndex(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string base64Encode(const std::vector<uint8_t>& bytes) {
    if (bytes.empty()) return std::string();
    // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
    // appends: 4 bytes need 8 + 1 = 9, and the resize below drops the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), bytes.data(), int(bytes.size()));
    if (n < 0) throw std::runtime_error("base64 encoding failed");
    out.resize(size_t(n));
    return out;
}

std::vector<uint8_t> base64Decode(const std::string& text) {
    if (text.empty()) return {};
    if (text.size() % 4 != 0) throw std::invalid_argument("Invalid base64 text: length is not a multiple of 4");
    size_t padding = 0;
    // A non-empty text has at least 4 characters here, so looking two back is within bounds.
    if (text[text.size() - 1] == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    for (size_t i = 0; i < text.size() - padding; ++i)
        if (alphabetIndex(static_cast<unsigned char>(text[i])) < 0)
            throw std::invalid_argument("Invalid base64 text: bad character at " + std::to_string(i));
    // Canonical form only: the bits that padding leaves over must be zero.
    const int last = alphabetIndex(static_cast<unsigned char>(text[text.size() - padding - 1]));
    // "QQ==" passes, as Q is 16 and its low four bits are zero; "QR==" is refused, as R is 17.
    if ((padding == 1 && (last & 0x03) != 0) || (padding == 2 && (last & 0x0f) != 0))
        throw std::invalid_argument("Invalid base64 text: non-zero padding bits");
    std::vector<uint8_t> out(text.size() / 4 * 3);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    if (n < 0 || size_t(n) != out.size()) throw std::invalid_argument("Invalid base64 text");
    // EVP_DecodeBlock counts padding as zero bytes: "QQ==" gives 3, of which 1 is kept.
    out.resize(out.size() - padding);
    return out;
}

}  // namespace orv
