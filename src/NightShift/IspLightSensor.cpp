#include "IspLightSensor.h"

#include "mpi_isp.h"

// The night shift reads the first image signal processor; -1 while it is not running.
int32_t IspLightSensor::getLightValue() { return ispKitGetLightValue(0); }
