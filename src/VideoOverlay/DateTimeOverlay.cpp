/*
 * Redraws the current date and time as overlay text from a thread that each constructor starts and
 * the destructor stops. Each round takes the time from the given clock or the system clock,
 * formats it with formatTime and passes it to setText, which draws it and marks the region for
 * update. mStop, guarded by mWakeMutex and signalled through mWake, ends the loop without waiting
 * out the pause.
 */
#include "DateTimeOverlay.h"

#include <chrono>
#include <ctime>

#include "Log.h"
#include "ThreadName.h"

DateTimeOverlay::DateTimeOverlay(const std::string& quality, int32_t hourOffset)
    : TextOverlay(quality), mHourOffset(hourOffset) {
    // Started in the body, not the initialiser list: mStop, mWakeMutex and mWake are declared
    // after the thread member and must exist before the thread uses them.
    mUpdateThread = std::thread(&DateTimeOverlay::__updateTimeDate, this);
}

DateTimeOverlay::DateTimeOverlay(const std::string& quality, int32_t hourOffset, const std::string& backgroundPath,
                                 const std::string& fontPath, Clock clock)
    : TextOverlay(quality, backgroundPath, fontPath), mHourOffset(hourOffset), mClock(std::move(clock)) {
    mUpdateThread = std::thread(&DateTimeOverlay::__updateTimeDate, this);
}

// The join has to come before members and base are destroyed, since the thread calls setText and
// hide on this object.
DateTimeOverlay::~DateTimeOverlay() {
    LOG_INFO("Stopping datetime update thread");
    {
        // Setting the flag under the mutex keeps the notification from falling between the
        // waiter's check and its sleep, which would delay the join by up to 500 ms.
        std::lock_guard<std::mutex> lock(mWakeMutex);
        mStop.store(true);
    }
    mWake.notify_all();
    if (mUpdateThread.joinable()) mUpdateThread.join();
    LOG_INFO("Datetime update thread stopped");
}

std::string DateTimeOverlay::formatTime(int64_t nanoseconds, int32_t hourOffset) {
    // Widened to 64 bits first, as one hour is already 3.6e12 ns. In a UTC zone, 1500000000 ns
    // with offset 1 gives second 3601, "01/01/1970 - 01:00:01".
    const int64_t shifted = nanoseconds + static_cast<int64_t>(hourOffset) * 3600 * 1000000000LL;
    const std::time_t seconds = static_cast<std::time_t>(shifted / 1000000000LL);
    std::tm local{};
    localtime_r(&seconds, &local);
    char buffer[64];
    const size_t n = std::strftime(buffer, sizeof(buffer), "%d/%m/%Y - %H:%M:%S", &local);
    return std::string(buffer, n);
}

void DateTimeOverlay::__updateTimeDate() {
    try {
        if (!orv::setThreadName("DateTime-ovl")) LOG_WARNING("Cannot set thread name!");
        LOG_INFO("Starting datetime update thread");
        // No region exists yet unless created earlier; the stored visible flag takes effect when
        // the region is attached.
        show();
        while (!mStop.load()) {
            // One failed round (the kit refusing a region, say) must not end the
            // thread or the process: the next round tries again.
            try {
                const int64_t now = mClock ? mClock()
                                           : std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                 std::chrono::system_clock::now().time_since_epoch())
                                                 .count();
                setText(formatTime(now, mHourOffset));
            } catch (const std::exception& e) {
                LOG_WARNING(std::string("Unable to draw date and time: ") + e.what());
            }
            std::unique_lock<std::mutex> lock(mWakeMutex);
            // The predicate ignores spurious wake-ups, so only a stop shortens the pause.
            mWake.wait_for(lock, std::chrono::milliseconds(500), [this] { return mStop.load(); });
        }
        hide();
        LOG_INFO("Exiting datetime update thread");
    } catch (const std::exception& e) {
        LOG_ERROR(std::string("Datetime update thread failed: ") + e.what());
    } catch (...) {
        LOG_ERROR("Datetime update thread failed");
    }
}
