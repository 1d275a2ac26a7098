// "getStatus", "getConfig" and "setConfig" over the real modules: the request frame
// (order, repeats, unknown names, element checks, the first member of a setConfig
// element, partial failures) and every attribute with a valid value, a value of the
// wrong kind, a refusal by its module and its module absent.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "MotorControl.h"
#include "PersistenceManager.h"
#include "RequestsRig.h"
#include "mediakit_test.h"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Adds short forms for the three attribute requests to the shared request fixture. get and set
// wrap their list in the "attributes" argument and return the raw answer text, and attributes()
// builds the text of a successful answer. Tests therefore compare whole strings, so a change in
// member order or number format fails them too.
class AttributeRequestsTest : public reqtest::RequestsTest {
protected:
    std::string get(const std::string& msg, const json& names) { return call(msg, {{"attributes", names}}); }
    // Mind the braces at the calls: set({{{"horiz_flip", true}}}) makes an array holding one
    // object, while one pair fewer makes a bare object, which the request refuses because it wants
    // an array.
    std::string set(const json& elements) { return call("setConfig", {{"attributes", elements}}); }
    // Counts log lines, not occurrences: each comparison adds 0 or 1. The log is not cleared
    // between steps, so tests compare a count taken before with one taken after.
    size_t count(const std::string& needle) const {
        size_t n = 0;
        for (const auto& line : log.lines()) n += line.find(needle) != std::string::npos;
        return n;
    }
    static std::string attributes(const std::string& msg, const json& list) {
        return answer(msg, 0, "", {{"attributes", list}});
    }
};

TEST_F(AttributeRequestsTest, FrameTable) {
    struct Row {
        const char* msg;
        json args;
        std::string expected;
    };
    // An attribute that exists but does not belong to the request is treated like an unknown name:
    // horiz_flip is null in getStatus, wifi_level is null in getConfig, and fw_version is null in
    // setConfig. One bad element, such as the 3 at index 1, replaces the whole list with an error,
    // even though horiz_flip before it was valid.
    const std::vector<Row> rows = {
        {"getStatus", {{"attributes", {"fw_version", "nope", "fw_version"}}},
         attributes("getStatus", json::parse(R"([{"fw_version":"0.2.2"},{"nope":null},{"fw_version":"0.2.2"}])"))},
        {"getStatus", {{"attributes", json::array()}}, attributes("getStatus", json::array())},
        {"getStatus", {{"attributes", {"horiz_flip"}}}, attributes("getStatus", json::parse(R"([{"horiz_flip":null}])"))},
        {"getConfig", {{"attributes", {"wifi_level", "horiz_flip"}}},
         attributes("getConfig", json::parse(R"([{"wifi_level":null},{"horiz_flip":false}])"))},
        {"getConfig", {{"attributes", {"horiz_flip", 3}}}, answer("getConfig", 1, "Item at index 1 is not a string.")},
        {"getConfig", {{"attributes", "horiz_flip"}},
         answer("getConfig", 1, "Attributes argument not found or with invalid type")},
        {"getStatus", {{"names", {"fw_version"}}},
         answer("getStatus", 1, "Attributes argument not found or with invalid type")},
        {"getStatus", nullptr, answer("getStatus", 1, "Arguments in message not found")},
        {"getConfig", nullptr, answer("getConfig", 1, "Arguments in message not found")},
        {"setConfig", nullptr, answer("setConfig", 1, "Arguments in message not found")},
        {"setConfig", {{"attributes", {{"horiz_flip", true}}}},
         answer("setConfig", 1, "Attributes argument not found or with invalid type")},
        {"setConfig", {{"attributes", {json::object()}}}, answer("setConfig", 1, "Item at index 0 is not a JSON object.")},
        {"setConfig", {{"attributes", json::parse(R"([{"fw_version":"1.0.0"},{"nope":1}])")}},
         attributes("setConfig", json::parse(R"([{"fw_version":null},{"nope":null}])"))},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.msg) + " " + row.args.dump());
        EXPECT_EQ(call(row.msg, row.args), row.expected);
    }
    // The three rows without arguments wrote these warnings, so the check has to follow the loop.
    for (const char* word : {"getStatus", "getConfig", "setConfig"})
        EXPECT_TRUE(log.contains(std::string("[Warning] Exception catched analyzing ") + word +
                                 ": Arguments in message not found"));
}

