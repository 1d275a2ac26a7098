/*
 * Holds what the message kinds share: the wire texts of types and names, the common fields, and
 * the reading of received JSON. parseJson turns a text into a value of bounded nesting, and a
 * constructor fills the fields from such a value or throws. Going out, baseJson builds the shared
 * keys, to which a derived toJson may add its own.
 */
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

// The toJson methods look names up here with at(), so an enumerator added without a row raises
// std::out_of_range when its message is written.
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

namespace cm = orv::controlmsg;

CameraControlBaseMsg::CameraControlBaseMsg(CameraControlMsgType type, CameraControlMsgName name,
                                           const std::string& uuid, const std::optional<json>& args)
    : type(type), name(name), args(cm::ownArgs(args)), uuid(uuid) {}

CameraControlBaseMsg::CameraControlBaseMsg(const json& object) {
    cm::readEnvelope<CameraControlMsgParseError>(object, msgTypeMap, msgNameMap, CameraControlMsgName::Connection, type,
        name, uuid, args);
}

// The generation goes along because CameraControlMsgList queues copies; a copy reset to 0 would
// lose the connection that an answer belongs to. A new field must be added to this list by hand.
CameraControlBaseMsg::CameraControlBaseMsg(const CameraControlBaseMsg& other)
    : type(other.type), name(other.name), args(other.args), uuid(other.uuid), generation(other.generation) {}

CameraControlBaseMsg::~CameraControlBaseMsg() = default;

void CameraControlBaseMsg::requireType(CameraControlMsgType expected, const char* kind) const {
    cm::requireEnvelopeType<CameraControlMsgParseError>(msgTypeMap, type, expected, kind);
}

json CameraControlBaseMsg::baseJson(const std::string& msgText) const {
    return cm::envelopeJson(msgTypeMap, type, msgText, args, uuid);
}

CameraControlMsgType CameraControlBaseMsg::parseType(const json& value) {
    return cm::readType<CameraControlMsgParseError>(value, msgTypeMap);
}

json CameraControlBaseMsg::parseJson(const std::string& text) {
    // The callback sees every container as it opens, with the number of containers
    // around it; refusing there stops the parse before anything deeper is built.
    json::parser_callback_t limitDepth = [](int depth, json::parse_event_t event, json&) {
        // The outermost container arrives with depth 0, so with a limit of 64 the depths 0 to 63
        // pass and the 65th nested container throws.
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
            depth >= maxJsonDepth) {
            throw std::runtime_error("JSON nesting deeper than " + std::to_string(maxJsonDepth) + " levels");
        }
        // Refusal needs the exception above: returning false would only drop the value and let the
        // parse go on.
        return true;
    };
    return json::parse(text, limitDepth);
}

bool CameraControlBaseMsg::isValidMessage(const std::string& text, std::string& reason) {
    // Going through parseJson applies the depth limit here too. The name table is not passed, so
    // success does not prove that a constructor will accept the message.
    return cm::validEnvelopeText(text, &parseJson, msgTypeMap, reason);
}

const json& CameraControlBaseMsg::getArgs() const {
    if (!args) {
        throw std::runtime_error("Request with no arguments");
    }
    return *args;
}

void CameraControlBaseMsg::setArgs(const json& value) {
    args = cm::ownArgs(value);
}
