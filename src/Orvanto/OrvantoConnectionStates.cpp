// The online states of the machine: the signalling channel is opened (14), the camera
// authenticates with its "connection" request (15), announces the connection and starts
// motion detection and event clips (16), then rests in Connected (17), serving one
// server message per tick. Main thread only.
#include <chrono>

#include "CameraControlRequestMsg.h"
#include "DateGate.h"
#include "Log.h"
#include "Orvanto.hpp"

namespace {

// How often Connected gives the supplicant its periodic call.
constexpr auto kSupplicantPollPeriod = std::chrono::seconds(5);
// How often a camera whose clock never gets set says that it is still waiting.
constexpr std::time_t kDateWaitLogSeconds = 60;

}  // namespace

// A clock that is never set (no time service reachable) would otherwise keep the
// camera in state 12 without a word in the log.
void Orvanto::__logDateWait() {
    const std::time_t now = DateGate::now();
    if (dateWaitSince == 0 || now < dateWaitLogged) {
        dateWaitSince = now;
        dateWaitLogged = now;
        return;
    }
    if (now - dateWaitLogged < kDateWaitLogSeconds) return;
    dateWaitLogged = now;
    LOG_WARNING("Date still not synchronized after " + std::to_string(now - dateWaitSince) +
                " seconds. Waiting for the time service...");
}

void Orvanto::__stateConnectingSignalingChannel() {
    if (__wifiLossStep()) return;
    if (!cameraControl) {
        // Every way into this state opens the channel; never dereference a missing one.
        __startCameraControl();
        cameraControl->connect();
        return;
    }
    if (cameraControl->connected.load()) {
        const CameraControlRequestMsg request = __connectionRequest();
        LOG_INFO("Connection of signaling channel stablished");
        __sendToServer(request);
        __transitionState(Authenticating);
        return;
    }
    if (cameraControl->connectionError.load()) {
        LOG_WARNING("Connection of signaling channel resulted in an error. Retrying connection...");
        __stopCameraControl();
        __startCameraControl();
        cameraControl->connect();
    }
    // Otherwise still connecting: the channel's own retry policy paces the attempts.
}

void Orvanto::__stateAuthenticating() {
    if (__wifiLossStep()) return;
    if (__socketLossStep()) return;
    // The answer to our "connection" request goes ahead of the requests the server
    // queued before it, however many they are: the channel lets it in even when they
    // fill its list.
    const std::shared_ptr<CameraControlBaseMsg> answer =
        cameraControl->receiveFirst([](const CameraControlBaseMsg& msg) {
            return msg.getName() == CameraControlMsgName::Connection &&
                   msg.getType() == CameraControlMsgType::Response;
        });
    if (answer) {
        __analyzeMsg(answer);
        return;
    }
    __messageStep();
}

void Orvanto::__stateAdvertisingConnected() {
    if (__soundWait(AdvertiserSound::Connected)) return;
    __startMotionDetector();
    __startClipManager();
    __transitionState(Connected);
}

void Orvanto::__stateConnected() {
    if (__wifiLossStep()) return;
    if (__socketLossStep()) return;
    // A tick that handled a message does nothing else.
    if (__messageStep()) return;
    __retryUpdateServices();
    const auto now = std::chrono::system_clock::now();
    if (lastSupplicantPoll + kSupplicantPollPeriod < now) {
        lastSupplicantPoll = now;
        if ((!ethernetMode || !edgeMac.empty()) && wpaSupplicant) wpaSupplicant->poll();
    }
}
