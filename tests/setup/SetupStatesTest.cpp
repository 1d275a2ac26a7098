// The set-up states in-process, where a whole daemon cannot show them quickly: the
// year gate on a test clock, a link lost before anything was saved, a QR capture that
// cannot open, and the commissioning state's time-out and failure without a running
// supplicant. Runs in the sandbox with a private device root.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "DateGate.h"
#include "DevicePaths.h"
#include "Orvanto.hpp"
#include "PersistenceManager.h"
#include "TestKit.h"
#include "TestSupport.h"

class OrvantoTestPeer {
public:
    explicit OrvantoTestPeer(Orvanto& o) : o(o) {}
    Orvanto& o;

    void setState(Orvanto::State s) { o.state = s; }
    void makeAdvertiser() { o.advertiser = std::make_unique<Advertiser>(); }
    void setSupplicant(std::shared_ptr<WpaSupplicant> s) { o.wpaSupplicant = std::move(s); }
    // A new code was read: what states 3 and 4 leave behind.
    void codeRead(const std::string& text) {
        o.__parseQrDecoderRes(text, o.qrConfig, o.edgeMac, o.token);
        o.skipCommissioning = false;
    }
    void startTemporarySupplicant() {
        o.__startSupplicant(o.qrConfig.at("ssid").get<std::string>(), o.qrConfig.at("wpa").get<bool>(),
                            o.qrConfig.at("hidden").get<bool>(), o.qrConfig.at("psk").get<std::string>());
    }
    void setEthernetMode(bool on) { o.ethernetMode = on; }
    void setCommissioning(int32_t result) {
        o.commissioningCurl = std::make_unique<orv::CurlHandle>();
        o.commissioningResult = result;
        o.commissioningTicks = 0;
    }
    bool hasCommissioningHandle() const { return o.commissioningCurl != nullptr; }
    bool hasQrDecoder() const { return o.qrDecoder != nullptr; }
    void startQrDecoder() { o.__startQrDecoder(); }
};

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using orvtest::ScopedEnv;

std::time_t localTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

int countLines(const orvtest::LogCapture& log, const std::string& needle) {
    int n = 0;
    for (const auto& line : log.lines()) n += line.find(needle) != std::string::npos;
    return n;
}

const std::string kCode = R"({"network":{"ssid":"TestNet","wpa":true,"psk":"correct horse battery"},"token":"tok-123"})";

class SetupStatesTest : public ::testing::Test {
protected:
    SetupStatesTest()
        : fifoEnv("ORV_WPA_FIFO", dir.file("fifo")),
          scenarioEnv("ORV_WPA_SCENARIO", "sleep 0.2;send 1:127.0.10.2"),
          onStopEnv("ORV_WPA_ON_STOP", "") {
        auto& s = PersistenceManager::getInstance();
        s.set("default_server_addr", "cloud.test.invalid");
        s.set("commissioning_user", "comusr");
        s.set("commissioning_pass", "s3cret!");
        s.set("token_service_key", "K3yK3yK3yK3yK3yK3y20");
        paths.fifoPath = dir.file("fifo");
        paths.configPath = dir.file("wpa_supplicant.conf");
        paths.pidPath = dir.file("run/wpa_supplicant.wlan0.pid");
        paths.program = orv::systemProgram("wpa_supplicant");
    }
    ~SetupStatesTest() override {
        DateGate::setClock({});
        for (const char* secret : {"correct horse", "tok-123", "s3cret!", "K3yK3yK3yK3yK3yK3y20"}) {
            EXPECT_FALSE(log.contains(secret)) << secret;
        }
    }

    // A control object without its media modules, with a prompt player and a
    // supplicant of the test's own.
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

    orvtest::LogCapture log;
    orvtest::ScopedBootEnv env;
    orvtest::TempDir dir;
    ScopedEnv fifoEnv, scenarioEnv, onStopEnv;
    WpaSupplicant::Paths paths;
    std::shared_ptr<WpaSupplicant> supplicant;
};

// 2020 keeps the camera waiting without a word; the first tick in 2021 sends the
// request and moves on in that same tick.
TEST_F(SetupStatesTest, YearGate) {
    orvtest::HttpsPeer server({{"routes", json::array({{{"method", "POST"}, {"path", "/cameracommissioning/"},
                                                         {"status", 201}}})}});
    PersistenceManager::getInstance().set("server_addr", "localhost:" + std::to_string(server.port()));
    std::time_t now = localTime(2020, 12, 31, 23, 59, 59);
    DateGate::setClock([&now] { return now; });
    auto o = makeCamera();
    OrvantoTestPeer p(*o);
    p.codeRead(kCode);
    p.setState(Orvanto::WaitingDateSync);
    const size_t before = log.lines().size();
    for (int i = 0; i < 5; ++i) o->runTick();
    EXPECT_EQ(o->getState(), Orvanto::WaitingDateSync);
    EXPECT_EQ(log.lines().size(), before) << "a waiting tick logged something";
    EXPECT_TRUE(server.requests().empty());

    now = localTime(2021, 1, 1, 0, 0, 1);
    o->runTick();
    EXPECT_EQ(o->getState(), Orvanto::Commissioning);
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(log.contains("Date appears to be synched"));
    EXPECT_TRUE(log.contains("Sending commissioning!"));
    EXPECT_TRUE(p.hasCommissioningHandle());
}

