// What the camera tells the server on its own: the uuid every camera-made message
// carries, the firmware-update progress and failure reports, the unexpected end of the
// register tunnel, and the motion event with the callback the motion detector calls
// on its own thread.
#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "CameraControlReportMsg.h"
#include "CameraControlRequestMsg.h"
#include "Log.h"
#include "MotorControl.h"
#include "Orvanto.hpp"

namespace {

// Updater state just entered -> "status" of the progress report; other states report nothing.
const std::map<int, int> kUpdateProgressStatus = {
    {Updater::CHECKING_MD5, 0}, {Updater::CHECKING_SIGNATURE, 1}, {Updater::COPYING_FILES, 2}, {Updater::FINISHED, 3}};

const std::map<int32_t, std::string> kTunnelFinishTexts = {
    {0, "FinishOk"},
    {1, "RTSP Retries overflow"},
    {2, "Video server retries overflow"},
    {3, "RTSP Socket suddenly closed while receiving"},
    {4, "RTSP Socket suddenly closed while sending"},
    {5, "Video Socket suddenly closed while receiving"},
    {6, "Video Socket suddenly closed while sending"},
    {7, "Unknown finish status"},
};

// Event kinds of "eventDetected" (not the clip chain's event numbers).
const std::map<int, std::string> kEventKindTexts = {{0, "motion"}, {1, "sound"}};

// How long the motion callback lets a prompt that it stopped wind down before the
// alarm takes its place (the playback ends it before its next frame).
constexpr auto kAlarmTakeOverWait = std::chrono::milliseconds(2000);
constexpr auto kAlarmTakeOverPoll = std::chrono::milliseconds(10);

}  // namespace

std::string Orvanto::__generateUuid() {
    // Built on the first call; the platform's random device is drawn once, for the seed.
    struct Generator {
        std::mutex mutex;
        std::mt19937 engine{std::random_device()()};
        std::uniform_int_distribution<int> digit{0, 15};
        std::uniform_int_distribution<int> variant{8, 11};
    };
    static Generator generator;
    static const char kHex[] = "0123456789abcdef";

    std::string text;
    text.reserve(36);
    std::lock_guard<std::mutex> lock(generator.mutex);
    auto digits = [&](int count) {
        for (int i = 0; i < count; ++i) text.push_back(kHex[generator.digit(generator.engine)]);
    };
    digits(8);
    text += "-";
    digits(4);
    text += "-4";
    digits(3);
    text += "-";
    text.push_back(kHex[generator.variant(generator.engine)]);
    digits(3);
    text += "-";
    digits(12);
    return text;
}

void Orvanto::__sendToServer(const CameraControlBaseMsg& msg) {
    if (!cameraControl) {
        LOG_WARNING("No camera control channel to send \"" + CameraControlBaseMsg::msgNameMap.at(msg.getName()) +
                    "\" on");
        return;
    }
    cameraControl->sendMsg(msg);
}

CameraControlRequestMsg Orvanto::__connectionRequest() const {
    const nlohmann::json args = {{"mac", cameraMac}};
    return CameraControlRequestMsg(CameraControlMsgName::Connection, __generateUuid(), args);
}

void Orvanto::__reportUpdateStatus(int updaterState) {
    const auto it = kUpdateProgressStatus.find(updaterState);
    if (it == kUpdateProgressStatus.end()) return;
    const nlohmann::json args = {{"status", it->second}, {"error", false}};
    __sendToServer(CameraControlReportMsg(CameraControlMsgName::ReflashStatus, __generateUuid(), args));
}

void Orvanto::__reportUpdateError(int updaterResult) {
    const auto text = Updater::resultTexts.find(updaterResult);
    const std::string description =
        text == Updater::resultTexts.end() ? "Unknown updater result: " + std::to_string(updaterResult) : text->second;
    const int status = updaterResult <= 2 ? 0 : updaterResult == 3 ? 1 : 2;
    const nlohmann::json args = {{"status", status}, {"error", true}, {"errorDescription", description}};
    __sendToServer(CameraControlReportMsg(CameraControlMsgName::ReflashStatus, __generateUuid(), args));
}

void Orvanto::__informRegisterTunnelFinishStatus(int32_t finishStatus) {
    const auto it = kTunnelFinishTexts.find(finishStatus);
    const std::string text =
        it == kTunnelFinishTexts.end() ? "Weird finish status: " + std::to_string(finishStatus) : it->second;
    const std::string cause = "Register tunnel finished unexpectedly. Exit status: " + text;
    LOG_WARNING(cause);
    const nlohmann::json args = {{"mac", cameraMac}, {"cause", cause}};
    __sendToServer(CameraControlReportMsg(CameraControlMsgName::ConnectionError, __generateUuid(), args));
}

// Called with eventMutex held (the motion callback), or on the main thread.
void Orvanto::__reportEvent(int eventKind) {
    if (!clipManager || !cameraControl) return;
    const State now = state.load();
    if (now < Connected || now > Streaming) return;
    if (!clipManager->isSystemAlarmed() || !cameraControl->connected.load()) return;
    const auto kind = kEventKindTexts.find(eventKind);
    if (kind == kEventKindTexts.end()) return;
    const nlohmann::json args = {{"mac", cameraMac}, {"cause", kind->second}};
    cameraControl->sendMsg(CameraControlReportMsg(CameraControlMsgName::EventDetected, __generateUuid(), args));
    LOG_INFO("Reporting " + kind->second + " event to video server!");
}

void Orvanto::__motionEventCallback(void* context) {
    auto* self = static_cast<Orvanto*>(context);
    try {
        if (self->__onMotionEvent()) self->__alarmAfterPrompt();
    } catch (const std::exception& e) {
        // The detector's thread must go on detecting whatever a report or a prompt raised.
        LOG_WARNING(std::string("Exception catched handling a motion event: ") + e.what());
    }
}

// The part of a motion event handled under eventMutex. True when a prompt was stopped
// to make way for the alarm, which then starts once the prompt has ended.
bool Orvanto::__onMotionEvent() {
    std::lock_guard<std::mutex> lock(eventMutex);
    if (MotorControl::getInstance().isAutoPanning()) return false;
    if (!clipManager) return false;
    clipManager->triggerEvent(ClipEventType::Motion);
    __reportEvent(0);
    if (!clipManager->isSystemAlarmed() || clipManager->isAlarmActive()) return false;
    LOG_INFO("System alarmed, playing alarm sound");
    const AdvertiserSound playing = advertiser->getCurrentSound();
    if (playing == AdvertiserSound::Alarm) return false;
    if (playing == AdvertiserSound::None) {
        advertiser->advertise(AdvertiserSound::Alarm, true);
        return false;
    }
    advertiser->stop();
    return true;
}

// Waits (without eventMutex, so the main thread's module operations never stall behind a
// prompt) for the stopped prompt to end, then starts the alarm unless the system was
// disarmed or the clip manager went away meanwhile.
void Orvanto::__alarmAfterPrompt() {
    const auto deadline = std::chrono::steady_clock::now() + kAlarmTakeOverWait;
    while (advertiser->getCurrentSound() != AdvertiserSound::None && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kAlarmTakeOverPoll);
    }
    std::lock_guard<std::mutex> lock(eventMutex);
    if (!clipManager || !clipManager->isSystemAlarmed()) return;
    advertiser->advertise(AdvertiserSound::Alarm, true);
}
