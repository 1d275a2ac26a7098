/*
 * Stores the outcome of a network set-up and, on a later start, decides whether it can be reused.
 * save() writes the Wi-Fi networks first, then a small JSON record of the connection type, then
 * runs sync. check() reads that record back and, for Wi-Fi, also requires a stored supplicant
 * configuration.
 */
#include "PersistentConfig.h"

#include "DevicePaths.h"
#include "Log.h"
#include "LogText.h"
#include "PersistenceManager.h"
#include "Process.h"
#include "WpaSupplicant.h"

using nlohmann::json;

namespace {

const char* const kPersistentConfigKey = "persistent_config";
const char* const kSupplicantConfigKey = "wpa_supplicant_conf";

}  // namespace

namespace PersistentConfig {

bool check(bool& ethernetMode) {
    PersistenceManager& settings = PersistenceManager::getInstance();
    const std::string text = settings.get(kPersistentConfigKey);
    if (text.empty()) {
        LOG_INFO_AS("__checkPersistentConfig", "Persistent configuration file not found");
        return false;
    }
    json doc;
    try {
        doc = json::parse(text);
    } catch (const std::exception& e) {
        LOG_WARNING_AS("__checkPersistentConfig",
                       std::string("Persistent configuration file failed parsing: ") + orv::logSafe(e.what()) + "\n");
        return false;
    }
    // For a non-object, end() is just a placeholder; the is_object() test below short-circuits
    // before it is used.
    auto ethernet = doc.is_object() ? doc.find("ethernet") : doc.end();
    // Checking the type first means {"ethernet":"true"} is reported as malformed instead of making
    // get<bool>() throw.
    if (!doc.is_object() || ethernet == doc.end() || !ethernet->is_boolean()) {
        LOG_WARNING_AS("__checkPersistentConfig", "Persistent configuration file malformed.");
        return false;
    }
    ethernetMode = ethernet->get<bool>();
    LOG_INFO_AS("__checkPersistentConfig", "Using persistent configuration file");
    // Ethernet needs nothing more. With {"ethernet":false} and no supplicant text the result is
    // false, yet ethernetMode has already been set, so callers should go by the return value.
    if (ethernetMode) return true;
    return !settings.get(kSupplicantConfigKey).empty();
}

std::vector<WifiNetwork> networksToSave(const json& qrConfig, const EdgeNegotiationResult& edgeNetwork) {
    std::vector<WifiNetwork> networks;
    // A missing "eth" counts as true, so no main network is saved unless the code says false
    // explicitly.
    if (qrConfig.is_object() && qrConfig.value("eth", true) == false) {
        WifiNetwork main;
        main.ssid = qrConfig.at("ssid").get<std::string>();
        main.wpa = qrConfig.at("wpa").get<bool>();
        // at() throws on a missing key, so "psk" is read just for protected networks; an open one
        // may omit it.
        if (main.wpa) main.psk = qrConfig.at("psk").get<std::string>();
        main.hidden = qrConfig.at("hidden").get<bool>();
        main.priority = kMainNetworkPriority;
        networks.push_back(std::move(main));
        LOG_INFO_AS("__saveWifiPersistentConfig", "Saving main network");
    }
    if (edgeNetwork.valid) {
        // Filled by position: the order has to match the declaration of WifiNetwork, or psk and
        // ssid could be swapped without a compile error.
        networks.push_back({edgeNetwork.ssid, edgeNetwork.psk, edgeNetwork.wpa, edgeNetwork.hidden,
                            kSecondaryNetworkPriority});
        LOG_INFO_AS("__saveWifiPersistentConfig", "Saving secondary network");
    }
    return networks;
}

void saveWifi(const json& qrConfig, const EdgeNegotiationResult& edgeNetwork, WpaSupplicant& supplicant) {
    supplicant.saveConfiguration(networksToSave(qrConfig, edgeNetwork));
}

void save(bool ethernetMode, const json& qrConfig, const EdgeNegotiationResult& edgeNetwork,
          WpaSupplicant& supplicant) {
    // An Ethernet camera set up through an edge device starts the supplicant with the
    // saved networks right after this; without the edge network saved it would start
    // with whatever an earlier set-up left behind.
    if (!ethernetMode || edgeNetwork.valid) saveWifi(qrConfig, edgeNetwork, supplicant);
    // Written after the networks, so an exception while saving them leaves no new record for
    // check() to accept.
    PersistenceManager::getInstance().set(kPersistentConfigKey, json{{"ethernet", ethernetMode}}.dump());
    orv::ProcessOptions options;
    options.timeout = orv::kSyncTimeLimit;
    // Asks the system to flush written data to storage, with a time limit; the outcome is not
    // examined here.
    orv::runProcess({orv::systemProgram("sync")}, options);
}

}  // namespace PersistentConfig
