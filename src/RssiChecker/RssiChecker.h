// Keeps the Wi-Fi signal level at hand: a thread of its own reads the driver's
// signal file every 5 s and keeps its first three values.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

class RssiChecker {
public:
    using Values = std::array<int32_t, 3>;

    // The latest values of the process-wide checker, which the first call creates;
    // that call returns once the first reading attempt is over.
    static Values getValues();

    // A checker of its own on another file and period (the process-wide one uses the
    // driver's file and 5 s).
    explicit RssiChecker(std::string signalFile, std::chrono::milliseconds period = std::chrono::seconds(5));
    ~RssiChecker();
    RssiChecker(const RssiChecker&) = delete;
    RssiChecker& operator=(const RssiChecker&) = delete;

    Values values() const;

    // The first three values of the signal file's text, each rounded half away from
    // zero. Throws std::invalid_argument or std::out_of_range ("stod") when one of
    // them is missing or not a number that fits.
    static Values parse(const std::string& text);

private:
    void __checkLoop();
    void __checkOnce();

    const std::string signalFile;
    const std::chrono::milliseconds period;
    std::atomic<bool> running{true};
    std::atomic<bool> firstRead{false};
    mutable std::mutex mutex;  // guards the values; the loop pauses on it
    std::condition_variable wake;
    Values vals{0, 0, 0};
    std::thread thread;
};
