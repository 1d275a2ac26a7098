// Test control of the host media kit. Not part of the kit's API: only tests,
// tools and benchmarks include it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace mediakit_test {

// Tears down every kit object (as AW_MPI_SYS_Exit would), then forgets the call
// log, injected faults, sources, taps and the light level.
void reset();

// ---- call log: one entry per kit call, "NAME(arg,arg,...)" in call order.
// Kept from the first reset() or clearCallLog() on: a daemon, which never calls
// them, keeps no log.
std::vector<std::string> callLog();
// Only the function names of the entries.
std::vector<std::string> callNames();
void clearCallLog();

// ---- fault injection: the nth next call (1 = the very next) of function
// returns code without doing anything; repeated for count calls (-1: always).
void injectFault(const std::string& function, int32_t code, int nth = 1, int count = 1);
void clearFaults();

// ---- video input sources, per pipe (kept across pipe re-creation).
// A moving test pattern (the default).
void setViSourcePattern(int pipe);
// A still NV21 picture (w*h luma then (h+1)/2 rows of w VU bytes). A picture of
// another size than the pipe is scaled to fit, keeping its proportions, and
// centred on white.
void setViSourceNv21(int pipe, int width, int height, const std::vector<uint8_t>& nv21);
// A still grey picture (w*h luma); chroma is neutral.
void setViSourceLuma(int pipe, int width, int height, const std::vector<uint8_t>& luma);
// A still picture from a PNG file; false (and the source unchanged) when it
// cannot be decoded.
bool setViSourcePng(int pipe, const std::string& path);
// Frames drawn by the test: fills an NV21 frame of the pipe's size for the
// given frame number (0, 1, 2, ...). Called on the consumer's thread.
using FrameGenerator = std::function<void(uint64_t frameNumber, uint8_t* nv21, int width, int height)>;
void setViSourceGenerator(int pipe, FrameGenerator generator);
// A source that stops delivering (GetFrame times out) until resumed.
void setViSourceStalled(int pipe, bool stalled);

// ---- ISP light level returned while the ISP runs.
void setLightValue(int32_t level);

// ---- VENC composed-frame tap: the last frame (NV21, regions blended) a channel
// handed to its encoder.
struct ComposedFrame {
    int width = 0;
    int height = 0;
    uint64_t sequence = 0;  // counts composed frames of the channel, from 1
    std::vector<uint8_t> nv21;
};
void enableVencTap(int chn, bool enable);
bool lastComposedFrame(int chn, ComposedFrame& out);

// Splits every later pack of the channel into two parts, as a ring-buffer wrap.
void forceVencRingWrap(int chn, bool enable);

struct VencCounters {
    uint64_t received = 0;  // frames accepted by SendFrame
    uint64_t skipped = 0;   // frames left out by frame-rate conversion
    uint64_t dropped = 0;   // frames dropped because the encoder was behind
    uint64_t encoded = 0;   // pictures produced
};
VencCounters vencCounters(int chn);

// ---- muxer: the report of a destroyed channel's last file comes late (ms,
// 0 = at once) or never; an event for any channel id is raised on the group's
// thread; cuts counts files ended by the maximum duration.
void setMuxFinalEventDelay(int milliseconds);
void setMuxFinalEventDropped(bool dropped);
bool raiseMuxEvent(int grp, int32_t chnId, int32_t event);
uint64_t muxCuts();
// Every group's writer takes no further command while held (the machine too
// busy to keep up); what the encoders deliver meanwhile stays queued.
void holdMuxWriters(bool held);
size_t muxQueuedCommands(int grp);

// ---- state probes
bool systemInitialised();
int outstandingViFrames(int pipe, int chn);
size_t ionAllocations();

}  // namespace mediakit_test
