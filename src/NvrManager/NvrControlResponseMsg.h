#pragma once

#include "NvrControlBaseMsg.h"

// The answer to a request: its name and uuid, an error code (0 success) and an
// optional description.
class NvrControlResponseMsg : public NvrControlBaseMsg {
public:
    NvrControlResponseMsg(NvrControlMsgName name, const std::string& uuid, int32_t errorCode,
                          const std::optional<std::string>& errorDescription = std::nullopt,
                          const std::optional<nlohmann::json>& args = std::nullopt);
    // Raises NvrControlMsgParseError when the value is not a valid response, and
    // std::invalid_argument / std::out_of_range ("stoi") for a textual error code that
    // is not a decimal number or does not fit.
    explicit NvrControlResponseMsg(const nlohmann::json& object);
    NvrControlResponseMsg(const NvrControlResponseMsg& other);
    ~NvrControlResponseMsg() override;

    nlohmann::json toJson() const override;

    int32_t getErrorCode() const { return errorCode; }
    bool hasErrorDescription() const { return errorDescription.has_value(); }
    // Raises std::runtime_error "Response with no error description" when there is none.
    const std::string& getErrorDescription() const;
    void setErrorDescription(const std::string& description);

private:
    int32_t errorCode;
    std::optional<std::string> errorDescription;
};
