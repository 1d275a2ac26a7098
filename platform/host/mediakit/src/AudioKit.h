// Internal links between the audio modules of the host media kit: the device
// and channel bookkeeping (Ai.cpp, Ao.cpp) and the sample paths
// (audio_*.cpp).
#pragma once

#include <cstdint>

#include "mpi_common.h"

namespace kit {

// True while the audio input channel is enabled; its device's rate in *rate.
// Call with mutex() held.
bool aiChannelRate(int dev, int chn, uint32_t* rate);

struct AoChannelInfo {
    bool started = false;
    uint32_t rate = 0;
    MPPCallbackInfo callback{};
};
// False when the output channel is not enabled. Call with mutex() held.
bool aoChannelInfo(int dev, int chn, AoChannelInfo* info);

// Drops what an output channel has queued and waits for a done event that is
// being delivered; no event of the channel follows. Call with mutex() NOT held.
void aoOutputStop(int dev, int chn);

// Per-module parts of the two below.
void aiTeardownFrames();
void aiResetSources();
void aencTeardownAll();
void aoTeardownOutputs();
void aoResetSinks();

// Ends every audio thread and forgets every frame; mutex() NOT held.
void audioTeardownAll();
// Sources, sinks and counters back to their defaults; mutex() NOT held.
void resetAudioTestState();

}  // namespace kit
