// The motion callback on a thread of its own against the main thread's start and stop
// of the clip manager and of the camera-control channel: the callback must only ever
// see each of them absent or whole. Meant for the ThreadSanitizer build.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "Advertiser.h"
#include "AudioEncoder.h"
#include "AudioTestHelpers.h"
#include "Orvanto.hpp"
#include "PersistenceManager.h"
#include "TestSupport.h"
#include "VideoEncoder.h"
#include "mediakit_test.h"

using nlohmann::json;
using namespace std::chrono_literals;

class OrvantoTestPeer {
public:
    explicit OrvantoTestPeer(Orvanto& o) : o(o) {}
    void setState(Orvanto::State s) { o.state = s; }
    std::unique_ptr<Advertiser>& advertiser() { return o.advertiser; }
    std::shared_ptr<VideoEncoder>& videoEncoder() { return o.videoEncoder; }
    std::shared_ptr<AudioEncoder>& audioEncoder() { return o.audioEncoder; }
    bool haveClipManager() { return o.clipManager != nullptr; }
    void startClipManager() { o.__startClipManager(); }
    void stopClipManager() { o.__stopClipManager(); }
    void startCameraControl() { o.__startCameraControl(); }
    void stopCameraControl() { o.__stopCameraControl(); }
    void setConnected(bool value) {
        if (o.cameraControl) o.cameraControl->connected = value;
    }
    void motion() { Orvanto::__motionEventCallback(&o); }

private:
    Orvanto& o;
};

namespace {

constexpr int kRounds = 200;

TEST(EventMutex, MotionCallbackAgainstModuleStartAndStop) {
    orvtest::ScopedBootEnv env;
    orvtest::LogCapture log;
    orvtest::TempDir sounds;
    mediakit_test::reset();
    auto& settings = PersistenceManager::getInstance();
    settings.set("dovrak_mac", "AA:BB:CC:00:11:22");
    settings.set("server_addr", "localhost");
    settings.set("server_user", "camuser");
    settings.set("server_pass", "campass1");
    // Armed, so each callback goes the whole way: event, report, alarm.
    settings.set("system_alarmed", "1");
    audiotest::soxSynth(sounds.file("alarm.wav"), 16000, 1, 0.2, "sine", 800);

    Orvanto::TestSeams seams;
    seams.buildModules = false;
    seams.rssiValues = [] { return std::array<int32_t, 3>{{0, 0, 0}}; };
    {
        Orvanto orvanto(seams);
        OrvantoTestPeer peer(orvanto);
        peer.advertiser() = std::make_unique<Advertiser>(sounds.path() + "/");
        // The smallest pictures the encoders take: the clip recorder needs both.
        const json video = {
            {"video_input", 0},
            {"video_virtual_channel", 0},
            {"video_quality", "sd"},
            {"main_stream", {{"encoder_channel", 0}, {"encoder_output_quality", "sd"}, {"encoder_output_fps", 20}}},
            {"secondary_stream", {{"encoder_channel", 1}, {"encoder_output_quality", "sd"}, {"encoder_output_fps", 20}}}};
        peer.videoEncoder() = std::make_shared<VideoEncoder>(video, false, false);
        peer.audioEncoder() = std::make_shared<AudioEncoder>(Orvanto::__defaultAudioConfig());
        peer.setState(Orvanto::Connected);

        std::atomic<bool> stop{false};
        std::atomic<int64_t> callbacks{0};
        std::thread motion([&] {
            while (!stop) {
                peer.motion();
                ++callbacks;
                // Often enough to meet every window of the main thread, without starving it.
                std::this_thread::sleep_for(50us);
            }
        });
        for (int round = 0; round < kRounds; ++round) {
            peer.startClipManager();
            peer.startCameraControl();
            peer.setConnected(true);
            std::this_thread::sleep_for(1ms);
            if (round % 2 == 0) {
                peer.stopCameraControl();
                peer.stopClipManager();
            } else {
                peer.stopClipManager();
                peer.stopCameraControl();
            }
        }
        stop = true;
        motion.join();
        EXPECT_FALSE(peer.haveClipManager());
        EXPECT_GT(callbacks.load(), 0);
        // The callback met whole modules too, not only empty members.
        EXPECT_TRUE(log.contains("Reporting motion event to video server!"));
        peer.advertiser()->stop();
    }
    mediakit_test::reset();
}

}  // namespace
