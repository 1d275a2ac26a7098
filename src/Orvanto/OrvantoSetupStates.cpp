// The set-up states: from asking for a QR code (or starting from the saved
// configuration) to a network link, the clock set, and the camera commissioned.
// Handlers of states 2 to 13, one call per 100 ms tick on the main thread; states 0
// and 1 and the common steps are in OrvantoStateAnalysis.cpp.
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "Commissioning.h"
#include "DateGate.h"
#include "DevicePaths.h"
#include "Log.h"
#include "LogText.h"
#include "Orvanto.hpp"
#include "Process.h"

namespace {

// How often a QR capture that failed is set up again while the code wait goes on.
constexpr int32_t kQrRetryTicks = 10;

// The time service sets the clock once a link is up; its result is not examined. Its
// output is not captured: the service it starts may keep the pipes open for ever.
void restartTimeService() {
    orv::ProcessOptions options;
    options.captureStdout = false;
    options.captureStderr = false;
    options.timeout = orv::kSystemToolTimeLimit;
    orv::runProcess({orv::systemProgram("/etc/init.d/ntpd"), "restart"}, options);
}

}  // namespace

void Orvanto::__stateAdvertisingConfigError() {
    if (__soundWait(AdvertiserSound::ConfigError)) return;
    __prompt(AdvertiserSound::ShowQr);
    __transitionState(AdvertisingWaitingConfig);
}

void Orvanto::__stateWaitingConfig() {
    std::string text;
    try {
        // A capture that failed was released; it is set up again once a second, and
        // the ticks keep counting so the 30 s wait still ends with its prompt.
        if (!qrDecoder) {
            const int32_t waited = qrTicks;
            if (__tickCounterFires(qrTicks)) {
                __prompt(AdvertiserSound::ShowQr);
                __transitionState(AdvertisingWaitingConfig);
                return;
            }
            if (qrTicks % kQrRetryTicks != 0) return;
            __startQrDecoder();
            qrTicks = waited + 1;
            return;
        }
        if (!__qrDecoderFinished(0, text)) {
            if (__tickCounterFires(qrTicks)) {
                __stopQrDecoder();
                __prompt(AdvertiserSound::ShowQr);
                __transitionState(AdvertisingWaitingConfig);
            }
            return;
        }
    } catch (const std::exception& e) {
        LOG_WARNING(std::string("Error asking for QR Decoder finished: ") + e.what());
        __stopQrDecoder();
        if (__tickCounterFires(qrTicks)) {
            __prompt(AdvertiserSound::ShowQr);
            __transitionState(AdvertisingWaitingConfig);
        }
        return;
    }

    LOG_INFO("QR Decoder finished. Parsing result");
    try {
        // A new code starts a new set-up: nothing of an earlier attempt may be saved
        // beside its network (the edge network of a failed attempt included).
        qrConfig = nullptr;
        edgeMac.clear();
        token.clear();
        edgeNetwork = EdgeNegotiationResult{};
        __parseQrDecoderRes(text, qrConfig, edgeMac, token);
        if (token.empty()) throw std::runtime_error("Empty token!");
        __prompt(AdvertiserSound::QrCodeRead);
        __transitionState(AdvertisingQrCodeRead);
    } catch (const std::exception& e) {
        LOG_WARNING(std::string("Error parsing the decoded QR code: ") + orv::logSafe(e.what()));
        __prompt(AdvertiserSound::ConfigError);
        __transitionState(AdvertisingConfigError);
    }
}

void Orvanto::__stateAdvertisingQrCodeRead() {
    if (__soundWait(AdvertiserSound::QrCodeRead)) return;
    skipCommissioning = false;
    __prompt(AdvertiserSound::Connecting);
    __transitionState(AdvertisingConnectingTemporal);
}

// Starts the supplicant with the QR code's network. A configuration the supplicant
// refuses (a hostile or impossible name or key) sends the camera back to asking for a
// code: the code was wrong, the daemon is fine.
bool Orvanto::__startTemporalSupplicant() {
    std::optional<std::string> psk;
    if (qrConfig.at("wpa") == true) psk = qrConfig.at("psk").get<std::string>();
    LOG_INFO("WiFi Connection configured, starting supplicant");
    try {
        __startSupplicant(qrConfig.at("ssid").get<std::string>(), qrConfig.at("wpa").get<bool>(),
                          qrConfig.at("hidden").get<bool>(), psk);
    } catch (const std::exception& e) {
        LOG_WARNING(std::string("Unable to start supplicant with the QR code's network: ") + orv::logSafe(e.what()));
        __prompt(AdvertiserSound::ConfigError);
        __transitionState(AdvertisingConfigError);
        return false;
    }
    return true;
}

void Orvanto::__stateAdvertisingConnectingTemporal() {
    if (__soundWait(AdvertiserSound::Connecting)) return;
    if (!edgeMac.empty()) {
        __startEdgeNegotiator();
        __transitionState(ConnectingToEdgeDevice);
        return;
    }
    if (qrConfig.at("eth") != false) {
        skipCommissioning = false;
        ethernetMode = true;
        __transitionState(WaitingDateSync);
        return;
    }
    if (!__startTemporalSupplicant()) return;
    skipCommissioning = false;
    ethernetMode = false;
    __transitionState(ConnectingToTemporalConfig);
}

