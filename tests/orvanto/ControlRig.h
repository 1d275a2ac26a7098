// Set-up shared by the in-process tests of the control object built without its media
// modules (the test constructor), whose camera-control channel never connects: what
// the camera sends is read from the channel's send list.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Advertiser.h"
#include "AudioTestHelpers.h"
#include "CameraControl.h"
#include "ClipCapture.h"
#include "Orvanto.hpp"
#include "PersistenceManager.h"
#include "RecordingChannel.h"
#include "TestSupport.h"
#include "WpaSupplicant.h"
#include "mediakit_test.h"

namespace ctlrig {

// The advertiser's sounds, a file each.
inline const char* const kSoundNames[] = {"welcome",   "show_qr",   "qr_code_read",     "config_error", "connecting",
                                          "connecting_through_eth", "connected", "connection_error", "alarm"};

// What the channel reads: the camera's MAC and the server with its credentials.
inline void seedChannelSettings(const char* mac) {
    auto& settings = PersistenceManager::getInstance();
    settings.set("dovrak_mac", mac);
    settings.set("server_addr", "localhost");
    settings.set("server_user", "camuser");
    settings.set("server_pass", "campass1");
}

// A tone of `seconds` for every advertiser sound, in dir.
inline void synthSounds(const orvtest::TempDir& dir, double seconds) {
    for (int i = 0; i < 9; ++i)
        audiotest::soxSynth(dir.file(std::string(kSoundNames[i]) + ".wav"), 16000, 1, seconds, "sine", 300 + 100 * i);
}

// A capture clock that never reaches a valid date, so the capture loop only waits.
class StoppedClock : public ClipClock {
public:
    int64_t wallNs() const override { return 1262304000LL * 1000000000LL; }  // 2010
};

// A clip manager's recorder that never gives a channel.
class NoRecorder : public RecordingChannelProvider {
public:
    std::weak_ptr<RecordingChannel> createRecordingChannel(int32_t, int32_t, int64_t) override { return {}; }
};

// No media modules, and a signal meter that reads nothing.
inline Orvanto::TestSeams seamsWithoutModules() {
    Orvanto::TestSeams seams;
    seams.buildModules = false;
    seams.rssiValues = [] { return std::array<int32_t, 3>{{0, 0, 0}}; };
    return seams;
}

// The supplicant's files, in dir.
inline WpaSupplicant::Paths supplicantPaths(const orvtest::TempDir& dir) {
    WpaSupplicant::Paths paths = WpaSupplicant::Paths::defaults();
    paths.fifoPath = dir.file("wifi_connect_fifo");
    paths.configPath = dir.file("wpa.conf");
    paths.pidPath = dir.file("wpa.pid");
    return paths;
}

// Takes everything the camera queued for the server, oldest first, as JSON.
inline std::vector<nlohmann::json> takeSent(CameraControl& channel) {
    std::vector<nlohmann::json> out;
    CameraControlMsgList& list = channel.txMessages;
    while (!list.empty()) {
        out.push_back(list.front()->toJson());
        list.pop();
    }
    return out;
}

// A test of the control object, reached through the test's own `Peer` (which gives
// advertiser(), wpaSupplicant(), cameraControl() and startCameraControl()).
template <typename Peer>
class ControlTest : public ::testing::Test {
protected:
    // The control object without media modules, its advertiser on tones of
    // `soundSeconds`, its supplicant's files in a folder of the test, and its channel.
    void makeControl(const char* mac, double soundSeconds) {
        mediakit_test::reset();
        seedChannelSettings(mac);
        synthSounds(sounds, soundSeconds);
        orvanto = std::make_unique<Orvanto>(seamsWithoutModules());
        peer = std::make_unique<Peer>(*orvanto);
        peer->advertiser() = std::make_unique<Advertiser>(sounds.path() + "/");
        peer->wpaSupplicant() = std::make_shared<WpaSupplicant>(supplicantPaths(supplicantDir));
        peer->startCameraControl();
    }

    // Everything the camera queued for the server since the last call, as JSON.
    std::vector<nlohmann::json> sent() { return takeSent(*peer->cameraControl()); }

    orvtest::ScopedBootEnv env;
    orvtest::LogCapture log;
    orvtest::TempDir sounds;
    orvtest::TempDir supplicantDir;
    std::unique_ptr<Orvanto> orvanto;
    std::unique_ptr<Peer> peer;
};

}  // namespace ctlrig