TEST_F(AttributeRequestsTest, SetConfigUsesTheFirstMemberAndKeepsEarlierEffects) {
    startVideo("sd");
    // Only horiz_flip (it sorts first) is applied.
    EXPECT_EQ(set(json::parse(R"([{"vert_flip":true,"horiz_flip":true}])")),
              attributes("setConfig", json::parse(R"([{"horiz_flip":true}])")));
    EXPECT_TRUE(peer->mirrorActive());
    // The second member of the element was neither applied nor reported: one element gives one
    // result.
    EXPECT_FALSE(peer->flipActive());
    // A later element fails: the answer is only the error, the earlier flip stays.
    EXPECT_EQ(set(json::parse(R"([{"vert_flip":true},"x"])")),
              answer("setConfig", 1, "Item at index 1 is not a JSON object."));
    // Nothing is rolled back, so an error answer does not mean that nothing changed.
    EXPECT_TRUE(peer->flipActive());
    EXPECT_EQ(setting("flip_active"), "1");
    // A setter's logic error after an applied element: code 1 with its text.
    EXPECT_EQ(set(json::parse(R"([{"vert_flip":false},{"horiz_flip":"no"}])")),
              answer("setConfig", 1, "Invalid arguments for set horizontal flip (expected boolean)"));
    // The flip was on before this request. Finding it off shows that the first element took effect
    // before the second one failed.
    EXPECT_FALSE(peer->flipActive());
}

TEST_F(AttributeRequestsTest, StatusAttributes) {
    struct Rssi {
        int32_t a, b, c;
        const char* value;  // JSON
    };
    // The first number is the reported level, and the other two only help to decide whether there
    // is a reading at all. With 0, 0, 0 there is none and the answer is null; with 0, 5, 0 there
    // is one, and it is "0dBm".
    for (const Rssi& r : {Rssi{0, 0, 0, "null"}, Rssi{0, 5, 0, "\"0dBm\""}, Rssi{0, 0, -3, "\"0dBm\""},
                          Rssi{-52, -50, -60, "\"-52dBm\""}, Rssi{7, 0, 0, "\"7dBm\""}}) {
        (*rssi)[0] = r.a;
        (*rssi)[1] = r.b;
        (*rssi)[2] = r.c;
        // The level is read when it is asked for: each row overwrites the three numbers and the
        // next answer follows them.
        EXPECT_EQ(get("getStatus", {"wifi_level"}),
                  attributes("getStatus", json::parse(std::string(R"([{"wifi_level":)") + r.value + "}]")));
    }

    // Positions travel as floating-point whole degrees: "12.0".
    MotorControl& motor = MotorControl::getInstance();
    // The motor controller is one object shared by the tests, so the expected position is worked
    // out from where it stands now.
    const auto start = motor.getCurrentPosition();
    ASSERT_EQ(call("execCmd", {{"cmd_name", "pan_step"}, {"args", 12}}), answer("execCmd", 0));
    const std::string position = get("getStatus", {"current_position", "fw_version"});
    // Only x moves, by the 12 degrees of the step; y must stay as it was.
    EXPECT_EQ(position, attributes("getStatus", {{{"current_position", {{"x", start.first + 12.0}, {"y", start.second}}}},
                                                 {{"fw_version", "0.2.2"}}}));
    // Checked as text to show the decimal point in the answer itself. The match also needs the
    // motor to start at x 0, as only 0 + 12 is written as 12.0.
    EXPECT_NE(position.find("\"x\":12.0"), std::string::npos) << position;

    // Busy (a move queued on a held motor), then auto-panning, which is tested first.
    reqtest::motorDevice()->setHold(true);
    // With the motor held, this move cannot finish, so the controller is still busy when the
    // status is requested.
    ASSERT_EQ(call("execCmd", {{"cmd_name", "go_to_home"}}), answer("execCmd", 0));
    // fw_version comes first and could be answered, but the refusal of the position discards the
    // list and leaves only code 7 with its text.
    EXPECT_EQ(get("getStatus", {"fw_version", "current_position"}),
              answer("getStatus", 7, "Cannot get current position while motor is busy"));
    reqtest::waitMotorIdle();
    ASSERT_EQ(call("execCmd", {{"cmd_name", "panning"}, {"args", true}}), answer("execCmd", 0));
    EXPECT_EQ(get("getStatus", {"current_position"}), answer("getStatus", 7, "Motor is currently panning"));
    // The next test uses the same motor, so the panning must be over before this one ends.
    reqtest::waitMotorIdle();
}

