// The control object's set-up records and commissioning request: thin members over
// the NetworkSetup operations, which hold the logic (and its tests). Main thread only.
#include "Commissioning.h"
#include "Log.h"
#include "Orvanto.hpp"
#include "PersistentConfig.h"
#include "QrPayload.h"

// ---- network set-up records

void Orvanto::__parseQrDecoderRes(const std::string& text, nlohmann::json& config, std::string& edgeMacOut,
                                  std::string& tokenOut) {
    // The code carries the Wi-Fi key and the token: its text is never logged.
    LOG_INFO("Parsing QR code read with contents:");
    QrPayload payload = QrPayload::parse(text);
    config = std::move(payload.qrConfig);
    edgeMacOut = std::move(payload.edgeMac);
    tokenOut = std::move(payload.token);
}

bool Orvanto::__checkPersistentConfig() { return PersistentConfig::check(ethernetMode); }

void Orvanto::__savePersistentConfig() { PersistentConfig::save(ethernetMode, qrConfig, edgeNetwork, *wpaSupplicant); }

void Orvanto::__saveWifiPersistentConfig() { PersistentConfig::saveWifi(qrConfig, edgeNetwork, *wpaSupplicant); }

// ---- commissioning

void Orvanto::__sendCommissioning() {
    commissioningTicks = 0;
    commissioningCurl = ::Commissioning::send(serverAddr, cameraMac, token, commissioningResult);
}

size_t Orvanto::__curlHeaderCallback(char* data, size_t size, size_t count, void* user) {
    return ::Commissioning::headerCallback(data, size, count,
                                         user != nullptr ? user : &getInstance().commissioningResult);
}
