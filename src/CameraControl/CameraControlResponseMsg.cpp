/*
 * Adds the retry flag, error code and optional description to the common message. Reading runs the
 * base checks first, then the kind, then each extra key in turn, so the first failure decides
 * which error is raised. toJson writes the same keys back on top of the base ones.
 */
#include "CameraControlResponseMsg.h"

#include "ControlMsgJson.h"

using nlohmann::json;

namespace {

const char* const errorCodeKeyError = "Error code key not found or with wrong type.";

// Turns a number the helper cannot convert into the same code 4 error as a missing key.
int32_t numericErrorCode(const json& value) {
    int32_t code = 0;
    if (!orv::controlmsg::errorCodeFromNumber(value, code)) {
        throw CameraControlBaseMsg::CameraControlMsgParseError(4, errorCodeKeyError);
    }
    return code;
}

}  // namespace

CameraControlResponseMsg::CameraControlResponseMsg(CameraControlMsgName name, bool retry, const std::string& uuid,
                                                   int32_t errorCode,
                                                   const std::optional<std::string>& errorDescription,
                                                   const std::optional<json>& args)
    : CameraControlBaseMsg(CameraControlMsgType::Response, name, uuid, args),
      retry(retry),
      errorCode(errorCode),
      errorDescription(errorDescription) {}

CameraControlResponseMsg::CameraControlResponseMsg(const json& object) : CameraControlBaseMsg(object) {
    requireType(CameraControlMsgType::Response, "Response");

    auto it = object.find("retry");
    if (it == object.end() || !it->is_boolean()) {
        throw CameraControlMsgParseError(3, "Retry key not found or with wrong type.");
    }
    // Neither retry nor errorCode has a default value, so each path through this constructor must
    // set them or throw.
    retry = it->get<bool>();

    it = object.find("errorCode");
    if (it == object.end()) {
        throw CameraControlMsgParseError(4, errorCodeKeyError);
    }
    if (it->is_number()) {
        errorCode = numericErrorCode(*it);
    } else if (it->is_string()) {
        // Text is accepted as well as a number: "5" and 5 both store 5, and toJson writes either
        // back as the number 5.
        errorCode = std::stoi(it->get_ref<const std::string&>());
    } else {
        throw CameraControlMsgParseError(4, errorCodeKeyError);
    }

    it = object.find("errorDescription");
    // A missing key leaves the description unset, while a key that is present but null fails with
    // code 8.
    if (it != object.end()) {
        if (!it->is_string()) {
            throw CameraControlMsgParseError(8, "Error description has wrong type.");
        }
        errorDescription = it->get<std::string>();
    }
}

CameraControlResponseMsg::CameraControlResponseMsg(const CameraControlResponseMsg& other)
    : CameraControlBaseMsg(other),
      retry(other.retry),
      errorCode(other.errorCode),
      errorDescription(other.errorDescription) {}

CameraControlResponseMsg::~CameraControlResponseMsg() = default;

json CameraControlResponseMsg::toJson() const {
    // An answer to Connection goes out as "connection_OK" instead of the table's "connection"; the
    // other names use their table text.
    json out = baseJson(name == CameraControlMsgName::Connection ? std::string("connection_OK") : msgNameMap.at(name));
    out["retry"] = retry;
    out["errorCode"] = errorCode;
    if (errorDescription) {
        out["errorDescription"] = *errorDescription;
    }
    return out;
}

const std::string& CameraControlResponseMsg::getErrorDescription() const {
    if (!errorDescription) {
        throw std::invalid_argument("Response with no error description");
    }
    return *errorDescription;
}

void CameraControlResponseMsg::setErrorDescription(const std::string& description) {
    // An empty string still counts as a description, so hasErrorDescription turns true and toJson
    // writes the key.
    errorDescription = description;
}
