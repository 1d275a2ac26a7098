// The state machine: the one table of the 22 states, the LED actions, the steps
// several handlers share, and the handlers in state order. Handlers run on the main
// thread, one call per 100 ms tick (src/main).
#include <stdexcept>

#include "Log.h"
#include "Orvanto.hpp"
#include "PersistenceManager.h"

namespace {

constexpr int kLed0 = 0;
constexpr int kLed1 = 1;
constexpr LedPattern kSlowBlink{3, 3, 0, 0};
constexpr LedPattern kMediumBlink{5, 5, 0, 0};
constexpr LedPattern kFastBlink{1, 1, 0, 0};

// A wait that counts ticks ends on the 300th tick without a result (30 s).
constexpr int32_t kWaitTicks = 300;

}  // namespace

const std::array<Orvanto::StateRow, Orvanto::kStateCount>& Orvanto::__stateTable() {
    static const std::array<StateRow, kStateCount> table = {{
        {Reset, "Reset", &Orvanto::__stateReset, &Orvanto::__ledsWaitingConfig},
        {AdvertisingWaitingConfig, "Advertising waiting configuration", &Orvanto::__stateAdvertisingWaitingConfig,
         &Orvanto::__ledsWaitingConfig},
        {AdvertisingConfigError, "Advertising configuration error", &Orvanto::__stateAdvertisingConfigError, nullptr},
        {WaitingConfig, "Waiting Configuration", &Orvanto::__stateWaitingConfig, nullptr},
        {AdvertisingQrCodeRead, "Advertising QR code read", &Orvanto::__stateAdvertisingQrCodeRead, nullptr},
        {AdvertisingConnectingTemporal, "Advertising connecting to temporal configuration",
         &Orvanto::__stateAdvertisingConnectingTemporal, &Orvanto::__ledsConnecting},
        {ConnectingToEdgeDevice, "Connecting to edge device", &Orvanto::__stateConnectingToEdgeDevice, nullptr},
        {ConnectingToTemporalConfig, "Connecting to temporal configuration",
         &Orvanto::__stateConnectingToTemporalConfig, &Orvanto::__ledsConnecting},
        {AdvertisingConnectionTemporalError, "Advertising connection to temporal config error",
         &Orvanto::__stateAdvertisingConnectionTemporalError, &Orvanto::__ledsWaitingConfig},
        {AdvertisingConnectingPersistent, "Advertising connecting to persistent configuration",
         &Orvanto::__stateAdvertisingConnectingPersistent, &Orvanto::__ledsConnecting},
        {ConnectingToPersistent, "Connecting to persistent configuration", &Orvanto::__stateConnectingToPersistent,
         &Orvanto::__ledsConnecting},
        {AdvertisingConnectionPersistentError, "Advertising connection to persistent config error",
         &Orvanto::__stateAdvertisingConnectionPersistentError, &Orvanto::__ledsConnecting},
        {WaitingDateSync, "Waiting for date synchronization", &Orvanto::__stateWaitingDateSync, nullptr},
        {Commissioning, "Performing comissioning process", &Orvanto::__stateCommissioning,
         &Orvanto::__ledsServerConnecting},
        {ConnectingSignalingChannel, "Connecting signaling channel to server",
         &Orvanto::__stateConnectingSignalingChannel, &Orvanto::__ledsServerConnecting},
        {Authenticating, "Authenticating", &Orvanto::__stateAuthenticating, nullptr},
        {AdvertisingConnected, "Advertising connected", &Orvanto::__stateAdvertisingConnected,
         &Orvanto::__ledsConnected},
        {Connected, "Connected", &Orvanto::__stateConnected, &Orvanto::__ledsConnected},
        {WaitingForStreamOk, "Waiting for stream ok", &Orvanto::__stateWaitingForStreamOk, nullptr},
        {WaitingForTunnelOk, "Waiting for tunnel ok", &Orvanto::__stateWaitingForTunnelOk, nullptr},
        {Streaming, "Streaming", &Orvanto::__stateStreaming, &Orvanto::__ledsStreaming},
        {UpdatingFirmware, "Updating firmware", &Orvanto::__stateUpdatingFirmware, &Orvanto::__ledsUpdating},
    }};
    return table;
}

namespace {

// The rows must stand in state order: a row out of place is a build mistake.
template <typename Map, typename Value>
Map buildFromTable(Value Orvanto::StateRow::*field) {
    Map map;
    int32_t expected = 0;
    for (const Orvanto::StateRow& row : Orvanto::__stateTable()) {
        if (row.state != expected++) throw std::logic_error("State table out of order");
        map.emplace(row.state, row.*field);
    }
    return map;
}

}  // namespace

