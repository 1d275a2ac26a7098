#pragma once

#include <cstdint>

// Where the night shift gets the scene light level from.
class LightSensor {
public:
    virtual ~LightSensor() = default;
    // Larger is brighter; -1 when no level is available.
    virtual int32_t getLightValue() = 0;
};
