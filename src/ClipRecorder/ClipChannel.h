// One output channel of the clip recorder's muxer group: opens each segment
// file, hands its descriptor to the kit's muxer and reports each finished
// file once. Its thread "Clip Creator" starts and ends the kit side of a
// recording.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "CaptureControl.h"
#include "RecordingChannel.h"
#include "mediakit.h"

class ClipChannel : public RecordingChannel {
public:
    using FinishedCallback = RecordingChannel::FinishedCallback;

    // fileFormat 1: MP4 (".mp4"), 0: MPEG-TS (".ts"), anything else MP4.
    ClipChannel(int32_t muxChannel, int32_t fileFormat, int64_t segmentSeconds,
                std::shared_ptr<CaptureControl> encoders);
    ~ClipChannel() override;
    ClipChannel(const ClipChannel&) = delete;
    ClipChannel& operator=(const ClipChannel&) = delete;

    void startRecording(const std::string& prefix, FinishedCallback callback, void* context) override;
    void stopRecording() override;
    bool isRecording() const override { return recording; }
    void detachCallback(void* context) override;

    // Kit events of this channel (9: next file wanted, 10: a file finished),
    // on the kit's callback thread.
    void __muxCallback(int32_t event, int32_t muxChannelId);

    // The first counter value of the next recording (tests of long runs).
    void __setCounterForTest(int32_t value) { counterStart = value; }

private:
    int __getNextFd();
    void __loop();
    std::string __name(int32_t n) const;

    int fd = -1;
    int nextFd = -1;
    int32_t muxChannel;
    MUX_CHN_ATTR_S channelAttributes{};
    std::mutex startMutex;
    std::condition_variable startCondition;
    std::mutex stopMutex;
    std::condition_variable stopCondition;
    std::atomic<bool> alive{true};
    std::atomic<bool> recording{false};
    std::atomic<bool> fileDoneAfterStop{false};
    std::atomic<bool> captureEnded{false};
    std::atomic<bool> nextFilePending{false};
    std::shared_ptr<CaptureControl> encoders;
    int32_t counter = 0;
    int32_t counterStart = 0;
    std::string prefix;
    std::string currentFileName;
    std::string finishedFileName;
    std::mutex callbackMutex;  // held while the callback runs, so detaching waits for it
    FinishedCallback callback = nullptr;
    void* callbackContext = nullptr;
    std::mutex fileMutex;  // descriptors and names: the kit thread and the stopper
    bool capturing = false;  // this channel counted itself in the encoders' recorders
    bool muxCreated = false;  // the kit's muxer channel exists (under stopMutex)
    std::thread thread;
};
