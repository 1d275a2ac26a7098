/*
 * Holds what requests and responses share: type, name, uuid, optional arguments and the connection
 * number. Reading, type checks and writing go through the cm helpers, which are handed this
 * channel's text maps and its own error class, so the wire words are kept in one place. A class
 * built from JSON lets the base read the envelope first, then calls requireType to refuse the
 * other kind; its toJson starts from baseJson.
 */
#include "NvrControlBaseMsg.h"

#include "CameraControlBaseMsg.h"
#include "ControlMsgJson.h"

using nlohmann::json;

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

namespace cm = orv::controlmsg;

NvrControlBaseMsg::NvrControlBaseMsg(NvrControlMsgType type, NvrControlMsgName name, const std::string& uuid,
                                     const std::optional<json>& args)
    : type(type), name(name), args(cm::ownArgs(args)), uuid(uuid) {}

NvrControlBaseMsg::NvrControlBaseMsg(const json& object) {
    // The connection number is not read here: generation stays 0 until setGeneration is called.
    cm::readEnvelope<NvrControlMsgParseError>(object, msgTypeMap, msgNameMap, NvrControlMsgName::Connection, type,
        name, uuid, args);
}

// generation is copied too: a queued copy must stay tied to the same connection.
NvrControlBaseMsg::NvrControlBaseMsg(const NvrControlBaseMsg& other)
    : type(other.type), name(other.name), args(other.args), uuid(other.uuid), generation(other.generation) {}

NvrControlBaseMsg::~NvrControlBaseMsg() = default;

void NvrControlBaseMsg::requireType(NvrControlMsgType expected, const char* kind) const {
    cm::requireEnvelopeType<NvrControlMsgParseError>(msgTypeMap, type, expected, kind);
}

// The caller supplies msgText because a Connection response is written with a word that is not in
// msgNameMap.
json NvrControlBaseMsg::baseJson(const std::string& msgText) const {
    return cm::envelopeJson(msgTypeMap, type, msgText, args, uuid);
}

NvrControlMsgType NvrControlBaseMsg::parseType(const json& value) {
    return cm::readType<NvrControlMsgParseError>(value, msgTypeMap);
}

bool NvrControlBaseMsg::isValidMessage(const std::string& text, std::string& reason) {
    // The same bounded parse as the camera-control messages.
    return cm::validEnvelopeText(text, &CameraControlBaseMsg::parseJson, msgTypeMap, reason);
}

const json& NvrControlBaseMsg::getArgs() const {
    if (!args) {
        throw std::runtime_error("Request with no arguments");
    }
    // Refers into this message, so it must not be used after the message ends or setArgs replaces
    // the arguments.
    return *args;
}

void NvrControlBaseMsg::setArgs(const json& value) { args = cm::ownArgs(value); }
