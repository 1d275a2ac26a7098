// The spoken prompts of the camera, by number.
#pragma once

#include <cstdint>

enum class AdvertiserSound : int32_t {
    None = 0,  // no sound
    Welcome = 1,
    ShowQr = 2,
    QrCodeRead = 3,
    ConfigError = 4,
    Connecting = 5,
    ConnectingThroughEth = 6,
    Connected = 7,
    ConnectionError = 8,
    Alarm = 9,
};
