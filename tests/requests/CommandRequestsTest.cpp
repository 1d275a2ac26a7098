// "execCmd" over the process-wide motor controller on the simulated motor device:
// the command lookup, each executor's argument check, steps answered after the
// move, the 7 s limit on a stalled motor (whose late completion must find its
// record alive: run under AddressSanitizer), points of interest and auto-panning.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "MotorControl.h"
#include "RequestsRig.h"
#include "StepCompletion.h"

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

class CommandRequestsTest : public reqtest::RequestsTest {
protected:
    std::string exec(const json& args) { return call("execCmd", args); }
    static std::string ok() { return answer("execCmd", 0); }
    static std::string refused(int code, const std::string& text) { return answer("execCmd", code, text); }
};

TEST_F(CommandRequestsTest, LookupAndArgumentTable) {
    struct Row {
        json args;  // null: none
        std::string expected;
    };
    const std::vector<Row> rows = {
        {nullptr, refused(1, "Arguments in message not found")},
        {json::object(), refused(1, "Command name argument not found or with invalid type")},
        {{{"cmd_name", 3}}, refused(1, "Command name argument not found or with invalid type")},
        {{{"cmd_name", "zoom"}, {"args", 2}}, refused(1, "Command zoom is not implemented.")},
        {{{"cmd_name", "panning"}, {"args", 1}}, refused(7, "Arguments are not valid (expected bool)")},
        {{{"cmd_name", "panning"}}, refused(7, "Arguments are not valid (expected bool)")},
        {{{"cmd_name", "pan_step"}, {"args", "10"}}, refused(7, "Arguments are not valid (expected number)")},
        {{{"cmd_name", "tilt_step"}, {"args", nullptr}}, refused(7, "Arguments are not valid (expected number)")},
        {{{"cmd_name", "go_to_poi"}, {"args", 2.0}}, refused(7, "Arguments are not valid (expected int)")},
        {{{"cmd_name", "go_to_poi"}, {"args", "1"}}, refused(7, "Arguments are not valid (expected int)")},
        {{{"cmd_name", "go_to_poi"}, {"args", 6}}, refused(7, "Point of Interest out of range.")},
        {{{"cmd_name", "go_to_poi"}, {"args", -1}}, refused(7, "Point of Interest out of range.")},
        {{{"cmd_name", "go_to_poi"}, {"args", 4294967296ULL}}, refused(7, "Point of Interest out of range.")},
        {{{"cmd_name", "trigger_videoclip"}}, ok()},
        {{{"cmd_name", "warm_reset"}, {"args", {1, 2}}}, ok()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args.dump());
        EXPECT_EQ(exec(row.args), row.expected);
    }
    EXPECT_TRUE(MotorControl::getInstance().getState() == MotorState::READY);
    EXPECT_FALSE(MotorControl::getInstance().isBusy());
    const auto logged = warnings();
    for (const char* text : {"Command zoom is not implemented.", "Arguments are not valid (expected bool)",
                             "Arguments are not valid (expected number)", "Arguments are not valid (expected int)",
                             "Exception catched analyzing execCmd: Arguments in message not found"})
        EXPECT_NE(std::find(logged.begin(), logged.end(), text), logged.end()) << text;
    // "Point of Interest out of range." is answered without a log line.
    EXPECT_EQ(std::find(logged.begin(), logged.end(), "Point of Interest out of range."), logged.end());
    EXPECT_TRUE(log.contains("[Information] Triggering video clip capture"));
}

TEST_F(CommandRequestsTest, StepsAreAnsweredAfterTheMove) {
    MotorControl& motor = MotorControl::getInstance();
    auto device = reqtest::motorDevice();
    const auto start = motor.getCurrentPosition();
    const size_t before = device->requestLog().size();
    EXPECT_EQ(exec({{"cmd_name", "pan_step"}, {"args", 10}}), ok());
    // The answer came after the move: nothing queued, the device already moved.
    EXPECT_FALSE(motor.isBusy());
    EXPECT_GT(device->requestLog().size(), before);
    EXPECT_EQ(motor.getCurrentPosition(), std::make_pair(start.first + 10, start.second));
    EXPECT_EQ(exec({{"cmd_name", "tilt_step"}, {"args", 5.9}}), ok());
    EXPECT_EQ(motor.getCurrentPosition(), std::make_pair(start.first + 10, start.second + 5));
    EXPECT_EQ(exec({{"cmd_name", "pan_step"}, {"args", -10}}), ok());
    EXPECT_EQ(exec({{"cmd_name", "tilt_step"}, {"args", -5}}), ok());
    EXPECT_EQ(motor.getCurrentPosition(), start);
}

