// The clip capture with its thread "ClipCapture", as the daemon core holds it.
#pragma once

#include <memory>
#include <thread>

#include "ClipCapture.h"

class ClipManager : public ClipCapture {
public:
    // The recorder (a ClipRecorder) makes the recording channel: MPEG-TS, 15 s
    // segments, clips of at most 60 s. Errors of the capture's construction propagate.
    explicit ClipManager(std::shared_ptr<RecordingChannelProvider> recorder);
    ClipManager(std::shared_ptr<RecordingChannelProvider> recorder, const Options& options);
    ~ClipManager() override;

private:
    std::thread captureThread;
};
