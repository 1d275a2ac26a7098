// Integer readings of JSON numbers from settings and server documents, without
// the undefined behaviour of converting an out-of-range floating value.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

namespace orv {

// A JSON number as a 64-bit integer, the fraction dropped; a floating value
// outside the 64-bit range (or NaN) becomes 0.
inline int64_t jsonToInt64(const nlohmann::json& value) {
    if (value.is_number_float()) {
        const double d = std::trunc(value.get<double>());
        if (!(d >= double(std::numeric_limits<int64_t>::min()) && d < double(std::numeric_limits<int64_t>::max())))
            return 0;
        return static_cast<int64_t>(d);
    }
    if (value.is_number_unsigned()) return static_cast<int64_t>(value.get<uint64_t>());
    return value.get<int64_t>();
}

// A JSON number as a 32-bit integer, the fraction dropped; any value no int32
// holds becomes the smallest int32, which index checks refuse.
inline int32_t jsonToInt32OrMin(const nlohmann::json& value) {
    constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
    if (value.is_number_float()) {
        const double d = std::trunc(value.get<double>());
        if (!(d >= kMin && d <= std::numeric_limits<int32_t>::max())) return kMin;
        return static_cast<int32_t>(d);
    }
    if (value.is_number_unsigned()) {
        const uint64_t u = value.get<uint64_t>();
        return u > uint64_t(std::numeric_limits<int32_t>::max()) ? kMin : static_cast<int32_t>(u);
    }
    const int64_t i = value.get<int64_t>();
    if (i < kMin || i > std::numeric_limits<int32_t>::max()) return kMin;
    return static_cast<int32_t>(i);
}

}  // namespace orv