void Orvanto::__stateConnectingToEdgeDevice() {
    // An edge device that answers nonsense fails the negotiation, not the daemon.
    bool valid = false;
    try {
        if (!edgeNegotiator->getNegotiationResult(edgeNetwork)) return;
        valid = edgeNetwork.valid;
    } catch (const std::exception& e) {
        LOG_WARNING(std::string("Edge negotiation failed: ") + orv::logSafe(e.what()));
        edgeNetwork = EdgeNegotiationResult{};
    }
    __stopEdgeNegotiator();
    if (!valid) {
        __prompt(AdvertiserSound::ConnectionError);
        __transitionState(AdvertisingConnectionTemporalError);
        return;
    }
    if (qrConfig.at("eth") != false) {
        __transitionState(WaitingDateSync);
        return;
    }
    if (!__startTemporalSupplicant()) return;
    // As from state 5: this set-up runs over Wi-Fi, whatever an earlier code left.
    skipCommissioning = false;
    ethernetMode = false;
    __transitionState(ConnectingToTemporalConfig);
}

// States 7 and 10: one supplicant message per tick, 30 s at most.
void Orvanto::__waitForLink(bool persistent) {
    bool connected = false;
    const State onFailure = persistent ? AdvertisingConnectionPersistentError : AdvertisingConnectionTemporalError;
    if (wpaSupplicant->checkConnectionResult(connected)) {
        if (connected) {
            LOG_INFO_AS(persistent ? "__stateConnectingToPersistent" : "__stateConnectingToTemporalConfig",
                        "Connection to WiFi successfull!");
            if (persistent) {
                ethernetMode = false;
                skipCommissioning = true;
            }
            restartTimeService();
            __transitionState(WaitingDateSync);
            return;
        }
        LOG_WARNING_AS(persistent ? "__stateConnectingToPersistent" : "__stateConnectingToTemporalConfig",
                       "Connection to WiFi failed");
    } else {
        if (!__tickCounterFires(wifiTicks)) return;
        LOG_WARNING_AS(persistent ? "__stateConnectingToPersistent" : "__stateConnectingToTemporalConfig",
                       "Timeout reached for WiFi connection. Current timeout: " + std::to_string(30u) + " seconds");
    }
    __stopSupplicant();
    __prompt(AdvertiserSound::ConnectionError);
    __transitionState(onFailure);
}

void Orvanto::__stateConnectingToTemporalConfig() { __waitForLink(false); }

void Orvanto::__stateAdvertisingConnectionTemporalError() {
    if (__soundWait(AdvertiserSound::ConnectionError)) return;
    __prompt(AdvertiserSound::ShowQr);
    __transitionState(AdvertisingWaitingConfig);
}

void Orvanto::__stateAdvertisingConnectingPersistent() {
    if (__soundWait(AdvertiserSound::Connecting)) return;
    if (ethernetMode) {
        skipCommissioning = true;
        restartTimeService();
        __transitionState(WaitingDateSync);
        return;
    }
    wifiTicks = 0;
    wpaSupplicant->start();
    __transitionState(ConnectingToPersistent);
}

void Orvanto::__stateConnectingToPersistent() { __waitForLink(true); }

void Orvanto::__stateAdvertisingConnectionPersistentError() {
    if (__soundWait(AdvertiserSound::ConnectionError)) return;
    wifiTicks = 0;
    wpaSupplicant->start();
    __transitionState(ConnectingToPersistent);
}

void Orvanto::__stateWaitingDateSync() {
    if (!skipCommissioning && !ethernetMode) {
        // A first set-up has saved nothing yet: a lost link sends the camera back to
        // asking for a code, not to the (empty) saved networks.
        if (!__checkConnectionStable()) {
            if (wpaSupplicant->isRunning()) __stopSupplicant();
            __prompt(AdvertiserSound::ConnectionError);
            __transitionState(AdvertisingConnectionTemporalError);
            return;
        }
    } else if (__wifiLossStep()) {
        return;
    }
    if (!DateGate::dateSynched()) {
        __logDateWait();
        return;
    }
    dateWaitSince = 0;
    LOG_INFO("Date appears to be synched");
    if (skipCommissioning) {
        LOG_INFO("Not sending commissioning!");
        __startCameraControl();
        cameraControl->connect();
        __transitionState(ConnectingSignalingChannel);
        return;
    }
    LOG_INFO("Sending commissioning!");
    __sendCommissioning();
    // Without a transfer handle nothing was sent: the next tick tries again.
    if (commissioningCurl) __transitionState(Commissioning);
}

void Orvanto::__stateCommissioning() {
    const int32_t result = commissioningResult.load();
    if (result == ::Commissioning::kPending) {
        if (!__tickCounterFires(commissioningTicks)) return;
        LOG_WARNING("Timeout reached waiting for curl response. Current timeout: " + std::to_string(30u) + " seconds");
        commissioningCurl.reset();
        __commissioningFailed();
        return;
    }
    if (result == ::Commissioning::kSuccess) {
        LOG_INFO("Commissioning process successfull!");
        __savePersistentConfig();
        if (!edgeMac.empty() && ethernetMode && !wpaSupplicant->isRunning()) wpaSupplicant->start();
        __startCameraControl();
        cameraControl->connect();
        commissioningCurl.reset();
        __transitionState(ConnectingSignalingChannel);
        return;
    }
    LOG_WARNING("Commissioning response with error. Waiting for new configuration...");
    commissioningCurl.reset();
    __commissioningFailed();
}

// Back to asking for a code. The edge-only set-up runs no supplicant of its own (the
// negotiator stopped it): only a running one is stopped.
void Orvanto::__commissioningFailed() {
    if (!ethernetMode && wpaSupplicant->isRunning()) __stopSupplicant();
    __prompt(AdvertiserSound::ConfigError);
    __transitionState(AdvertisingConfigError);
}
