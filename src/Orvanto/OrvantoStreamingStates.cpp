// The live stream and the firmware update: "Waiting for stream ok" (18) waits for the
// streamer and starts the register tunnel, "Waiting for tunnel ok" (19) answers the
// saved "startStream" once the tunnel holds or has failed, "Streaming" (20) relays and
// logs the measured uplink, and "Updating firmware" (21) follows the updater in one
// long call that ends in the reboot, in Connected, or in the Wi-Fi set-up.
// Main thread only, like every handler.
#include <time.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "CameraControlResponseMsg.h"
#include "DevicePaths.h"
#include "Log.h"
#include "LogText.h"
#include "Orvanto.hpp"

namespace {

// The streamer normally delivers within a second; one that never does (an encoder
// that failed) must not keep the camera deaf to the server.
constexpr auto kStreamWaitLimit = std::chrono::seconds(10);
constexpr auto kUplinkPeriod = std::chrono::seconds(1);
constexpr int32_t kUpdaterWaitMs = 100;
constexpr int32_t kRtspPort = 554;
// Reports still queued before the reboot get this long to leave; a channel that is
// down must not keep the camera from booting the installed firmware.
constexpr auto kDrainLimit = std::chrono::seconds(10);
constexpr auto kDrainPause = std::chrono::milliseconds(500);
constexpr auto kServicesRetryPeriod = std::chrono::seconds(5);
constexpr const char* kTunnelFailed = "Unable to start Register Tunnel";
constexpr const char* kLogFile = "/tmp/log/orvanto.INFO";

}  // namespace

// ---- helpers

std::string Orvanto::__uplinkText(uint32_t bytes) {
    // Bits in 32-bit arithmetic, as the counter is kept: 2^29 bytes wrap to 0.
    double x = static_cast<double>(static_cast<uint32_t>(bytes * 8u));
    int n = 0;
    while (x > 1024) {
        x = x * (1.0 / 1024);
        ++n;
    }
    const char* unit = n == 1 ? "k" : n == 2 ? "M" : n == 3 ? "G" : " ";
    std::ostringstream text;
    text << "'Measured' uplink: " << x << unit << "bps";
    return text.str();
}

void Orvanto::__answerPendingStartStream(bool ok) {
    if (!pendingStartStream) return;
    const std::shared_ptr<CameraControlBaseMsg> request = std::move(pendingStartStream);
    CameraControlResponseMsg answer = ok ? CameraControlResponseMsg(request->getName(), false, request->getUuid(), 0)
                                         : CameraControlResponseMsg(request->getName(), false, request->getUuid(), 7,
                                                                    std::string(kTunnelFailed));
    // Given late, but still only on the connection the request came on.
    answer.setGeneration(request->getGeneration());
    __sendToServer(answer);
}

// The tunnel's end as the handlers see it; a failed check counts as status 7.
bool Orvanto::__tunnelEnded(int32_t& finishStatus) {
    try {
        return __registerTunnelFinished(0, finishStatus);
    } catch (const std::exception& e) {
        LOG_WARNING(std::string("Exception checking for tunnel finished: ") + e.what());
        finishStatus = 7;
        return true;
    }
}

// ---- state 18

void Orvanto::__stateWaitingForStreamOk() {
    const auto now = std::chrono::steady_clock::now();
    if (!streamWaitDeadline) streamWaitDeadline = now + kStreamWaitLimit;
    if (__wifiLossStep()) {
        streamWaitDeadline.reset();
        return;
    }
    if (rtspStreamer && rtspStreamer->isStreamingStarted()) {
        streamWaitDeadline.reset();
        LOG_INFO("Streaming ok. Starting register tunnel...");
        const std::string rtspAddress = interfaceIp + ":" + std::to_string(kRtspPort) + "/ch0";
        const std::string videoServerAddress = serverAddr + ":" + std::to_string(videoServerPort);
        try {
            __startRegisterTunnel(rtspAddress, videoServerAddress);
        } catch (const std::exception& e) {
            // An address that cannot be resolved fails the tunnel, not the daemon.
            LOG_WARNING(std::string("Exception starting register tunnel: ") + e.what());
            __informRegisterTunnelFinishStatus(7);
            __answerPendingStartStream(false);
            __transitionState(Connected);
            return;
        }
        __transitionState(WaitingForTunnelOk);
        return;
    }
    if (now >= *streamWaitDeadline) {
        streamWaitDeadline.reset();
        LOG_WARNING("Stream did not start within 10 s: giving up the stream request");
        __answerPendingStartStream(false);
        __transitionState(Connected);
    }
}

