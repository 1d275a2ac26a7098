// The saved network configuration of a commissioned camera: the setting
// "persistent_config" ({"ethernet": bool}) and, over Wi-Fi, the supplicant's saved
// networks ("wpa_supplicant_conf"). Written once commissioning succeeded, read at every
// start to skip the QR set-up.
//
// Called by the control object on the main thread (states "Reset" and "Performing
// comissioning process"). Log lines carry the control object's operation names.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "EdgeNegotiationResult.h"
#include "WifiNetwork.h"

class WpaSupplicant;

namespace PersistentConfig {

constexpr int32_t kMainNetworkPriority = 50;
constexpr int32_t kSecondaryNetworkPriority = 10;

// True when a saved configuration can be used; sets ethernetMode from it. Bad content
// is logged and gives false; errors of the settings store propagate.
bool check(bool& ethernetMode);

// The networks to save: the QR code's network (priority 50) when it named one, then the
// edge device's network (priority 10) when the negotiation gave one.
std::vector<WifiNetwork> networksToSave(const nlohmann::json& qrConfig, const EdgeNegotiationResult& edgeNetwork);

// Stores the networks through the supplicant controller (which renders them safely).
void saveWifi(const nlohmann::json& qrConfig, const EdgeNegotiationResult& edgeNetwork, WpaSupplicant& supplicant);

// Saves the Wi-Fi networks (Wi-Fi mode, or Ethernet mode with an edge network the
// supplicant will be started with), then {"ethernet": ethernetMode}, then flushes the
// file systems. Errors of the settings store propagate.
void save(bool ethernetMode, const nlohmann::json& qrConfig, const EdgeNegotiationResult& edgeNetwork,
          WpaSupplicant& supplicant);

}  // namespace PersistentConfig
