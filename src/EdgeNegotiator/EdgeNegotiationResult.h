// The Wi-Fi network an edge device handed out; only a valid result carries anything.
#pragma once

#include <string>

struct EdgeNegotiationResult {
    bool valid = false;  // a reply was received and every field checked
    std::string ssid;
    std::string psk;     // may be empty for an open network
    bool wpa = false;
    bool hidden = false;
};
