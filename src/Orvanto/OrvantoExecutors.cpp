// Commands of "execCmd": pan and tilt steps, automatic panning, moves to the home
// position and the points of interest, and two commands without visible effect.
//
// The executors run on the main thread. The motor work is done by the
// process-wide MotorControl on its "PTZ Manager" thread; a step is queued there
// and awaited here (at most 7 s), so its answer goes out after the move.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "Log.h"
#include "MotorControl.h"
#include "Orvanto.hpp"

using json = nlohmann::json;

namespace {

constexpr std::chrono::seconds kStepWait{7};

// The completion of one queued step. The executor and the queued step each hold
// a share, so a completion that comes after the executor gave up waiting still
// finds the record alive.
struct StepCompletion {
    std::mutex mutex;
    std::condition_variable condition;
    bool done = false;
};

using StepShare = std::shared_ptr<StepCompletion>;

void markDone(void* argument) {
    // The motor controller calls this once per queued step; it owns the share
    // handed to it and drops it here.
    std::unique_ptr<StepShare> share(static_cast<StepShare*>(argument));
    std::lock_guard<std::mutex> lock((*share)->mutex);
    (*share)->done = true;
    (*share)->condition.notify_all();
}

// Queues one step through `queue` (which hands the record to the motor
// controller) and waits for its completion, at most 7 s.
template <typename Queue>
void stepAndWait(const Queue& queue) {
    StepShare record = std::make_shared<StepCompletion>();
    auto* queued = new StepShare(record);
    try {
        queue(static_cast<void*>(queued));
    } catch (...) {
        delete queued;  // refused: the controller never took the share
        throw;
    }
    // The deadline runs on the steady clock: a time-of-day step (ntpd is
    // restarted during set-up) must not shorten or stretch the wait.
    std::unique_lock<std::mutex> lock(record->mutex);
    if (!record->condition.wait_until(lock, std::chrono::steady_clock::now() + kStepWait,
                                      [&] { return record->done; })) {
        const std::string text = "Waited too long for motor step to complete. Continuing anyway.";
        LOG_WARNING(text);
        throw std::runtime_error(text);
    }
}

}  // namespace

// Logged where it is raised, so the line names the executor.
#define REFUSE(text)                      \
    do {                                  \
        const std::string refusal(text);  \
        LOG_WARNING(refusal);             \
        throw std::runtime_error(refusal); \
    } while (false)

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
        LOG_WARNING(text);
        throw std::logic_error(text);
    }
    (this->*(it->second))(name, args);
}

void Orvanto::__panning(const std::string&, const json& args) {
    if (!args.is_boolean()) REFUSE("Arguments are not valid (expected bool)");
    MotorControl::getInstance().autoPanning(args.get<bool>());
}

void Orvanto::__panStepDone(void* record) { markDone(record); }

void Orvanto::__tiltStepDone(void* record) { markDone(record); }

void Orvanto::__panStep(const std::string&, const json& args) {
    if (!args.is_number()) REFUSE("Arguments are not valid (expected number)");
    const double degrees = args.get<double>();
    stepAndWait([&](void* record) { MotorControl::getInstance().changePan(&Orvanto::__panStepDone, record, degrees); });
}

void Orvanto::__tiltStep(const std::string&, const json& args) {
    if (!args.is_number()) REFUSE("Arguments are not valid (expected number)");
    const double degrees = args.get<double>();
    stepAndWait([&](void* record) { MotorControl::getInstance().changeTilt(&Orvanto::__tiltStepDone, record, degrees); });
}

void Orvanto::__goToHome(const std::string&, const json&) {
    MotorControl& motor = MotorControl::getInstance();
    const auto home = motor.getStoredPosition(0);
    motor.__setPanAndTilt(static_cast<int32_t>(home.first), static_cast<int32_t>(home.second));
}

void Orvanto::__goToPoi(const std::string&, const json& args) {
    if (!args.is_number_integer()) REFUSE("Arguments are not valid (expected int)");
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
