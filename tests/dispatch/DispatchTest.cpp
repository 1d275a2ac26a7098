// Dispatch of server messages, the "connection" answer, the camera's own reports and the
// motion callback, on a control object built without its media modules (the test
// constructor) and a camera-control channel that is never connected: what the camera
// sends is read from the channel's send list.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Advertiser.h"
#include "AudioTestHelpers.h"
#include "CameraControlReportMsg.h"
#include "CameraControlRequestMsg.h"
#include "CameraControlResponseMsg.h"
#include "ClipManager.h"
#include "ControlRig.h"
#include "DateGate.h"
#include "MotorControl.h"
#include "Orvanto.hpp"
#include "PersistenceManager.h"
#include "TestSupport.h"
#include "mediakit_test.h"

using nlohmann::json;
using namespace std::chrono_literals;

// Reaches the control object's private members, as only tests do.
class OrvantoTestPeer {
public:
    // Keeps a reference only, so the control object must outlive the peer; TearDown releases the
    // peer first.
    explicit OrvantoTestPeer(Orvanto& o) : o(o) {}
    // Writes the state directly, without running any of the steps that normally lead to it, so a
    // test must set up whatever else that state needs.
    void setState(Orvanto::State s) { o.state = s; }
    Orvanto::State state() const { return o.state.load(); }
    std::unique_ptr<Advertiser>& advertiser() { return o.advertiser; }
    std::unique_ptr<CameraControl>& cameraControl() { return o.cameraControl; }
    std::shared_ptr<WpaSupplicant>& wpaSupplicant() { return o.wpaSupplicant; }
    std::mutex& eventMutex() { return o.eventMutex; }
    const std::string& cameraMac() const { return o.cameraMac; }
    // Copies the keys as plain numbers, to be compared with the numbers printed in the dispatch
    // warning.
    std::vector<int32_t> analyserKeys() const {
        std::vector<int32_t> out;
        for (const auto& row : o.msgAnalyzers) out.push_back(static_cast<int32_t>(row.first));
        return out;
    }
    void startCameraControl() { o.__startCameraControl(); }
    void stopCameraControl() { o.__stopCameraControl(); }
    void stopClipManager() { o.__stopClipManager(); }
    // Swaps the manager under eventMutex but destroys the old one after the lock is released,
    // since old is declared outside the inner block. Destroying it under the lock could deadlock
    // if its shutdown waited for something that needs the same mutex. Passing null removes the
    // manager.
    void setClipManager(std::unique_ptr<ClipManager> manager) {
        std::unique_ptr<ClipManager> old;
        {
            std::lock_guard<std::mutex> lock(o.eventMutex);
            old = std::move(o.clipManager);
            o.clipManager = std::move(manager);
        }
    }
    ClipManager* clipManager() { return o.clipManager.get(); }
    void analyze(const std::shared_ptr<CameraControlBaseMsg>& msg) { o.__analyzeMsg(msg); }
    void tick() { o.runTick(); }
    void reportUpdateStatus(int s) { o.__reportUpdateStatus(s); }
    void reportUpdateError(int r) { o.__reportUpdateError(r); }
    void informTunnel(int32_t s) { o.__informRegisterTunnelFinishStatus(s); }
    // Goes through the static callback with the object as its context pointer, the way a C-style
    // callback receives it.
    void motion() { Orvanto::__motionEventCallback(&o); }

private:
    Orvanto& o;
};

// Reads the clip capture's pending event, which the capture loop of these tests never
// consumes (its clock stays before the valid-date year).
class ClipCaptureProbe {
public:
    static int32_t pendingEvent(ClipCapture& c) { return c.pendingEvent.load(); }
};

