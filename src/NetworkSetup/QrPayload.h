// The set-up QR code a user shows to the lens: which network to join, an optional
// edge device that hands out a second network, and the enrolment token sent with the
// commissioning request. A pure parser: it logs nothing, because the text carries the
// token and the Wi-Fi key.
//
// Called by the control object in state "Waiting Configuration" on the main thread.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

struct QrPayload {
    // The code's "network" object with "hidden" settled (false when absent) and
    // "eth": false; or {"eth": true} when the code names no Wi-Fi network.
    nlohmann::json qrConfig;
    std::string edgeMac;  // "" without an edge device
    std::string token;    // may be empty; the caller refuses an empty token

    // Raises std::runtime_error with the text of the first failed check. A text that is
    // not JSON raises std::runtime_error too, with the position of the fault only: the
    // JSON library's own message quotes the text around it, which may hold a secret.
    static QrPayload parse(const std::string& text);
};
