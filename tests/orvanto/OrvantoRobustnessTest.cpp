// The control object in-process against system programs that hang (host stand-ins
// told to through ORV_STANDIN_HANG) and a stop request, and a new set-up code after
// an edge negotiation that led nowhere. Runs in the sandbox with a private device root.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "DevicePaths.h"
#include "Orvanto.hpp"
#include "PersistenceManager.h"
#include "Process.h"
#include "QrPictures.h"
#include "TestSupport.h"
#include "mediakit_test.h"

class OrvantoTestPeer {
public:
    explicit OrvantoTestPeer(Orvanto& o) : o(o) {}
    Orvanto& o;

    void setState(Orvanto::State s) { o.state = s; }
    void makeAdvertiser() { o.advertiser = std::make_unique<Advertiser>(); }
    void setSupplicant(std::shared_ptr<WpaSupplicant> s) { o.wpaSupplicant = std::move(s); }
    void setEdgeNetwork(const EdgeNegotiationResult& r) { o.edgeNetwork = r; }
    void setEthernetMode(bool on) { o.ethernetMode = on; }
    void codeRead(const std::string& text) { o.__parseQrDecoderRes(text, o.qrConfig, o.edgeMac, o.token); }
    void startTemporarySupplicant() {
        o.__startSupplicant(o.qrConfig.at("ssid").get<std::string>(), o.qrConfig.at("wpa").get<bool>(),
                            o.qrConfig.at("hidden").get<bool>(), o.qrConfig.at("psk").get<std::string>());
    }
    void startQrDecoder() { o.__startQrDecoder(); }
    void savePersistentConfig() { o.__savePersistentConfig(); }
    void issueReboot() { o.__issueReboot(); }
};

namespace {

using namespace std::chrono_literals;
using orvtest::ScopedEnv;

const std::string kCode = R"({"network":{"ssid":"TestNet","wpa":true,"psk":"correct horse battery"},"token":"tok-123"})";

// The daemon's stop flag as main hands it out, cleared by a thread of its own.
class StopRequest {
public:
    StopRequest() {
        Orvanto::watchStopFlag(&running);
        orv::watchProcessStopFlag(&running);
    }
    ~StopRequest() {
        if (thread.joinable()) thread.join();
        orv::watchProcessStopFlag(nullptr);
        Orvanto::watchStopFlag(nullptr);
    }
    void after(std::chrono::milliseconds delay) {
        thread = std::thread([this, delay] {
            std::this_thread::sleep_for(delay);
            running = false;
        });
    }
    std::atomic<bool> running{true};

private:
    std::thread thread;
};

class OrvantoRobustnessTest : public ::testing::Test {
protected:
    OrvantoRobustnessTest()
        : fifoEnv("ORV_WPA_FIFO", dir.file("fifo")),
          scenarioEnv("ORV_WPA_SCENARIO", "sleep 0.2;send 1:127.0.10.2"),
          onStopEnv("ORV_WPA_ON_STOP", "") {
        auto& s = PersistenceManager::getInstance();
        s.set("default_server_addr", "cloud.test.invalid");
        paths.fifoPath = dir.file("fifo");
        paths.configPath = dir.file("wpa_supplicant.conf");
        paths.pidPath = dir.file("run/wpa_supplicant.wlan0.pid");
        paths.program = orv::systemProgram("wpa_supplicant");
    }

    std::unique_ptr<Orvanto> makeCamera() {
        Orvanto::TestSeams seams;
        seams.buildModules = false;
        seams.rssiValues = [] { return std::array<int32_t, 3>{{0, 0, 0}}; };
        auto o = std::make_unique<Orvanto>(seams);
        OrvantoTestPeer p(*o);
        p.makeAdvertiser();
        supplicant = std::make_shared<WpaSupplicant>(paths);
        p.setSupplicant(supplicant);
        return o;
    }

    static bool ranStandIn(const std::string& line) {
        return orvtest::readFile(orv::devicePath("/run/host-standins.log")).find(line) != std::string::npos;
    }

    orvtest::LogCapture log;
    orvtest::ScopedBootEnv env;
    orvtest::TempDir dir;
    ScopedEnv fifoEnv, scenarioEnv, onStopEnv;
    WpaSupplicant::Paths paths;
    std::shared_ptr<WpaSupplicant> supplicant;
};

// A settings tool that hangs: the read fails after 10 s instead of reading as
// "unset"; a write that hangs ends with the stop request.
TEST_F(OrvantoRobustnessTest, SettingsToolsThatHang) {
    auto& settings = PersistenceManager::getInstance();
    {
        ScopedEnv hang("ORV_STANDIN_HANG", "fw_printenv");
        try {
            settings.get("video_config");
            ADD_FAILURE() << "a read that never finished returned";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Error getting environment variable: fw_printenv video_config did not finish "
                                   "within 10 s");
        }
        EXPECT_TRUE(log.contains("fw_printenv did not finish within 10 s: killed")) << log.text();
    }
    {
        ScopedEnv hang("ORV_STANDIN_HANG", "fw_setenv");
        StopRequest stop;
        stop.after(300ms);
        try {
            settings.set("night_mode_auto", "1");
            ADD_FAILURE() << "a write that never finished returned";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Error setting environment variable: fw_setenv night_mode_auto was stopped by "
                                   "the stop request");
        }
        EXPECT_FALSE(stop.running.load());
        EXPECT_TRUE(log.contains("fw_setenv still running at the stop request: killed")) << log.text();
    }
    EXPECT_EQ(settings.get("night_mode_auto"), "");
}