namespace {

const char* kMac = "AA:BB:CC:00:11:22";
// 8-4-4-4-12 lower-case hex digits, version 4, variant 8, 9, a or b.
bool isUuid(const std::string& u) {
    // The length is checked first, which keeps the fixed positions 14 and 19 below within the
    // string.
    if (u.size() != 36) return false;
    for (size_t i = 0; i < u.size(); ++i) {
        const char c = u[i];
        // Groups of 8, 4, 4, 4 and 12 digits put the dashes at 8, 13, 18 and 23: 8, then 8+1+4,
        // 13+1+4 and 18+1+4.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    // Position 14 opens the third group and holds the version; position 19 opens the fourth and
    // holds the variant.
    return u[14] == '4' && std::string("89ab").find(u[19]) != std::string::npos;
}

using ctlrig::NoRecorder;
using ctlrig::StoppedClock;

// Builds a server answer. Without a description the key is absent, which is what leads to the
// "(Empty error description)" log text.
json response(const std::string& msg, int code, const json& description = nullptr) {
    json j = {{"type", "response"}, {"msg", msg}, {"uuid", "srv-1"}, {"retry", false}, {"errorCode", code}};
    if (!description.is_null()) j["errorDescription"] = description;
    return j;
}

// Gives each test a fresh control object and the helpers to read what it sent, logged and played.
class DispatchTest : public ctlrig::ControlTest<OrvantoTestPeer> {
protected:
    void SetUp() override { makeControl(kMac, 0.4); }
    // The clip manager goes first and the sound is stopped while the control object still exists.
    // The peer is released before the object it refers to. The motor control is a shared instance,
    // so its auto-panning flag is put back for the next test.
    void TearDown() override {
        if (peer) {
            peer->setClipManager(nullptr);
            silence();
        }
        peer.reset();
        orvanto.reset();
        MotorControl::getInstance().autoPanning(false);
        mediakit_test::reset();
    }

    CameraControl& channel() { return *peer->cameraControl(); }
    // Returns the text after "[Warning] ", which is 10 characters long, so tests can compare whole
    // messages without the log prefix.
    std::vector<std::string> warnings() const {
        std::vector<std::string> out;
        for (const auto& line : log.lines())
            if (line.find("[Warning]") != std::string::npos) out.push_back(line.substr(line.find("[Warning] ") + 10));
        return out;
    }
    // Stopping is not taken as immediate: this polls until no sound is current, for up to 10
    // seconds. Later checks for AdvertiserSound::None depend on it.
    void silence() {
        peer->advertiser()->stop();
        ASSERT_TRUE(orvtest::waitFor(
            [&] { return peer->advertiser()->getCurrentSound() == AdvertiserSound::None; }, 10s));
    }

    orvtest::TempDir clipDir;
};

TEST_F(DispatchTest, UnknownNameGetsTwoWarningsAndNoAnswer) {
    peer->setState(Orvanto::Connected);
    // Set-up may already have logged warnings, so only those added after this count are examined.
    const size_t before = warnings().size();
    peer->analyze(std::make_shared<CameraControlReportMsg>(
        json{{"type", "report"}, {"msg", "eventDetected"}, {"uuid", "u"}, {"args", {{"cause", "motion"}}}}));
    const auto logged = warnings();
    ASSERT_EQ(logged.size(), before + 2);
    EXPECT_EQ(logged[before],
              "Message with name \"eventDetected\"(13) not found on map analysis. Current state: Connected");
    const std::string& contents = logged[before + 1];
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    ASSERT_EQ(contents.rfind("Current map contents: ", 0), 0u) << contents;
    // Keeps the size minus 2 below from wrapping around, as it is unsigned.
    ASSERT_GE(contents.size(), 2u);
    EXPECT_EQ(contents.substr(contents.size() - 2), ", ") << contents;
    // Every key of the map, each once, in the map's own order.
    std::multiset<int32_t> listed;
    std::istringstream in(contents.substr(std::string("Current map contents: ").size()));
    for (std::string item; std::getline(in, item, ',');) {
        // The text ends in ", ", so the last piece is a single blank, which std::stoi would reject
        // with an exception.
        if (item.find_first_not_of(' ') == std::string::npos) continue;
        listed.insert(std::stoi(item));
    }
    const auto keys = peer->analyserKeys();
    EXPECT_EQ(listed, std::multiset<int32_t>(keys.begin(), keys.end()));
    // 13 is the number printed for the unknown message, so it must be missing from the list of
    // handled keys.
    EXPECT_EQ(listed.count(13), 0u);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(peer->state(), Orvanto::Connected);
}

// A request named "connection" is the wrong kind here, as the camera expects a response. It may
// cause the warning only: no answer, no state change and no sound.
TEST_F(DispatchTest, ConnectionOfTheWrongKindChangesNothing) {
    peer->setState(Orvanto::Authenticating);
    peer->analyze(std::make_shared<CameraControlRequestMsg>(
        json{{"type", "request"}, {"msg", "connection"}, {"uuid", "u"}, {"args", {{"mac", kMac}}}}));
    EXPECT_TRUE(log.contains("Received Connection but it is not a response! Message type: request"));
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(peer->state(), Orvanto::Authenticating);
    EXPECT_EQ(peer->advertiser()->getCurrentSound(), AdvertiserSound::None);

    // What an analyser lets through stays in the dispatch: logged, the main loop goes on.
    peer->setState(static_cast<Orvanto::State>(99));
    // The state was set to 99 so that handling the answer throws. The exception must end inside
    // the dispatch and show up in the log.
    EXPECT_NO_THROW(peer->analyze(std::make_shared<CameraControlResponseMsg>(response("connection_OK", 0))));
    EXPECT_TRUE(log.contains("Exception catched analyzing connection: "));
    EXPECT_TRUE(sent().empty());
}

// Walks one control object through the whole sequence: first request, two refusals, acceptance,
// then late answers. The order matters, because each part starts from the state the previous one
// left.
TEST_F(DispatchTest, ConnectionAnswerTable) {
    // State 14 with the channel up sends the first request and moves to 15.
    peer->setState(Orvanto::ConnectingSignalingChannel);
    // Set by hand, as no real connection is ever made; the next tick reads this flag.
    channel().connected = true;
    peer->tick();
    ASSERT_EQ(peer->state(), Orvanto::Authenticating);
    EXPECT_TRUE(log.contains("Connection of signaling channel stablished"));
    // Reading the list also empties it, so each later call shows only what was sent since the one
    // before.
    auto first = sent();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0]["type"], "request");
    EXPECT_EQ(first[0]["msg"], "connection");
    EXPECT_EQ(first[0]["args"], (json{{"mac", kMac}}));
    const std::string firstUuid = first[0]["uuid"];
    EXPECT_TRUE(isUuid(firstUuid)) << firstUuid;

