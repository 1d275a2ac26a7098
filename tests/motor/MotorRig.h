// A motor controller on a simulated driver of its own, with a private boot environment.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "MotorControl.h"
#include "PersistenceManager.h"
#include "SimulatedSsp.h"
#include "TestSupport.h"

namespace motortest {

inline SimulatedSsp::Config fastDriver() {
    SimulatedSsp::Config c;
    // The longest pan, 3984 steps, takes about 20 ms at this rate.
    c.stepsPerSecond = 200000.0;  // every move ends well within one 100 ms step
    c.initTime = std::chrono::milliseconds(20);
    return c;
}

struct Rig {
    orvtest::TempDir dir;
    orvtest::ScopedBootEnv env;
    // Built from dir, so it has to be declared after it.
    std::string devicePath = dir.file("ssp");
    std::shared_ptr<SimulatedSsp> sim;
    std::unique_ptr<MotorControl> motor;

    explicit Rig(const SimulatedSsp::Config& config = fastDriver()) {
        sim = SimulatedSsp::attach(devicePath, config);
        motor = std::make_unique<MotorControl>(devicePath);
    }
    ~Rig() {
        // The controller goes first because it uses the device until it is destroyed; only then is
        // the simulator taken off the path.
        motor.reset();
        SimulatedSsp::detach(devicePath);
    }
    void set(const std::string& key, const std::string& value) { PersistenceManager::getInstance().set(key, value); }
    bool waitState(MotorState s, int ms = 15000) {
        return orvtest::waitFor([&] { return motor->getState() == s; }, std::chrono::milliseconds(ms));
    }
    // ASSERT_TRUE returns from the function it stands in, so this has to be a void method and
    // cannot move into the constructor.
    void startReady() {
        motor->initialize();
        ASSERT_TRUE(waitState(MotorState::READY));
    }
    // Both checks are needed, as auto-panning can leave the READY state without isBusy() being
    // true.
    bool waitIdle(int ms = 15000) {
        return orvtest::waitFor([&] { return !motor->isBusy() && motor->getState() == MotorState::READY; },
                                std::chrono::milliseconds(ms));
    }
};

// Must outlive its order and be created on the thread that places it.
struct Completion {
    std::atomic<int> calls{0};
    std::atomic<bool> onOtherThread{false};
    std::thread::id caller = std::this_thread::get_id();
    static void done(void* arg) {
        auto* self = static_cast<Completion*>(arg);
        // Set before the count, so a test that has seen the call reads the final flag.
        if (std::this_thread::get_id() != self->caller) self->onOtherThread = true;
        self->calls++;
    }
};

}  // namespace motortest
