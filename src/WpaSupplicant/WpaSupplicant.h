// Puts the camera on a Wi-Fi network through the system's wpa_supplicant on wlan0:
// writes its configuration, starts and stops it, and reads the connection results
// that the system's connection script writes into a named pipe.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "WifiNetwork.h"

class WpaSupplicant {
public:
    // Where the supplicant's files live and which program runs it; the defaults are
    // the camera's, tests point them at a folder of their own.
    struct Paths {
        std::string fifoPath;
        std::string configPath;
        std::string pidPath;
        std::string program;
        static Paths defaults();
    };

    WpaSupplicant();
    explicit WpaSupplicant(Paths paths);
    ~WpaSupplicant();
    WpaSupplicant(const WpaSupplicant&) = delete;
    WpaSupplicant& operator=(const WpaSupplicant&) = delete;

    // Renders the networks and stores the text as the saved configuration.
    void saveConfiguration(const std::vector<WifiNetwork>& networks);
    // Starts the supplicant with the saved configuration.
    void start();
    // Starts the supplicant with a temporary configuration of this one network.
    void start(const std::string& ssid, bool wpa, bool hidden, const std::optional<std::string>& psk);
    void stop();
    // Reads at most one message of the pipe without blocking; true when it was understood.
    bool checkConnectionResult(bool& connected);
    void poll() {}
    bool isRunning() const { return running; }
    std::string getIpAddress() const;

    // The configuration text of these networks (SSIDs and keys that the file syntax
    // cannot hold verbatim are written in hex).
    static std::string renderConfiguration(const std::vector<WifiNetwork>& networks);

private:
    void __createFifo();
    void __writeConfigFile(const std::string& text);
    void __drainFifo();
    void __runSupplicant();
    int __readPid() const;

    Paths paths;
    std::string configPath;
    std::atomic<bool> running{false};
    int fifoFd = -1;
    std::string ipAddress;
    mutable std::mutex fifoMutex;
    // The connection script's result text. A member, not a function-local static: the
    // supplicant is still stopped (and read) from the control object's destructor at
    // exit, after such a static would already be gone.
    const std::regex resultPattern{"^(0)|(1):((?:\\d{1,3}\\.){3}\\d{1,3})$", std::regex::ECMAScript};
};
