#include "NvrControlBaseMsg.h"

#include "CameraControlBaseMsg.h"
#include "ControlMsgJson.h"

using nlohmann::json;
using orv::controlmsg::stringMember;

NvrControlBaseMsg::NvrControlMsgParseError::NvrControlMsgParseError(int code, const std::string& what)
    : std::runtime_error(what), code(code) {}

NvrControlBaseMsg::NvrControlMsgParseError::~NvrControlMsgParseError() = default;

const std::unordered_map<NvrControlMsgType, std::string> NvrControlBaseMsg::msgTypeMap = {
    {NvrControlMsgType::Response, "response"},
    {NvrControlMsgType::Request, "request"},
};

const std::unordered_map<NvrControlMsgName, std::string> NvrControlBaseMsg::msgNameMap = {
    {NvrControlMsgName::Connection, "connection"},
    {NvrControlMsgName::SegmentMetadata, "segmentMetadata"},
    {NvrControlMsgName::SegmentData, "segmentData"},
    {NvrControlMsgName::Index, "index"},
};

namespace {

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

const char* const typeKeyError = "Type key not found or with wrong type.";
const char* const msgKeyError = "Message key not found or with wrong type.";
const char* const uuidKeyError = "Message UUID not found or with wrong type.";

std::optional<json> ownArgs(const std::optional<json>& given) {
    if (!given || given->is_null()) {
        return std::nullopt;
    }
    return given;
}

}  // namespace

NvrControlBaseMsg::NvrControlBaseMsg(NvrControlMsgType type, NvrControlMsgName name, const std::string& uuid,
                                     const std::optional<json>& args)
    : type(type), name(name), args(ownArgs(args)), uuid(uuid) {}

NvrControlBaseMsg::NvrControlBaseMsg(const json& object) {
    const std::string* typeText = stringMember(object, "type");
    if (typeText == nullptr) {
        throw NvrControlMsgParseError(0, typeKeyError);
    }
    const std::string* msgText = stringMember(object, "msg");
    if (msgText == nullptr) {
        throw NvrControlMsgParseError(1, msgKeyError);
    }
    const std::string* uuidText = stringMember(object, "uuid");
    if (uuidText == nullptr) {
        throw NvrControlMsgParseError(2, uuidKeyError);
    }
    if (!lookUpText(msgTypeMap, *typeText, type)) {
        throw NvrControlMsgParseError(5, "Message type \"" + *typeText + "\" is not valid.");
    }
    if (*msgText == "connection_OK") {
        name = NvrControlMsgName::Connection;
    } else if (!lookUpText(msgNameMap, *msgText, name)) {
        throw NvrControlMsgParseError(6, "Message name \"" + *msgText + "\" is not valid.");
    }
    uuid = *uuidText;
    auto argsIt = object.find("args");
    if (argsIt != object.end()) {
        if (!argsIt->is_object()) {
            throw NvrControlMsgParseError(7, "Message arguments has wrong type");
        }
        args = *argsIt;
    }
}

NvrControlBaseMsg::NvrControlBaseMsg(const NvrControlBaseMsg& other)
    : type(other.type), name(other.name), args(other.args), uuid(other.uuid) {}

NvrControlBaseMsg::~NvrControlBaseMsg() = default;

void NvrControlBaseMsg::requireType(NvrControlMsgType expected, const char* kind) const {
    if (type != expected) {
        throw NvrControlMsgParseError(
            5, std::string(kind) + " message cannot be created with JSON object with type \"" + msgTypeMap.at(type) +
                   "\"");
    }
}

json NvrControlBaseMsg::baseJson(const std::string& msgText) const {
    json out = json::object();
    out["type"] = msgTypeMap.at(type);
    out["msg"] = msgText;
    if (args) {
        out["args"] = *args;
    }
    out["uuid"] = uuid;
    return out;
}

NvrControlMsgType NvrControlBaseMsg::parseType(const json& value) {
    const std::string* typeText = stringMember(value, "type");
    if (typeText == nullptr) {
        throw NvrControlMsgParseError(0, typeKeyError);
    }
    NvrControlMsgType type;
    if (!lookUpText(msgTypeMap, *typeText, type)) {
        throw NvrControlMsgParseError(5, "Type \"" + *typeText + "\" is not valid");
    }
    return type;
}

bool NvrControlBaseMsg::isValidMessage(const std::string& text, std::string& reason) {
    json value;
    try {
        // The same bounded parse as the camera-control messages.
        value = CameraControlBaseMsg::parseJson(text);
    } catch (const std::exception& e) {
        reason = std::string("Error parsing RX message: ") + e.what();
        return false;
    }
    const std::string* typeText = stringMember(value, "type");
    if (typeText == nullptr) {
        reason = typeKeyError;
        return false;
    }
    if (stringMember(value, "msg") == nullptr) {
        reason = msgKeyError;
        return false;
    }
    if (stringMember(value, "uuid") == nullptr) {
        reason = uuidKeyError;
        return false;
    }
    NvrControlMsgType type;
    if (!lookUpText(msgTypeMap, *typeText, type)) {
        reason = "Message type \"" + *typeText + "\" not valid.";
        return false;
    }
    return true;
}

const json& NvrControlBaseMsg::getArgs() const {
    if (!args) {
        throw std::runtime_error("Request with no arguments");
    }
    return *args;
}

void NvrControlBaseMsg::setArgs(const json& value) { args = ownArgs(value); }
