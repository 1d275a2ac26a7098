#pragma once

#include "CameraControlBaseMsg.h"

// A request of the camera-control protocol (type request); no fields beyond the common ones.
class CameraControlRequestMsg : public CameraControlBaseMsg {
public:
    CameraControlRequestMsg(CameraControlMsgName name, const std::string& uuid,
                        const std::optional<nlohmann::json>& args = std::nullopt);
    // Builds from a received value; raises CameraControlMsgParseError when it is not a valid request.
    explicit CameraControlRequestMsg(const nlohmann::json& object);
    CameraControlRequestMsg(const CameraControlRequestMsg& other);
    ~CameraControlRequestMsg() override;

    nlohmann::json toJson() const override;
};