const std::unordered_map<Orvanto::State, std::string> Orvanto::stateNames =
    buildFromTable<std::unordered_map<Orvanto::State, std::string>>(&Orvanto::StateRow::name);
const std::unordered_map<Orvanto::State, Orvanto::StateHandler> Orvanto::stateHandlers =
    buildFromTable<std::unordered_map<Orvanto::State, Orvanto::StateHandler>>(&Orvanto::StateRow::handler);

// ---- LED actions: each makes its two calls in a fixed order.

void Orvanto::__ledsWaitingConfig() {
    __checkLedManagerStarted();
    ledManager->turnOff(kLed1);
    ledManager->setPattern(kLed0, kSlowBlink);
}

void Orvanto::__ledsConnecting() {
    __checkLedManagerStarted();
    ledManager->turnOn(kLed1);
    ledManager->setPattern(kLed0, kMediumBlink);
}

void Orvanto::__ledsServerConnecting() {
    __checkLedManagerStarted();
    ledManager->turnOff(kLed0);
    ledManager->setPattern(kLed1, kMediumBlink);
}

void Orvanto::__ledsConnected() {
    __checkLedManagerStarted();
    ledManager->turnOff(kLed0);
    ledManager->turnOn(kLed1);
}

void Orvanto::__ledsStreaming() {
    __checkLedManagerStarted();
    ledManager->turnOff(kLed0);
    ledManager->setPattern(kLed1, kFastBlink);
}

void Orvanto::__ledsUpdating() {
    __checkLedManagerStarted();
    ledManager->turnOn(kLed1);
    ledManager->setPattern(kLed0, kFastBlink);
}

// ---- common steps

// True while the given prompt still plays: the handler returns and tries again on
// the next tick, so its own prompt is not dropped.
bool Orvanto::__soundWait(AdvertiserSound sound) { return advertiser->getCurrentSound() == sound; }

void Orvanto::__prompt(AdvertiserSound sound) { advertiser->advertise(sound, false); }

// Counts one tick without a result; true (and the counter back at 0) on the 300th.
bool Orvanto::__tickCounterFires(int32_t& counter) {
    if (++counter < kWaitTicks) return false;
    counter = 0;
    return true;
}

// One supplicant message per call. True when the link was lost and the handler has
// been sent to the saved networks (state 10).
bool Orvanto::__wifiLossStep() {
    if (__checkConnectionStable()) return false;
    // Over Ethernet no supplicant of ours runs: a stray "lost" message changes nothing.
    if (ethernetMode) return false;
    const State current = state.load();
    if ((current == WaitingForTunnelOk || current == Streaming) && registerTunnel) __stopRegisterTunnel();
    if (current != WaitingDateSync) __stopCameraControl();
    if (wpaSupplicant->isRunning()) {
        __restartSupplicant();
    } else {
        wifiTicks = 0;
        wpaSupplicant->start();
    }
    __transitionState(ConnectingToPersistent);
    return true;
}

// True when the channel was found down and the machine went back to connecting it.
bool Orvanto::__socketLossStep() {
    if (cameraControl->connected.load()) return false;
    LOG_WARNING("Detected WebSocket disconnection");
    if (state.load() == Streaming) __stopRegisterTunnel();
    cameraControl->connect();
    __transitionState(ConnectingSignalingChannel);
    return true;
}

// At most one server message per tick; true when one was handled. The look and the take
// are one call: the channel may empty its list at any moment when a connection ends.
bool Orvanto::__messageStep() {
    std::shared_ptr<CameraControlBaseMsg> msg = cameraControl->tryReceiveMsg();
    if (!msg) return false;
    __analyzeMsg(msg);
    return true;
}

// A state whose handler is not part of this build yet keeps the machine where it is.
void Orvanto::__stateNotBuiltYet() {
    const State current = state.load();
    if (notBuiltLoggedOnce && notBuiltLogged == current) return;
    notBuiltLoggedOnce = true;
    notBuiltLogged = current;
    LOG_WARNING("State <" + stateNames.at(current) + "> has no handler in this build: staying in it");
}

// ---- set-up states

void Orvanto::__stateReset() {
    if (__checkPersistentConfig()) {
        skipCommissioning = true;
        __prompt(AdvertiserSound::Connecting);
        __transitionState(AdvertisingConnectingPersistent);
        return;
    }
    __prompt(AdvertiserSound::ShowQr);
    __transitionState(AdvertisingWaitingConfig);
}

void Orvanto::__stateAdvertisingWaitingConfig() {
    if (__soundWait(AdvertiserSound::ShowQr)) return;
    __startQrDecoder();
    __transitionState(WaitingConfig);
}

// ---- connection states

// States 12 and 13: the set-up handlers; states 14 to 17: OrvantoConnectionStates.cpp.

// The streaming and firmware-update states are in OrvantoStreamingStates.cpp.
