// A text overlay showing the local date and time, redrawn every 500 ms by a
// thread of its own ("DateTime-ovl").
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "TextOverlay.h"

class DateTimeOverlay : public TextOverlay {
public:
    // Nanoseconds since the epoch.
    using Clock = std::function<int64_t()>;

    DateTimeOverlay(const std::string& quality, int32_t hourOffset);
    // The same with the two files and the clock given (tests, tools); an empty
    // clock is the system clock.
    DateTimeOverlay(const std::string& quality, int32_t hourOffset, const std::string& backgroundPath,
                    const std::string& fontPath, Clock clock = Clock());
    ~DateTimeOverlay() override;

    // "%d/%m/%Y - %H:%M:%S" of the local time of the instant plus the hour offset.
    static std::string formatTime(int64_t nanoseconds, int32_t hourOffset);

private:
    void __updateTimeDate();

    int32_t mHourOffset = 0;
    std::thread mUpdateThread;
    std::atomic<bool> mStop{false};
    Clock mClock;
    std::mutex mWakeMutex;
    std::condition_variable mWake;
};
