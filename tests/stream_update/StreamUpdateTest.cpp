// The live-stream and firmware-update side of the control object, in process: the
// uplink figure, the argument and state checks of the update requests in their order,
// the bound on "Waiting for stream ok", and what follows a success answer whose updater
// cannot be built. The control object is built without its media modules (the test
// constructor) with a camera-control channel that never connects: what the camera
// sends is read from the channel's send list.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Advertiser.h"
#include "AudioTestHelpers.h"
#include "CameraControlRequestMsg.h"
#include "CameraControlResponseMsg.h"
#include "ControlRig.h"
#include "Orvanto.hpp"
#include "PersistenceManager.h"
#include "TestSupport.h"
#include "mediakit_test.h"

using nlohmann::json;
using namespace std::chrono_literals;

// Reaches the control object's private members, as only tests do.
class OrvantoTestPeer {
public:
    explicit OrvantoTestPeer(Orvanto& o) : o(o) {}
    void setState(Orvanto::State s) { o.state = s; }
    Orvanto::State state() const { return o.state.load(); }
    std::unique_ptr<Advertiser>& advertiser() { return o.advertiser; }
    std::unique_ptr<CameraControl>& cameraControl() { return o.cameraControl; }
    std::shared_ptr<WpaSupplicant>& wpaSupplicant() { return o.wpaSupplicant; }
    std::unique_ptr<Updater>& updater() { return o.updater; }
    std::shared_ptr<CameraControlBaseMsg>& pendingStartStream() { return o.pendingStartStream; }
    void startCameraControl() { o.__startCameraControl(); }
    void analyze(const std::shared_ptr<CameraControlBaseMsg>& msg) { o.__analyzeMsg(msg); }
    void tick() { o.runTick(); }
    static std::string uplinkText(uint32_t bytes) { return Orvanto::__uplinkText(bytes); }

private:
    Orvanto& o;
};

namespace {

const char* kMac = "AA:BB:CC:00:11:22";

class StreamUpdateTest : public ctlrig::ControlTest<OrvantoTestPeer> {
protected:
    void SetUp() override { makeControl(kMac, 0.2); }
    void TearDown() override {
        if (peer) peer->advertiser()->stop();
        peer.reset();
        orvanto.reset();
        mediakit_test::reset();
    }

