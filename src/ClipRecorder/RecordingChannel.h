// What the clip capture needs of a recording channel and of the recorder that
// makes channels; the clip recorder implements both, tests put doubles in.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class RecordingChannel {
public:
    // Receives the full name of each finished file once, and the context given
    // to startRecording.
    using FinishedCallback = void (*)(const std::string& fileName, void* context);

    virtual ~RecordingChannel() = default;
    virtual void startRecording(const std::string& prefix, FinishedCallback callback, void* context) = 0;
    // Returns when the last file has been reported, or after at most 1 s.
    virtual void stopRecording() = 0;
    // True while a recording runs (between start and stop).
    virtual bool isRecording() const = 0;
    // After this returns the callback is never called with this context again
    // (an owner going away while the muxer may still report a file).
    virtual void detachCallback(void* context) = 0;
};

class RecordingChannelProvider {
public:
    virtual ~RecordingChannelProvider() = default;
    // The provider owns the channel; callers check that it still exists before each use.
    virtual std::weak_ptr<RecordingChannel> createRecordingChannel(int32_t muxChannel, int32_t fileFormat,
                                                                   int64_t segmentSeconds) = 0;
};
