// Readings of received message fields shared by the camera-control and NVR message
// families.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

namespace orv {
namespace controlmsg {

// The string stored under `key`, or nullptr when the value is not an object, the key is
// missing or null, or its value is not a string.
inline const std::string* stringMember(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) {
        return nullptr;
    }
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        return nullptr;
    }
    return it->get_ptr<const std::string*>();
}

// A numeric error code as a 32-bit integer, a fraction cut off. False for a value that
// does not fit (or is not finite): converting it would be undefined.
inline bool errorCodeFromNumber(const nlohmann::json& value, int32_t& out) {
    constexpr auto lowest = std::numeric_limits<int32_t>::min();
    constexpr auto highest = std::numeric_limits<int32_t>::max();
    if (value.is_number_unsigned()) {
        auto v = value.get<uint64_t>();
        if (v <= static_cast<uint64_t>(highest)) {
            out = static_cast<int32_t>(v);
            return true;
        }
    } else if (value.is_number_integer()) {
        auto v = value.get<int64_t>();
        if (v >= lowest && v <= highest) {
            out = static_cast<int32_t>(v);
            return true;
        }
    } else if (value.is_number_float()) {
        double v = std::trunc(value.get<double>());
        if (v >= static_cast<double>(lowest) && v <= static_cast<double>(highest)) {
            out = static_cast<int32_t>(v);
            return true;
        }
    }
    return false;
}

}  // namespace controlmsg
}  // namespace orv
