#include "IspLightSensor.h"

#include "IspLightLevel.h"

int32_t IspLightSensor::getLightValue() { return ispLightLevel(0); }