    // Refused without a description: warning, a new request with a new uuid about 1 s later.
    const auto start = std::chrono::steady_clock::now();
    peer->analyze(std::make_shared<CameraControlResponseMsg>(response("connection_OK", 5)));
    const auto took = std::chrono::steady_clock::now() - start;
    // The wait happens inside the analyze call, so timing that call measures the delay. The lower
    // bound sits 10 ms under a second to allow for rounding, and the upper one leaves room for a
    // slow machine.
    EXPECT_GE(took, 990ms);
    EXPECT_LT(took, 3s);
    EXPECT_TRUE(log.contains("Error in authentication: (Empty error description)"));
    EXPECT_TRUE(log.contains("Retrying authentication..."));
    EXPECT_TRUE(log.contains("Transitioning FSM from <Authenticating> to <Authenticating>"));
    auto retry = sent();
    ASSERT_EQ(retry.size(), 1u);
    EXPECT_EQ(retry[0]["msg"], "connection");
    EXPECT_EQ(retry[0]["type"], "request");
    EXPECT_EQ(retry[0]["args"], (json{{"mac", kMac}}));
    // Each attempt needs a uuid of its own; only the uuid differs, while the name and the
    // arguments stay the same.
    EXPECT_NE(retry[0]["uuid"], firstUuid);
    EXPECT_TRUE(isUuid(retry[0]["uuid"].get<std::string>()));
    EXPECT_EQ(peer->state(), Orvanto::Authenticating);
    EXPECT_EQ(peer->advertiser()->getCurrentSound(), AdvertiserSound::None);

