/*
 * Fixes the base message to the report kind, both when built locally and when read from JSON, and
 * writes nothing beyond the common keys.
 */
#include "CameraControlReportMsg.h"

CameraControlReportMsg::CameraControlReportMsg(CameraControlMsgName name, const std::string& uuid,
                                                 const std::optional<nlohmann::json>& args)
    : CameraControlBaseMsg(CameraControlMsgType::Report, name, uuid, args) {}

CameraControlReportMsg::CameraControlReportMsg(const nlohmann::json& object) : CameraControlBaseMsg(object) {
    // The base constructor is not told which kind is wanted, so it is checked here.
    requireType(CameraControlMsgType::Report, "Report");
}

CameraControlReportMsg::CameraControlReportMsg(const CameraControlReportMsg& other) : CameraControlBaseMsg(other) {}

CameraControlReportMsg::~CameraControlReportMsg() = default;

nlohmann::json CameraControlReportMsg::toJson() const {
    return baseJson(msgNameMap.at(name));
}
