// The camera daemon's single control object: it owns every module the daemon runs,
// the device identity, the media configuration documents, the network set-up
// records and the 22-state machine that the main loop drives once every 100 ms.
//
// Threads: everything here runs on the main thread (construction, destruction,
// state handlers, analysers, module operations) except the callbacks that module
// threads make into it. Those take `eventMutex`, and the members they use
// (`clipManager`, `cameraControl`, `state`, `advertiser`) are only stored or taken
// out under that mutex; a module taken out is destroyed after the mutex is released.
//
// Files: Orvanto.cpp (construction, destruction, module operations, transitions,
// reports, uuids), OrvantoStateAnalysis.cpp (the state table, LED actions, common
// steps, state handlers), OrvantoSetupStates.cpp (the set-up states 2 to 13),
// OrvantoSetupRecords.cpp (set-up records and commissioning, over src/NetworkSetup),
// OrvantoMsgAnalysis.cpp (request analysers), OrvantoSetters.cpp (attribute getters
// and setters), OrvantoExecutors.cpp (command executors). Only src/main includes
// this header.
#pragma once

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <nlohmann/json.hpp>

#include "Advertiser.h"
#include "AnalyserFrame.h"
#include "AudioEncoder.h"
#include "CameraControl.h"
#include "CameraControlBaseMsg.h"
#include "CameraControlRequestMsg.h"
#include "ClipManager.h"
#include "ClipRecorder.h"
#include "CurlHandle.h"
#include "EdgeNegotiationResult.h"
#include "EdgeNegotiator.h"
#include "LedManager.h"
#include "LedPattern.h"
#include "MotionDetector.h"
#include "NightShift.h"
#include "QrDecoder.h"
#include "RegisterTunnel.h"
#include "RtspStreamer.hpp"
#include "UpdateRequest.h"
#include "Updater.h"
#include "VideoEncoder.h"
#include "WpaSupplicant.h"

// The NVR client: nothing in the daemon creates it, so the member stays empty.
class NvrManager;

// The version text of this software, built once.
const std::string& getSoftwareVersion();

class Orvanto {
public:
    enum State : int32_t {
        Reset = 0,
        AdvertisingWaitingConfig = 1,
        AdvertisingConfigError = 2,
        WaitingConfig = 3,
        AdvertisingQrCodeRead = 4,
        AdvertisingConnectingTemporal = 5,
        ConnectingToEdgeDevice = 6,
        ConnectingToTemporalConfig = 7,
        AdvertisingConnectionTemporalError = 8,
        AdvertisingConnectingPersistent = 9,
        ConnectingToPersistent = 10,
        AdvertisingConnectionPersistentError = 11,
        WaitingDateSync = 12,
        Commissioning = 13,
        ConnectingSignalingChannel = 14,
        Authenticating = 15,
        AdvertisingConnected = 16,
        Connected = 17,
        WaitingForStreamOk = 18,
        WaitingForTunnelOk = 19,
        Streaming = 20,
        UpdatingFirmware = 21,
    };
    static constexpr int32_t kStateCount = 22;

    using StateHandler = void (Orvanto::*)();
    using LedAction = void (Orvanto::*)();
    using MsgAnalyzer = void (Orvanto::*)(std::shared_ptr<CameraControlBaseMsg>);
    using StatusGetter = void (Orvanto::*)(const std::string& attribute, nlohmann::json& out);
    using ConfigGetter = void (Orvanto::*)(const std::string& attribute, nlohmann::json& out);
    using ConfigSetter = bool (Orvanto::*)(const std::string& attribute, const nlohmann::json& value);
    using CommandExecutor = void (Orvanto::*)(const std::string& command, const nlohmann::json& argument);

    // One row of the state machine: the only place where states meet their names,
    // handlers and LED actions (OrvantoStateAnalysis.cpp).
    struct StateRow {
        State state;
        const char* name;
        StateHandler handler;
        LedAction ledAction;  // null: the state leaves the LEDs as they are
    };
    static const std::array<StateRow, kStateCount>& __stateTable();

    // Built during static initialisation from the state table.
    static const std::unordered_map<State, std::string> stateNames;
    static const std::unordered_map<State, StateHandler> stateHandlers;

    // Seams for tests; the daemon uses the defaults. A test builds control objects of
    // its own with the test constructor, one at a time (the modules are single).
    struct TestSeams {
        // The Wi-Fi signal values the overlay refresh reads (default: RssiChecker::getValues).
        std::function<std::array<int32_t, 3>()> rssiValues;
        // false: only members, maps and settings; no module is built (the test starts
        // the ones it needs through the module operations) and no prompt is played.
        bool buildModules = true;
    };