TEST_F(AttributeRequestsTest, FlipAndMirror) {
    startVideo("sd");
    // The detector runs here so that the test can see it follow the picture's orientation.
    peer->startMotionDetector();
    struct Row {
        const char* attribute;
        json value;
        std::string expected;
    };
    // Only real booleans count: 1, "true" and null are refused and not converted. The refusals
    // come first, while both flips are still off, so the two accepted rows are the ones that
    // switch them on.
    const std::vector<Row> rows = {
        {"vert_flip", 1, answer("setConfig", 1, "Invalid arguments for set vertical flip (expected boolean)")},
        {"vert_flip", "true", answer("setConfig", 1, "Invalid arguments for set vertical flip (expected boolean)")},
        {"horiz_flip", nullptr, answer("setConfig", 1, "Invalid arguments for set horizontal flip (expected boolean)")},
        {"horiz_flip", true, attributes("setConfig", {{{"horiz_flip", true}}})},
        {"vert_flip", true, attributes("setConfig", {{{"vert_flip", true}}})},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.attribute) + " " + row.value.dump());
        EXPECT_EQ(set({{{row.attribute, row.value}}}), row.expected);
    }
    EXPECT_EQ(get("getConfig", {"horiz_flip", "vert_flip"}),
              attributes("getConfig", {{{"horiz_flip", true}}, {{"vert_flip", true}}}));
    EXPECT_EQ(setting("mirror_active"), "1");
    EXPECT_EQ(setting("flip_active"), "1");
    // The detector holds an orientation of its own. If it did not follow the encoder, the two
    // would disagree about where in the picture something moved.
    EXPECT_TRUE(peer->motionDetector()->isMirrored());
    EXPECT_TRUE(peer->motionDetector()->isFlipped());
    EXPECT_TRUE(log.contains("[Information] New mirror status: 1"));
    EXPECT_TRUE(log.contains("[Information] New flip status: 1"));
    // The same value again: nothing logged, stored or sent to the kit.
    mediakit_test::clearCallLog();
    // Taken before the repeated request; an unchanged count afterwards means that no new status
    // line was written.
    const size_t lines = count("New mirror status");
    EXPECT_EQ(set({{{"horiz_flip", true}}}), attributes("setConfig", {{{"horiz_flip", true}}}));
    EXPECT_EQ(count("New mirror status"), lines);
    // The call log was cleared just before the request, so a mirror call found here could only
    // come from setting the same value again.
    for (const auto& name : mediakit_test::callNames()) EXPECT_NE(name, "AW_MPI_VI_SetVippMirror");
    // Back off, with the motion detector gone: only the encoder follows.
    peer->motionDetector().reset();
    // The true in the answer says that the value was accepted, not what it is: false was sent and
    // true comes back.
    EXPECT_EQ(set({{{"horiz_flip", false}}}), attributes("setConfig", {{{"horiz_flip", true}}}));
    EXPECT_EQ(setting("mirror_active"), "0");
    EXPECT_FALSE(peer->mirrorActive());
}

