#pragma once

#include "CameraControlBaseMsg.h"

// A report of the camera-control protocol (type report); no fields beyond the common ones.
class CameraControlReportMsg : public CameraControlBaseMsg {
public:
    CameraControlReportMsg(CameraControlMsgName name, const std::string& uuid,
                        const std::optional<nlohmann::json>& args = std::nullopt);
    // Builds from a received value; raises CameraControlMsgParseError when it is not a valid report.
    explicit CameraControlReportMsg(const nlohmann::json& object);
    CameraControlReportMsg(const CameraControlReportMsg& other);
    ~CameraControlReportMsg() override;

    nlohmann::json toJson() const override;
};