    // A description is logged as it came.
    peer->analyze(std::make_shared<CameraControlResponseMsg>(response("connection_OK", 2, "Unknown camera")));
    EXPECT_TRUE(log.contains("Error in authentication: Unknown camera"));
    // A refusal with a description is retried just like one without, so another request has gone
    // out.
    EXPECT_EQ(sent().size(), 1u);

    // Accepted: prompt 7 and Advertising connected, nothing sent.
    peer->analyze(std::make_shared<CameraControlResponseMsg>(response("connection_OK", 0)));
    EXPECT_EQ(peer->state(), Orvanto::AdvertisingConnected);
    EXPECT_EQ(peer->advertiser()->getCurrentSound(), AdvertiserSound::Connected);
    EXPECT_TRUE(sent().empty());
    // The Connected prompt must be over before the checks below, which expect no sound at all.
    silence();

    // An answer outside Authenticating: the warning only.
    peer->setState(Orvanto::Connected);
    // Both an acceptance and a refusal are tried, since neither may act outside Authenticating: no
    // prompt, no retry and no change of state.
    for (int code : {0, 5}) {
        peer->analyze(std::make_shared<CameraControlResponseMsg>(response("connection_OK", code)));
        EXPECT_EQ(peer->state(), Orvanto::Connected);
        EXPECT_TRUE(sent().empty());
        EXPECT_EQ(peer->advertiser()->getCurrentSound(), AdvertiserSound::None);
    }
    EXPECT_TRUE(
        log.contains("Received Connection response while not in Authenticating state. Current state: Connected"));
}

// A failed channel is replaced within a single tick, and the state stays at
// ConnectingSignalingChannel so that later ticks watch the new one.
TEST_F(DispatchTest, ChannelErrorRecreatesTheChannelInState14) {
    peer->setState(Orvanto::ConnectingSignalingChannel);
    peer->tick();  // neither up nor failed: nothing happens
    EXPECT_EQ(peer->state(), Orvanto::ConnectingSignalingChannel);
    // Raises the error flag by hand on the current channel. That object is replaced in the next
    // tick, so a reference to it must not be kept beyond that point.
    channel().connectionError = true;
    peer->tick();
    EXPECT_TRUE(log.contains("Connection of signaling channel resulted in an error. Retrying connection..."));
    // The whole channel was made again, and asked to connect.
    ASSERT_TRUE(peer->cameraControl());
    EXPECT_TRUE(log.contains("Camera control destroyed"));
    EXPECT_EQ(peer->state(), Orvanto::ConnectingSignalingChannel);
}