// ---- state 19

void Orvanto::__stateWaitingForTunnelOk() {
    if (__wifiLossStep()) return;
    if (registerTunnel && registerTunnel->isStable()) {
        LOG_INFO("Register tunnel is now stable");
        __answerPendingStartStream(true);
        lastRssiValues = {{0, 0, 0}};
        nextUplinkReport = std::chrono::system_clock::now() + kUplinkPeriod;
        __transitionState(Streaming);
        return;
    }
    int32_t finishStatus = 0;
    if (!__tunnelEnded(finishStatus)) return;
    if (registerTunnel) __stopRegisterTunnel();
    __informRegisterTunnelFinishStatus(finishStatus);
    __answerPendingStartStream(false);
    __transitionState(Connected);
}

// ---- state 20

void Orvanto::__stateStreaming() {
    if (__wifiLossStep()) return;
    int32_t finishStatus = 0;
    if (__tunnelEnded(finishStatus)) {
        if (registerTunnel) __stopRegisterTunnel();
        __informRegisterTunnelFinishStatus(finishStatus);
        __transitionState(Connected);
        return;
    }
    if (__socketLossStep()) return;
    // A tick that handled a message does nothing else.
    if (__messageStep()) return;
    const auto now = std::chrono::system_clock::now();
    if (nextUplinkReport < now) {
        nextUplinkReport = now + kUplinkPeriod;
        const uint32_t bytes = registerTunnel ? registerTunnel->takeSentBytes() : 0;
        LOG_INFO(__uplinkText(bytes));
    }
}

// ---- state 21

// The services the update stopped: the RTSP server on every address (the interface a
// stream request named may be gone), the clip manager and the motion detector. One
// that cannot start now is tried again from Connected.
void Orvanto::__restartUpdateServices() {
    servicesRestartPending = false;
    try {
        __startRtspServer("ch0", "0.0.0.0", kRtspPort);
    } catch (const std::exception& e) {
        LOG_ERROR(std::string("Cannot restart the RTSP server: ") + e.what() + ". Retrying from the connected state");
        servicesRestartPending = true;
    }
    try {
        __startClipManager();
    } catch (const std::exception& e) {
        LOG_ERROR(std::string("Cannot restart the clip manager: ") + e.what() + ". Retrying from the connected state");
        servicesRestartPending = true;
    }
    try {
        __startMotionDetector();
    } catch (const std::exception& e) {
        LOG_ERROR(std::string("Cannot restart the motion detector: ") + e.what() +
                  ". Retrying from the connected state");
        servicesRestartPending = true;
    }
    lastServicesRetry = std::chrono::steady_clock::now();
}

// Called by Connected: a service that could not start again when an update ended is
// tried again every few seconds.
void Orvanto::__retryUpdateServices() {
    if (!servicesRestartPending || updater) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < lastServicesRetry + kServicesRetryPeriod) return;
    lastServicesRetry = now;
    try {
        if (!rtspStreamer) __startRtspServer("ch0", "0.0.0.0", kRtspPort);
        if (!clipManager) __startClipManager();
        if (!motionDetector) __startMotionDetector();
        servicesRestartPending = false;
        LOG_INFO("Services stopped for the update are running again");
    } catch (const std::exception& e) {
        LOG_WARNING(std::string("Cannot restart the services stopped for the update: ") + e.what());
    }
}

void Orvanto::__drainSendQueue() {
    if (!cameraControl) return;
    const auto limit = std::chrono::steady_clock::now() + kDrainLimit;
    while (!cameraControl->txMessages.empty()) {
        if (__stopRequested()) return;
        if (std::chrono::steady_clock::now() >= limit) {
            LOG_WARNING("Messages still pending after 10 s: rebooting without them");
            return;
        }
        LOG_INFO("Waiting for messages pending...");
        std::this_thread::sleep_for(kDrainPause);
    }
}

