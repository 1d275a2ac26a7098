/*
 * Checks the motor controller against a simulated driver: conversion, stored settings, homing,
 * move orders, auto-panning and behaviour on device errors. A Rig gives each test its own device
 * path, and settings are stored before initialize() reads them. Moves are carried out on the
 * controller's side while the test goes on, so a test places an order, waits for its Completion
 * and the idle state, and only then compares. Results come from the getters, the captured log and
 * the simulator's request log, where move(direction, speed, steps) uses direction 3 for right, 4
 * left, 2 up and 1 down.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "MotorRig.h"
#include "SspDevice.h"

using motortest::Completion;
using motortest::Rig;

namespace {

// Keeps the move records in their order and drops the other requests, so motion can be compared
// without depending on how often the position is read back. rfind with position 0 matches only at
// the start of the string, which makes it a prefix test.
std::vector<std::string> moves(const std::vector<std::string>& log) {
    std::vector<std::string> out;
    for (const auto& r : log)
        if (r.rfind("move(", 0) == 0) out.push_back(r);
    return out;
}

// With the defaults one degree is 4098 / 360 = 11.383 steps, and x 0 and y 0 stand for pan -175
// and tilt -22.5. Pan 10 gives (10 + 175) * 11.383 = 2105.9; the expected 2106 shows that steps
// are rounded to the nearest, not truncated.
TEST(MotorConversion, BuiltInTable) {
    Rig rig;
    rig.startReady();
    MotorControl& m = *rig.motor;
    EXPECT_DOUBLE_EQ(m.getStepsPerDegree(), 4098.0 / 360.0);
    struct Row {
        double pan, tilt;
        int32_t x, y;
    };
    // Angles outside the range are brought to the limit first: pan 200 gives the same 3984 as pan
    // 175, and tilt 100 the same 882 as tilt 55.
    const Row rows[] = {
        {-175, -22.5, 0, 0}, {175, 55, 3984, 882}, {0, 0, 1992, 256},  {200, 0, 3984, 256},  // clamped
        {-200, -30, 0, 0},   {0.5, 0, 1998, 256},  {10, 0, 2106, 256}, {0, 100, 1992, 882},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.pan) + "," + std::to_string(r.tilt));
        MotorPosition p = m.toXandY(r.pan, r.tilt);
        EXPECT_EQ(p.x, r.x);
        EXPECT_EQ(p.y, r.y);
    }
    struct Back {
        int32_t x, y;
        double pan, tilt;
    };
    // The way back yields whole degrees, so a round trip loses precision: x 1998 is 0.52 degrees
    // and reads as 1, although 0.5 produced it. y 0 is -22.5 degrees and reads as -23, rounded
    // away from zero.
    const Back back[] = {{1992, 256, 0, 0}, {0, 0, -175, -23}, {3984, 882, 175, 55}, {2106, 256, 10, 0},
                         {1998, 256, 1, 0}, {1992, 0, 0, -23}, {5000, 2000, 264, 153}};  // no clamp on the way back
    for (const auto& b : back) {
        SCOPED_TRACE(std::to_string(b.x) + "," + std::to_string(b.y));
        auto pt = m.toPanAndTilt({b.x, b.y});
        // Exact equality works here because the results are whole numbers, which a double holds
        // exactly.
        EXPECT_EQ(pt.first, b.pan);
        EXPECT_EQ(pt.second, b.tilt);
    }
}

// The sign of the angle picks the limit: a positive value is compared with the maximum only, zero
// or a negative value with the minimum only. Only a range with a positive minimum or a negative
// maximum tells this apart from an ordinary clamp, so the default limits could not replace these.
TEST(MotorConversion, ClampNeverRaisesAPositiveValueToAPositiveMinimum) {
    Rig rig;
    // The offsets are the negated minimum times k: -(10 * 10) = -100 for x and -(-40 * 10) = 400
    // for y.
    rig.set("motor_control", R"({"panMin":10,"panMax":100,"tiltMin":-40,"tiltMax":-5,"stepsPerRev":3600})");
    // Stored settings are read here, so set() has to come first. The test need not wait for READY,
    // as the conversion depends on the settings alone.
    rig.motor->initialize();
    MotorControl& m = *rig.motor;
    // k = 10 steps per degree, offsetX = -100, offsetY = 400.
    EXPECT_EQ(m.toXandY(5, -50).x, -50);    // 5 > 0 stays below panMin
    EXPECT_EQ(m.toXandY(-3, -50).x, 0);     // -3 <= 0 is raised to panMin 10
    EXPECT_EQ(m.toXandY(500, -50).x, 900);  // above panMax
    EXPECT_EQ(m.toXandY(0, -50).y, 0);      // tilt -50 raised to -40
    EXPECT_EQ(m.toXandY(0, 3).y, 350);      // 3 > 0 exceeds the maximum -5
    EXPECT_EQ(m.toXandY(0, -2).y, 380);     // -2 <= 0 is never lowered to the negative maximum
}

// One stored configuration and the values the controller must report after loading it. Each text
// in logged is searched for separately, so a row can give the start and end of a message and leave
// the parser's own wording between them open.
struct ConfigRow {
    const char* name;
    const char* setting;  // nullptr: unset
    int32_t panSpeed, commandSpeed;
    double panMin, panMax, tiltMin, tiltMax, stepsPerDegree;
    std::vector<std::string> logged;
};

// There are two levels of fallback. A missing speed is replaced alone: the row without speeds
// keeps panMax 90 and gets 3600 / 360 = 10 steps per degree. Unreadable text, a limit that is
// missing or not a number, or a bad stepsPerRev drops the whole configuration, valid speeds
// included: without tiltMin, the given speeds of 5 end as 2 and 9.
TEST(MotorSettings, ConfigurationFallbackTable) {
    const double k = 4098.0 / 360.0;
    // Speeds are cut to whole numbers: a pan speed of 1.9 is accepted as 1, while 0.5 is refused.
    // Command speed 10 is still accepted and 11 falls back to 9. A speed given as text counts as
    // absent, so it logs the default notice and not the warning about an invalid value.
    const std::vector<ConfigRow> rows = {
        {"unset", nullptr, 2, 9, -175, 175, -22.5, 55, k,
         {"[Warning] Configuration not found in persistent memory. Using default configuration"}},
        {"not json", "{panMax", 2, 9, -175, 175, -22.5, 55, k,
         {"[Warning] Error parsing configuration: ", ". Using default configuration"}},
        {"no speeds", R"({"panMax":90,"panMin":-90,"tiltMax":40,"tiltMin":-10,"stepsPerRev":3600})", 2, 9, -90, 90,
         -10, 40, 10, {"[Information] Using default pan speed (2)", "[Information] Using default command speed (9)"}},
        {"command speed 10",
         R"({"panMax":175,"panMin":-175,"tiltMax":55,"tiltMin":-22.5,"stepsPerRev":4098,"commandSpeed":10})", 2, 10,
         -175, 175, -22.5, 55, k, {"Using default pan speed (2)", "Using configurated command speed (10)"}},
        {"command speed 11",
         R"({"panMax":175,"panMin":-175,"tiltMax":55,"tiltMin":-22.5,"stepsPerRev":4098,"commandSpeed":11})", 2, 9,
         -175, 175, -22.5, 55, k, {"[Warning] Invalid command speed (11). Using default."}},
        {"pan speed 0.5",
         R"({"panMax":175,"panMin":-175,"tiltMax":55,"tiltMin":-22.5,"stepsPerRev":4098,"panSpeed":0.5})", 2, 9, -175,
         175, -22.5, 55, k, {"[Warning] Invalid pan speed (0.5). Using default."}},
        {"pan speed 1.9",
         R"({"panMax":175,"panMin":-175,"tiltMax":55,"tiltMin":-22.5,"stepsPerRev":4098,"panSpeed":1.9})", 1, 9, -175,
         175, -22.5, 55, k, {"[Information] Using configurated pan speed (1)"}},
        {"pan speed text",
         R"({"panMax":175,"panMin":-175,"tiltMax":55,"tiltMin":-22.5,"stepsPerRev":4098,"panSpeed":"5"})", 2, 9, -175,
         175, -22.5, 55, k, {"[Information] Using default pan speed (2)"}},
        {"no tiltMin, valid speeds",
         R"({"panMax":90,"panMin":-90,"tiltMax":40,"stepsPerRev":3600,"panSpeed":5,"commandSpeed":5})", 2, 9, -175,
         175, -22.5, 55, k, {"[Warning] Error loading configuration: ", "tiltMin", ". Using default configuration"}},
        {"tiltMax not a number",
         R"({"panMax":90,"panMin":-90,"tiltMax":"40","tiltMin":-10,"stepsPerRev":3600})", 2, 9, -175, 175, -22.5,
         55, k,
         {"[Error] Unable to find tiltMax key or it is not a number",
          "[Warning] Error loading configuration: Unable to find tiltMax key or it is not a number. Using default "
          "configuration"}},
        {"panMax null", R"({"panMax":null,"panMin":-90,"tiltMax":40,"tiltMin":-10,"stepsPerRev":3600})", 2, 9, -175,
         175, -22.5, 55, k, {"Unable to find panMax key or it is not a number"}},
        {"array", "[1,2,3]", 2, 9, -175, 175, -22.5, 55, k, {"[Warning] Error loading configuration: "}},
        // Degenerate step counts would divide by zero in every conversion.
        {"stepsPerRev 0", R"({"panMax":90,"panMin":-90,"tiltMax":40,"tiltMin":-10,"stepsPerRev":0})", 2, 9, -175, 175,
         -22.5, 55, k,
         {"[Warning] Error loading configuration: Invalid stepsPerRev (0). Using default configuration"}},
        {"stepsPerRev negative", R"({"panMax":90,"panMin":-90,"tiltMax":40,"tiltMin":-10,"stepsPerRev":-4098})", 2,
         9, -175, 175, -22.5, 55, k, {"Invalid stepsPerRev (-4098)"}},
        {"stepsPerRev fraction", R"({"panMax":90,"panMin":-90,"tiltMax":40,"tiltMin":-10,"stepsPerRev":0.5})", 2, 9,
         -175, 175, -22.5, 55, k, {"Invalid stepsPerRev (0.5)"}},
        {"stepsPerRev huge", R"({"panMax":90,"panMin":-90,"tiltMax":40,"tiltMin":-10,"stepsPerRev":1e12})", 2, 9,
         -175, 175, -22.5, 55, k, {"Invalid stepsPerRev ("}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Declared before the rig, so it already captures while the controller is built and is
        // destroyed after it.
        orvtest::LogCapture log;
        Rig rig;
        // A null setting leaves the key out of the store, which is a different case from stored
        // text that cannot be parsed and has its own warning.
        if (row.setting) rig.set("motor_control", row.setting);
        rig.motor->initialize();
        MotorControl& m = *rig.motor;
        EXPECT_EQ(m.getPanSpeed(), row.panSpeed);
        EXPECT_EQ(m.getCommandSpeed(), row.commandSpeed);
        // The current speed equals the command speed as long as auto-panning is off.
        EXPECT_EQ(m.getCurrentSpeed(), row.commandSpeed);
        EXPECT_DOUBLE_EQ(m.getPanMin(), row.panMin);
        EXPECT_DOUBLE_EQ(m.getPanMax(), row.panMax);
        EXPECT_DOUBLE_EQ(m.getTiltMin(), row.tiltMin);
        EXPECT_DOUBLE_EQ(m.getTiltMax(), row.tiltMax);
        EXPECT_DOUBLE_EQ(m.getStepsPerDegree(), row.stepsPerDegree);
        for (const auto& text : row.logged) EXPECT_TRUE(log.contains(text)) << text << "\n" << log.text();
    }
}

// The block is logged as one message with line breaks inside, so it is matched as a single string;
// splitting it into several log calls would break this test.
TEST(MotorSettings, ConversionIsLogged) {
    orvtest::LogCapture log;
    Rig rig;
    rig.motor->initialize();
    EXPECT_TRUE(log.contains("[Information] Created coordinate conversion with:\nMin pan: -175\nMax pan: 175\nMin tilt: "
                             "-22.5\nMax tilt: 55\nSteps/rev: 4098\n"))
        << log.text();
}

// Stored home and points of interest with the positions expected after loading. A row must fill
// all five entries of expectPois, because the check reads indexes 0 to 4 whatever its size.
struct StoredRow {
    const char* name;
    const char* home;  // nullptr: unset
    const char* pois;
    MotorPosition expectHome;
    std::vector<MotorPosition> expectPois;  // 5 entries, in steps (checked through degrees)
    std::vector<std::string> logged;
};

// A stored position is judged by its whole degrees. Home (1992,0) is tilt -22.5, rounded to -23,
// which lies under the minimum of -22.5 and is refused. Point (1992,900) is 900 / 11.383 - 22.5 =
// 56.6, rounded to 57, which lies above the maximum of 55.
TEST(MotorSettings, StoredPositionsTable) {
    // Pan 0 and tilt 0 in steps: 175 * 11.383 = 1992 and 22.5 * 11.383 = 256.
    const MotorPosition def{1992, 256};
    const MotorPosition zero{0, 0};
    // One bad entry rejects the whole list of points, so the valid ones beside it are replaced by
    // defaults too. A short list is accepted, and its missing slots do not get the default
    // position.
    const std::vector<StoredRow> rows = {
        {"unset", nullptr, nullptr, def, {def, def, def, def, def},
         {"[Information] Home position not found in persistent memory. Using default",
          "[Information] PoIs not found in persistent memory. Using defaults"}},
        {"valid", R"({"x":100,"y":300})", R"([{"x":10,"y":20},{"x":3984,"y":882}])", {100, 300},
         {{10, 20}, {3984, 882}, zero, zero, zero},  // short array: the rest stays at (0, 0) steps
         {}},
        {"home at y 0 reads as tilt -23", R"({"x":1992,"y":0})", nullptr, def, {def, def, def, def, def},
         {"[Warning] Error parsing home position found in persistent memory: Home position (1992,0) is not valid. "
          "Using default"}},
        {"home not json", "{x:1", nullptr, def, {def, def, def, def, def},
         {"[Warning] Error parsing home position found in persistent memory: "}},
        {"home malformed", R"({"x":"1","y":2})", nullptr, def, {def, def, def, def, def},
         {R"(Malformed motor position (dump): {"x":"1","y":2}. Using default)"}},
        {"six pois", nullptr, R"([{"x":1,"y":1},{"x":1,"y":1},{"x":1,"y":1},{"x":1,"y":1},{"x":1,"y":1},{"x":1,"y":1}])",
         def, {def, def, def, def, def},
         {"[Warning] Error parsing PoIs found in persistent memory: PoIs found have greater size than max supported. "
          "Using defaults"}},
        {"pois object", nullptr, R"({"x":1,"y":1})", def, {def, def, def, def, def},
         {"Error parsing PoIs found in persistent memory: PoIs environment variable is not a JSON array. Using defaults"}},
        {"one malformed poi", nullptr, R"([{"x":1,"y":1},{"x":1}])", def, {def, def, def, def, def},
         {"Malformed motor position (dump): {\"x\":1}"}},
        {"invalid poi", nullptr, R"([{"x":1992,"y":900}])", def, {def, def, def, def, def},
         {"PoI (1992,900) is not valid"}},
        {"fractional steps truncate", R"({"x":100.9,"y":300.2})", nullptr, {100, 300}, {def, def, def, def, def}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        orvtest::LogCapture log;
        Rig rig;
        if (row.home) rig.set("motor_home_position", row.home);
        if (row.pois) rig.set("motor_poi", row.pois);
        rig.motor->initialize();
        MotorControl& m = *rig.motor;
        // Index 0 is the home position and 1 to 5 are the points of interest. The getter answers
        // in degrees, so the expected steps go through the same conversion before they are
        // compared.
        auto expectAt = [&](int index, MotorPosition p) {
            auto got = m.getStoredPosition(index);
            auto want = m.toPanAndTilt(p);
            EXPECT_EQ(got, want) << "index " << index;
        };
        expectAt(0, row.expectHome);
        for (int i = 0; i < 5; ++i) expectAt(i + 1, row.expectPois[i]);
        for (const auto& text : row.logged) EXPECT_TRUE(log.contains(text)) << text << "\n" << log.text();
    }
}

// Homing initialises the driver (6D06), which leaves both axes at 0, then moves X and after it Y.
// The position is read back (6D01) after the initialisation and after each move. Starting from 0,
// the move lengths equal the home coordinates.
TEST(MotorControlDevice, HomingRequestSequence) {
    orvtest::LogCapture log;
    Rig rig;
    rig.startReady();
    EXPECT_EQ(rig.sim->requestLog(),
              (std::vector<std::string>{"6D06", "6D01", "move(3,9,1992)", "6D01", "move(2,9,256)", "6D01"}));
    // The simulator refuses a move while another is running, so an empty list also shows that the
    // controller waited for X to end before it started Y.
    EXPECT_TRUE(rig.sim->refusals().empty());
    int32_t x, y;
    // Asks the simulator itself, so that the controller's idea of the position is checked against
    // where the device really is.
    rig.sim->position(&x, &y);
    EXPECT_EQ(x, 1992);
    EXPECT_EQ(y, 256);
    EXPECT_EQ(rig.motor->getCurrentPosition(), std::make_pair(0.0, 0.0));
    for (const char* line :
         {"Starting PTZ Manager loop", "Transitioning FSM: RESET -> INITIALIZING", "Initializing position",
          "Motor Ready to accept new commands", "Moving 1992 steps in X in dir Right", "Moving 256 steps in Y in dir Up",
          "Transitioning FSM: HOMMING_Y -> READY", "Retrieved position x: 1992 y: 256, pan: 0 tilt: 0"}) {
        EXPECT_TRUE(log.contains(line)) << line;
    }
    EXPECT_EQ(rig.sim->openCount(), 1u);
}

// The axes start from 0, so the stored coordinates appear unchanged as step counts. Without the
// stored value they would be 1992 and 256.
TEST(MotorControlDevice, HomingGoesToTheStoredHome) {
    Rig rig;
    rig.set("motor_home_position", R"({"x":2106,"y":300})");
    rig.startReady();
    EXPECT_EQ(moves(rig.sim->requestLog()), (std::vector<std::string>{"move(3,9,2106)", "move(2,9,300)"}));
}

TEST(MotorControlDevice, SecondInitializeAndMissingDevice) {
    orvtest::LogCapture log;
    Rig rig;
    rig.startReady();
    // EXPECT_THROW cannot look at the message, so the inner try checks the text and rethrows for
    // the outer check. If nothing is thrown, the outer check fails.
    EXPECT_THROW(
        {
            try {
                rig.motor->initialize();
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Tried to initialize the control module more than once");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_TRUE(log.contains("[Error] Tried to initialize the control module more than once"));
    // Still 1, so the second call was refused before it opened the device again.
    EXPECT_EQ(rig.sim->openCount(), 1u);

    orvtest::TempDir dir;
    // Building a controller on a missing path succeeds; the path is opened in initialize(), which
    // reports the failure by an exception. Neither a file nor a simulator stands behind this path,
    // hence ENOENT with its number 2 in the text.
    MotorControl missing(dir.file("nodevice"));
    try {
        missing.initialize();
        FAIL() << "opened a missing device";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Unable to open device " + dir.file("nodevice") + ": No such file or directory (2).");
    }
}

// An order relative to the position after homing, (1992, 256). delta is in degrees, while moves
// and end are in steps.
struct OrderRow {
    const char* name;
    int kind;  // 1 pan, 2 tilt
    double delta;
    std::vector<std::string> moves;
    MotorPosition end;
};

// The change is cut to whole degrees, added to the current angle and clamped; the move covers the
// difference between target and current steps. Tilt -5 leads to (22.5 - 5) * 11.383 = 199, so 256
// - 199 = 57 steps down. Pan 500 stops at 175 degrees, 3984 - 1992 = 1992 steps to the right.
TEST(MotorControlOrders, RelativeStepTable) {
    // Pan 0.9 is cut to 0, so no move is sent, yet the order still ends with its one callback. Pan
    // -10.7 is cut to -10, not rounded to -11, which would take 125 steps.
    const std::vector<OrderRow> rows = {
        {"pan +10", 1, 10, {"move(3,9,114)"}, {2106, 256}},
        {"pan -10", 1, -10, {"move(4,9,114)"}, {1878, 256}},
        {"pan 0.9 adds nothing", 1, 0.9, {}, {1992, 256}},
        {"pan -10.7 truncates", 1, -10.7, {"move(4,9,114)"}, {1878, 256}},
        {"pan beyond the maximum", 1, 500, {"move(3,9,1992)"}, {3984, 256}},
        {"tilt +20", 2, 20, {"move(2,9,228)"}, {1992, 484}},
        {"tilt -5", 2, -5, {"move(1,9,57)"}, {1992, 199}},
        {"tilt below the minimum", 2, -90, {"move(1,9,256)"}, {1992, 0}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig;
        rig.startReady();
        // Homing has already filled the log; only what follows this mark belongs to the order.
        const size_t before = rig.sim->requestLog().size();
        Completion done;
        if (row.kind == 1) {
            rig.motor->changePan(&Completion::done, &done, row.delta);
        } else {
            rig.motor->changeTilt(&Completion::done, &done, row.delta);
        }
        // Busy begins with the accepted call and not with the first move, so it holds even for the
        // row that never moves.
        EXPECT_TRUE(rig.motor->isBusy());
        ASSERT_TRUE(orvtest::waitFor([&] { return done.calls.load() > 0; }, std::chrono::seconds(15)));
        // The callback alone does not prove that the state is back at READY, so both are awaited
        // before the position is read.
        ASSERT_TRUE(rig.waitIdle());
        std::this_thread::sleep_for(std::chrono::milliseconds(250));  // a late second call would show here
        EXPECT_EQ(done.calls.load(), 1);
        // The callback does not run on the thread that placed the order, so code put into one must
        // not assume the caller's thread.
        EXPECT_TRUE(done.onOtherThread.load());
        auto log = rig.sim->requestLog();
        EXPECT_EQ(moves(std::vector<std::string>(log.begin() + before, log.end())), row.moves);
        MotorPosition p = rig.motor->getCurrentSteps();
        EXPECT_EQ(p.x, row.end.x);
        EXPECT_EQ(p.y, row.end.y);
        EXPECT_TRUE(rig.sim->refusals().empty());
    }
}

// Each order is placed only after the one before has ended, because an order given while the motor
// is busy is refused. The changes add up to zero on both axes, so the last check expects the
// starting position.
TEST(MotorControlOrders, QueuedOrdersRunInOrderWithOneCallbackEach) {
    Rig rig;
    rig.startReady();
    const size_t before = rig.sim->requestLog().size();
    struct Step {
        int kind;
        double delta;
    };
    // Each length is the difference between two rounded targets: x goes 1992, 2106, 1878, 1992 and
    // y goes 256, 370, 256. That makes 114, 228 and 114 steps for pan and twice 114 for tilt, with
    // no rounding error building up.
    const Step steps[] = {{1, 10}, {2, 10}, {1, -20}, {2, -10}, {1, 10}};
    for (const auto& s : steps) {
        // Lives for one round of the loop. The waits below must stay inside it, as the callback
        // writes through a pointer to this object.
        Completion done;
        if (s.kind == 1) {
            rig.motor->changePan(&Completion::done, &done, s.delta);
        } else {
            rig.motor->changeTilt(&Completion::done, &done, s.delta);
        }
        ASSERT_TRUE(orvtest::waitFor([&] { return done.calls.load() > 0; }, std::chrono::seconds(15)));
        ASSERT_TRUE(rig.waitIdle());
        EXPECT_EQ(done.calls.load(), 1);
    }
    auto log = rig.sim->requestLog();
    EXPECT_EQ(moves(std::vector<std::string>(log.begin() + before, log.end())),
              (std::vector<std::string>{"move(3,9,114)", "move(2,9,114)", "move(4,9,228)", "move(1,9,114)",
                                        "move(3,9,114)"}));
    EXPECT_EQ(rig.motor->getCurrentPosition(), std::make_pair(0.0, 0.0));
}

// The absolute call takes no callback. From (1992, 256), pan -10 is x 1878, so 114 steps left, and
// tilt 20 is y 484, so 228 steps up.
TEST(MotorControlOrders, AbsoluteMoveRunsPanThenTiltWithoutCallback) {
    orvtest::LogCapture log;
    Rig rig;
    rig.startReady();
    // A pan change of 0 ends without a move and uses up its callback, so the count must still be 1
    // after the absolute move.
    Completion stale;
    // A callback left from an earlier order must not fire for the absolute move.
    rig.motor->changePan(&Completion::done, &stale, 0);
    ASSERT_TRUE(orvtest::waitFor([&] { return stale.calls.load() == 1; }, std::chrono::seconds(15)));
    ASSERT_TRUE(rig.waitIdle());
    const size_t before = rig.sim->requestLog().size();
    rig.motor->__setPanAndTilt(-10, 20);
    EXPECT_TRUE(log.contains("Queuing PAN and TILT set command. pan = -10, tilt = 20"));
    ASSERT_TRUE(orvtest::waitFor([&] { return !rig.motor->isBusy(); }, std::chrono::seconds(15)));
    ASSERT_TRUE(rig.waitIdle());
    auto l = rig.sim->requestLog();
    EXPECT_EQ(moves(std::vector<std::string>(l.begin() + before, l.end())),
              (std::vector<std::string>{"move(4,9,114)", "move(2,9,228)"}));
    EXPECT_EQ(rig.motor->getCurrentPosition(), std::make_pair(-10.0, 20.0));
    EXPECT_EQ(stale.calls.load(), 1);
}

// A refused call must leave no trace: the first order still ends with its one callback, the second
// Completion is never called and auto-panning stays off.
TEST(MotorControlOrders, RefusalsLeaveQueueAndRegistrationAsTheyWere) {
    // These are the fast timings, whatever the name says. The hold set below keeps the move from
    // ending, so the motor stays busy however long the checks take.
    SimulatedSsp::Config slow = motortest::fastDriver();
    Rig rig(slow);
    rig.startReady();
    rig.sim->setHold(true);
    Completion first, second;
    rig.motor->changePan(&Completion::done, &first, 10);
    // ADD_FAILURE records a missing exception and lets the test go on, so one call that is not
    // refused does not hide the result of the others.
    auto expectRefused = [](const std::function<void()>& call, const std::string& text) {
        try {
            call();
            ADD_FAILURE() << "not refused: " << text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), text);
        }
    };
    expectRefused([&] { rig.motor->changePan(&Completion::done, &second, 5); },
                  "Tried to change pan while motor control is busy");
    expectRefused([&] { rig.motor->changeTilt(&Completion::done, &second, 5); },
                  "Tried to change tilt while motor control is busy");
    expectRefused([&] { rig.motor->__setPanAndTilt(1, 1); }, "Tried to change pan while motor control is busy");
    expectRefused([&] { rig.motor->autoPanning(true); }, "Tried to set/clear auto-pan while motor control is busy");
    expectRefused([&] { rig.motor->saveHomePosition(); }, "Cannot save home position while motor is busy");
    expectRefused([&] { rig.motor->savePoi(1); }, "Cannot save Point of Interest while motor is busy");
    expectRefused([&] { rig.motor->getCurrentPosition(); }, "Cannot get current position while motor is busy");
    // Lets the held move end; otherwise the first callback would not come and the wait would time
    // out.
    rig.sim->setHold(false);
    ASSERT_TRUE(orvtest::waitFor([&] { return first.calls.load() == 1; }, std::chrono::seconds(15)));
    ASSERT_TRUE(rig.waitIdle());
    EXPECT_EQ(second.calls.load(), 0);
    EXPECT_FALSE(rig.motor->isAutoPanning());
}

// The long initialisation lets the order arrive while homing is still going on. It is accepted and
// kept, and its 114 steps start from the home position, not from where the axes were when the
// order came.
TEST(MotorControlOrders, OrderDuringHomingRunsOnceReady) {
    SimulatedSsp::Config c = motortest::fastDriver();
    c.initTime = std::chrono::milliseconds(400);
    Rig rig(c);
    rig.motor->initialize();
    Completion done;
    rig.motor->changePan(&Completion::done, &done, 10);
    ASSERT_TRUE(orvtest::waitFor([&] { return done.calls.load() == 1; }, std::chrono::seconds(15)));
    // Compared as soon as the callback is seen, so the position read after the move has to come
    // before the callback.
    EXPECT_EQ(rig.sim->requestLog(), (std::vector<std::string>{"6D06", "6D01", "move(3,9,1992)", "6D01",
                                                               "move(2,9,256)", "6D01", "move(3,9,114)", "6D01"}));
    EXPECT_TRUE(rig.sim->refusals().empty());
}

// Positions are saved in steps, under the same keys that initialize() reads, so a saved value
// takes effect at the next start as well.
TEST(MotorControlOrders, SaveHomeAndPoisPersistCurrentSteps) {
    Rig rig;
    rig.startReady();
    Completion done;
    rig.motor->changePan(&Completion::done, &done, 10);
    ASSERT_TRUE(orvtest::waitFor([&] { return done.calls.load() == 1; }, std::chrono::seconds(15)));
    ASSERT_TRUE(rig.waitIdle());
    rig.motor->saveHomePosition();
    auto& pm = PersistenceManager::getInstance();
    EXPECT_EQ(pm.get("motor_home_position"), R"({"x":2106,"y":256})");
    EXPECT_EQ(rig.motor->getStoredPosition(0), std::make_pair(10.0, 0.0));

    // Points are numbered 1 to 5. Index 0, which getStoredPosition() uses for the home position,
    // is refused here.
    EXPECT_THROW(rig.motor->savePoi(0), std::runtime_error);
    try {
        rig.motor->savePoi(6);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "PoI index out of range. PoI amount: 5");
    }
    try {
        rig.motor->savePoi(-1);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "PoI index must be greater than zero");
    }
    // A point of interest may be saved while panning, the home position may not.
    rig.sim->setHold(true);
    // The hold keeps the first pan move from ending, so the position last read, (2106, 256), is
    // still the current one when the point is saved.
    rig.motor->autoPanning(true);
    rig.motor->savePoi(3);
    try {
        rig.motor->saveHomePosition();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Motor is currently panning");
    }
    // Saving writes the whole list: the third entry has the new position and the four others keep
    // their default.
    EXPECT_EQ(pm.get("motor_poi"),
              R"([{"x":1992,"y":256},{"x":1992,"y":256},{"x":2106,"y":256},{"x":1992,"y":256},{"x":1992,"y":256}])");
    rig.sim->setHold(false);
}

// The cycle alternates horizontal and vertical moves at pan speed 2. The tilt range of 882 steps
// is split in three, 882 / 3 = 294. The first two moves start from home and are shorter, 1992
// steps to x 0 and 256 to y 0; after that each horizontal move covers the full 3984.
TEST(MotorControlPanning, CycleVisitsTheFourTiltStops) {
    orvtest::LogCapture log;
    Rig rig;
    rig.startReady();
    const size_t before = rig.sim->requestLog().size();
    rig.motor->autoPanning(true);
    EXPECT_TRUE(rig.motor->isAutoPanning());
    EXPECT_EQ(rig.motor->getCurrentSpeed(), 2);
    // Homing has already logged two moves, so this waits for ten moves of the cycle itself.
    ASSERT_TRUE(orvtest::waitFor(
        [&] { return moves(rig.sim->requestLog()).size() >= 2 + 10; }, std::chrono::seconds(30)));
    rig.motor->autoPanning(false);
    ASSERT_TRUE(rig.waitState(MotorState::READY));
    auto log2 = rig.sim->requestLog();
    auto m = moves(std::vector<std::string>(log2.begin() + before, log2.end()));
    // Has to end the test on failure, because begin() + 10 below would run past the end of a
    // shorter list. More than ten moves are fine, as the cycle goes on until it is switched off.
    ASSERT_GE(m.size(), 10u);
    // left, bottom, right, low, left, high, right, top, left, bottom: y 0, 294, 588, 882.
    const std::vector<std::string> expected = {"move(4,2,1992)", "move(1,2,256)", "move(3,2,3984)", "move(2,2,294)",
                                               "move(4,2,3984)", "move(2,2,294)", "move(3,2,3984)", "move(2,2,294)",
                                               "move(4,2,3984)", "move(1,2,882)"};
    EXPECT_EQ(std::vector<std::string>(m.begin(), m.begin() + 10), expected);
    EXPECT_EQ(rig.motor->getCurrentSpeed(), 9);
    for (const char* line : {"Changing auto-panning state to: 1", "Panning horizontly to the left",
                             "Panning vertically to bottom", "Panning horizontly to the right",
                             "Panning vertically to low", "Panning vertically to high", "Panning vertically to top",
                             "Changing auto-panning state to: 0"}) {
        EXPECT_TRUE(log.contains(line)) << line;
    }
    // Setting the state that is already active is only logged and does not throw.
    rig.motor->autoPanning(false);
    EXPECT_TRUE(log.contains("Tried to set auto-panning to (0) but it is already in that state"));
    EXPECT_TRUE(rig.sim->refusals().empty());
}

// The third move in the log is the first of the cycle, after two for homing. The hold keeps it
// from ending, so switching off meets a move in progress and has to send a stop (6D03).
TEST(MotorControlPanning, StopDuringMoveThenResumeWithTheNextMove) {
    Rig rig;
    rig.startReady();
    rig.sim->setHold(true);
    rig.motor->autoPanning(true);
    ASSERT_TRUE(orvtest::waitFor([&] { return moves(rig.sim->requestLog()).size() == 3; }, std::chrono::seconds(15)));
    // The request log belongs to the simulator, so the controller's own state is awaited
    // separately.
    ASSERT_TRUE(rig.waitState(MotorState::BUSY));
    const size_t before = rig.sim->requestLog().size();
    rig.motor->autoPanning(false);
    // An order queued right after switching off is discarded by the stop, with one callback.
    Completion discarded;
    // This call is not refused although a pan move is in progress: an order makes the motor busy
    // in that sense, auto-panning does not.
    rig.motor->changePan(&Completion::done, &discarded, 30);
    ASSERT_TRUE(orvtest::waitFor([&] { return discarded.calls.load() == 1; }, std::chrono::seconds(15)));
    ASSERT_TRUE(rig.waitState(MotorState::READY));
    EXPECT_FALSE(rig.motor->isBusy());
    auto log = rig.sim->requestLog();
    // Only a stop and a position read follow. The pan by 30 degrees never becomes a move, and the
    // read tells the controller where the interrupted move ended.
    EXPECT_EQ(std::vector<std::string>(log.begin() + before, log.end()), (std::vector<std::string>{"6D03", "6D01"}));
    EXPECT_EQ(rig.motor->getCurrentSpeed(), 9);

    rig.sim->setHold(false);
    // The number of moves so far is also the index of the next one.
    const size_t resumed = moves(rig.sim->requestLog()).size();
    rig.motor->autoPanning(true);
    ASSERT_TRUE(orvtest::waitFor([&] { return moves(rig.sim->requestLog()).size() >= resumed + 1; },
                                 std::chrono::seconds(15)));
    // The stopped move was "left"; the cycle goes on with "bottom" (from where the stop left it).
    EXPECT_EQ(moves(rig.sim->requestLog())[resumed].substr(0, 7), "move(1,");
    rig.motor->autoPanning(false);
    ASSERT_TRUE(rig.waitState(MotorState::READY));
    EXPECT_EQ(discarded.calls.load(), 1);
    EXPECT_TRUE(rig.sim->refusals().empty());
}

// A move goes out at the speed that is current when it is sent, so homing already runs at 2
// instead of 9. Homing is not cut short: both axes reach home before the cycle begins with its
// move to the left.
TEST(MotorControlPanning, SwitchedOnDuringHomingFinishesHomingAtPanSpeed) {
    SimulatedSsp::Config c = motortest::fastDriver();
    c.initTime = std::chrono::milliseconds(400);
    Rig rig(c);
    rig.motor->initialize();
    rig.motor->autoPanning(true);
    ASSERT_TRUE(orvtest::waitFor([&] { return moves(rig.sim->requestLog()).size() >= 3; }, std::chrono::seconds(15)));
    auto m = moves(rig.sim->requestLog());
    EXPECT_EQ(std::vector<std::string>(m.begin(), m.begin() + 3),
              (std::vector<std::string>{"move(3,2,1992)", "move(2,2,256)", "move(4,2,1992)"}));
    rig.motor->autoPanning(false);
    ASSERT_TRUE(rig.waitState(MotorState::READY));
}

// A device error ends up in the log and does not end the controller's loop, so homing and both
// orders still complete. Injected failures are not counted as refusals, which is why that list
// must be empty at the end.
TEST(MotorControlFaults, DeviceErrorsAreLoggedAndTheMachineGoesOn) {
    orvtest::LogCapture log;
    Rig rig;
    // Set up before startReady(), because homing is what sends the initialise request that has to
    // fail.
    rig.sim->failNext(SSP_INIT_POSITION, EIO);
    rig.sim->failNextPoll(EINTR, 1);
    rig.startReady();
    EXPECT_TRUE(log.contains("[Error] Unable to send ioctl to initialize position to dev " + rig.devicePath +
                             ".Input/output error (5)."))
        << log.text();
    EXPECT_TRUE(log.contains("[Error] Catched exception in PTZ Manager loop: Unable to send ioctl to initialize"));
    EXPECT_TRUE(log.contains("[Error] Error while polling device " + rig.devicePath + ".Interrupted system call (4)."));

    // A failed move keeps its order queued; the next step sends it again.
    rig.sim->failNext(SSP_MOVE, EIO);
    Completion done;
    rig.motor->changePan(&Completion::done, &done, 10);
    ASSERT_TRUE(orvtest::waitFor([&] { return done.calls.load() == 1; }, std::chrono::seconds(15)));
    EXPECT_TRUE(log.contains("[Error] Unable to send ioctl to got o X. Reason: Input/output error (5)."));

    // Hits the read-back after the tilt move. The final position of (10, 10) shows that the
    // position was obtained after all: y 370 is 370 / 11.383 - 22.5 = 10.0 degrees.
    rig.sim->failNext(SSP_GET_POSITION, ENODEV);
    Completion tilt;
    rig.motor->changeTilt(&Completion::done, &tilt, 10);
    ASSERT_TRUE(orvtest::waitFor([&] { return tilt.calls.load() == 1; }, std::chrono::seconds(15)));
    EXPECT_TRUE(log.contains("[Error] Unable to retrieve motor position"));
    ASSERT_TRUE(rig.waitIdle());
    EXPECT_EQ(rig.motor->getCurrentPosition(), std::make_pair(10.0, 10.0));

    rig.sim->setHold(true);
    rig.motor->autoPanning(true);
    ASSERT_TRUE(rig.waitState(MotorState::BUSY));
    // Set once the pan move is running and held, so that switching off has to send the stop that
    // fails.
    rig.sim->failNext(SSP_STOP, EIO);
    rig.motor->autoPanning(false);
    EXPECT_TRUE(orvtest::waitFor([&] { return log.contains("Unable to send ioctl to stop. Reason: Input/output error (5)."); },
                                 std::chrono::seconds(15)));
    // The stop has failed and the hold would keep the move going; releasing it lets the machine
    // return to READY.
    rig.sim->setHold(false);
    ASSERT_TRUE(rig.waitState(MotorState::READY));
    EXPECT_TRUE(rig.sim->refusals().empty());
}

}  // namespace