// Each row makes one call and names the single report it must send. Updater states 2, 4, 5 and 6
// become status 0, 1, 2 and 3, while 0, 1 and 3 send nothing.
TEST_F(DispatchTest, ReportRows) {
    struct Row {
        const char* what;
        std::function<void()> call;
        json args;  // null: nothing is sent
        const char* msg;
    };
    const std::string cause = "Register tunnel finished unexpectedly. Exit status: ";
    std::vector<Row> rows = {
        {"updater state 0", [&] { peer->reportUpdateStatus(0); }, nullptr, ""},
        {"updater state 1", [&] { peer->reportUpdateStatus(1); }, nullptr, ""},
        {"updater state 2", [&] { peer->reportUpdateStatus(2); }, {{"status", 0}, {"error", false}}, "reflashStatus"},
        {"updater state 3", [&] { peer->reportUpdateStatus(3); }, nullptr, ""},
        {"updater state 4", [&] { peer->reportUpdateStatus(4); }, {{"status", 1}, {"error", false}}, "reflashStatus"},
        {"updater state 5", [&] { peer->reportUpdateStatus(5); }, {{"status", 2}, {"error", false}}, "reflashStatus"},
        {"updater state 6", [&] { peer->reportUpdateStatus(6); }, {{"status", 3}, {"error", false}}, "reflashStatus"},
    };
    const std::vector<std::pair<int, std::string>> results = {
        {1, "URL Not found"},
        {2, "Error downloading file"},
        {3, "MD5 hash differs"},
        {4, "Error decompressing the bundle file"},
        {5, "Internal error in updater module"},
        {6, "Signature file check failed"},
        {7, "Signature file not found in update bundle"},
        {8, "Update stopped externally"},
    };
    for (const auto& r : results) {
        // An error is reported with the status of the phase it belongs to: results 1 and 2 give 0,
        // result 3 gives 1, and 4 to 8 give 2. Result 3 thus sends status 1 with "MD5 hash
        // differs".
        const int status = r.first <= 2 ? 0 : r.first == 3 ? 1 : 2;
        // The number is copied into the lambda because the rows run after this loop has ended.
        rows.push_back({"updater result", [&, n = r.first] { peer->reportUpdateError(n); },
                        {{"status", status}, {"error", true}, {"errorDescription", r.second}}, "reflashStatus"});
    }
    // Numbers without a text of their own are printed as they are: 9 gives "Register tunnel
    // finished unexpectedly. Exit status: Weird finish status: 9". The value 0 is reported as a
    // connectionError too, with "FinishOk" at the end.
    const std::vector<std::pair<int32_t, std::string>> tunnel = {
        {0, "FinishOk"},
        {1, "RTSP Retries overflow"},
        {2, "Video server retries overflow"},
        {3, "RTSP Socket suddenly closed while receiving"},
        {4, "RTSP Socket suddenly closed while sending"},
        {5, "Video Socket suddenly closed while receiving"},
        {6, "Video Socket suddenly closed while sending"},
        {7, "Unknown finish status"},
        {9, "Weird finish status: 9"},
        {-1, "Weird finish status: -1"},
    };
    for (const auto& t : tunnel) {
        rows.push_back({"tunnel finish", [&, n = t.first] { peer->informTunnel(n); },
                        {{"mac", kMac}, {"cause", cause + t.second}}, "connectionError"});
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.what) + " " + row.args.dump());
        row.call();
        const auto out = sent();
        // The list was read before this test, so even a silent row has its messages checked and
        // cleared.
        if (row.args.is_null()) {
            EXPECT_TRUE(out.empty());
            continue;
        }
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0]["type"], "report");
        EXPECT_EQ(out[0]["msg"], row.msg);
        EXPECT_EQ(out[0]["args"], row.args);
        EXPECT_TRUE(isUuid(out[0]["uuid"].get<std::string>()));
        // Tunnel reports must also leave their cause in the log; the updater rows have no such
        // check.
        if (std::string(row.msg) == "connectionError") {
            EXPECT_TRUE(log.contains(row.args["cause"].get<std::string>()));
        }
    }
}