    static Orvanto& getInstance();
    // The main loop's stop flag: the waits that leave the 100 ms rhythm (the welcome
    // prompt, the wait after a reboot request, the update) end when it turns false.
    static void watchStopFlag(const std::atomic<bool>* running);
    explicit Orvanto(const TestSeams& seams);
    ~Orvanto();
    Orvanto(const Orvanto&) = delete;
    Orvanto& operator=(const Orvanto&) = delete;

    // One tick of the main loop: the current state's handler (exact lookup), then
    // the Wi-Fi overlay refresh.
    void runTick();
    State getState() const { return state.load(); }

    static nlohmann::json __defaultVideoConfig();
    static nlohmann::json __defaultAudioConfig();
    static std::string __generateUuid();

private:
    friend class OrvantoTestPeer;

    Orvanto();
    void __construct();
    void __fillMsgAnalyzers();     // OrvantoMsgAnalysis.cpp
    void __fillAttributeMaps();    // OrvantoSetters.cpp
    void __fillCommandExecutors(); // OrvantoExecutors.cpp
    void __readIdentity();
    nlohmann::json __readMediaConfig(const char* key, const char* what, nlohmann::json (*fallback)());
    void __playWelcomePrompt();

    // ---- module operations (Orvanto.cpp)
    void __startLedManager();
    void __stopLedManager();
    void __startQrDecoder();
    void __stopQrDecoder();
    void __startCameraControl();
    void __stopCameraControl();
    void __startRegisterTunnel(const std::string& rtspAddress, const std::string& videoServerAddress);
    void __stopRegisterTunnel();
    void __startRtspServer(const std::string& streamName, const std::string& listenAddress, int32_t port);
    void __stopRtspServer();
    void __startClipRecorder();
    void __stopClipRecorder();
    void __startClipManager();
    void __stopClipManager();
    void __startMotionDetector();
    void __stopMotionDetector();
    void __startNightShift();
    void __startMotorControl();
    void __startEdgeNegotiator();
    void __stopEdgeNegotiator();
    void __startUpdater(const UpdateRequest& request);
    void __stopUpdater(bool keepStopped);
    void __checkLedManagerStarted();
    bool __qrDecoderFinished(int32_t timeoutMs, std::string& result);
    bool __registerTunnelFinished(int32_t timeoutMs, int32_t& finishStatus);
    Updater::State __waitForUpdaterStateChange(int32_t timeoutMs, int& result);
    void __restartSupplicant();
    bool __checkConnectionStable();
    void __updateNetworkOverlay();
    static std::string __networkOverlayText(const std::array<int32_t, 3>& values);
    void __issueReboot();
    static bool __stopRequested();
    void __startSupplicant(const std::string& ssid, bool wpa, bool hidden, const std::optional<std::string>& psk);
    void __stopSupplicant();
    static void __soundEventCallback(void* context);
    static void __playAlarm(Advertiser* speaker);

    // ---- state machine (transition in Orvanto.cpp, the rest in OrvantoStateAnalysis.cpp)
    void __transitionState(State next);
    void __runLedAction(LedAction action);
    bool __soundWait(AdvertiserSound sound);
    void __prompt(AdvertiserSound sound);
    static bool __tickCounterFires(int32_t& counter);
    bool __wifiLossStep();
    bool __socketLossStep();
    bool __messageStep();
    void __stateNotBuiltYet();

    void __ledsWaitingConfig();
    void __ledsConnecting();
    void __ledsServerConnecting();
    void __ledsConnected();
    void __ledsStreaming();
    void __ledsUpdating();

    void __stateReset();
    void __stateAdvertisingWaitingConfig();
    void __stateAdvertisingConfigError();
    void __stateWaitingConfig();
    void __stateAdvertisingQrCodeRead();
    void __stateAdvertisingConnectingTemporal();
    void __stateConnectingToEdgeDevice();
    void __stateConnectingToTemporalConfig();
    void __stateAdvertisingConnectionTemporalError();
    void __stateAdvertisingConnectingPersistent();
    void __stateConnectingToPersistent();
    void __stateAdvertisingConnectionPersistentError();
    void __stateWaitingDateSync();
    void __stateCommissioning();
    void __stateConnectingSignalingChannel();
    void __stateAuthenticating();
    void __stateAdvertisingConnected();
    void __stateConnected();
    void __stateWaitingForStreamOk();
    void __stateWaitingForTunnelOk();
    void __stateStreaming();
    void __stateUpdatingFirmware();

    // ---- streaming and firmware update (OrvantoStreamingStates.cpp, OrvantoUpdateRequests.cpp)
    static std::string __uplinkText(uint32_t bytes);
    static const char* __updateRefusalCause(State current);
    void __answerPendingStartStream(bool ok);
    bool __tunnelEnded(int32_t& finishStatus);
    void __restartUpdateServices();
    void __retryUpdateServices();
    void __drainSendQueue();
    void __saveLogsForReboot();
    bool __updateSocketLossStep();
    State __stateAfterUpdate() const;

