/*
 * Turns the scanned text into a QrPayload in two stages: the checks run on the parsed document
 * first, and only then are the values moved or copied out, so a refused text ends in an exception
 * and never in a half-filled result. The network and edge parts are optional and remembered as
 * pointers into the document, null when absent, while the token is required.
 */
#include "QrPayload.h"

#include <stdexcept>
#include <utility>

using nlohmann::json;

namespace {

[[noreturn]] void refuse(const char* text) { throw std::runtime_error(text); }

}  // namespace

QrPayload QrPayload::parse(const std::string& text) {
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::parse_error& e) {
        throw std::runtime_error("QR code is not valid JSON (byte " + std::to_string(e.byte) + ")");
    }

    // Checks in a fixed order: the first failure names the fault the user sees.
    const bool isObject = doc.is_object();
    // Points into doc, which must stay alive and keep this entry until the values are taken at the
    // end.
    json* network = nullptr;
    if (isObject) {
        auto it = doc.find("network");
        if (it != doc.end()) {
            if (!it->is_object()) refuse("Network key has invalid type");
            network = &*it;
        }
    }
    if (network != nullptr) {
        auto wpa = network->find("wpa");
        if (wpa == network->end() || !wpa->is_boolean()) refuse("WPA key not found or has invalid type");
        auto hidden = network->find("hidden");
        if (hidden == network->end()) {
            (*network)["hidden"] = false;
        } else if (!hidden->is_boolean()) {
            refuse("Hidden key not found or has invalid type");
        }
        auto ssid = network->find("ssid");
        if (ssid == network->end() || !ssid->is_string()) refuse("SSID key not found or has invalid type");
        // The key is demanded only for a protected network: {"wpa": false, "ssid": "x"} passes
        // without a psk.
        if (network->at("wpa").get<bool>()) {
            auto psk = network->find("psk");
            if (psk == network->end() || !psk->is_string()) refuse("PSK key not found or has invalid type");
        }
    }
    const json* edge = nullptr;
    if (isObject) {
        auto it = doc.find("edge");
        if (it != doc.end()) {
            if (!it->is_object()) refuse("Edge MAC key not found or has invalid type");
            auto mac = it->find("mac");
            if (mac == it->end() || !mac->is_string()) refuse("Edge MAC key not found or has invalid type");
            edge = &*it;
        }
    }
    // Valid JSON such as [] or 5 skips both optional blocks and is refused here with the token's
    // text.
    if (!isObject) refuse("Access token key not found or has invalid type");
    auto token = doc.find("token");
    if (token == doc.end() || !token->is_string()) refuse("Access token key not found or has invalid type");

    QrPayload out;
    if (network != nullptr) {
        // Moved, not copied: whatever the code nests inside is carried along as it is.
        out.qrConfig = std::move(*network);
        out.qrConfig["eth"] = false;
    } else {
        out.qrConfig = json{{"eth", true}};
    }
    if (edge != nullptr) out.edgeMac = edge->at("mac").get<std::string>();
    out.token = token->get<std::string>();
    return out;
}
