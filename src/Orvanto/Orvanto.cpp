// Construction and destruction of the control object, its module operations, the
// state transition, the network records and the uuid generator.
#include "Orvanto.hpp"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "AuthenticationManager.h"
#include "DevicePaths.h"
#include "Log.h"
#include "MotorControl.h"
#include "PersistenceManager.h"
#include "Process.h"
#include "RssiChecker.h"
#include "orv_build_config.h"

namespace {

// The main loop's stop flag, watched by the waits that leave the 100 ms rhythm.
const std::atomic<bool>* gRunning = nullptr;

// The prompt that greets the user plays for about a second; a playback that never
// ends must not hold the start-up for ever.
constexpr auto kWelcomeWaitLimit = std::chrono::seconds(10);

// Process-wide and created on first use, after its own hold on libcurl, so libcurl
// outlives the token requests of its thread.
void startAuthenticationManager() {
    // Function statics are destroyed in reverse order of construction, so this line has to stay
    // above the manager.
    static orv::CurlGlobal curlForTokens;
    static AuthenticationManager manager;
    (void)curlForTokens;
    (void)manager;
}

std::string toUpper(std::string text) {
    // The lambda takes an unsigned char because std::toupper is undefined for negative values,
    // which a plain char can hold.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

}  // namespace

const std::string& getSoftwareVersion() {
    static const std::string version = ORV_SOFTWARE_VERSION;
    return version;
}

// Only the pointer is kept, so the flag must outlive the control object's waits. Register it
// before the first getInstance call if the welcome prompt is to be interruptible.
void Orvanto::watchStopFlag(const std::atomic<bool>* running) { gRunning = running; }

// The flag means "keep running", hence the negation. With no flag registered, no stop is ever
// reported.
bool Orvanto::__stopRequested() { return gRunning != nullptr && !gRunning->load(); }

// The first call runs the whole construction, including the wait for the welcome prompt. If that
// throws, the static counts as not built and the next call tries again.
Orvanto& Orvanto::getInstance() {
    static Orvanto instance;
    return instance;
}

Orvanto::Orvanto() : Orvanto(TestSeams{}) {}

Orvanto::Orvanto(const TestSeams& testSeams) : seams(testSeams) {
    // Filled in before __construct, so __updateNetworkOverlay can call it without testing for an
    // empty function.
    if (!seams.rssiValues) seams.rssiValues = [] { return RssiChecker::getValues(); };
    // An exception from here leaves the constructor, so ~Orvanto does not run and just the members
    // are destroyed.
    __construct();
}

nlohmann::json Orvanto::__defaultVideoConfig() {
    // A braced list whose elements are all pairs starting with a string becomes a JSON object, not
    // an array. It is built once and handed out by copy, so callers may change theirs.
    static const nlohmann::json document = {
        {"video_input", 0},
        {"video_virtual_channel", 0},
        {"video_quality", "fhd"},
        {"main_stream", {{"encoder_channel", 0}, {"encoder_output_quality", "fhd"}, {"encoder_output_fps", 20}}},
        {"secondary_stream", {{"encoder_channel", 1}, {"encoder_output_quality", "hd"}, {"encoder_output_fps", 20}}},
    };
    return document;
}

nlohmann::json Orvanto::__defaultAudioConfig() {
    // The two streams differ in format here: g711a on encoder channel 0 and aac on channel 1.
    static const nlohmann::json document = {
        {"audio_device", 0},
        {"audio_channel", 0},
        {"audio_sample_rate", 8000},
        {"audio_agc_enable", true},
        {"audio_num_channels", 1},
        {"main_stream", {{"encoder_channel", 0}, {"encoder_output_format", "g711a"}}},
        {"secondary_stream", {{"encoder_channel", 1}, {"encoder_output_format", "aac"}}},
    };
    return document;
}

// Every log line of the construction carries the function name "Orvanto".
void Orvanto::__construct() {
    // The tables are filled before any module is created, so nothing a module sets off can find
    // them empty.
    __fillMsgAnalyzers();
    __fillAttributeMaps();
    __fillCommandExecutors();

    LOG_INFO_AS("Orvanto", "Software version: " + getSoftwareVersion());
    // With buildModules off, the construction only reads identity and settings, and the module
    // pointers stay empty.
    if (seams.buildModules) startAuthenticationManager();
    __readIdentity();

    if (seams.buildModules) {
        // Must exist before __playWelcomePrompt, which uses it without a null test.
        advertiser = std::make_unique<Advertiser>();
        // Shared rather than unique because the edge negotiator is handed the same supplicant.
        wpaSupplicant = std::make_shared<WpaSupplicant>();
        __startLedManager();
        __startNightShift();
        __startMotorControl();
    }

    PersistenceManager& settings = PersistenceManager::getInstance();
    const std::string flip = settings.get("flip_active");
    if (flip.empty()) LOG_WARNING_AS("Orvanto", "Flip configuration not found. Not flipping.");
    // Only the exact text "1" turns flipping on; a value such as "true" counts as off and gives no
    // warning. Mirroring follows the same rule.
    flipActive = flip == "1";
    const std::string mirror = settings.get("mirror_active");
    if (mirror.empty()) LOG_WARNING_AS("Orvanto", "Mirror configuration not found. Not mirroring.");
    mirrorActive = mirror == "1";

    videoConfig = __readMediaConfig("video_config", "video", &Orvanto::__defaultVideoConfig);
    LOG_INFO_AS("Orvanto", "Video config: " + videoConfig.dump());
    // Flip and mirror are constructor arguments of the encoder, which is why both settings are
    // read before this point.
    if (seams.buildModules) videoEncoder = std::make_shared<VideoEncoder>(videoConfig, flipActive, mirrorActive);

    audioConfig = __readMediaConfig("audio_config", "audio", &Orvanto::__defaultAudioConfig);
    LOG_INFO_AS("Orvanto", "Audio config: " + audioConfig.dump());
    if (seams.buildModules) audioEncoder = std::make_shared<AudioEncoder>(audioConfig);

    interfaceIp = "0.0.0.0";
    if (seams.buildModules) {
        __startRtspServer("ch0", interfaceIp, 554);
        // Placed last, so a wait of up to ten seconds delays no other part of the construction.
        __playWelcomePrompt();
    }
    // libcurl's global state is already held by `curlGlobal`, from the first member on.
}

// Identity: the hardware address, the camera MAC and the server host. A default is
// written back only for a key the settings tool reports as not defined: a failed
// read must never overwrite the provisioned identity.
void Orvanto::__readIdentity() {
    PersistenceManager& settings = PersistenceManager::getInstance();
    std::exception_ptr hwMacError;
    try {
        // Read even when a MAC is stored, because the edge negotiator is given the hardware
        // address separately.
        hwMac = getHardwareMacAddress();
        LOG_INFO_AS("Orvanto", "HW MAC Address: " + hwMac);
    } catch (const std::exception& e) {
        // Fatal only when nothing else names the camera (below).
        LOG_WARNING_AS("Orvanto", std::string("Cannot read the HW MAC Address: ") + e.what());
        // Kept rather than thrown, since a stored MAC makes the failure harmless; it is rethrown
        // below when there is none.
        hwMacError = std::current_exception();
    }

    // The optional separates an absent key from one holding empty text. Both lead to a default,
    // but only the absent key is written back.
    const std::optional<std::string> storedMac = settings.find("dovrak_mac");
    const std::optional<std::string> storedAddr = settings.find("server_addr");
    cameraMac = storedMac.value_or("");
    serverAddr = storedAddr.value_or("");

    if (!cameraMac.empty()) {
        // Upper-cased in memory only; the stored text keeps its own case.
        cameraMac = toUpper(cameraMac);
    } else {
        // Past this line hwMac is known to have been read, so it can serve as the default.
        if (hwMacError) std::rethrow_exception(hwMacError);
        LOG_WARNING_AS("Orvanto", "MAC Address not found. Using default:" + hwMac);
        cameraMac = toUpper(hwMac);
        // If the key exists but is empty, the hardware address is used for this run and the stored
        // value stays empty.
        if (!storedMac) settings.set("dovrak_mac", cameraMac);
    }

    if (serverAddr.empty()) {
        const std::string fallback = settings.get("default_server_addr");
        // Having no server address is not fatal: serverAddr stays empty and the construction goes
        // on.
        if (fallback.empty()) {
            LOG_WARNING_AS("Orvanto", "Setting default_server_addr is not set: no server address");
        } else {
            LOG_WARNING_AS("Orvanto", "Video server address not found. Using default:" + fallback);
            serverAddr = fallback;
            if (!storedAddr) settings.set("server_addr", serverAddr);
        }
    }
    LOG_INFO_AS("Orvanto", "Camera MAC: " + cameraMac);
    LOG_INFO_AS("Orvanto", "Video server address: " + serverAddr);
}

// Returns the stored JSON, or the default when the setting is empty or does not parse. `what` must
// not be empty, because its first letter is capitalised for the log. The default comes as a
// function, so it is fetched only when needed.
nlohmann::json Orvanto::__readMediaConfig(const char* key, const char* what, nlohmann::json (*fallback)()) {
    const std::string text = PersistenceManager::getInstance().get(key);
    std::string capitalised(what);
    capitalised[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(capitalised[0])));
    if (text.empty()) {
        LOG_WARNING_AS("Orvanto", capitalised + " configuration not found. Using default configuration");
        return fallback();
    }
    try {
        // Only the syntax is judged here; the keys and value types are passed on unchecked.
        return nlohmann::json::parse(text);
    } catch (const std::exception& e) {
        LOG_WARNING_AS("Orvanto", std::string("Failed parsing ") + what + " configuration: " + e.what() +
                                      ". Using default configuration");
        return fallback();
    }
}

