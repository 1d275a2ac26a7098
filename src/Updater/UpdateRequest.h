// One firmware update order from the server.
#pragma once

#include <cstdint>
#include <string>

struct UpdateRequest {
    std::string url;         // HTTPS URL of the bundle
    uint32_t size = 0;       // announced bundle size in KB (carried, not used by the update steps)
    std::string newVersion;  // version text of the new firmware (carried)
    std::string md5;         // expected MD5 of the bundle, 32 lower-case hexadecimal characters
};
