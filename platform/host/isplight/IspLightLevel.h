// Scene light level of an image signal processor: larger is brighter, -1 when the
// processor has no context (not started). On the camera this is the media kit's
// ispKitGetLightValue; the host reads it from a file under the device root
// ("/run/isp<N>_light_level", one decimal number) that tests and scripts write.
#pragma once

#include <cstdint>

int32_t ispLightLevel(int isp);
