// Frame format (and, for an encoder output, bit rate) of a named video quality.
#pragma once

#include <cstdint>

struct QualityConfiguration {
    int32_t width = 0;
    int32_t height = 0;
    int32_t fps = 0;          // the frame rate asked for; 0 when none was
    int32_t bitrate = 0;      // bit/s at that frame rate; 0 when no frame rate was asked for
    uint32_t fourcc = 0;      // V4L2 code of the capture format, first character in the lowest byte
    int32_t pixelFormat = 0;  // the media kit's code for the same format
};
