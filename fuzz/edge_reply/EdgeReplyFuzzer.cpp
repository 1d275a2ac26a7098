// An edge device's reply, as the negotiator cuts, logs and checks it. Any input may be
// refused with an exception; none may crash, a refusal must not quote the key, and an
// accepted reply must carry exactly what the text said.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "EdgeNegotiator.h"

class EdgeNegotiatorTestPeer {
public:
    static void parse(const std::string& text, EdgeNegotiationResult& result) {
        EdgeNegotiator::__parseResponse(text, result);
    }
    static std::string loggable(const std::string& text) { return EdgeNegotiator::__loggableReply(text); }
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string received(reinterpret_cast<const char*>(data), size > 1024 ? 1024 : size);
    std::string text = received.substr(0, received.find('\0'));
    EdgeNegotiatorTestPeer::loggable(text);
    EdgeNegotiationResult result;
    try {
        EdgeNegotiatorTestPeer::parse(text, result);
    } catch (const std::exception& e) {
        // A refusal leaves the result untouched and quotes nothing of the text.
        if (std::string(e.what()).find("last read") != std::string::npos) std::abort();
        if (!result.ssid.empty() || !result.psk.empty() || result.wpa || result.hidden) std::abort();
        return 0;
    }
    nlohmann::json reply = nlohmann::json::parse(text);
    if (reply.at("ssid").get<std::string>() != result.ssid || reply.at("psk").get<std::string>() != result.psk ||
        reply.at("wpa").get<bool>() != result.wpa || reply.at("hidden").get<bool>() != result.hidden) {
        std::abort();
    }
    if (result.ssid.empty() || result.ssid.size() > 32) std::abort();
    return 0;
}
