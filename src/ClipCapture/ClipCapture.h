// Event clips: while the system is armed the recording channel writes 15 s
// segments and the newest finished one is kept as a pre-buffer; an event
// turns it into a clip that runs until 10 s after the last event (at most
// 60 s), and each finished segment of a clip goes to the uploader. Also keeps
// the persisted armed and alarm flags and the clip index.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ClipUpload.h"
#include "RecordingChannel.h"

// The clip chain's view of time: wall-clock dates go into the metadata,
// durations are measured on a clock that never steps.
class ClipClock {
public:
    virtual ~ClipClock() = default;
    virtual int64_t wallNs() const;  // since 1970-01-01 UTC
    virtual int64_t monoNs() const;  // steady
};

class ClipCapture {
public:
    enum State : int32_t { Idle = 0, PreBuffering = 1, Recording = 2, NoSpace = 3 };

    struct Options {
        std::string clipDir;                 // "" = "/mnt/UDISK/clips/" under the device root
        std::shared_ptr<ClipClock> clock;    // null = the real clocks
        ClipUpload::Limits uploadLimits;
        bool startUploader = true;
    };

    ClipCapture(std::shared_ptr<RecordingChannelProvider> recorder, int32_t fileFormat, int64_t segmentSeconds,
                int64_t clipSeconds);
    ClipCapture(std::shared_ptr<RecordingChannelProvider> recorder, int32_t fileFormat, int64_t segmentSeconds,
                int64_t clipSeconds, const Options& options);
    virtual ~ClipCapture();
    ClipCapture(const ClipCapture&) = delete;
    ClipCapture& operator=(const ClipCapture&) = delete;

    void setSystemAlarmed(bool value);
    void triggerEvent(ClipEventType type) { pendingEvent = type; }
    bool isSystemAlarmed() const { return systemAlarmed; }
    bool isAlarmActive() const { return alarmActive; }

    // Body of the thread "ClipCapture".
    void operator()();

protected:
    std::atomic<bool> running{true};

private:
    friend class ClipCaptureProbe;  // tests drive single ticks

    struct Instant {
        int64_t mono = 0;  // ns, steady
        int64_t wall = 0;  // ns since the epoch
    };

    Instant __now() const;
    static int64_t __elapsedMs(const Instant& from, const Instant& to) { return (to.mono - from.mono) / 1000000; }
    void __waitForValidDate();
    void __tick();
    void __handleIdle(RecordingChannel& ch, const Instant& t);
    void __handlePreBuffering(RecordingChannel& ch, const Instant& t);
    void __handleRecording(RecordingChannel& ch, const Instant& t);
    void __handleNoSpace();
    bool __takeOldest(std::string& path);
    void __queue(const std::string& path, int64_t segmentDurationMs, bool eventSegment, const Instant& t,
                 int64_t clipDurationMs);
    std::string __prefix() const;

    static void __recordingFinished(const std::string& fileName, void* context);
    bool __segmentWritten(const std::string& fileName);
    void __watchFreeSpace();
    void __handleWriteFailure(RecordingChannel& ch);
    void __setAlarmActive(bool value);
    uint64_t __getFsFreeSpace();
    void __removeOldestSegment();
    void __removeRoundSegments();
    void __incrementCurrentClipRound();
    static void __sync();

    int64_t segmentDuration;
    int64_t maxClipDuration;
    ClipUpload upload;
    std::thread uploadThread;
    std::string cameraMac;
    std::shared_ptr<RecordingChannelProvider> recorder;
    std::weak_ptr<RecordingChannel> channel;
    State state = Idle;
    std::atomic<bool> systemAlarmed{false};
    std::atomic<bool> alarmActive{false};
    Instant currentSegmentStart;
    Instant clipStart;
    Instant recordingEnd;
    std::atomic<bool> segmentFinished{false};
    // A finished segment was found not written in full (and was discarded).
    std::atomic<bool> segmentFailed{false};
    // The least free space the ticks saw since the last finished-segment report.
    std::atomic<uint64_t> lowestFree{UINT64_MAX};
    bool firstSegmentPending = false;
    Instant eventTime;
    int32_t segmentIndex = 0;
    int32_t clipEvent = None;
    std::atomic<int32_t> pendingEvent{None};
    uint32_t clipIndex = 0;
    std::mutex finishedMutex;
    std::deque<std::string> finishedSegments;

    std::string clipDir;
    std::shared_ptr<ClipClock> clock;
};