TEST_F(AttributeRequestsTest, ImageResolution) {
    startVideo("sd");
    startStreamer();
    // Kept as parsed JSON, so the later comparisons depend on the content and not on spacing.
    const json before = json::parse(setting("video_config"));
    struct Row {
        json value;
        std::string expected;
        const char* logged;  // nullptr: nothing
    };
    // Three kinds of outcome: a value that is not a string is an error for the whole request, the
    // quality already in use is accepted without any work, and a name that cannot be used gives
    // false with a line in the log. "qr" falls under the last kind although it names a quality
    // used elsewhere.
    const std::vector<Row> rows = {
        {5, answer("setConfig", 1, "Invalid arguments for set image resultion (expected string)"), nullptr},
        {"sd", attributes("setConfig", {{{"img_res", true}}}), nullptr},
        {"nope", attributes("setConfig", {{{"img_res", false}}}),
         "[Error] Error setting quality \"nope\": Video quality \"nope\" not found in map!"},
        {"qr", attributes("setConfig", {{{"img_res", false}}}), "[Error] Error setting quality \"qr\": "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value.dump());
        // Cleared for each row, so the search for a stopped stream below sees only the calls this
        // row made.
        mediakit_test::clearCallLog();
        EXPECT_EQ(set({{{"img_res", row.value}}}), row.expected);
        if (row.logged) {
            EXPECT_TRUE(log.contains(row.logged));
        }
        // Refused before anything changed: the stream was never paused.
        for (const auto& name : mediakit_test::callNames()) EXPECT_NE(name, "AW_MPI_VENC_StopRecvPic");
        EXPECT_FALSE(peer->rtspStreamer()->isPaused());
    }
    EXPECT_EQ(json::parse(setting("video_config")), before);

    // A change the encoder fails half-way (no input pipe for the new picture size):
    // answered false, the stream resumed.
    mediakit_test::injectFault("AW_MPI_VI_CreateVipp", -1);
    // The failure is reported as false in a normal answer, not as an error code, and the cause
    // goes to the log.
    EXPECT_EQ(set({{{"img_res", "hd"}}}), attributes("setConfig", {{{"img_res", false}}}));
    EXPECT_TRUE(log.contains("[Error] Error setting quality \"hd\": "));
    EXPECT_FALSE(peer->rtspStreamer()->isPaused());
    // Together with the checks that follow, this shows a full return to the old state: channel 0
    // runs, the quality reads "sd" again and the stored configuration is untouched.
    EXPECT_TRUE(peer->videoEncoder()->isChannelRunning(0));
    EXPECT_EQ(get("getConfig", {"img_res"}), attributes("getConfig", {{{"img_res", "sd"}}}));
    EXPECT_EQ(json::parse(setting("video_config")), before);
    // The real change below goes through the same rebuild, so the injected fault has to be gone
    // first.
    mediakit_test::clearFaults();

    // A real change: paused, rebuilt, resumed, stored with only the main stream changed.
    mediakit_test::clearCallLog();
    EXPECT_EQ(set({{{"img_res", "hd"}}}), attributes("setConfig", {{{"img_res", true}}}));
    const auto calls = mediakit_test::callNames();
    // The opposite of the refused rows: a real change has to stop the encoder channel before it is
    // rebuilt.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "AW_MPI_VENC_StopRecvPic"), calls.end());
    EXPECT_FALSE(peer->rtspStreamer()->isPaused());
    EXPECT_EQ(get("getConfig", {"img_res"}), attributes("getConfig", {{{"img_res", "hd"}}}));
    // Starts from a copy of the old configuration with one field changed, so the comparison would
    // also catch an unwanted change to another stream or field.
    json expected = before;
    expected["main_stream"]["encoder_output_quality"] = "hd";
    EXPECT_EQ(json::parse(setting("video_config")), expected);
    EXPECT_TRUE(log.contains("[Information] Video quality successfully updated to: hd"));

    // No streamer (during an update): the encoder alone changes.
    peer->rtspStreamer().reset();
    EXPECT_EQ(set({{{"img_res", "sd"}}}), attributes("setConfig", {{{"img_res", true}}}));
    // Going back to "sd" restores the stored configuration exactly, which shows that the change is
    // saved even without a streamer.
    EXPECT_EQ(json::parse(setting("video_config")), before);
}

TEST_F(AttributeRequestsTest, DayNightAutomatic) {
    startNightShift();
    // Unlike the flips and alarm_state, which answer a wrong kind with code 1, this attribute
    // answers with code 0 and false, and leaves a warning in the log.
    EXPECT_EQ(set({{{"day_night_automatic", "true"}}}), attributes("setConfig", {{{"day_night_automatic", false}}}));
    EXPECT_TRUE(log.contains("[Warning] Argument to set auto day/night mode should be a boolean"));
    // An empty text means that nothing is stored under this name: the refused value never got as
    // far as the settings.
    EXPECT_EQ(setting("night_mode_auto"), "");
    EXPECT_EQ(set({{{"day_night_automatic", true}}}), attributes("setConfig", {{{"day_night_automatic", true}}}));
    EXPECT_EQ(setting("night_mode_auto"), "1");
    EXPECT_EQ(get("getConfig", {"day_night_automatic"}), attributes("getConfig", {{{"day_night_automatic", true}}}));
    // Again true stands for "accepted"; the value that was set is checked through the stored "0"
    // and the module's own state.
    EXPECT_EQ(set({{{"day_night_automatic", false}}}), attributes("setConfig", {{{"day_night_automatic", true}}}));
    EXPECT_EQ(setting("night_mode_auto"), "0");
    EXPECT_FALSE(peer->nightShift()->isAutoMode());
}

