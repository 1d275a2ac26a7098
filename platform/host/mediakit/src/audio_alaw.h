// G.711 A-law: our own encoding table and the matching expansion.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kit {

// One 16-bit sample to its A-law code: the nearest of the 256 levels (ties go
// to the larger magnitude), with 14-bit input precision.
uint8_t alawEncode(int16_t sample);
void alawEncode(const int16_t* in, size_t count, uint8_t* out);
// An A-law code back to its 16-bit level.
int16_t alawDecode(uint8_t code);

}  // namespace kit