// Runs every combination of the five conditions and compares three effects: the event left for the
// clip capture, the report to the server and the alarm sound. Auto-panning suppresses all three,
// and so does having no clip manager.
TEST_F(DispatchTest, MotionMatrix) {
    struct Outcome {
        bool pending, report, alarm;
    };
    int rows = 0;
    for (bool autoPan : {false, true})
        for (bool haveClips : {false, true})
            for (bool armed : {false, true})
                for (bool connected : {false, true})
                    for (Orvanto::State state : {Orvanto::Authenticating, Orvanto::Connected, Orvanto::Streaming}) {
                        SCOPED_TRACE(::testing::Message() << "autoPan " << autoPan << " clips " << haveClips
                                                          << " armed " << armed << " connected " << connected
                                                          << " state " << int(state));
                        ++rows;
                        // Both values are written before the manager is created, since it takes
                        // its alarm state from them; the assertion below confirms this for
                        // system_alarmed. Clearing alarm_active matters because an alarm that is
                        // already active plays no sound, so an earlier row could silence this one.
                        PersistenceManager::getInstance().set("system_alarmed", armed ? "1" : "0");
                        PersistenceManager::getInstance().set("alarm_active", "0");
                        if (haveClips) {
                            ClipCapture::Options options;
                            options.clipDir = clipDir.path() + "/";
                            // The stopped clock keeps the capture loop from consuming the event,
                            // so it is still pending when the row checks it.
                            options.clock = std::make_shared<StoppedClock>();
                            options.startUploader = false;
                            peer->setClipManager(std::make_unique<ClipManager>(std::make_shared<NoRecorder>(), options));
                            ASSERT_EQ(peer->clipManager()->isSystemAlarmed(), armed);
                        } else {
                            peer->setClipManager(nullptr);
                        }
                        MotorControl::getInstance().autoPanning(autoPan);
                        channel().connected = connected;
                        peer->setState(state);
                        // Throws away anything still in the send list, so the count below belongs
                        // to this motion event alone.
                        sent();

                        peer->motion();

                        // Only the report depends on the channel and the state. With clips, armed,
                        // connected and no auto-panning but in Authenticating, the event is
                        // pending and the alarm sounds, yet nothing is sent. Disarmed, only the
                        // pending event remains.
                        const Outcome expected{
                            !autoPan && haveClips,
                            !autoPan && haveClips && armed && connected && state != Orvanto::Authenticating,
                            !autoPan && haveClips && armed,
                        };
                        // haveClips comes first so that a missing manager is never dereferenced.
                        const bool pending =
                            haveClips && ClipCaptureProbe::pendingEvent(*peer->clipManager()) == ClipEventType::Motion;
                        EXPECT_EQ(pending, expected.pending);
                        const auto out = sent();
                        EXPECT_EQ(out.size(), expected.report ? 1u : 0u);
                        if (!out.empty()) {
                            EXPECT_EQ(out[0]["type"], "report");
                            EXPECT_EQ(out[0]["msg"], "eventDetected");
                            EXPECT_EQ(out[0]["args"], (json{{"cause", "motion"}, {"mac", kMac}}));
                        }
                        // Compares two booleans, so an alarm that sounds when it should not fails
                        // just as a missing one does.
                        EXPECT_EQ(peer->advertiser()->getCurrentSound() == AdvertiserSound::Alarm, expected.alarm);
                        // Ends the alarm before the next combination, which may expect silence.
                        silence();
                    }
    // 2 x 2 x 2 x 2 x 3 combinations make 48; this guards against a loop being cut short.
    EXPECT_EQ(rows, 48);
}

// Three cases on one control object: a prompt is playing, the alarm is playing, and the alarm is
// already marked active while nothing plays.
TEST_F(DispatchTest, AlarmTakesThePlaceOfAPromptAndNeverTwice) {
    PersistenceManager::getInstance().set("system_alarmed", "1");
    ClipCapture::Options options;
    options.clipDir = clipDir.path() + "/";
    options.clock = std::make_shared<StoppedClock>();
    options.startUploader = false;
    peer->setClipManager(std::make_unique<ClipManager>(std::make_shared<NoRecorder>(), options));
    peer->setState(Orvanto::Connected);

    // A prompt plays: it is stopped and the alarm follows it.
    peer->advertiser()->advertise(AdvertiserSound::Connected, false);
    ASSERT_EQ(peer->advertiser()->getCurrentSound(), AdvertiserSound::Connected);
    // The alarm must already be the current sound when this call returns, as the check follows
    // without any wait.
    peer->motion();
    EXPECT_EQ(peer->advertiser()->getCurrentSound(), AdvertiserSound::Alarm);
    EXPECT_TRUE(log.contains("System alarmed, playing alarm sound"));

    // The alarm already plays: nothing changes.
    peer->motion();
    EXPECT_EQ(peer->advertiser()->getCurrentSound(), AdvertiserSound::Alarm);
    silence();

    // The alarm is already active (an earlier event): no sound.
    PersistenceManager::getInstance().set("alarm_active", "1");
    // The stored value was changed after the first manager was built, so a new one is created to
    // pick it up. The assertion that follows proves it did before the motion event is sent.
    peer->setClipManager(std::make_unique<ClipManager>(std::make_shared<NoRecorder>(), options));
    ASSERT_TRUE(peer->clipManager()->isAlarmActive());
    peer->motion();
    EXPECT_EQ(peer->advertiser()->getCurrentSound(), AdvertiserSound::None);
}

