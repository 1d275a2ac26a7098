/*
 * Fixes the base message to the request kind for sending and for reading from JSON; its output is
 * the common keys alone.
 */
#include "CameraControlRequestMsg.h"

CameraControlRequestMsg::CameraControlRequestMsg(CameraControlMsgName name, const std::string& uuid,
                                                 const std::optional<nlohmann::json>& args)
    : CameraControlBaseMsg(CameraControlMsgType::Request, name, uuid, args) {}

CameraControlRequestMsg::CameraControlRequestMsg(const nlohmann::json& object) : CameraControlBaseMsg(object) {
    requireType(CameraControlMsgType::Request, "Request");
}

// CameraControlMsgList builds its queued copy through this, so uuid, arguments and generation all
// carry over.
CameraControlRequestMsg::CameraControlRequestMsg(const CameraControlRequestMsg& other) : CameraControlBaseMsg(other) {}

CameraControlRequestMsg::~CameraControlRequestMsg() = default;

nlohmann::json CameraControlRequestMsg::toJson() const {
    return baseJson(msgNameMap.at(name));
}