// Nothing is saved during a first set-up: a lost link asks for a code again instead
// of turning to the (empty) saved networks.
TEST_F(SetupStatesTest, LinkLostBeforeAnythingWasSaved) {
    DateGate::setClock([] { return localTime(2020, 6, 1, 12, 0, 0); });
    auto o = makeCamera();
    OrvantoTestPeer p(*o);
    p.codeRead(kCode);
    p.startTemporarySupplicant();
    ASSERT_TRUE(supplicant->isRunning());
    p.setState(Orvanto::WaitingDateSync);
    // The link comes up (as the connection script reports it), then drops.
    ASSERT_TRUE(orvtest::waitFor([&] {
        o->runTick();
        return log.contains("Detected WiFi connection");
    }, 10s));
    int fd = ::open(paths.fifoPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "0", 1), 1);
    ::close(fd);
    o->runTick();
    EXPECT_EQ(o->getState(), Orvanto::AdvertisingConnectionTemporalError);
    EXPECT_FALSE(supplicant->isRunning());
    EXPECT_TRUE(log.contains("Stopping supplicant"));
    EXPECT_FALSE(log.contains("Starting WPA supplicant with internal configuration"));
}

// A QR capture that cannot open: set up again about once a second, and the 300th
// tick still ends the wait with its prompt.
TEST_F(SetupStatesTest, QrCaptureThatCannotOpen) {
    PersistenceManager::getInstance().set(
        "qr_decoder", R"({"video_input":7,"video_virtual_channel":0,"video_quality":"qr"})");
    auto o = makeCamera();
    OrvantoTestPeer p(*o);
    p.startQrDecoder();
    p.setState(Orvanto::WaitingConfig);
    // A started capture has failed once its loop has logged its start and its thread
    // ("QR Decoder") is gone.
    const auto qrThreadRuns = [] {
        DIR* d = ::opendir("/proc/self/task");
        bool found = false;
        while (dirent* e = d ? ::readdir(d) : nullptr) {
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            if (std::getline(comm, name) && name == "QR Decoder") found = true;
        }
        if (d) ::closedir(d);
        return found;
    };
    int ticks = 0;
    int starts = 1;
    while (o->getState() == Orvanto::WaitingConfig && ticks < 400) {
        const bool had = p.hasQrDecoder();
        o->runTick();
        ++ticks;
        if (!had && p.hasQrDecoder()) ++starts;
        // Time for a started capture to fail before the next tick asks, however busy
        // the machine is.
        orvtest::waitFor([&] { return countLines(log, "Started QR Decoder loop") >= starts && !qrThreadRuns(); },
                         2s);
    }
    EXPECT_EQ(o->getState(), Orvanto::AdvertisingWaitingConfig);
    EXPECT_EQ(ticks, 300);
    const int started = countLines(log, "Started QR Decoder loop");
    EXPECT_GE(started, 20);
    EXPECT_LE(started, 31) << "the capture was set up again on every tick";
    EXPECT_GE(countLines(log, "Error asking for QR Decoder finished: "), 20);
    EXPECT_TRUE(log.contains("show_qr.wav"));
    EXPECT_FALSE(p.hasQrDecoder());
}

// No outcome for 300 ticks, or a refusal: the handle is released and the camera asks
// for a code, also when no supplicant runs (an edge-only set-up).
TEST_F(SetupStatesTest, CommissioningTimeoutAndRefusalWithoutSupplicant) {
    for (int32_t result : {0, 2}) {
        SCOPED_TRACE(result);
        auto o = makeCamera();
        OrvantoTestPeer p(*o);
        p.codeRead(R"({"edge":{"mac":"AA:BB:CC:DD:EE:01"},"token":"tok-123"})");
        p.setEthernetMode(false);
        p.setCommissioning(result);
        p.setState(Orvanto::Commissioning);
        int ticks = 0;
        while (o->getState() == Orvanto::Commissioning && ticks < 400) {
            ASSERT_NO_THROW(o->runTick());
            ++ticks;
        }
        EXPECT_EQ(o->getState(), Orvanto::AdvertisingConfigError);
        EXPECT_EQ(ticks, result == 0 ? 300 : 1);
        EXPECT_FALSE(p.hasCommissioningHandle());
        EXPECT_FALSE(log.contains("Tried to stop WPA Supplicant but it is not running"));
    }
    EXPECT_TRUE(log.contains("Timeout reached waiting for curl response. Current timeout: 30 seconds"));
    EXPECT_TRUE(log.contains("Commissioning response with error. Waiting for new configuration..."));
}

}  // namespace
