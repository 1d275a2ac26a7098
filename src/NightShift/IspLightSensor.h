#pragma once

#include "LightSensor.h"

// The light level of image signal processor 0.
class IspLightSensor : public LightSensor {
public:
    int32_t getLightValue() override;
};
