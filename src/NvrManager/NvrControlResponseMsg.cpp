/*
 * Adds an error code and an optional description to the shared message. Built from JSON, it lets
 * the base read the envelope, checks the type and then reads its own two keys from the same
 * object. toJson goes the other way, adding those keys to the base's JSON.
 */
#include "NvrControlResponseMsg.h"

#include "ControlMsgJson.h"

using nlohmann::json;

namespace {
const char* const errorCodeKeyError = "Error code key not found or with wrong type.";
}  // namespace

NvrControlResponseMsg::NvrControlResponseMsg(NvrControlMsgName name, const std::string& uuid, int32_t errorCode,
                                             const std::optional<std::string>& errorDescription,
                                             const std::optional<json>& args)
    : NvrControlBaseMsg(NvrControlMsgType::Response, name, uuid, args),
      errorCode(errorCode),
      errorDescription(errorDescription) {}

NvrControlResponseMsg::NvrControlResponseMsg(const json& object) : NvrControlBaseMsg(object) {
    requireType(NvrControlMsgType::Response, "Response");

    // errorCode has no default value, so each branch below must either fill it or throw.
    auto it = object.find("errorCode");
    if (it == object.end()) {
        throw NvrControlMsgParseError(4, errorCodeKeyError);
    }
    if (it->is_number()) {
        if (!orv::controlmsg::errorCodeFromNumber(*it, errorCode)) {
            throw NvrControlMsgParseError(4, errorCodeKeyError);
        }
    } else if (it->is_string()) {
        // A code sent as text is accepted too: "12" gives 12. Failures here are stoi's own
        // exceptions, so catching NvrControlMsgParseError alone does not cover them.
        errorCode = std::stoi(it->get_ref<const std::string&>());
    } else {
        throw NvrControlMsgParseError(4, errorCodeKeyError);
    }

    // An absent description is fine and leaves the optional empty, but a present one must be a
    // string: even a JSON null is refused with code 8.
    it = object.find("errorDescription");
    if (it != object.end()) {
        if (!it->is_string()) {
            throw NvrControlMsgParseError(8, "Error description has wrong type.");
        }
        errorDescription = it->get<std::string>();
    }
}

NvrControlResponseMsg::NvrControlResponseMsg(const NvrControlResponseMsg& other)
    : NvrControlBaseMsg(other), errorCode(other.errorCode), errorDescription(other.errorDescription) {}

NvrControlResponseMsg::~NvrControlResponseMsg() = default;

json NvrControlResponseMsg::toJson() const {
    // A Connection answer goes out as "connection_OK", whatever its error code; the other names
    // use the same word as their request.
    json out = baseJson(name == NvrControlMsgName::Connection ? std::string("connection_OK") : msgNameMap.at(name));
    out["errorCode"] = errorCode;
    if (errorDescription) {
        out["errorDescription"] = *errorDescription;
    }
    return out;
}

const std::string& NvrControlResponseMsg::getErrorDescription() const {
    if (!errorDescription) {
        throw std::runtime_error("Response with no error description");
    }
    return *errorDescription;
}

void NvrControlResponseMsg::setErrorDescription(const std::string& description) { errorDescription = description; }
