// One Wi-Fi network of the supplicant's configuration.
#pragma once

#include <cstdint>
#include <string>

struct WifiNetwork {
    std::string ssid;
    std::string psk;      // empty and ignored for an open network
    bool wpa = false;     // true: WPA with psk; false: open network
    bool hidden = false;  // the network does not broadcast its name and must be probed
    int32_t priority = 0; // saved main network 50, secondary 10, temporary 0
};
