#include "CameraControlBaseMsg.h"

#include "ControlMsgJson.h"

using nlohmann::json;

CameraControlBaseMsg::CameraControlMsgParseError::CameraControlMsgParseError(int code, const std::string& what)
    : std::runtime_error(what), code(code) {}

CameraControlBaseMsg::CameraControlMsgParseError::~CameraControlMsgParseError() = default;

const std::unordered_map<CameraControlMsgType, std::string> CameraControlBaseMsg::msgTypeMap = {
    {CameraControlMsgType::Response, "response"},
    {CameraControlMsgType::Request, "request"},
    {CameraControlMsgType::Report, "report"},
};

const std::unordered_map<CameraControlMsgName, std::string> CameraControlBaseMsg::msgNameMap = {
    {CameraControlMsgName::Connection, "connection"},
    {CameraControlMsgName::StartStream, "startStream"},
    {CameraControlMsgName::EndStream, "endStream"},
    {CameraControlMsgName::ConnectionError, "connectionError"},
    {CameraControlMsgName::GetStatus, "getStatus"},
    {CameraControlMsgName::GetConfig, "getConfig"},
    {CameraControlMsgName::SetConfig, "setConfig"},
    {CameraControlMsgName::ExecCmd, "execCmd"},
    {CameraControlMsgName::AppVersion, "appVersion"},
    {CameraControlMsgName::RequestForReflash, "requestForReflash"},
    {CameraControlMsgName::ReflashStart, "reflashStart"},
    {CameraControlMsgName::ReflashStatus, "reflashStatus"},
    {CameraControlMsgName::CancelUpdate, "cancelUpdate"},
    {CameraControlMsgName::EventDetected, "eventDetected"},
};

namespace {

using orv::controlmsg::stringMember;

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

CameraControlBaseMsg::CameraControlBaseMsg(CameraControlMsgType type, CameraControlMsgName name,
                                           const std::string& uuid, const std::optional<json>& args)
    : type(type), name(name), args(ownArgs(args)), uuid(uuid) {}

CameraControlBaseMsg::CameraControlBaseMsg(const json& object) {
    const std::string* typeText = stringMember(object, "type");
    if (typeText == nullptr) {
        throw CameraControlMsgParseError(0, typeKeyError);
    }
    const std::string* msgText = stringMember(object, "msg");
    if (msgText == nullptr) {
        throw CameraControlMsgParseError(1, msgKeyError);
    }
    const std::string* uuidText = stringMember(object, "uuid");
    if (uuidText == nullptr) {
        throw CameraControlMsgParseError(2, uuidKeyError);
    }
    if (!lookUpText(msgTypeMap, *typeText, type)) {
        throw CameraControlMsgParseError(5, "Message type \"" + *typeText + "\" is not valid.");
    }
    if (*msgText == "connection_OK") {
        name = CameraControlMsgName::Connection;
    } else if (!lookUpText(msgNameMap, *msgText, name)) {
        throw CameraControlMsgParseError(6, "Message name \"" + *msgText + "\" is not valid.");
    }
    uuid = *uuidText;
    auto argsIt = object.find("args");
    if (argsIt != object.end()) {
        if (!argsIt->is_object()) {
            throw CameraControlMsgParseError(7, "Message arguments has wrong type");
        }
        args = *argsIt;
    }
}

CameraControlBaseMsg::CameraControlBaseMsg(const CameraControlBaseMsg& other)
    : type(other.type), name(other.name), args(other.args), uuid(other.uuid) {}

CameraControlBaseMsg::~CameraControlBaseMsg() = default;

void CameraControlBaseMsg::requireType(CameraControlMsgType expected, const char* kind) const {
    if (type != expected) {
        throw CameraControlMsgParseError(5, std::string(kind) +
                                                " message cannot be created with JSON object with type \"" +
                                                msgTypeMap.at(type) + "\"");
    }
}

json CameraControlBaseMsg::baseJson(const std::string& msgText) const {
    json out = json::object();
    out["type"] = msgTypeMap.at(type);
    out["msg"] = msgText;
    if (args) {
        out["args"] = *args;
    }
    out["uuid"] = uuid;
    return out;
}

CameraControlMsgType CameraControlBaseMsg::parseType(const json& value) {
    const std::string* typeText = stringMember(value, "type");
    if (typeText == nullptr) {
        throw CameraControlMsgParseError(0, typeKeyError);
    }
    CameraControlMsgType type;
    if (!lookUpText(msgTypeMap, *typeText, type)) {
        throw CameraControlMsgParseError(5, "Type \"" + *typeText + "\" is not valid");
    }
    return type;
}

json CameraControlBaseMsg::parseJson(const std::string& text) {
    // The callback sees every container as it opens, with the number of containers
    // around it; refusing there stops the parse before anything deeper is built.
    json::parser_callback_t limitDepth = [](int depth, json::parse_event_t event, json&) {
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
            depth >= maxJsonDepth) {
            throw std::runtime_error("JSON nesting deeper than " + std::to_string(maxJsonDepth) + " levels");
        }
        return true;
    };
    return json::parse(text, limitDepth);
}

bool CameraControlBaseMsg::isValidMessage(const std::string& text, std::string& reason) {
    json value;
    try {
        value = parseJson(text);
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
    CameraControlMsgType type;
    if (!lookUpText(msgTypeMap, *typeText, type)) {
        reason = "Message type \"" + *typeText + "\" not valid.";
        return false;
    }
    return true;
}

const json& CameraControlBaseMsg::getArgs() const {
    if (!args) {
        throw std::runtime_error("Request with no arguments");
    }
    return *args;
}

void CameraControlBaseMsg::setArgs(const json& value) {
    args = ownArgs(value);
}
