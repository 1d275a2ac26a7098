// One Wi-Fi network of the supplicant's configuration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct WifiNetwork {
    std::string ssid;
    std::string psk;      // empty and ignored for an open network
    bool wpa = false;     // true: WPA with psk; false: open network
    bool hidden = false;  // the network does not broadcast its name and must be probed
    int32_t priority = 0; // saved main network 50, secondary 10, temporary 0
};

// A network name is 1 to 32 bytes. The supplicant refuses a whole configuration file
// that holds a name of any other length, losing the good networks saved beside it, so
// such a name is refused before anything is written.
constexpr size_t kMaxSsidBytes = 32;
inline bool ssidLengthValid(const std::string& ssid) { return !ssid.empty() && ssid.size() <= kMaxSsidBytes; }