TEST_F(DispatchTest, ConnectedGoesBackToConnectingWhenTheSocketDrops) {
    peer->setState(Orvanto::Connected);
    // The tick with the channel up shows that Connected is stable, so the later change can only
    // come from the dropped connection.
    channel().connected = true;
    peer->tick();
    EXPECT_EQ(peer->state(), Orvanto::Connected);
    // The socket goes down: back to connecting the channel.
    channel().connected = false;
    peer->tick();
    EXPECT_TRUE(log.contains("Detected WebSocket disconnection"));
    EXPECT_EQ(peer->state(), Orvanto::ConnectingSignalingChannel);
}

// Drives the tick with a clock the test controls, so minutes pass without waiting.
TEST_F(DispatchTest, ClockNeverSetIsLoggedOnceAMinute) {
    std::time_t now = 1590969600;  // 2020-06-01
    // The lambda holds a reference to now, so assigning to now moves the clock the control object
    // sees.
    DateGate::setClock([&] { return now; });
    peer->setState(Orvanto::WaitingDateSync);
    const std::string waiting = "Date still not synchronized after ";
    auto count = [&] {
        size_t n = 0;
        // Adds 1 for each warning that begins with the waiting text, and 0 for the others.
        for (const auto& w : warnings()) n += w.rfind(waiting, 0) == 0;
        return n;
    };
    // The first tick, at 0 seconds, starts the measured wait; the one at 59 is still inside the
    // quiet minute.
    for (int seconds : {0, 1, 30, 59}) {
        now = 1590969600 + seconds;
        peer->tick();
    }
    EXPECT_EQ(count(), 0u);  // the first minute is quiet, as a clock set in time leaves it
    now = 1590969600 + 61;
    peer->tick();
    EXPECT_EQ(count(), 1u);
    EXPECT_TRUE(log.contains(waiting + "61 seconds. Waiting for the time service..."));
    // 39 seconds after the warning at 61, so it is too early for another. At 125 the gap is 64
    // seconds, and the second one is due.
    now = 1590969600 + 100;
    peer->tick();
    EXPECT_EQ(count(), 1u);
    now = 1590969600 + 125;
    peer->tick();
    EXPECT_EQ(count(), 2u);
    EXPECT_EQ(peer->state(), Orvanto::WaitingDateSync);
    // Set at last: on to the channel in the same tick.
    now = 1609459200 + 86400;  // 2021-01-02
    peer->tick();
    // Must happen before the test ends: the installed clock refers to the local variable now,
    // which would be gone for later callers.
    DateGate::setClock(nullptr);
    EXPECT_TRUE(log.contains("Date appears to be synched"));
    EXPECT_EQ(peer->state(), Orvanto::ConnectingSignalingChannel);
}

// Two threads generate 5000 uuids each at the same time, to show that the generator neither
// repeats itself nor breaks the layout under concurrent use.
TEST(Uuid, LayoutAndUniquenessFromTwoThreads) {
    constexpr int kPerThread = 5000;
    std::vector<std::string> a, b;
    a.reserve(kPerThread);
    b.reserve(kPerThread);
    std::thread other([&] {
        // Each thread fills its own vector, so the generator is the only thing they share.
        for (int i = 0; i < kPerThread; ++i) b.push_back(Orvanto::__generateUuid());
    });
    for (int i = 0; i < kPerThread; ++i) a.push_back(Orvanto::__generateUuid());
    // The second list may be read only after its thread has finished.
    other.join();
    std::set<std::string> all;
    for (const auto* list : {&a, &b}) {
        for (const std::string& u : *list) {
            ASSERT_EQ(u.size(), 36u);
            ASSERT_TRUE(isUuid(u)) << u;
            all.insert(u);
        }
    }
    // A set drops repeats, so a single uuid generated twice would leave fewer than 10000 entries.
    EXPECT_EQ(all.size(), 2u * kPerThread);
}

}  // namespace