void Orvanto::__playWelcomePrompt() {
    // A sound already playing is neither replaced nor waited for.
    if (advertiser->isPlaying()) return;
    advertiser->advertise(AdvertiserSound::Welcome, false);
    // The steady clock keeps the limit at ten seconds even if the wall clock is set during
    // start-up.
    const auto limit = std::chrono::steady_clock::now() + kWelcomeWaitLimit;
    while (advertiser->isPlaying()) {
        // Leaves the wait without stopping the sound, so a shutdown during start-up is not held up
        // by the prompt.
        if (__stopRequested()) return;
        if (std::chrono::steady_clock::now() >= limit) {
            LOG_WARNING_AS("Orvanto", "Welcome prompt still playing after 10 s: not waiting any longer");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

Orvanto::~Orvanto() {
    std::unique_ptr<CameraControl> control;
    {
        // The pointer is emptied under the lock but the object is destroyed after it. Were its
        // thread waiting for eventMutex, destroying it with the lock held could block for ever.
        std::lock_guard<std::mutex> lock(eventMutex);
        control = std::move(cameraControl);
    }
    control.reset();
    if (wpaSupplicant && wpaSupplicant->isRunning()) {
        // A destructor is noexcept by default, so an exception escaping from stop would end the
        // process.
        try {
            wpaSupplicant->stop();
        } catch (const std::exception& e) {
            LOG_WARNING(std::string("Cannot stop the WPA supplicant: ") + e.what());
        }
    }
    // Drops just this object's share; a remaining edge negotiator may still hold the supplicant.
    wpaSupplicant.reset();
    // The rest goes in reverse declaration order; `curlGlobal` is the last to go.
}

// One pass of the main loop: the handler of the current state runs, then the overlay is refreshed.
// A handler that changes the state does not start the next one; that runs on the following tick. A
// state without a handler makes at() throw std::out_of_range.
void Orvanto::runTick() {
    (this->*stateHandlers.at(state.load()))();
    __updateNetworkOverlay();
}

// ---- module operations: a start warns when its module exists, a stop when it does
// not; a stop empties the member before the module is destroyed.

void Orvanto::__startLedManager() {
    if (ledManager) {
        LOG_WARNING("Tried to create LED Manager thread but it is already created");
        return;
    }
    ledManager = std::make_unique<LedManager>();
}

void Orvanto::__stopLedManager() {
    if (!ledManager) {
        LOG_WARNING("Tried to stop LED Manager thread but it is not created");
        return;
    }
    // Moving from a unique_ptr leaves it null, and `old` destroys the module at the closing brace.
    // The other stop operations use the same pattern.
    std::unique_ptr<LedManager> old = std::move(ledManager);
}

void Orvanto::__startQrDecoder() {
    if (qrDecoder) {
        LOG_WARNING("Tried to create QR Decoder thread but it is already created");
        return;
    }
    qrDecoder = std::make_unique<QrDecoder>();
    // The count starts over with each decoder, so ticks from an earlier scan do not carry over.
    qrTicks = 0;
}

void Orvanto::__stopQrDecoder() {
    if (!qrDecoder) {
        LOG_WARNING("Tried to stop QR Decoder thread but it is not created");
        return;
    }
    std::unique_ptr<QrDecoder> old = std::move(qrDecoder);
}

void Orvanto::__startCameraControl() {
    if (cameraControl) {
        LOG_WARNING("Tried to create Camera Control thread but it is already created");
        return;
    }
    // Built before the lock is taken, so a slow constructor does not hold up threads waiting for
    // eventMutex; only the hand-over is locked.
    auto created = std::make_unique<CameraControl>();
    std::lock_guard<std::mutex> lock(eventMutex);
    cameraControl = std::move(created);
}

void Orvanto::__stopCameraControl() {
    if (!cameraControl) {
        LOG_WARNING("Tried to stop Camera Control thread but it is not created");
        return;
    }
    // Declared outside the inner block, so the object is destroyed after the lock has been
    // released.
    std::unique_ptr<CameraControl> old;
    {
        std::lock_guard<std::mutex> lock(eventMutex);
        old = std::move(cameraControl);
    }
}

void Orvanto::__startRegisterTunnel(const std::string& rtspAddress, const std::string& videoServerAddress) {
    if (registerTunnel) {
        LOG_WARNING("Tried to create Register Tunnel thread but it is already created");
        return;
    }
    registerTunnel = std::make_unique<RegisterTunnel>(rtspAddress, videoServerAddress);
}

void Orvanto::__stopRegisterTunnel() {
    if (!registerTunnel) {
        LOG_WARNING("Tried to stop Register Tunnel thread but it is not created");
        return;
    }
    std::unique_ptr<RegisterTunnel> old = std::move(registerTunnel);
}

void Orvanto::__startRtspServer(const std::string& streamName, const std::string& listenAddress, int32_t port) {
    if (rtspStreamer) {
        LOG_WARNING("Tried to create RTSP Server thread but it is already created");
        return;
    }
    // The number after each encoder is 0 here and 1 in __startClipRecorder, the same values as
    // encoder_channel of the main and secondary streams in the default configurations.
    rtspStreamer = std::make_unique<RtspStreamer>(streamName, listenAddress, port, videoEncoder, 0, audioEncoder, 0);
}

void Orvanto::__stopRtspServer() {
    if (!rtspStreamer) {
        LOG_WARNING("Tried to stop RTSP Server thread but it is not created");
        return;
    }
    std::unique_ptr<RtspStreamer> old = std::move(rtspStreamer);
}

void Orvanto::__startClipRecorder() {
    if (clipRecorder) {
        LOG_WARNING("Tried to start Clip Recorder but it is already created");
        return;
    }
    // Held by shared_ptr because the clip manager receives it too. It has to be created after the
    // encoders it is built with.
    clipRecorder = std::make_shared<ClipRecorder>(videoEncoder, 1, audioEncoder, 1, 0);
}

void Orvanto::__stopClipRecorder() {
    if (!clipRecorder) {
        LOG_WARNING("Tried to stop Clip Recorder but it is not created");
        return;
    }
    // Releases this object's reference; the recorder itself lives on while another holder keeps
    // it.
    std::shared_ptr<ClipRecorder> old = std::move(clipRecorder);
}

void Orvanto::__startClipManager() {
    if (clipManager) {
        LOG_WARNING("Tried to star Clip Manager thread but it is already started");
        return;
    }
    // The recorder may already be running for the NVR, in which case it is reused.
    if (!clipRecorder) __startClipRecorder();
    auto created = std::make_unique<ClipManager>(clipRecorder);
    // Asked before the hand-over, because `created` is null once it has been moved from.
    const bool alarmActive = created->isAlarmActive();
    {
        std::lock_guard<std::mutex> lock(eventMutex);
        clipManager = std::move(created);
    }
    // Done outside the lock, since __playAlarm can wait up to a second for another sound to end.
    if (alarmActive) {
        LOG_INFO("System was previously alarmed, playing alarm sound");
        __playAlarm(advertiser.get());
    }
}

// The alarm takes the place of a prompt being played. The playback ends a moment
// after the stop request, and until then a new sound would be dropped: wait for it
// (bounded), so the alarm is never lost.
void Orvanto::__playAlarm(Advertiser* speaker) {
    const AdvertiserSound playing = speaker->getCurrentSound();
    // An alarm already sounding is left alone, so repeated events do not restart it.
    if (playing == AdvertiserSound::Alarm) return;
    if (playing != AdvertiserSound::None) {
        speaker->stop();
        // Polls every 10 ms for at most one second. After that the alarm is requested anyway, even
        // if the old sound still plays.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (speaker->isPlaying() && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    speaker->advertise(AdvertiserSound::Alarm, true);
}

void Orvanto::__stopClipManager() {
    if (!clipManager) {
        LOG_WARNING("Tried to stop Clip Manager thread but it is not created");
        return;
    }
    std::unique_ptr<ClipManager> old;
    {
        std::lock_guard<std::mutex> lock(eventMutex);
        old = std::move(clipManager);
    }
    // Destroyed here rather than at the end of the function, so that the manager is gone before
    // its recorder is released.
    old.reset();
    // The NVR records through the same recorder, so it keeps running while nvrManager exists.
    if (!nvrManager) __stopClipRecorder();
}

void Orvanto::__startMotionDetector() {
    if (motionDetector) {
        LOG_WARNING("Tried to start Motion Detector but it is already created");
        return;
    }
    // Flip and mirror are loaded once, so a later change of these settings does not reach a
    // running detector through these arguments. `this` is the callback's context, so the detector
    // must not outlive this object.
    motionDetector = std::make_unique<MotionDetector>(flipActive.load(), mirrorActive.load(),
                                                      &Orvanto::__motionEventCallback, this);
}

void Orvanto::__stopMotionDetector() {
    if (!motionDetector) {
        LOG_WARNING("Tried to stop Motion Detector but it is not created");
        return;
    }
    std::unique_ptr<MotionDetector> old = std::move(motionDetector);
}

void Orvanto::__startNightShift() {
    if (nightShift) {
        LOG_WARNING("Tried to start the Night Shift manager but it is already created");
        return;
    }
    nightShift = std::make_unique<NightShift>();
}

// The motor controller is process-wide and initialised once; only tests build a
// second control object in the same process.
void Orvanto::__startMotorControl() {
    static bool initialized = false;
    if (initialized) return;
    MotorControl::getInstance().initialize();
    // Set only after initialize returns, so an exception there lets the next control object try
    // again.
    initialized = true;
}

void Orvanto::__startEdgeNegotiator() {
    if (edgeNegotiator) {
        LOG_WARNING("Tried to create edge negotiator but it is already created");
        return;
    }
    // edgeMac and token must be set before this call. hwMac can be empty here if it could not be
    // read but a MAC was stored.
    edgeNegotiator = std::make_unique<EdgeNegotiator>(edgeMac, cameraMac, hwMac, token, wpaSupplicant);
}

void Orvanto::__stopEdgeNegotiator() {
    if (!edgeNegotiator) {
        LOG_WARNING("Tried to stop edge negotiator thread but it is not created");
        return;
    }
    std::unique_ptr<EdgeNegotiator> old = std::move(edgeNegotiator);
}

void Orvanto::__startUpdater(const UpdateRequest& request) {
    if (updater) {
        LOG_WARNING("Tried to create Updater thread but it is already created");
        return;
    }
    // Streaming, clips and motion detection are shut down before the updater exists. A service
    // that is not running only adds a warning, so no particular state is required beforehand.
    __stopRtspServer();
    __stopClipManager();
    __stopMotionDetector();
    updater = std::make_unique<Updater>(request);
}

void Orvanto::__stopUpdater(bool keepStopped) {
    if (!updater) {
        LOG_WARNING("Tried to stop Updater thread but it is not created");
        return;
    }
    std::unique_ptr<Updater> old = std::move(updater);
    // The updater is destroyed before the services come back, so the two do not overlap. With
    // keepStopped the services stay down.
    old.reset();
    if (!keepStopped) __restartUpdateServices();
}

// Throws instead of warning, unlike the start and stop operations, so that a caller cannot go on
// to use a null LED manager.
void Orvanto::__checkLedManagerStarted() {
    if (!ledManager) throw std::runtime_error("Tried to command the LED Manager but it is not started");
}

bool Orvanto::__qrDecoderFinished(int32_t timeoutMs, std::string& result) {
    if (!qrDecoder) {
        LOG_WARNING("Tried to get QR Decoder result but it is not already created");
        throw std::runtime_error("Tried to get QR Decoder result but it is not already created");
    }
    const bool finished = qrDecoder->getResult(result, timeoutMs);
    // A finished decoder is destroyed at once, so the caller must use `result` from this call:
    // asking again without a new decoder throws.
    if (finished) __stopQrDecoder();
    return finished;
}

bool Orvanto::__registerTunnelFinished(int32_t timeoutMs, int32_t& finishStatus) {
    if (!registerTunnel) {
        LOG_WARNING("Tried to get Register Tunnel result but it is not created");
        throw std::runtime_error("Tried to get Register Tunnel result but it is not created");
    }
    // Unlike the QR decoder, a finished tunnel is not removed here; that takes a separate
    // __stopRegisterTunnel.
    return registerTunnel->getFinishStatus(finishStatus, timeoutMs);
}

Updater::State Orvanto::__waitForUpdaterStateChange(int32_t timeoutMs, int& result) {
    if (!updater) {
        LOG_WARNING("Tried to wait for Updater state change it is not created");
        throw std::runtime_error("Tried to wait for Updater state change it is not created");
    }
    return updater->waitForStateChange(timeoutMs, result);
}

void Orvanto::__restartSupplicant() {
    wpaSupplicant->stop();
    // Reset between stop and start, so ticks counted for the old connection do not count against
    // the new one.
    wifiTicks = 0;
    wpaSupplicant->start();
}

bool Orvanto::__checkConnectionStable() {
    bool connected = false;
    // No result yet is treated as stable, so only a definite "not connected" is reported as a
    // loss.
    if (!wpaSupplicant->checkConnectionResult(connected)) return true;
    if (connected) return true;
    LOG_WARNING("WiFi connection lost! Current state: " + stateNames.at(state.load()));
    return false;
}

std::string Orvanto::__networkOverlayText(const std::array<int32_t, 3>& values) {
    // Three zeros stand for having no reading at all, so this test comes before the level is
    // graded.
    if (values[0] == 0 && values[1] == 0 && values[2] == 0) return "No network!";
    const int32_t level = values[0];
    // The first matching limit decides, and a level equal to a limit falls in the better class.
    // For -65 the first two tests fail and -65 < -60 holds, giving "WiFi level: Acceptable (-65)";
    // -80 is "Bad" and -40 is "Ideal".
    const char* kind = level < -80   ? "Really bad ("
                       : level < -70 ? "Bad ("
                       : level < -60 ? "Acceptable ("
                       : level < -40 ? "Good ("
                                     : "Ideal (";
    return std::string("WiFi level: ") + kind + std::to_string(level) + ")";
}

void Orvanto::__updateNetworkOverlay() {
    if (!rtspStreamer) return;
    std::string text;
    // In Ethernet mode the signal source is not queried at all.
    if (ethernetMode) {
        text = "Ethernet mode.";
    } else {
        const std::array<int32_t, 3> values = seams.rssiValues();
        // Unchanged readings end the update here, before any text is built.
        if (values == lastRssiValues) return;
        lastRssiValues = values;
        text = __networkOverlayText(values);
    }
    // The texts are compared as well, because only the first of the three values is shown: a
    // change in the other two gives the same text and needs no redraw.
    if (rtspStreamer->getWifiOverlay() && rtspStreamer->getWifiText() != text) {
        rtspStreamer->setWifiOverlayText(text);
        ++overlayRedraws;
    }
}

// On the camera the system goes down and ends the process (its stop signal ends the
// wait in order). On the host the reboot stand-in only records the request, so the
// wait ends with a stop request there too.
void Orvanto::__issueReboot() {
    LOG_WARNING("Reboot issued!");
    orv::ProcessOptions options;
    // Bounds the wait for the reboot tool, so a hanging command still reaches the stop-flag loop
    // below.
    options.timeout = orv::kSystemToolTimeLimit;
    const orv::ProcessResult run = orv::runProcess({orv::systemProgram("reboot")}, options);
    // A failed command is only logged, and the wait below begins all the same. It ends through the
    // stop flag, so without a registered flag this call does not return.
    if (!run.ok()) LOG_ERROR("The reboot command failed");
    while (!__stopRequested()) std::this_thread::sleep_for(std::chrono::seconds(1));
}

void Orvanto::__startSupplicant(const std::string& ssid, bool wpa, bool hidden,
                                const std::optional<std::string>& psk) {
    // Refused before the tick count or the supplicant is touched. An open network passes without a
    // key.
    if (wpa && !psk) {
        LOG_ERROR("Cannot start WPA Supplicant with WPA security without a psk");
        throw std::runtime_error("Cannot start WPA Supplicant with WPA security without a psk");
    }
    // Counting begins anew with each connection attempt.
    wifiTicks = 0;
    wpaSupplicant->start(ssid, wpa, hidden, psk);
}

void Orvanto::__stopSupplicant() {
    LOG_INFO("Stopping supplicant");
    wpaSupplicant->stop();
}

// Defined for sound events, which no module raises.
void Orvanto::__soundEventCallback(void* context) {
    Orvanto* self = static_cast<Orvanto*>(context);
    // Held to the end, so the clip manager cannot be taken away in mid-event; __stopClipManager
    // waits here, including for the alarm's short wait.
    std::lock_guard<std::mutex> lock(self->eventMutex);
    // Without a clip manager the event is dropped silently.
    if (!self->clipManager) return;
    self->clipManager->triggerEvent(ClipEventType::Sound);
    LOG_WARNING("Sound event detected!");
    // Asked after the trigger, so both answers reflect the event just reported.
    if (self->clipManager->isSystemAlarmed() && !self->clipManager->isAlarmActive()) {
        LOG_INFO("System alarmed, playing alarm sound");
        __playAlarm(self->advertiser.get());
    }
}

// ---- state transition

void Orvanto::__transitionState(State next) {
    // Both names are looked up before the store, so a state missing from the name table throws and
    // leaves the current state unchanged.
    LOG_INFO("Transitioning FSM from <" + stateNames.at(state.load()) + "> to <" + stateNames.at(next) + ">");
    // Stored before the LED action runs, so the action already sees the new state.
    state.store(next);
    // Built from the state table on the first transition and reused afterwards. If a state had two
    // rows, emplace would keep the first.
    static const std::unordered_map<State, LedAction> stateLedActions = [] {
        std::unordered_map<State, LedAction> actions;
        for (const StateRow& row : __stateTable()) actions.emplace(row.state, row.ledAction);
        return actions;
    }();
    const LedAction action = stateLedActions.at(next);
    // A null action means the state leaves the LED as it was. A state missing from the table
    // throws at the lookup above, outside the try block.
    if (action == nullptr) return;
    // A status LED that fails must not take the camera down with it.
    try {
        (this->*action)();
    } catch (const std::exception& e) {
        // The new state stays in force; only the LED keeps whatever it showed when the action
        // failed.
        LOG_ERROR(std::string("LED action failed: ") + e.what());
    }
}

// Network records: OrvantoSetupRecords.cpp. Uuids, reports and the motion callback: OrvantoReports.cpp.
// Dispatch: OrvantoMsgAnalysis.cpp.