    // ---- network set-up records
    void __parseQrDecoderRes(const std::string& text, nlohmann::json& config, std::string& edgeMacOut,
                             std::string& tokenOut);
    bool __checkPersistentConfig();
    void __savePersistentConfig();
    void __saveWifiPersistentConfig();

    // ---- commissioning
    void __sendCommissioning();
    static size_t __curlHeaderCallback(char* data, size_t size, size_t count, void* user);

    // ---- steps shared by the set-up states (OrvantoSetupStates.cpp)
    bool __startTemporalSupplicant();
    void __waitForLink(bool persistent);
    void __commissioningFailed();

    // ---- request dispatch and reports (dispatch and reports in Orvanto.cpp)
    void __analyzeMsg(std::shared_ptr<CameraControlBaseMsg> msg);
    void __analyzeConnectionMsg(std::shared_ptr<CameraControlBaseMsg> msg);
    void __analyzeStartStreamMsg(std::shared_ptr<CameraControlBaseMsg> msg);
    void __analyzeEndStreamMsg(std::shared_ptr<CameraControlBaseMsg> msg);
    void __analyzeRequestAppVersion(std::shared_ptr<CameraControlBaseMsg> msg);
    void __analyzeRequestForReflash(std::shared_ptr<CameraControlBaseMsg> msg);
    void __analyzeReflashStart(std::shared_ptr<CameraControlBaseMsg> msg);
    void __analyzeCancelUpdate(std::shared_ptr<CameraControlBaseMsg> msg);
    void __analyzeGetStatusMsg(std::shared_ptr<CameraControlBaseMsg> msg);
    void __analyzeGetConfigMsg(std::shared_ptr<CameraControlBaseMsg> msg);
    void __analyzeSetConfigMsg(std::shared_ptr<CameraControlBaseMsg> msg);
    void __analyzeExecCmdMsg(std::shared_ptr<CameraControlBaseMsg> msg);
    void __getInterfaceIp(const std::string& interfaceName, std::string& out);
    void __reportUpdateStatus(int updaterState);
    void __reportUpdateError(int updaterResult);
    void __informRegisterTunnelFinishStatus(int32_t finishStatus);
    void __reportEvent(int eventKind);
    static void __motionEventCallback(void* context);
    // Runs a request analyser's body under the shared answer conventions (AnalyserFrame.h),
    // answering on the camera-control channel.
    void __serveRequest(const CameraControlBaseMsg& msg, const AnalyserWords& words, const orv::AnalyserBody& body);
    // Queues a message for the server; without a channel it is logged and dropped.
    void __sendToServer(const CameraControlBaseMsg& msg);
    // A new "connection" request {"mac": cameraMac} with a fresh uuid.
    CameraControlRequestMsg __connectionRequest() const;
    // The motion callback's work under eventMutex; true when a prompt was stopped for the alarm.
    bool __onMotionEvent();
    // Starts the alarm once the stopped prompt has ended (waits without eventMutex).
    void __alarmAfterPrompt();
    // State 12 with a clock still in 2020 or before: says so once a minute.
    void __logDateWait();

    // ---- attributes (OrvantoSetters.cpp)
    void __getWifiLevel(const std::string& attribute, nlohmann::json& out);
    void __getFwVersion(const std::string& attribute, nlohmann::json& out);
    void __getCurrentPosition(const std::string& attribute, nlohmann::json& out);
    void __getHorFlip(const std::string& attribute, nlohmann::json& out);
    bool __setHorFlip(const std::string& attribute, const nlohmann::json& value);
    void __getVerFlip(const std::string& attribute, nlohmann::json& out);
    bool __setVerFlip(const std::string& attribute, const nlohmann::json& value);
    void __getImgRes(const std::string& attribute, nlohmann::json& out);
    bool __setImgRes(const std::string& attribute, const nlohmann::json& value);
    void __getAutoDayNight(const std::string& attribute, nlohmann::json& out);
    bool __setAutoDayNight(const std::string& attribute, const nlohmann::json& value);
    void __getPoi(const std::string& attribute, nlohmann::json& out);
    bool __setPoi(const std::string& attribute, const nlohmann::json& value);
    void __getHomePosition(const std::string& attribute, nlohmann::json& out);
    bool __setHomePosition(const std::string& attribute, const nlohmann::json& value);
    void __getAlarmState(const std::string& attribute, nlohmann::json& out);
    bool __setAlarmState(const std::string& attribute, const nlohmann::json& value);
    void __getMotionSensitivity(const std::string& attribute, nlohmann::json& out);
    bool __setMotionSensitivity(const std::string& attribute, const nlohmann::json& value);
    void __getBlockingZone(const std::string& attribute, nlohmann::json& out);
    bool __setBlockingZone(const std::string& attribute, const nlohmann::json& value);