TEST_F(AttributeRequestsTest, ModulesAbsent) {
    // States 15 and 21: no clip manager, no motion detector.
    peer->setState(Orvanto::Authenticating);
    struct Row {
        const char* attribute;
        json value;
        const char* text;
    };
    // Each value here is of the right kind, so the refusal can only come from the absent module.
    for (const Row& row : {Row{"alarm_state", true, "Clip manager not running"},
                           Row{"motion_sensitivity", "low", "Motion detector not running"},
                           Row{"videoclip_block_zone", json::array(), "Motion detector not running"}}) {
        SCOPED_TRACE(row.attribute);
        // Reading is refused as well: with the module gone the answer is code 7, not null or a
        // default.
        EXPECT_EQ(get("getConfig", {row.attribute}), answer("getConfig", 7, row.text));
        EXPECT_EQ(set({{{row.attribute, row.value}}}), answer("setConfig", 7, row.text));
    }
    // Wrong kinds are still told apart first.
    EXPECT_EQ(set({{{"alarm_state", "on"}}}),
              answer("setConfig", 1, "Invalid arguments for set alarm state (expected boolean)"));
    // The number is turned down before the detector is needed, so the answer is a plain false and
    // not code 7, although no detector is running.
    EXPECT_EQ(set({{{"motion_sensitivity", 2}}}), attributes("setConfig", {{{"motion_sensitivity", false}}}));
}

TEST_F(AttributeRequestsTest, AlarmState) {
    startClipManager();
    EXPECT_EQ(get("getConfig", {"alarm_state"}), attributes("getConfig", {{{"alarm_state", false}}}));
    // As with the flips, 1 is not taken for true.
    EXPECT_EQ(set({{{"alarm_state", 1}}}),
              answer("setConfig", 1, "Invalid arguments for set alarm state (expected boolean)"));
    EXPECT_EQ(set({{{"alarm_state", true}}}), attributes("setConfig", {{{"alarm_state", true}}}));
    EXPECT_EQ(setting("system_alarmed"), "1");
    EXPECT_EQ(get("getConfig", {"alarm_state"}), attributes("getConfig", {{{"alarm_state", true}}}));

    // Disarming silences the alarm prompt...
    Advertiser& advertiser = *peer->advertiser();
    advertiser.advertise(AdvertiserSound::Alarm, true);
    // The alarm has to be the current sound first; otherwise finding None later would prove
    // nothing.
    ASSERT_EQ(advertiser.getCurrentSound(), AdvertiserSound::Alarm);
    EXPECT_EQ(set({{{"alarm_state", false}}}), attributes("setConfig", {{{"alarm_state", true}}}));
    EXPECT_EQ(setting("system_alarmed"), "0");
    // Silence may come a moment after the answer, so the state is polled and not read once.
    EXPECT_TRUE(orvtest::waitFor([&] { return advertiser.getCurrentSound() == AdvertiserSound::None; }, 5s));

    // ...but not another prompt.
    ASSERT_EQ(set({{{"alarm_state", true}}}), attributes("setConfig", {{{"alarm_state", true}}}));
    advertiser.advertise(AdvertiserSound::Connected, false);
    ASSERT_EQ(advertiser.getCurrentSound(), AdvertiserSound::Connected);
    EXPECT_EQ(set({{{"alarm_state", false}}}), attributes("setConfig", {{{"alarm_state", true}}}));
    // The disarm looks at which sound is current: only Alarm is cut off, and a connection prompt
    // is left to finish.
    EXPECT_EQ(advertiser.getCurrentSound(), AdvertiserSound::Connected);
}

