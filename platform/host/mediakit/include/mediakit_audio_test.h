// Test control of the host media kit's audio half. Not part of the kit's API:
// only tests, tools and benchmarks include it. mediakit_test::reset() also
// resets everything here.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace mediakit_test {

// ---- audio input sources, per input channel (kept across channel re-creation).
// A sine of the given frequency and peak amplitude (the default: 440 Hz, 8000).
void setAiSourceSine(int dev, int chn, double frequencyHz, int amplitude);
// Silence.
void setAiSourceSilence(int dev, int chn);
// These samples from the next frame on, then silence (or from the start again
// when loop is set).
void setAiSourceSamples(int dev, int chn, const std::vector<int16_t>& samples, bool loop);
// The samples of a 16-bit PCM WAV file (first channel); false, and the source
// unchanged, when the file cannot be read.
bool setAiSourceWav(int dev, int chn, const std::string& path, bool loop);
// A source that stops delivering (GetFrame times out) until resumed.
void setAiSourceStalled(int dev, int chn, bool stalled);
// Samples per captured frame at a rate (at most 1024).
int aiFrameSamples(uint32_t sampleRate);

// ---- audio output sink, per output channel.
struct AoPlayedFrame {
    uint32_t id = 0;        // the frame's mId
    uint32_t bytes = 0;     // its mLen
    uint64_t timeStamp = 0; // its mTimeStamp
    std::chrono::steady_clock::time_point start;  // when it began to play
    std::chrono::steady_clock::time_point end;    // when it had been played
};
// Every sample played since the last clear, in order (kept, like the call log,
// from the first mediakit_test::reset() or clearCallLog() on).
std::vector<int16_t> aoSinkSamples(int dev, int chn);
// Every frame played since the last clear, in order.
std::vector<AoPlayedFrame> aoPlayedFrames(int dev, int chn);
void clearAoSink(int dev, int chn);
// The next count frames of the channel are played but their done events are
// lost (never sent).
void loseAoFrameEvents(int dev, int chn, int count);
// Frames the channel has waiting to be played (the one playing included).
size_t aoQueuedFrames(int dev, int chn);

// ---- audio encoder probes
struct AencCounters {
    uint64_t received = 0;  // PCM frames accepted by SendFrame
    uint64_t encoded = 0;   // encoded frames produced
    uint64_t dropped = 0;   // encoded frames dropped because nobody took them
};
AencCounters aencCounters(int chn);

}  // namespace mediakit_test
