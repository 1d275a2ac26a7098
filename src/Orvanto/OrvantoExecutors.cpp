// Commands of "execCmd": pan and tilt steps, automatic panning, moves to the home
// position and the points of interest, and two commands without visible effect.
//
// The executors run on the main thread. The motor work is done by the
// process-wide MotorControl on its "PTZ Manager" thread; a step is queued there
// and awaited here (at most 7 s), so its answer goes out after the move.
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "Log.h"
#include "LogText.h"
#include "MotorControl.h"
#include "Orvanto.hpp"
#include "StepCompletion.h"

using json = nlohmann::json;

namespace {

constexpr std::chrono::seconds kStepWait{7};

// Executor refusals are logged as warnings under the executor's name and answered 7.
[[noreturn]] void refuse(const char* executor, const std::string& text) {
    LOG_WARNING_AS(executor, text);
    throw std::runtime_error(text);
}

}  // namespace

void Orvanto::__fillCommandExecutors() {
    struct Row {
        const char* name;
        CommandExecutor executor;
    };
    static const Row kRows[] = {
        {"panning", &Orvanto::__panning},
        {"pan_step", &Orvanto::__panStep},
        {"tilt_step", &Orvanto::__tiltStep},
        {"go_to_home", &Orvanto::__goToHome},
        {"go_to_poi", &Orvanto::__goToPoi},
        {"trigger_videoclip", &Orvanto::__triggerVideoClip},
        {"warm_reset", &Orvanto::__warmReset},
    };
    for (const Row& row : kRows) {
        if (!commandExecutors.emplace(row.name, row.executor).second)
            throw std::logic_error(std::string("Duplicate command row: ") + row.name);
    }
}

void Orvanto::__execCmd(const std::string& name, const json& args) {
    auto it = commandExecutors.find(name);
    if (it == commandExecutors.end()) {
        const std::string text = "Command " + name + " is not implemented.";
        LOG_WARNING("Command " + orv::logSafe(name) + " is not implemented.");
        throw std::logic_error(text);
    }
    (this->*(it->second))(name, args);
}

void Orvanto::__panning(const std::string&, const json& args) {
    if (!args.is_boolean()) refuse(__func__, "Arguments are not valid (expected bool)");
    MotorControl::getInstance().autoPanning(args.get<bool>());
}

void Orvanto::__panStepDone(void* completion) { orv::completeStep(completion); }

void Orvanto::__tiltStepDone(void* completion) { orv::completeStep(completion); }

void Orvanto::__panStep(const std::string&, const json& args) {
    if (!args.is_number()) refuse(__func__, "Arguments are not valid (expected number)");
    const double degrees = args.get<double>();
    const bool done = orv::waitForStep(
        [&](void* completion) { MotorControl::getInstance().changePan(&Orvanto::__panStepDone, completion, degrees); },
        kStepWait);
    if (!done) refuse(__func__, "Waited too long for motor step to complete. Continuing anyway.");
}

void Orvanto::__tiltStep(const std::string&, const json& args) {
    if (!args.is_number()) refuse(__func__, "Arguments are not valid (expected number)");
    const double degrees = args.get<double>();
    const bool done = orv::waitForStep(
        [&](void* completion) { MotorControl::getInstance().changeTilt(&Orvanto::__tiltStepDone, completion, degrees); },
        kStepWait);
    if (!done) refuse(__func__, "Waited too long for motor step to complete. Continuing anyway.");
}

void Orvanto::__goToHome(const std::string&, const json&) {
    MotorControl& motor = MotorControl::getInstance();
    const auto home = motor.getStoredPosition(0);
    motor.__setPanAndTilt(static_cast<int32_t>(home.first), static_cast<int32_t>(home.second));
}

void Orvanto::__goToPoi(const std::string&, const json& args) {
    if (!args.is_number_integer()) refuse(__func__, "Arguments are not valid (expected int)");
    // A negative number is out of range like any number above 5 (the point is
    // read as unsigned).
    const bool inRange = args.is_number_unsigned() ? args.get<uint64_t>() <= MotorControl::kPoiCount
                                                   : args.get<int64_t>() >= 0 &&
                                                         args.get<int64_t>() <= MotorControl::kPoiCount;
    if (!inRange) throw std::runtime_error("Point of Interest out of range.");
    MotorControl& motor = MotorControl::getInstance();
    const auto target = motor.getStoredPosition(static_cast<int>(args.get<int64_t>()));
    motor.__setPanAndTilt(static_cast<int32_t>(target.first), static_cast<int32_t>(target.second));
}

void Orvanto::__triggerVideoClip(const std::string&, const json&) { LOG_INFO("Triggering video clip capture"); }

void Orvanto::__warmReset(const std::string&, const json&) {}
