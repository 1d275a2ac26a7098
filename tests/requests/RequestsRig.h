// A control object built without its media modules (the test constructor), with a
// camera-control channel that never connects: requests go straight to the
// analysers and the answers are read from the channel's send list. Each test starts
// the real modules its attributes need. The process-wide motor controller runs on a
// simulated motor device for the whole test program.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Orvanto.hpp"
#include "SimulatedSsp.h"
#include "TestSupport.h"

// Reaches the control object's private members, as only tests do.
class OrvantoTestPeer {
public:
    explicit OrvantoTestPeer(Orvanto& o) : o(o) {}
    void setState(Orvanto::State s) { o.state = s; }
    Orvanto::State state() const { return o.state.load(); }
    void analyze(const std::shared_ptr<CameraControlBaseMsg>& msg) { o.__analyzeMsg(msg); }

    std::unique_ptr<Advertiser>& advertiser() { return o.advertiser; }
    std::unique_ptr<CameraControl>& cameraControl() { return o.cameraControl; }
    std::shared_ptr<VideoEncoder>& videoEncoder() { return o.videoEncoder; }
    std::shared_ptr<AudioEncoder>& audioEncoder() { return o.audioEncoder; }
    std::unique_ptr<RtspStreamer>& rtspStreamer() { return o.rtspStreamer; }
    std::unique_ptr<NightShift>& nightShift() { return o.nightShift; }
    std::unique_ptr<MotionDetector>& motionDetector() { return o.motionDetector; }
    std::unique_ptr<RegisterTunnel>& registerTunnel() { return o.registerTunnel; }
    ClipManager* clipManager() { return o.clipManager.get(); }
    void setClipManager(std::unique_ptr<ClipManager> manager) {
        std::unique_ptr<ClipManager> old;
        {
            std::lock_guard<std::mutex> lock(o.eventMutex);
            old = std::move(o.clipManager);
            o.clipManager = std::move(manager);
        }
    }
    std::mutex& eventMutex() { return o.eventMutex; }
    void startCameraControl() { o.__startCameraControl(); }
    void startMotionDetector() { o.__startMotionDetector(); }
    bool& ethernetMode() { return o.ethernetMode; }
    std::string& interfaceIp() { return o.interfaceIp; }
    int32_t& videoServerPort() { return o.videoServerPort; }
    std::shared_ptr<CameraControlBaseMsg>& pendingStartStream() { return o.pendingStartStream; }
    const nlohmann::json& videoConfig() const { return o.videoConfig; }
    bool mirrorActive() const { return o.mirrorActive.load(); }
    bool flipActive() const { return o.flipActive.load(); }

private:
    Orvanto& o;
};

namespace reqtest {

extern const char* const kMac;

// The simulated motor device behind MotorControl::getInstance(), set up once.
std::shared_ptr<SimulatedSsp> motorDevice();
// Waits until the motors stand still with nothing queued (the simulated device
// released first).
void waitMotorIdle();

class RequestsTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Sends one request (no "args" member when args is null) and returns every
    // answer the camera queued for it, each as its compact wire text.
    std::vector<std::string> send(const std::string& msg, const nlohmann::json& args);
    // The one answer to a request as its wire text ("" when none came).
    std::string call(const std::string& msg, const nlohmann::json& args);
    // The wire text the camera must answer with.
    static std::string answer(const std::string& msg, int code, const std::string& description = "",
                              const nlohmann::json& args = nullptr);
    std::vector<std::string> warnings() const;
    std::string setting(const std::string& key) const;

    // Real modules the attribute tests need, built on demand.
    void startVideo(const std::string& mainQuality);
    void startStreamer();
    void startNightShift();
    void startClipManager();
    // Builds the control object (no media modules, the test's signal meter) with its
    // advertiser and channel.
    void makeControl();

    orvtest::ScopedBootEnv env;
    orvtest::LogCapture log;
    orvtest::TempDir work;
    std::unique_ptr<Orvanto> orvanto;
    std::unique_ptr<OrvantoTestPeer> peer;
    std::shared_ptr<std::array<std::atomic<int32_t>, 3>> rssi =
        std::make_shared<std::array<std::atomic<int32_t>, 3>>();
    int uuidCounter = 0;
};

}  // namespace reqtest
