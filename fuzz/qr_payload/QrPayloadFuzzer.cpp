// A set-up code's text, as the QR decoder hands it over. Any input may be refused with
// an exception; none may crash, a refusal must not quote the text, and an accepted code
// must give a configuration the connection states can read without a type error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "QrPayload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A QR code holds at most 2953 bytes.
    if (size > 4096) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    QrPayload p;
    try {
        p = QrPayload::parse(text);
    } catch (const std::exception& e) {
        if (std::string(e.what()).find("last read") != std::string::npos) std::abort();
        return 0;
    }
    const nlohmann::json& c = p.qrConfig;
    if (!c.is_object() || !c.at("eth").is_boolean()) std::abort();
    if (!c.at("eth").get<bool>()) {
        if (!c.at("ssid").is_string() || !c.at("wpa").is_boolean() || !c.at("hidden").is_boolean()) std::abort();
        if (c.at("wpa").get<bool>() && !c.at("psk").is_string()) std::abort();
    } else if (c.size() != 1) {
        std::abort();
    }
    // The token and edge MAC are the code's own strings.
    const nlohmann::json doc = nlohmann::json::parse(text);
    if (doc.at("token").get<std::string>() != p.token) std::abort();
    if (doc.contains("edge") && doc.at("edge").at("mac").get<std::string>() != p.edgeMac) std::abort();
    return 0;
}