// Shows the log and keeps a copy on the data partition, with file operations (no
// shell); a failed copy is logged and the reboot follows anyway.
void Orvanto::__saveLogsForReboot() {
    const std::string source = orv::devicePath(kLogFile);
    LOG_INFO("Showing logs...");
    std::cout << "Orvanto logs:" << std::endl << std::endl;
    {
        std::ifstream in(source, std::ios::binary);
        if (in) {
            std::cout << in.rdbuf();
        }
        std::cout.clear();
        std::cout.flush();
    }
    LOG_INFO("Saving logs to uSD...");
    std::cout << "Saving logs to uSD..." << std::endl;
    char stamp[80] = {};
    const time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    strftime(stamp, sizeof(stamp), "%d_%m_%Y__%H_%M_%S.info", &local);
    const std::string target = orv::devicePath(std::string("/mnt/UDISK/orvanto_") + stamp);
    std::ifstream in(source, std::ios::binary);
    if (!in) {
        LOG_WARNING("Cannot read " + source + " to save it: " + std::strerror(errno));
        return;
    }
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (out) out << in.rdbuf();
    out.flush();
    if (!out) LOG_WARNING("Cannot save the logs to " + target);
}

// The update loop's own socket loss step: the channel is asked to reconnect once, when
// the loss is found, and again only when that attempt series has given up; every
// other pass leaves the pending attempt alone (a new request would push it back).
bool Orvanto::__updateSocketLossStep() {
    if (!cameraControl) return true;
    if (cameraControl->connected.load()) return false;
    if (state.load() != ConnectingSignalingChannel) {
        LOG_WARNING("Detected WebSocket disconnection");
        cameraControl->connect();
        __transitionState(ConnectingSignalingChannel);
    } else if (cameraControl->connectionError.load()) {
        LOG_WARNING("Connection of signaling channel resulted in an error. Retrying connection...");
        cameraControl->connect();
    }
    return true;
}

// Where an update that ends without a reboot leaves the machine: Connected, unless the
// channel was lost meanwhile; then the camera has not authenticated on the connection
// it has now (or has none), and state 14 does that first.
Orvanto::State Orvanto::__stateAfterUpdate() const {
    return state.load() == ConnectingSignalingChannel ? ConnectingSignalingChannel : Connected;
}

void Orvanto::__stateUpdatingFirmware() {
    int previous = Updater::CHECKING_URL;
    for (;;) {
        if (__stopRequested()) {
            // The destruction that follows stops the updater.
            LOG_WARNING("Stop requested during the firmware update");
            return;
        }
        int result = -1;
        int current = 0;
        try {
            current = __waitForUpdaterStateChange(kUpdaterWaitMs, result);
        } catch (const std::exception& e) {
            LOG_WARNING(std::string("Updater throwed an exception: ") + orv::logSafe(e.what()));
            __transitionState(__stateAfterUpdate());
            __stopUpdater(false);
            return;
        }
        if (current != previous) {
            if (current == Updater::FINISHED && result != Updater::UPDATE_OK) {
                __reportUpdateError(result);
            } else {
                __reportUpdateStatus(current);
            }
            previous = current;
        }
        if (current == Updater::FINISHED) {
            const auto text = Updater::resultTexts.find(result);
            LOG_INFO("Updater finished with exit res: " +
                     (text == Updater::resultTexts.end() ? std::to_string(result) : text->second));
            if (result == Updater::UPDATE_OK) {
                __stopUpdater(true);
                __drainSendQueue();
                __saveLogsForReboot();
                __issueReboot();
                return;
            }
            __transitionState(__stateAfterUpdate());
            __stopUpdater(false);
            return;
        }
        if (__wifiLossStep()) {
            __stopUpdater(false);
            return;
        }
        if (__updateSocketLossStep()) continue;
        const std::shared_ptr<CameraControlBaseMsg> msg = cameraControl->tryReceiveMsg();
        if (!msg) continue;
        __analyzeMsg(msg);
        if (msg->getName() == CameraControlMsgName::CancelUpdate) {
            // A valid request has already stopped the updater and left for Connected;
            // any other kind stops it here, and the next wait finds none.
            __stopUpdater(false);
            return;
        }
    }
}