// The link is up and the time service restart hangs: after 10 s it is killed and the
// set-up goes on to the date wait.
TEST_F(OrvantoRobustnessTest, TimeServiceRestartThatHangs) {
    ScopedEnv hang("ORV_STANDIN_HANG", "ntpd");
    auto o = makeCamera();
    OrvantoTestPeer p(*o);
    p.codeRead(kCode);
    p.startTemporarySupplicant();
    p.setState(Orvanto::ConnectingToTemporalConfig);
    ASSERT_TRUE(orvtest::waitFor([&] {
        o->runTick();
        return o->getState() != Orvanto::ConnectingToTemporalConfig;
    }, 30s));
    EXPECT_EQ(o->getState(), Orvanto::WaitingDateSync);
    EXPECT_TRUE(ranStandIn("ntpd restart"));
    EXPECT_TRUE(log.contains("/etc/init.d/ntpd did not finish within 10 s: killed")) << log.text();
}

// "sync" after the set-up records hangs: the stop request ends the wait.
TEST_F(OrvantoRobustnessTest, SyncThatHangsEndsWithTheStopRequest) {
    ScopedEnv hang("ORV_STANDIN_HANG", "sync");
    auto o = makeCamera();
    OrvantoTestPeer p(*o);
    p.codeRead(kCode);
    p.setEthernetMode(true);
    StopRequest stop;
    stop.after(300ms);
    p.savePersistentConfig();
    EXPECT_FALSE(stop.running.load());
    EXPECT_EQ(PersistenceManager::getInstance().get("persistent_config"), R"({"ethernet":true})");
    EXPECT_TRUE(ranStandIn("sync"));
    EXPECT_TRUE(log.contains("sync still running at the stop request: killed")) << log.text();
}

// After the reboot program the daemon waits for the end; a reboot program that
// hangs does not keep the stop request waiting.
TEST_F(OrvantoRobustnessTest, RebootWaitsForTheEndAndAHangingOneYieldsToTheStop) {
    auto o = makeCamera();
    OrvantoTestPeer p(*o);
    {
        StopRequest stop;
        stop.after(1500ms);
        p.issueReboot();
        EXPECT_FALSE(stop.running.load()) << "returned before the stop request";
        EXPECT_FALSE(log.contains("The reboot command failed"));
    }
    {
        ScopedEnv hang("ORV_STANDIN_HANG", "reboot");
        StopRequest stop;
        stop.after(300ms);
        p.issueReboot();
        EXPECT_FALSE(stop.running.load());
        EXPECT_TRUE(log.contains("reboot still running at the stop request: killed")) << log.text();
        EXPECT_TRUE(log.contains("The reboot command failed"));
    }
}

// A new code starts a new set-up: a network an edge device handed out in an earlier
// attempt that failed is not saved beside the new code's network.
TEST_F(OrvantoRobustnessTest, NewCodeForgetsTheEdgeNetworkOfAnEarlierAttempt) {
    mediakit_test::reset();
    const std::string code = qrtest::setupPayload("HomeNet", "secret123", "tok-new");
    mediakit_test::setViSourceLuma(2, qrtest::kWidth, qrtest::kHeight, qrtest::frameWith(qrtest::qrCode(code)));
    auto o = makeCamera();
    OrvantoTestPeer p(*o);
    EdgeNegotiationResult earlier;
    earlier.valid = true;
    earlier.ssid = "EdgeNet";
    earlier.psk = "edge-pass-1";
    earlier.wpa = true;
    p.setEdgeNetwork(earlier);

    p.startQrDecoder();
    p.setState(Orvanto::WaitingConfig);
    ASSERT_TRUE(orvtest::waitFor([&] {
        o->runTick();
        return o->getState() != Orvanto::WaitingConfig;
    }, 30s));
    ASSERT_EQ(o->getState(), Orvanto::AdvertisingQrCodeRead);

    p.setEthernetMode(false);
    p.savePersistentConfig();
    const std::string saved = PersistenceManager::getInstance().get("wpa_supplicant_conf");
    EXPECT_NE(saved.find("HomeNet"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("EdgeNet"), std::string::npos) << saved;
    EXPECT_EQ(saved.find(orvtest::hex("EdgeNet")), std::string::npos) << saved;
    EXPECT_EQ(saved.find("priority=10"), std::string::npos) << saved;
    mediakit_test::reset();
}

}  // namespace
