// Readings of received message fields shared by the camera-control and NVR message
// families.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <exception>
#include <optional>
#include <string>
#include <unordered_map>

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

// The envelope every message of both families carries: "type", "msg", "uuid" and
// optional object "args".

template <typename Enum>
bool lookUpText(const std::unordered_map<Enum, std::string>& map, const std::string& text, Enum& out) {
    for (const auto& entry : map) {
        if (entry.second == text) {
            out = entry.first;
            return true;
        }
    }
    return false;
}

inline constexpr const char* kTypeKeyError = "Type key not found or with wrong type.";
inline constexpr const char* kMsgKeyError = "Message key not found or with wrong type.";
inline constexpr const char* kUuidKeyError = "Message UUID not found or with wrong type.";

// Null arguments are no arguments.
inline std::optional<nlohmann::json> ownArgs(const std::optional<nlohmann::json>& given) {
    if (!given || given->is_null()) {
        return std::nullopt;
    }
    return given;
}

// Reads the envelope of a received value; a failed check raises Error(code, text).
// "connection_OK" is the server's name for the connection message.
template <typename Error, typename Type, typename Name>
void readEnvelope(const nlohmann::json& object, const std::unordered_map<Type, std::string>& types,
                  const std::unordered_map<Name, std::string>& names, Name connection, Type& type, Name& name,
                  std::string& uuid, std::optional<nlohmann::json>& args) {
    const std::string* typeText = stringMember(object, "type");
    if (typeText == nullptr) {
        throw Error(0, kTypeKeyError);
    }
    const std::string* msgText = stringMember(object, "msg");
    if (msgText == nullptr) {
        throw Error(1, kMsgKeyError);
    }
    const std::string* uuidText = stringMember(object, "uuid");
    if (uuidText == nullptr) {
        throw Error(2, kUuidKeyError);
    }
    if (!lookUpText(types, *typeText, type)) {
        throw Error(5, "Message type \"" + *typeText + "\" is not valid.");
    }
    if (*msgText == "connection_OK") {
        name = connection;
    } else if (!lookUpText(names, *msgText, name)) {
        throw Error(6, "Message name \"" + *msgText + "\" is not valid.");
    }
    uuid = *uuidText;
    auto argsIt = object.find("args");
    if (argsIt != object.end()) {
        if (!argsIt->is_object()) {
            throw Error(7, "Message arguments has wrong type");
        }
        args = *argsIt;
    }
}

// The kind named by a value's "type" key; raises Error(0 or 5, text).
template <typename Error, typename Type>
Type readType(const nlohmann::json& value, const std::unordered_map<Type, std::string>& types) {
    const std::string* typeText = stringMember(value, "type");
    if (typeText == nullptr) {
        throw Error(0, kTypeKeyError);
    }
    Type type;
    if (!lookUpText(types, *typeText, type)) {
        throw Error(5, "Type \"" + *typeText + "\" is not valid");
    }
    return type;
}

// Tests a received text with `parse` (the bounded parse) and the envelope checks,
// without building a message; fills `reason` when it fails.
template <typename Type, typename Parse>
bool validEnvelopeText(const std::string& text, Parse parse, const std::unordered_map<Type, std::string>& types,
                       std::string& reason) {
    nlohmann::json value;
    try {
        value = parse(text);
    } catch (const std::exception& e) {
        reason = std::string("Error parsing RX message: ") + e.what();
        return false;
    }
    const std::string* typeText = stringMember(value, "type");
    if (typeText == nullptr) {
        reason = kTypeKeyError;
        return false;
    }
    if (stringMember(value, "msg") == nullptr) {
        reason = kMsgKeyError;
        return false;
    }
    if (stringMember(value, "uuid") == nullptr) {
        reason = kUuidKeyError;
        return false;
    }
    Type type;
    if (!lookUpText(types, *typeText, type)) {
        reason = "Message type \"" + *typeText + "\" not valid.";
        return false;
    }
    return true;
}

// The envelope keys every kind writes, with `msgText` as "msg".
template <typename Type>
nlohmann::json envelopeJson(const std::unordered_map<Type, std::string>& types, Type type,
                            const std::string& msgText, const std::optional<nlohmann::json>& args,
                            const std::string& uuid) {
    nlohmann::json out = nlohmann::json::object();
    out["type"] = types.at(type);
    out["msg"] = msgText;
    if (args) {
        out["args"] = *args;
    }
    out["uuid"] = uuid;
    return out;
}

// Raises Error(5, ...) when a received message's type does not suit the kind being built.
template <typename Error, typename Type>
void requireEnvelopeType(const std::unordered_map<Type, std::string>& types, Type type, Type expected,
                         const char* kind) {
    if (type != expected) {
        throw Error(5, std::string(kind) + " message cannot be created with JSON object with type \"" +
                           types.at(type) + "\"");
    }
}

}  // namespace controlmsg
}  // namespace orv
