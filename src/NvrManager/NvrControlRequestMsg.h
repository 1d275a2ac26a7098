#pragma once

#include "NvrControlBaseMsg.h"

class NvrControlRequestMsg : public NvrControlBaseMsg {
public:
    NvrControlRequestMsg(NvrControlMsgName name, const std::string& uuid,
                         const std::optional<nlohmann::json>& args = std::nullopt);
    // Raises NvrControlMsgParseError when the value is not a valid request.
    explicit NvrControlRequestMsg(const nlohmann::json& object);
    NvrControlRequestMsg(const NvrControlRequestMsg& other);
    ~NvrControlRequestMsg() override;

    nlohmann::json toJson() const override;
};