    // Sends one request (no "args" member when args is null) and returns what the
    // camera queued for it.
    std::vector<json> send(const std::string& msg, const json& args) {
        json request = {{"type", "request"}, {"msg", msg}, {"uuid", "srv-7"}};
        if (!args.is_null()) request["args"] = args;
        peer->analyze(std::make_shared<CameraControlRequestMsg>(request));
        return sent();
    }
    static json answer(const std::string& msg, int code, const std::string& description = "",
                       const json& args = nullptr) {
        json expected = {{"type", "response"}, {"msg", msg}, {"uuid", "srv-7"}, {"retry", false}, {"errorCode", code}};
        if (!description.empty()) expected["errorDescription"] = description;
        if (!args.is_null()) expected["args"] = args;
        return expected;
    }
    size_t countLines(const std::string& text) const {
        size_t n = 0;
        for (const auto& line : log.lines())
            if (line.find(text) != std::string::npos) ++n;
        return n;
    }

};

// Bits per second of the last second's relayed bytes, as a standard stream writes a
// double; the product is taken in 32 bits, so 2^29 bytes read as nothing.
TEST(UplinkText, Table) {
    const std::vector<std::pair<uint32_t, std::string>> rows = {
        {0, "0 bps"},           {100, "800 bps"},         {128, "1024 bps"},         {129, "1.00781kbps"},
        {96000, "750kbps"},     {131072, "1024kbps"},     {131200, "1.00098Mbps"},   {1000000, "7.62939Mbps"},
        {536870912, "0 bps"},   {536870913, "8 bps"},     {134217728, "1024Mbps"},   {134217729, "1Gbps"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(OrvantoTestPeer::uplinkText(row.first), "'Measured' uplink: " + row.second) << row.first;
    }
}

// Every refusal of "reflashStart" in the order of its checks: an argument error beats
// the state, readiness beats the size. No row starts an update.
TEST_F(StreamUpdateTest, ReflashStartChecksInOrder) {
    const json good = {{"url", "https://127.0.0.1:1/b.zip"}, {"size", 100}, {"newVersion", "0.3.0"}, {"md5", "x"}};
    auto with = [&](const char* key, const json& value) {
        json args = good;
        if (value.is_discarded()) {
            args.erase(key);
        } else {
            args[key] = value;
        }
        return args;
    };
    const json missing = json::value_t::discarded;
    const std::string notNow = "Received ReflashStart requested but it is not currently posible. Cause: ";
    struct Row {
        const char* name;
        Orvanto::State state;
        json args;
        int code;
        std::string description;
    };
    const std::vector<Row> rows = {
        {"no args", Orvanto::Connected, nullptr, 1, "Arguments in message not found"},
        {"url missing", Orvanto::Connected, with("url", missing), 1, "URL argument not found or with invalid type"},
        {"url a number", Orvanto::Streaming, with("url", 5), 1, "URL argument not found or with invalid type"},
        {"size -1", Orvanto::Connected, with("size", -1), 1, "Size argument not found or with invalid type"},
        {"size 1.5", Orvanto::Connected, with("size", 1.5), 1, "Size argument not found or with invalid type"},
        {"size \"100\"", Orvanto::Connected, with("size", "100"), 1, "Size argument not found or with invalid type"},
        {"version missing", Orvanto::Connected, with("newVersion", missing), 1,
         "New version argument not found or with invalid type"},
        {"version 1.2", Orvanto::Connected, with("newVersion", "1.2"), 1, "Version format is not correct"},
        {"version 1.2.3.4", Orvanto::Connected, with("newVersion", "1.2.3.4"), 1, "Version format is not correct"},
        {"version v1.2.3", Orvanto::Connected, with("newVersion", "v1.2.3"), 1, "Version format is not correct"},
        {"version 1.2.3 + newline", Orvanto::Connected, with("newVersion", "1.2.3\n"), 1,
         "Version format is not correct"},
        {"version 1..3", Orvanto::Connected, with("newVersion", "1..3"), 1, "Version format is not correct"},
        {"version 1.2.", Orvanto::Connected, with("newVersion", "1.2."), 1, "Version format is not correct"},
        {"version empty", Orvanto::Connected, with("newVersion", ""), 1, "Version format is not correct"},
        {"same version", Orvanto::Connected, with("newVersion", "0.2.2"), 7,
         "New version is the same as in the current firmware"},
        {"md5 missing while streaming", Orvanto::Streaming, with("md5", missing), 1,
         "MD5 argument not found or with invalid type"},
        // 00.2.2 passes both version checks: the next refusal is the state's.
        {"00.2.2 while streaming", Orvanto::Streaming, with("newVersion", "00.2.2"), 7,
         notNow + "Camera is currently streaming"},
        {"too large while authenticating", Orvanto::Authenticating, with("size", 20481), 7,
         notNow + "Camera is authenticating"},
        {"while updating", Orvanto::UpdatingFirmware, good, 7, notNow + "Camera is already updating it's firmware"},
        {"while connecting", Orvanto::ConnectingSignalingChannel, good, 7,
         notNow + "Camera is not ready nor connected to signaling channel"},
        {"20481 KB", Orvanto::Connected, with("size", 20481), 7,
         "Received update bundle with size: 20481KB but the maximum size is: 20480KB"},
        {"beyond 32 bits", Orvanto::Connected, with("size", 4294967296ull), 7,
         "Received update bundle with size: 4294967296KB but the maximum size is: 20480KB"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        peer->setState(row.state);
        const auto answers = send("reflashStart", row.args);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0], answer("reflashStart", row.code, row.description));
        EXPECT_EQ(peer->state(), row.state);
        EXPECT_FALSE(peer->updater());
    }
    // The missing arguments are answered without a log line; refusals by state and size are logged.
    EXPECT_EQ(countLines("[Warning] Exception catched analyzing reflashStart"), 0u);
    EXPECT_EQ(countLines("[Warning] " + notNow + "Camera is currently streaming"), 1u);
    EXPECT_EQ(countLines("[Warning] Received update bundle with size: 20481KB"), 1u);
}

TEST_F(StreamUpdateTest, RequestForReflashAndAppVersionByState) {
    const std::vector<std::pair<Orvanto::State, std::string>> rows = {
        {Orvanto::Connected, ""},
        {Orvanto::Authenticating, "Camera is authenticating"},
        {Orvanto::Streaming, "Camera is currently streaming"},
        {Orvanto::UpdatingFirmware, "Camera is already updating it's firmware"},
        {Orvanto::ConnectingSignalingChannel, "Camera is not ready nor connected to signaling channel"},
        {Orvanto::WaitingForTunnelOk, "Camera is not ready nor connected to signaling channel"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(Orvanto::stateNames.at(row.first));
        peer->setState(row.first);
        const size_t warningsBefore = countLines("[Warning]");
        // Arguments are ignored.
        EXPECT_EQ(send("requestForReflash", {{"whatever", 1}}),
                  std::vector<json>{answer("requestForReflash", row.second.empty() ? 0 : 7, row.second)});
        EXPECT_EQ(countLines("[Warning]"), warningsBefore);  // a refusal is not logged
        EXPECT_EQ(send("appVersion", nullptr), std::vector<json>{answer("appVersion", 0, "", {{"version", "0.2.2"}})});
        EXPECT_EQ(peer->state(), row.first);
    }
    // A response of either name is not a request: dropped with a warning.
    peer->setState(Orvanto::Connected);
    peer->analyze(std::make_shared<CameraControlResponseMsg>(
        json{{"type", "response"}, {"msg", "appVersion"}, {"uuid", "x"}, {"retry", false}, {"errorCode", 0}}));
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(countLines("Received RequestAppVersion but it is not a request! Message type: response"), 1u);
}

TEST_F(StreamUpdateTest, CancelUpdateOutsideAnUpdateIsRefused) {
    peer->setState(Orvanto::Connected);
    EXPECT_EQ(send("cancelUpdate", nullptr),
              std::vector<json>{answer(
                  "cancelUpdate", 7,
                  "Received cancelUpdate request while not in UpdatingFirmware state. Current state: Connected")});
    EXPECT_EQ(peer->state(), Orvanto::Connected);
    EXPECT_EQ(countLines("Tried to stop Updater thread but it is not created"), 0u);
}

// A streamer that never delivers must not hold the camera in "Waiting for stream ok":
// after 10 s the saved request is refused, with no tunnel report, back in Connected.
TEST_F(StreamUpdateTest, WaitingForStreamGivesUpAfterTenSeconds) {
    peer->setState(Orvanto::WaitingForStreamOk);
    peer->pendingStartStream() = std::make_shared<CameraControlRequestMsg>(
        json{{"type", "request"}, {"msg", "startStream"}, {"uuid", "srv-7"}, {"args", {{"mac", kMac}, {"port", 9}}}});
    const auto start = std::chrono::steady_clock::now();
    while (peer->state() == Orvanto::WaitingForStreamOk && std::chrono::steady_clock::now() - start < 15s) {
        peer->tick();
        std::this_thread::sleep_for(100ms);
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(peer->state(), Orvanto::Connected);
    EXPECT_GE(waited, 9900ms);
    EXPECT_LT(waited, 12s);
    EXPECT_EQ(sent(), std::vector<json>{answer("startStream", 7, "Unable to start Register Tunnel")});
    EXPECT_FALSE(peer->pendingStartStream());
    EXPECT_EQ(countLines("connectionError"), 0u);
}

// The success answer is out before the updater is built; when it cannot be built (one
// exists already) the server hears of the failure, the services are tried again and
// the daemon stays in Connected instead of ending.
TEST_F(StreamUpdateTest, UpdaterThatCannotBeBuiltIsReportedAfterTheAnswer) {
    UpdateRequest elsewhere;
    elsewhere.url = "https://127.0.0.1:1/other.zip";
    Updater::Locations where = Updater::Locations::device();
    orvtest::TempDir dir;
    where.bundleFile = dir.file("b.zip");
    where.unpackDir = dir.file("unpacked");
    where.updatedFilesRecord = dir.file("updated");
    Updater occupying(elsewhere, where);

    peer->setState(Orvanto::Connected);
    const auto answers = send("reflashStart", {{"url", "https://127.0.0.1:1/b.zip"},
                                               {"size", 100},
                                               {"newVersion", "0.3.0"},
                                               {"md5", "0123456789abcdef0123456789abcdef"}});
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0], answer("reflashStart", 0));
    EXPECT_EQ(answers[1]["type"], "report");
    EXPECT_EQ(answers[1]["msg"], "reflashStatus");
    EXPECT_EQ(answers[1]["args"],
              (json{{"error", true}, {"status", 2}, {"errorDescription", "Internal error in updater module"}}));
    EXPECT_EQ(peer->state(), Orvanto::Connected);
    EXPECT_FALSE(peer->updater());
    EXPECT_EQ(countLines("Cannot start the updater: Tried to create more than one Updater"), 1u);
    // The services were stopped for the update and started again (they fail here: no encoders).
    EXPECT_EQ(countLines("Tried to stop RTSP Server thread but it is not created"), 1u);
    EXPECT_EQ(countLines("Cannot restart the RTSP server: "), 1u);
}

}  // namespace