TEST_F(AttributeRequestsTest, DisarmWaitsForAMotionEventInProgress) {
    // The motion callback holds eventMutex while it reads the armed flag and starts
    // the alarm: a disarm that arrives meanwhile waits for it, then silences it.
    startClipManager();
    ASSERT_EQ(set({{{"alarm_state", true}}}), attributes("setConfig", {{{"alarm_state", true}}}));
    // The test plays the motion callback by holding the mutex itself.
    std::unique_lock<std::mutex> event(peer->eventMutex());
    std::atomic<bool> answered{false};
    std::string reply;
    // The request needs a thread of its own because it is going to block. Made on this thread, it
    // would wait for a mutex that only this thread can release.
    std::thread disarm([&] {
        reply = set({{{"alarm_state", false}}});
        // Set after reply is complete. The reply itself is read only after the join, so it needs
        // no lock.
        answered = true;
    });
    // Gives the thread time to reach the mutex; an answer within this time would mean that it had
    // not waited.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(answered.load());
    // The armed flag is untouched too, so the disarm takes the mutex before it changes anything
    // and not just before it silences the sound.
    EXPECT_TRUE(peer->clipManager()->isSystemAlarmed());
    peer->advertiser()->advertise(AdvertiserSound::Alarm, true);  // what the event started
    // Must come before the join: with the mutex still held, the other thread could not finish and
    // the join would never return.
    event.unlock();
    disarm.join();
    EXPECT_EQ(reply, attributes("setConfig", {{{"alarm_state", true}}}));
    EXPECT_FALSE(peer->clipManager()->isSystemAlarmed());
    EXPECT_TRUE(orvtest::waitFor(
        [&] { return peer->advertiser()->getCurrentSound() == AdvertiserSound::None; }, 5s));
}

TEST_F(AttributeRequestsTest, MotionSensitivityAndBlockedZones) {
    startVideo("sd");
    peer->startMotionDetector();
    // Nothing blocked: null, not [].
    EXPECT_EQ(get("getConfig", {"videoclip_block_zone"}), attributes("getConfig", {{{"videoclip_block_zone", nullptr}}}));
    struct Row {
        const char* attribute;
        json value;
        bool result;
        const char* logged;
    };
    // No value in this table turns the request into an error; each gives true or false. A
    // sensitivity that is not a string is dropped silently, while an unknown name and a malformed
    // zone list are explained in the log.
    const std::vector<Row> rows = {
        {"motion_sensitivity", 2, false, nullptr},
        {"motion_sensitivity", "medium", false,
         "[Error] Error setting sensitivity: Sensitivity \"medium\" not found in sensitivity map."},
        {"motion_sensitivity", "low", true, nullptr},
        {"videoclip_block_zone", "x", false, "[Error] Error setting blocking zone: JSON Object to configure grid is not an array"},
        {"videoclip_block_zone", json::parse(R"([{"x":1}])"), false,
         "[Error] Error setting blocking zone: Item with y field missing or with wrong type"},
        {"videoclip_block_zone", json::parse(R"([{"x":2,"y":1},{"x":1,"y":3}])"), true, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.attribute) + " " + row.value.dump());
        // Errors of earlier rows are still in the log, so a row that must stay silent is judged by
        // this total not growing.
        const size_t errors = count("[Error]") + count("[Warning]");
        EXPECT_EQ(set({{{row.attribute, row.value}}}), attributes("setConfig", {{{row.attribute, row.result}}}));
        if (row.logged) {
            EXPECT_TRUE(log.contains(row.logged));
        } else {
            EXPECT_EQ(count("[Error]") + count("[Warning]"), errors);
        }
    }
    // The zones come back ordered by x and not as they were sent: (2,1), (1,3) is listed as (1,3),
    // (2,1). The refused lists left no trace.
    EXPECT_EQ(get("getConfig", {"motion_sensitivity", "videoclip_block_zone"}),
              attributes("getConfig", json::parse(R"([{"motion_sensitivity":"low"},
                  {"videoclip_block_zone":[{"x":1,"y":3},{"x":2,"y":1}]}])")));
    EXPECT_EQ(json::parse(setting("motion_detector"))["sensitivity"], "low");
}

