// Client of the server's token service: obtains and refreshes the camera's JSON Web
// Token over HTTPS. Its thread waits until the camera's MAC and the server address
// are configured and then idles until the daemon stops.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

class AuthenticationManager {
public:
    AuthenticationManager();
    ~AuthenticationManager();

    AuthenticationManager(const AuthenticationManager&) = delete;
    AuthenticationManager& operator=(const AuthenticationManager&) = delete;

    // A token request gives up when the TCP/TLS connection is not up within this time,
    // or when fewer than kLowSpeedBytes per second arrive for kLowSpeedSeconds.
    static constexpr long kConnectTimeoutSeconds = 10;
    static constexpr long kLowSpeedBytes = 1;
    static constexpr long kLowSpeedSeconds = 15;

private:
    friend struct AuthenticationManagerTestAccess;

    void __loop();
    void __getToken();
    void __refreshToken();
    // Runs one POST to the token service and stores a good reply. kind is "get" or "refresh".
    void __request(const std::string& path, const std::string& body, bool withBearer, const char* kind);
    // Sleeps up to the given time; returns early when the destructor asks to stop.
    void __sleep(std::chrono::milliseconds time);

    std::atomic<bool> running;
    std::thread thread;
    std::string response;
    // Written by the thread while it waits for the settings, read by the requests.
    std::mutex addrMutex;
    std::string mac;
    std::string serverAddr;
    std::mutex tokenMutex;
    std::string jwt;
    int64_t expiry = 0;

    std::mutex sleepMutex;
    std::condition_variable sleepCondition;
};