TEST_F(CommandRequestsTest, StalledStepTimesOutAndCompletesLater) {
    MotorControl& motor = MotorControl::getInstance();
    const auto start = motor.getCurrentPosition();
    reqtest::motorDevice()->setHold(true);
    const auto begin = Clock::now();
    EXPECT_EQ(exec({{"cmd_name", "tilt_step"}, {"args", 3}}),
              refused(7, "Waited too long for motor step to complete. Continuing anyway."));
    const auto waited = Clock::now() - begin;
    EXPECT_GE(waited, 7s);
    EXPECT_LT(waited, 9s);
    EXPECT_TRUE(log.contains("[Warning] Waited too long for motor step to complete. Continuing anyway."));
    // The step keeps running; another one is refused meanwhile.
    EXPECT_EQ(exec({{"cmd_name", "pan_step"}, {"args", 1}}),
              refused(7, "Tried to change pan while motor control is busy"));
    EXPECT_EQ(exec({{"cmd_name", "tilt_step"}, {"args", 1}}),
              refused(7, "Tried to change tilt while motor control is busy"));
    // Released: the late completion reaches a record nobody waits on any more.
    reqtest::waitMotorIdle();
    EXPECT_EQ(motor.getCurrentPosition(), std::make_pair(start.first, start.second + 3));
    EXPECT_EQ(exec({{"cmd_name", "tilt_step"}, {"args", -3}}), ok());
}

TEST_F(CommandRequestsTest, StepCompletedBeforeTheWaitIsNotLost) {
    // A controller that completes the step while it is being queued, before the
    // executor starts waiting: answered at once, not after 7 s.
    const auto begin = Clock::now();
    EXPECT_TRUE(orv::waitForStep([](void* completion) { orv::completeStep(completion); }, 7s));
    EXPECT_LT(Clock::now() - begin, 1s);
    // A queue that refuses keeps no share; one that completes after the limit
    // finds its record alive.
    EXPECT_THROW(orv::waitForStep([](void*) { throw std::runtime_error("busy"); }, 7s), std::runtime_error);
    void* late = nullptr;
    EXPECT_FALSE(orv::waitForStep([&](void* completion) { late = completion; }, 10ms));
    ASSERT_NE(late, nullptr);
    orv::completeStep(late);
}

TEST_F(CommandRequestsTest, AutoPanning) {
    MotorControl& motor = MotorControl::getInstance();
    EXPECT_EQ(exec({{"cmd_name", "panning"}, {"args", true}}), ok());
    EXPECT_TRUE(motor.isAutoPanning());
    EXPECT_EQ(exec({{"cmd_name", "pan_step"}, {"args", 10}}), refused(7, "Tried to change pan while motor is panning"));
    EXPECT_EQ(exec({{"cmd_name", "tilt_step"}, {"args", 10}}),
              refused(7, "Tried to change tilt while motor is panning"));
    EXPECT_EQ(exec({{"cmd_name", "go_to_home"}}), refused(7, "Tried to change pan while motor is panning"));
    EXPECT_EQ(exec({{"cmd_name", "panning"}, {"args", true}}), ok());  // already on: only logged
    EXPECT_EQ(exec({{"cmd_name", "panning"}, {"args", false}}), ok());
    EXPECT_FALSE(motor.isAutoPanning());
    reqtest::waitMotorIdle();
    // Switching while a command is queued is refused.
    reqtest::motorDevice()->setHold(true);
    EXPECT_EQ(exec({{"cmd_name", "go_to_home"}}), ok());
    EXPECT_EQ(exec({{"cmd_name", "panning"}, {"args", true}}),
              refused(7, "Tried to set/clear auto-pan while motor control is busy"));
    reqtest::waitMotorIdle();
}

TEST_F(CommandRequestsTest, GoToHomeAndPointsOfInterest) {
    MotorControl& motor = MotorControl::getInstance();
    auto device = reqtest::motorDevice();
    // Point 5 := 15 degrees right of home.
    ASSERT_EQ(exec({{"cmd_name", "go_to_home"}}), ok());
    reqtest::waitMotorIdle();
    const auto home = motor.getStoredPosition(0);
    ASSERT_EQ(motor.getCurrentPosition(), home);
    ASSERT_EQ(exec({{"cmd_name", "pan_step"}, {"args", 15}}), ok());
    ASSERT_EQ(call("setConfig", {{"attributes", {{{"point_of_interest", 5}}}}}),
              answer("setConfig", 0, "", {{"attributes", {{{"point_of_interest", true}}}}}));
    ASSERT_EQ(exec({{"cmd_name", "go_to_poi"}, {"args", 0}}), ok());
    reqtest::waitMotorIdle();
    EXPECT_EQ(motor.getCurrentPosition(), home);
    // Answered at once, before the move ends.
    device->setHold(true);
    EXPECT_EQ(exec({{"cmd_name", "go_to_poi"}, {"args", 5}}), ok());
    EXPECT_TRUE(motor.isBusy());
    reqtest::waitMotorIdle();
    EXPECT_EQ(motor.getCurrentPosition(), std::make_pair(home.first + 15, home.second));
    // go_to_home without "args".
    EXPECT_EQ(exec({{"cmd_name", "go_to_home"}}), ok());
    reqtest::waitMotorIdle();
    EXPECT_EQ(motor.getCurrentPosition(), home);
}

}  // namespace