TEST_F(AttributeRequestsTest, HomePositionAndPointsOfInterest) {
    MotorControl& motor = MotorControl::getInstance();
    // A fresh camera: five equal default points.
    const json home = {{"x", motor.getStoredPosition(0).first}, {"y", motor.getStoredPosition(0).second}};
    json points = json::array();
    // Stored position 0 is home, so the points of interest run from 1 to 5.
    for (int i = 1; i <= 5; ++i)
        points.push_back({{"x", motor.getStoredPosition(i).first}, {"y", motor.getStoredPosition(i).second}});
    EXPECT_EQ(get("getConfig", {"point_of_interest"}), attributes("getConfig", {{{"point_of_interest", points}}}));

    // Move 20 degrees, then save it as point 5 (5.7 is cut to 5) and as home.
    ASSERT_EQ(call("execCmd", {{"cmd_name", "pan_step"}, {"args", 20}}), answer("execCmd", 0));
    // Read once the motor has moved, so it differs from the stored positions and a save can be
    // noticed.
    const auto here = motor.getCurrentPosition();
    struct Row {
        json value;
        bool result;
        const char* logged;
    };
    // Index 0 is refused because it stands for home. The value -4000000000 does not fit in 32
    // bits: cut down to them it would turn into 294967296 and be reported as out of range, so the
    // "greater than zero" text shows that its sign survived.
    for (const Row& row : {Row{"3", false, "[Warning] Argument to set PoI should be a number"},
                           Row{0, false, "[Error] Error setting PoI: PoI index must be greater than zero"},
                           Row{6, false, "[Error] Error setting PoI: PoI index out of range. PoI amount: 5"},
                           Row{-4000000000LL, false, "[Error] Error setting PoI: PoI index must be greater than zero"},
                           Row{5.7, true, nullptr}}) {
        SCOPED_TRACE(row.value.dump());
        EXPECT_EQ(set({{{"point_of_interest", row.value}}}), attributes("setConfig", {{{"point_of_interest", row.result}}}));
        if (row.logged) {
            EXPECT_TRUE(log.contains(row.logged));
        }
    }
    // Point 5 is the fifth entry of a list that starts at 0; the other four must be unchanged.
    points[4] = {{"x", here.first}, {"y", here.second}};
    const std::string listed = get("getConfig", {"point_of_interest"});
    EXPECT_EQ(listed, attributes("getConfig", {{{"point_of_interest", points}}}));
    // Checked as text because it is the written form that matters here: degrees keep their decimal
    // point even when they are whole.
    EXPECT_NE(listed.find(".0}"), std::string::npos) << listed;
    EXPECT_FALSE(setting("motor_poi").empty());

    // Saving a point of interest must not have moved home.
    EXPECT_EQ(get("getConfig", {"home_position"}), attributes("getConfig", {{{"home_position", home}}}));
    // The value sent with home_position is not looked at: null is accepted here, and the refusals
    // below come from the motor whatever is sent. What gets saved is the current position.
    EXPECT_EQ(set({{{"home_position", nullptr}}}), attributes("setConfig", {{{"home_position", true}}}));
    EXPECT_EQ(get("getConfig", {"home_position"}),
              attributes("getConfig", {{{"home_position", {{"x", here.first}, {"y", here.second}}}}}));
    // Storage uses motor steps while the answers use degrees, so the stored text is compared with
    // the step counters.
    const MotorPosition steps = motor.getCurrentSteps();
    EXPECT_EQ(json::parse(setting("motor_home_position")), (json{{"x", steps.x}, {"y", steps.y}}));

    // Refusals of the motor controller: busy, and auto-panning (home only).
    reqtest::motorDevice()->setHold(true);
    // Held as it is, the motor cannot complete this move and stays busy for the two saves that
    // follow.
    ASSERT_EQ(call("execCmd", {{"cmd_name", "go_to_poi"}, {"args", 1}}), answer("execCmd", 0));
    EXPECT_EQ(set({{{"home_position", 1}}}), answer("setConfig", 7, "Cannot save home position while motor is busy"));
    // The same refusal takes another form here: saving home gives code 7 for the whole request,
    // while saving a point gives false and puts the reason in the log.
    EXPECT_EQ(set({{{"point_of_interest", 1}}}), attributes("setConfig", {{{"point_of_interest", false}}}));
    EXPECT_TRUE(log.contains("[Error] Error setting PoI: Cannot save Point of Interest while motor is busy"));
    // The held move has to be over before panning starts, or the next refusal could be the one for
    // a busy motor.
    reqtest::waitMotorIdle();
    ASSERT_EQ(call("execCmd", {{"cmd_name", "panning"}, {"args", true}}), answer("execCmd", 0));
    EXPECT_EQ(set({{{"home_position", "x"}}}), answer("setConfig", 7, "Motor is currently panning"));
    reqtest::waitMotorIdle();
    // Put home back where the other tests expect it.
    ASSERT_EQ(call("execCmd", {{"cmd_name", "go_to_poi"}, {"args", 0}}), answer("execCmd", 0));
    reqtest::waitMotorIdle();
}

}  // namespace
