// Sends each finished clip segment, oldest first, to the server as an HTTPS
// multipart form (JSON metadata and the file) from the thread "ClipUpload",
// and deletes the file once the server has taken it or refused it for good.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "SegmentDescriptor.h"

class ClipUpload {
public:
    // Bounds of one attempt. A transfer that makes no progress ends, so
    // stopping never waits on a silent server.
    struct Limits {
        long connectTimeoutSeconds = 10;
        long lowSpeedBytesPerSecond = 100;
        long lowSpeedSeconds = 30;
        std::chrono::milliseconds retryPause{2000};
    };

    // Reads server_addr once; a settings failure propagates.
    ClipUpload();
    explicit ClipUpload(const Limits& limits);

    // Appends a copy at the tail of the queue.
    void addSegment(const SegmentDescriptor& descriptor) {
        std::lock_guard<std::mutex> lock(mutex);
        queue.push_back(descriptor);
    }

    // Body of the thread "ClipUpload"; returns soon after stop().
    void operator()();
    // Ends the thread's loop: an attempt in progress is cut short, a pause ends.
    void stop();

    size_t pending() const {
        std::lock_guard<std::mutex> lock(mutex);
        return queue.size();
    }

    // True when a queued descriptor names the file.
    bool isQueued(const std::string& fileName) const {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& d : queue)
            if (d.filename == fileName) return true;
        return false;
    }
    std::deque<SegmentDescriptor> snapshot() const {
        std::lock_guard<std::mutex> lock(mutex);
        return queue;
    }

    static nlohmann::json __buildMetadata(const SegmentDescriptor& descriptor);
    static const std::string& eventName(int32_t event);

    std::atomic<bool> running{true};

private:
    enum class Outcome { Sent, GiveUp, Retry };

    Outcome __attempt(const SegmentDescriptor& descriptor);
    void __listProcessedOne();
    void __listDiscardOne();
    void __dropMissingOne();
    // Sleeps up to d, less when stopped. False once stopped.
    bool __pause(std::chrono::milliseconds d);

    static size_t __headerCallback(char* bytes, size_t size, size_t count, void* userData);
    static int __progressCallback(void* userData, int64_t, int64_t, int64_t, int64_t);

    mutable std::mutex mutex;
    std::deque<SegmentDescriptor> queue;  // a deque: the head stays put while the tail grows
    std::string serverAddr;
    int32_t responseCode = 0;
    Limits limits;
    std::mutex pauseMutex;
    std::condition_variable pauseCondition;
};
