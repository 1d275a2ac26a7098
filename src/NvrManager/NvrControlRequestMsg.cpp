/*
 * Gives the shared message base its request kind: built from parts, the type is fixed; built from
 * JSON, the base reads the envelope and anything but a request is then refused.
 */
#include "NvrControlRequestMsg.h"

NvrControlRequestMsg::NvrControlRequestMsg(NvrControlMsgName name, const std::string& uuid,
                                           const std::optional<nlohmann::json>& args)
    : NvrControlBaseMsg(NvrControlMsgType::Request, name, uuid, args) {}

NvrControlRequestMsg::NvrControlRequestMsg(const nlohmann::json& object) : NvrControlBaseMsg(object) {
    requireType(NvrControlMsgType::Request, "Request");
}

NvrControlRequestMsg::NvrControlRequestMsg(const NvrControlRequestMsg& other) : NvrControlBaseMsg(other) {}

NvrControlRequestMsg::~NvrControlRequestMsg() = default;

nlohmann::json NvrControlRequestMsg::toJson() const { return baseJson(msgNameMap.at(name)); }