    // ---- commands (OrvantoExecutors.cpp)
    void __execCmd(const std::string& command, const nlohmann::json& argument);
    void __panning(const std::string& command, const nlohmann::json& argument);
    void __panStep(const std::string& command, const nlohmann::json& argument);
    void __tiltStep(const std::string& command, const nlohmann::json& argument);
    void __goToHome(const std::string& command, const nlohmann::json& argument);
    void __goToPoi(const std::string& command, const nlohmann::json& argument);
    void __triggerVideoClip(const std::string& command, const nlohmann::json& argument);
    void __warmReset(const std::string& command, const nlohmann::json& argument);
    static void __panStepDone(void* completion);
    static void __tiltStepDone(void* completion);

    // ---- members
    // Holds libcurl's global state for as long as any member may use it: declared
    // first, so it is released after every module (the clip upload and the updater
    // transfer on their own threads).
    orv::CurlGlobal curlGlobal;
    TestSeams seams;

    // Shared with module threads: `state` is read by the motion callback; the
    // callback holds `eventMutex` while it uses `clipManager` and `cameraControl`,
    // and reports with `cameraMac`. Everything a module thread may use is declared
    // before the modules, so it is destroyed only after the last module thread has
    // been joined.
    std::atomic<State> state{Reset};
    std::mutex eventMutex;
    std::string cameraMac;
    std::unique_ptr<Advertiser> advertiser;
    std::unique_ptr<EdgeNegotiator> edgeNegotiator;
    std::shared_ptr<WpaSupplicant> wpaSupplicant;
    std::unique_ptr<LedManager> ledManager;
    std::unique_ptr<QrDecoder> qrDecoder;
    std::unique_ptr<CameraControl> cameraControl;
    std::unique_ptr<RegisterTunnel> registerTunnel;
    std::shared_ptr<VideoEncoder> videoEncoder;
    std::shared_ptr<AudioEncoder> audioEncoder;
    std::shared_ptr<ClipRecorder> clipRecorder;
    std::unique_ptr<RtspStreamer> rtspStreamer;
    std::unique_ptr<Updater> updater;
    std::unique_ptr<ClipManager> clipManager;
    std::unique_ptr<NvrManager, void (*)(NvrManager*)> nvrManager{nullptr, [](NvrManager*) {}};
    std::unique_ptr<MotionDetector> motionDetector;
    std::unique_ptr<NightShift> nightShift;
    std::unique_ptr<orv::CurlHandle> commissioningCurl;
    int32_t commissioningTicks = 0;
    int32_t wifiTicks = 0;
    int32_t qrTicks = 0;
    bool ethernetMode = false;
    bool skipCommissioning = true;
    std::string hwMac;
    std::string serverAddr;
    nlohmann::json videoConfig;
    std::atomic<bool> flipActive{false};
    std::atomic<bool> mirrorActive{false};
    nlohmann::json audioConfig;
    nlohmann::json qrConfig;
    EdgeNegotiationResult edgeNetwork;
    std::string edgeMac;
    std::string token;
    std::chrono::system_clock::time_point lastSupplicantPoll{};
    std::atomic<int32_t> commissioningResult{0};
    std::shared_ptr<CameraControlBaseMsg> pendingStartStream;
    std::array<int32_t, 3> lastRssiValues{{0, 0, 0}};
    std::string interfaceIp;
    int32_t videoServerPort = 0;
    std::chrono::system_clock::time_point nextUplinkReport{};
    // Main thread only: when "Waiting for stream ok" gives up, and when the services an
    // update stopped were last started (Connected retries one that failed).
    std::optional<std::chrono::steady_clock::time_point> streamWaitDeadline;
    std::chrono::steady_clock::time_point lastServicesRetry{};
    bool servicesRestartPending = false;
    std::unordered_map<CameraControlMsgName, MsgAnalyzer> msgAnalyzers;
    std::unordered_map<std::string, StatusGetter> statusGetters;
    std::unordered_map<std::string, ConfigGetter> configGetters;
    std::unordered_map<std::string, ConfigSetter> configSetters;
    std::unordered_map<std::string, CommandExecutor> commandExecutors;

    // Main thread only: when state 12 began waiting for the clock (0: not waiting) and
    // when it last said so.
    std::time_t dateWaitSince = 0;
    std::time_t dateWaitLogged = 0;
    // Main thread only: states whose handler has not been built yet log once.
    State notBuiltLogged = Reset;
    bool notBuiltLoggedOnce = false;
    // Counts overlay redraws (tests read it).
    int32_t overlayRedraws = 0;
};
