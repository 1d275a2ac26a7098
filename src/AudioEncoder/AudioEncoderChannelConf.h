// One audio encoder channel of the audio configuration: what the media kit's
// encoder channel is created with, and what the clip muxer describes its audio
// track by.
#pragma once

#include <cstdint>

struct AudioEncoderChannelConf {
    uint32_t sampleRate = 0;   // samples per second
    uint32_t numChannels = 0;  // audio channels
    int32_t bitsPerSample = 16;
    int32_t payloadType = 0;   // the kit's payload type of the output format
    int32_t aacHeader = 1;     // the kit's AAC encoder puts a header on every frame
    int32_t encoderChannel = 0;  // the kit's audio encoder channel number
};
