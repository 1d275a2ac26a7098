#pragma once

#include "CameraControlBaseMsg.h"

// The answer to a request: the request's name and uuid, a retry flag and an error code
// (0 success) with an optional description.
class CameraControlResponseMsg : public CameraControlBaseMsg {
public:
    CameraControlResponseMsg(CameraControlMsgName name, bool retry, const std::string& uuid, int32_t errorCode,
                             const std::optional<std::string>& errorDescription = std::nullopt,
                             const std::optional<nlohmann::json>& args = std::nullopt);
    // Builds from a received value; raises CameraControlMsgParseError when it is not a valid
    // response, and std::invalid_argument / std::out_of_range ("stoi") for a textual error
    // code that is not a decimal number or does not fit.
    explicit CameraControlResponseMsg(const nlohmann::json& object);
    CameraControlResponseMsg(const CameraControlResponseMsg& other);
    ~CameraControlResponseMsg() override;

    nlohmann::json toJson() const override;

    bool getRetry() const { return retry; }
    int32_t getErrorCode() const { return errorCode; }
    bool hasErrorDescription() const { return errorDescription.has_value(); }

    // Raises std::invalid_argument "Response with no error description" when there is none.
    const std::string& getErrorDescription() const;
    void setErrorDescription(const std::string& description);

private:
    bool retry;
    int32_t errorCode;
    std::optional<std::string> errorDescription;
};
