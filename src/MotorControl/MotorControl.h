// Pan/tilt motor control: configuration, coordinate conversion, stored positions,
// the command queue and the "PTZ Manager" thread that drives "/dev/ssp".
#pragma once

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>

// Signed whole motor steps, not degrees; both axes start at 0.
struct MotorPosition {
    int32_t x = 0;
    int32_t y = 0;
};

// Numbering continues from RESET = 0, so READY is 4 and BUSY is 6; inserting a state shifts the
// later ones.
enum class MotorState : int32_t { RESET = 0, INITIALIZING, HOMMING_X, HOMMING_Y, READY, PANNING_READY, BUSY };

// One entry of commandQueue. A default-built one has command 0, which is none of the four codes,
// so the code has to be set.
struct MotorCommand {
    int32_t command = 0;  // 1 change pan, 2 change tilt, 3 set pan, 4 set tilt
    double delta = 0;
    double pan = 0;
    double tilt = 0;
};

class MotorControl {
public:
    using CompletionCallback = void (*)(void*);
    // Sizes storedPositions together with the home slot: 1 + 5 gives indexes 0 to 5.
    static constexpr int kPoiCount = 5;

    // The process-wide controller (device "/dev/ssp" under the device root).
    static MotorControl& getInstance();

    // Touches no device. Tests make their own controller on a device path of theirs.
    explicit MotorControl(const std::string& devicePath);
    ~MotorControl();
    MotorControl(const MotorControl&) = delete;
    MotorControl& operator=(const MotorControl&) = delete;

    void initialize();

    void saveHomePosition();
    void savePoi(int32_t index);
    std::pair<double, double> getCurrentPosition();
    // Index 0 home, 1 to 5 the points of interest; whole degrees.
    std::pair<double, double> getStoredPosition(int index) const;

    // Angles become int32_t steps, so toPanAndTilt() may give back slightly different angles than
    // the ones that went in.
    MotorPosition toXandY(double pan, double tilt) const;
    std::pair<double, double> toPanAndTilt(const MotorPosition& position) const;

    void autoPanning(bool on);
    void changePan(CompletionCallback callback, void* argument, double delta);
    void changeTilt(CompletionCallback callback, void* argument, double delta);
    // Takes integers, unlike the double delta of changePan() and changeTilt(): an argument of 12.7
    // arrives as 12.
    void __setPanAndTilt(int32_t pan, int32_t tilt);
    bool isAutoPanning() const { return autoPanningFlag.load(); }

    // Readers for the other modules, so the lock discipline stays here.
    bool isBusy();
    MotorState getState() const { return state.load(); }
    MotorPosition getCurrentSteps();
    int32_t getCurrentSpeed() const { return currentSpeed.load(); }
    int32_t getPanSpeed() const { return panSpeed; }
    int32_t getCommandSpeed() const { return commandSpeed; }
    double getStepsPerDegree() const;
    double getPanMin() const;
    double getPanMax() const;
    double getTiltMin() const;
    double getTiltMax() const;

    static const char* stateName(MotorState state);

private:
    class __CoordinateConversion {
    public:
        // Members are initialized in declaration order, so stepsPerDegree and the offsets can be
        // computed from the limits and stepsPerRev declared above them.
        __CoordinateConversion(uint32_t stepsPerRev, double panMin, double panMax, double tiltMin, double tiltMax);
        double panMin, panMax, tiltMin, tiltMax;
        uint32_t stepsPerRev;
        double stepsPerDegree;
        double offsetX, offsetY;
    };

    void __loadConfiguration(const nlohmann::json& document);
    void __loadDefaultConfiguration();
    MotorPosition __readPosition(const nlohmann::json& value) const;
    bool __isValid(const MotorPosition& position) const;
    void __loadHomePosition();
    void __loadPois();

    void __startControl();
    void __stopControl();
    void __motorControlThread();
    void __controlFSM();
    void __processMotorCmd();
    void __panningStep();
    void __endOfMove(bool stopped);
    void __transitionState(MotorState next);
    bool __waitForDeviceReady(int timeoutMs);
    void __motorInitPosition();
    void __motorStop();
    void __motorGetPosition();
    void __clearPosition();
    void __motorGoToX(const MotorPosition& target);
    void __motorGoToY(const MotorPosition& target);
    void __sendMove(int32_t direction, int32_t steps, const char* axis);

    std::string devicePath;
    // Not mutable, so const methods cannot lock it; isBusy(), getCurrentSteps() and
    // getCurrentPosition() are non-const and can.
    std::mutex mutex;
    std::deque<MotorCommand> commandQueue;
    // Has to be joined before destruction ends: destroying a joinable std::thread terminates the
    // process, and the members declared below are destroyed before it.
    std::thread controlThread;
    std::atomic<MotorState> state{MotorState::RESET};
    int32_t autoPanPhase = 0;
    int32_t horizontalIndex = 0;
    int32_t verticalIndex = 0;
    std::atomic<bool> stopFlag{false};
    std::atomic<bool> autoPanningFlag{false};
    std::atomic<bool> stopRequest{false};
    int deviceFd = -1;
    // poll() ignores an entry with a negative descriptor, so this starts inert; fd and events both
    // need setting before it can report readiness.
    pollfd pollRecord{-1, 0, 0};
    MotorPosition storedPositions[1 + kPoiCount];
    MotorPosition currentPosition;
    // Starts null, so it has to be built before anything dereferences it.
    std::unique_ptr<__CoordinateConversion> conversion;
    std::atomic<int32_t> currentSpeed{0};
    int32_t commandSpeed = 9;
    int32_t panSpeed = 2;
    // One slot for the whole controller, not one per queued command. A plain function pointer
    // cannot carry captures, so context travels in completionArgument.
    CompletionCallback completionCallback = nullptr;
    void* completionArgument = nullptr;
};
