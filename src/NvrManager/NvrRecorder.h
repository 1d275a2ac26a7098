// Continuous recording for the NVR service: 30 s segment files written through a
// clip recorder channel into one folder, indexed by the second each segment began.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "RecordingChannel.h"

class NvrRecorder {
public:
    struct Segment {
        std::string path;
        int32_t id = 0;     // seconds since the epoch at which the segment began
        uint32_t size = 0;  // bytes
    };
    struct SegmentInfo {
        std::string name;
        int32_t id = 0;
        uint32_t size = 0;
        int32_t duration = 0;  // seconds
    };
    struct SegmentList {
        std::vector<int32_t> ids;  // ascending
        size_t total = 0;          // segments in the requested range
    };

    // Recording stops for good once the free space falls to this or below.
    static constexpr uint64_t kMinFreeBytes = 20971520;

    // Creates `directory` (default "/mnt/UDISK/nvr/" under the device root) with its
    // parents, the recording channel (mux channel 1) and indexes the files found there.
    NvrRecorder(std::shared_ptr<RecordingChannelProvider> clipRecorder, int32_t option, int64_t segmentSeconds,
                const std::string& directory = defaultDirectory());
    ~NvrRecorder();
    NvrRecorder(const NvrRecorder&) = delete;
    NvrRecorder& operator=(const NvrRecorder&) = delete;

    static std::string defaultDirectory();

    void startRecording();
    void stopRecording();
    // std::runtime_error "Segment not found" for an unknown id.
    SegmentInfo getSegmentInfo(int32_t id);
    std::string getSegmentPath(int32_t id);
    // Segments whose id lies in [start, end], from position `offset`, at most
    // `maxEntries` (0 or above 1000: 1000). std::runtime_error "Invalid datetime range"
    // or "Invalid offset value".
    SegmentList listSegments(int64_t start, int64_t end, int64_t maxEntries, int64_t offset);
    // statvfs of the folder; std::runtime_error "Unable to get sdcard filesystem statistics".
    uint64_t freeSpace() const;

    const std::string& directory() const { return dir; }

    std::atomic<bool> recording{false};
    std::atomic<bool> lowSpace{false};

private:
    static void __onSegmentFinished(const std::string& fileName, void* context);
    void __addFile(const std::string& path);

    std::chrono::milliseconds segmentLength;
    std::string dir;  // ends with '/'
    std::mutex indexMutex;
    std::map<int32_t, Segment> index;
    std::shared_ptr<RecordingChannelProvider> clipRecorder;
    std::weak_ptr<RecordingChannel> channel;
};
