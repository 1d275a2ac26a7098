// RFC 4648 base64 (standard alphabet, padded) over OpenSSL.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orv {

std::string base64Encode(const std::vector<uint8_t>& bytes);

// Strict: the length must be a multiple of 4, only the standard alphabet, '='
// only as one or two final characters, and unused bits of the last character
// zero. Anything else raises std::invalid_argument.
std::vector<uint8_t> base64Decode(const std::string& text);

}  // namespace orv
