/*
 * Drives a two-axis motor device from one control thread, which runs a state machine about every
 * 100 ms. initialize loads the limits and stored positions, opens the device and starts the
 * thread, which first moves to the home position, X before Y. Public orders only put commands in a
 * queue or set flags; the thread turns them into relative step moves and polls the device for
 * their end. A command stays at the head of the queue until its move is over, so an empty queue
 * means that no order is pending. The mutex guards the queue, the current position and the
 * completion callback.
 */
#include "MotorControl.h"

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "DevicePaths.h"
#include "Log.h"
#include "PersistenceManager.h"
#include "SspDevice.h"
#include "SystemError.h"
#include "ThreadName.h"

namespace {

// Formats through a stream, so -22.5 prints as "-22.5", where std::to_string would give
// "-22.500000".
template <typename T>
std::string str(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

const char* directionName(int32_t direction) {
    switch (direction) {
        case SSP_DIR_DOWN: return "Down";
        case SSP_DIR_UP: return "Up";
        case SSP_DIR_RIGHT: return "Right";
        case SSP_DIR_LEFT: return "Left";
        default: return "?";
    }
}

const char* const kDefaultConfigurationWarning = "Configuration not found in persistent memory. Using default configuration";

}  // namespace

// ---------------------------------------------------------------- configuration

MotorControl::__CoordinateConversion::__CoordinateConversion(uint32_t stepsPerRev_, double panMin_, double panMax_,
                                                             double tiltMin_, double tiltMax_)
    : panMin(panMin_),
      panMax(panMax_),
      tiltMin(tiltMin_),
      tiltMax(tiltMax_),
      stepsPerRev(stepsPerRev_),
      stepsPerDegree(static_cast<double>(stepsPerRev_) / 360.0),
      offsetX(-(panMin_ * stepsPerDegree)),
      offsetY(-(tiltMin_ * stepsPerDegree)) {
    // The offsets are the steps from the lower limit to angle zero, so the lower limit itself
    // falls on step 0. They are computed from stepsPerDegree, which therefore has to be declared
    // ahead of them in the class.
    LOG_INFO_AS("__CoordinateConversion", "Created coordinate conversion with:\nMin pan: " + str(panMin) +
                                              "\nMax pan: " + str(panMax) + "\nMin tilt: " + str(tiltMin) +
                                              "\nMax tilt: " + str(tiltMax) + "\nSteps/rev: " + str(stepsPerRev) +
                                              "\n");
}

// The instance is created on the first call, and the language makes that creation thread-safe. It
// only records the device path; nothing is opened or moved before initialize.
MotorControl& MotorControl::getInstance() {
    static MotorControl instance(orv::devicePath("/dev/ssp"));
    return instance;
}

MotorControl::MotorControl(const std::string& path) : devicePath(path) {}

MotorControl::~MotorControl() {
    LOG_INFO_AS("~MotorControl", "Destroying motor control");
    // The thread polls and commands the device, so it has to be joined before the descriptor is
    // closed.
    if (controlThread.joinable()) __stopControl();
    if (deviceFd >= 0) ssp_close(deviceFd);
    LOG_INFO_AS("~MotorControl", "Motor control destroyed");
}

void MotorControl::__loadDefaultConfiguration() {
    // 4098 steps a turn make about 11.383 steps a degree, with offsets of about 1992.08 and 256.13
    // steps. Pan thus runs from x = 0 to 3984, tilt from y = 0 to 882, and angle (0, 0) is step
    // (1992, 256). The conversion has to be set before toXandY, which reads it.
    conversion = std::make_unique<__CoordinateConversion>(4098, -175.0, 175.0, -22.5, 55.0);
    storedPositions[0] = toXandY(0, 0);
}

// Raises on a document that cannot be used, and initialize then falls back to the defaults. The
// required members are checked before anything is assigned, so a refused document changes neither
// the speeds nor the conversion.
void MotorControl::__loadConfiguration(const nlohmann::json& document) {
    for (const char* key : {"panMax", "panMin", "tiltMax", "tiltMin", "stepsPerRev"}) {
        // at raises for a missing key and also when the document is not an object, so the check
        // below only has to deal with values of the wrong type.
        const nlohmann::json& value = document.at(key);
        if (value.is_null() || !value.is_number()) {
            std::string text = std::string("Unable to find ") + key + " key or it is not a number";
            LOG_ERROR(text);
            throw std::runtime_error(text);
        }
    }
    // A step count of zero, negative or beyond 32 bits would make every conversion
    // divide by zero or wrap: such a document is refused like a malformed one.
    const nlohmann::json& steps = document.at("stepsPerRev");
    const double stepsValue = steps.get<double>();
    if (!(stepsValue >= 1.0) || stepsValue >= 4294967296.0) {
        throw std::runtime_error("Invalid stepsPerRev (" + steps.dump() + ")");
    }

    // Speeds are optional, unlike the members above: a missing, non-numeric or out-of-range one
    // leaves the target at the value it already had.
    auto speed = [&](const char* key, int32_t& target, const std::string& configured, const std::string& invalid,
                     const std::string& fallback) {
        if (document.is_object() && document.contains(key) && document[key].is_number()) {
            const nlohmann::json& value = document[key];
            // The range is tested before the fraction is cut: 7.9 is accepted and becomes 7, while
            // 10.5 and 0.5 are refused.
            if (value >= 1 && value <= 10) {
                target = static_cast<int32_t>(value.get<double>());
                LOG_INFO_AS("__loadConfiguration", configured + "(" + std::to_string(target) + ")");
            } else {
                LOG_WARNING_AS("__loadConfiguration", invalid + "(" + value.dump() + "). Using default.");
            }
        } else {
            LOG_INFO_AS("__loadConfiguration", fallback + "(" + std::to_string(target) + ")");
        }
    };
    speed("panSpeed", panSpeed, "Using configurated pan speed ", "Invalid pan speed ", "Using default pan speed ");
    speed("commandSpeed", commandSpeed, "Using configurated command speed ", "Invalid command speed ",
          "Using default command speed ");

    // A fractional step count is cut here, so 4098.7 becomes 4098; the check above has made sure
    // that the result is at least 1 and fits 32 bits.
    conversion = std::make_unique<__CoordinateConversion>(
        static_cast<uint32_t>(stepsValue), document.at("panMin").get<double>(), document.at("panMax").get<double>(),
        document.at("tiltMin").get<double>(), document.at("tiltMax").get<double>());
}

MotorPosition MotorControl::__readPosition(const nlohmann::json& value) const {
    if (!value.is_object() || !value.contains("x") || !value.contains("y") || !value["x"].is_number() ||
        !value["y"].is_number()) {
        throw std::runtime_error("Malformed motor position (dump): " + value.dump());
    }
    // Fractions are cut toward zero, so 12.9 gives 12 and -12.9 gives -12. An integer such as
    // 3000000000 becomes 2147483647.
    auto toInt = [](const nlohmann::json& v) -> int32_t {
        if (v.is_number_integer()) {
            // Out-of-range integers are cut to the range instead of wrapping.
            if (v.is_number_unsigned()) {
                auto u = v.get<uint64_t>();
                return u > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
                           ? std::numeric_limits<int32_t>::max()
                           : static_cast<int32_t>(u);
            }
            auto s = v.get<int64_t>();
            if (s > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
            if (s < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
            return static_cast<int32_t>(s);
        }
        // The range is tested while the value is still a double, since converting an out-of-range
        // double to an integer is undefined.
        double d = std::trunc(v.get<double>());
        if (d > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
        if (d < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
        return static_cast<int32_t>(d);
    };
    return MotorPosition{toInt(value["x"]), toInt(value["y"])};
}

// Compares whole degrees, as toPanAndTilt rounds, and not exact steps. With the default limits x =
// 3988 is a few steps past the 3984 of panMax, but rounds to 175 degrees and is accepted.
bool MotorControl::__isValid(const MotorPosition& position) const {
    auto pt = toPanAndTilt(position);
    return conversion->panMin <= pt.first && pt.first <= conversion->panMax && conversion->tiltMin <= pt.second &&
           pt.second <= conversion->tiltMax;
}

// Needs the conversion to be loaded, both for the default and for the validity check. Broken JSON,
// a malformed position and one outside the limits all end in the same default, angle (0, 0).
void MotorControl::__loadHomePosition() {
    std::string text = PersistenceManager::getInstance().get("motor_home_position");
    if (text.empty()) {
        LOG_INFO_AS("initialize", "Home position not found in persistent memory. Using default");
        storedPositions[0] = toXandY(0, 0);
        return;
    }
    try {
        MotorPosition home = __readPosition(nlohmann::json::parse(text));
        // Set before the check; if the check fails, the handler below overwrites it.
        storedPositions[0] = home;
        if (!__isValid(home)) {
            throw std::runtime_error("Home position (" + std::to_string(home.x) + "," + std::to_string(home.y) +
                                     ") is not valid");
        }
    } catch (const std::exception& e) {
        LOG_WARNING_AS("initialize", std::string("Error parsing home position found in persistent memory: ") +
                                         e.what() + ". Using default");
        storedPositions[0] = toXandY(0, 0);
    }
}

// The stored array is accepted or refused as a whole: one bad entry sets all the points back to
// angle (0, 0), including those already read.
void MotorControl::__loadPois() {
    std::string text = PersistenceManager::getInstance().get("motor_poi");
    auto useDefaults = [&] {
        for (int i = 1; i <= kPoiCount; ++i) storedPositions[i] = toXandY(0, 0);
    };
    if (text.empty()) {
        LOG_INFO_AS("initialize", "PoIs not found in persistent memory. Using defaults");
        useDefaults();
        return;
    }
    try {
        nlohmann::json pois = nlohmann::json::parse(text);
        if (!pois.is_array()) throw std::runtime_error("PoIs environment variable is not a JSON array");
        // This bound keeps the writes to storedPositions[i + 1] below within slots 1 to kPoiCount.
        if (pois.size() > kPoiCount) throw std::runtime_error("PoIs found have greater size than max supported");
        for (size_t i = 0; i < pois.size(); ++i) {
            MotorPosition poi = __readPosition(pois[i]);
            // Slot 0 holds the home position, so array element 0 goes to slot 1.
            storedPositions[i + 1] = poi;
            if (!__isValid(poi)) {
                throw std::runtime_error("PoI (" + std::to_string(poi.x) + "," + std::to_string(poi.y) +
                                         ") is not valid");
            }
        }
    } catch (const std::exception& e) {
        LOG_WARNING_AS("initialize",
                       std::string("Error parsing PoIs found in persistent memory: ") + e.what() + ". Using defaults");
        useDefaults();
    }
}

// Works once for each object. A failure to open the device raises before the thread starts and
// leaves the state at RESET, so a later call is still accepted.
void MotorControl::initialize() {
    // The state alone is not enough: it stays at RESET until the thread's first successful step,
    // and the joinable thread covers that time.
    if (state.load() != MotorState::RESET || controlThread.joinable()) {
        LOG_ERROR("Tried to initialize the control module more than once");
        throw std::runtime_error("Tried to initialize the control module more than once");
    }
    LOG_INFO("Initializing motor control");

    std::string text = PersistenceManager::getInstance().get("motor_control");
    if (text.empty()) {
        LOG_WARNING(kDefaultConfigurationWarning);
        __loadDefaultConfiguration();
    } else {
        nlohmann::json document;
        bool parsed = false;
        try {
            document = nlohmann::json::parse(text);
            parsed = true;
        } catch (const std::exception& e) {
            LOG_WARNING(std::string("Error parsing configuration: ") + e.what() + ". Using default configuration");
            __loadDefaultConfiguration();
        }
        if (parsed) {
            try {
                __loadConfiguration(document);
            } catch (const std::exception& e) {
                LOG_WARNING(std::string("Error loading configuration: ") + e.what() + ". Using default configuration");
                __loadDefaultConfiguration();
            }
        }
    }

    // Both loaders convert angles, so they come after whichever configuration was chosen above.
    __loadHomePosition();
    __loadPois();

    int fd = ssp_open(devicePath.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        // errno is copied at once, because building the message may change it.
        int error = errno;
        std::string message = "Unable to open device " + devicePath + ": " + orv::systemErrorWithCode(error);
        LOG_ERROR(message);
        throw std::runtime_error(message);
    }
    deviceFd = fd;
    pollRecord.fd = fd;
    // The device reports POLLOUT when it can take a new command, and __waitForDeviceReady relies
    // on that to find the end of a move.
    pollRecord.events = POLLOUT;
    currentSpeed = commandSpeed;
    // Comes last, because the thread uses the conversion, the stored positions, the descriptor and
    // the poll record without waiting for them.
    __startControl();
}

// ---------------------------------------------------------------- positions

MotorPosition MotorControl::toXandY(double pan, double tilt) const {
    const __CoordinateConversion& c = *conversion;
    double clampedPan = pan;
    double clampedTilt = tilt;
    // A positive angle is compared with the maximum only, and a zero or negative one with the
    // minimum only, so the limits are expected to lie on either side of zero.
    if (clampedPan > 0 && clampedPan > c.panMax) clampedPan = c.panMax;
    if (clampedPan <= 0 && clampedPan < c.panMin) clampedPan = c.panMin;
    if (clampedTilt > 0 && clampedTilt > c.tiltMax) clampedTilt = c.tiltMax;
    if (clampedTilt <= 0 && clampedTilt < c.tiltMin) clampedTilt = c.tiltMin;
    MotorPosition p;
    p.x = static_cast<int32_t>(std::round(c.offsetX + c.stepsPerDegree * clampedPan));
    p.y = static_cast<int32_t>(std::round(c.offsetY + c.stepsPerDegree * clampedTilt));
    LOG_INFO("Converting (pan:" + str(pan) + ", tilt:" + str(tilt) + ") to (x:" + std::to_string(p.x) +
             ", y:" + std::to_string(p.y) + ")");
    return p;
}

// The result is in whole degrees, so converting there and back may shift a position by some steps:
// x = 2000 is about 0.7 degrees, gives 1, and converts back to 2003.
std::pair<double, double> MotorControl::toPanAndTilt(const MotorPosition& position) const {
    const __CoordinateConversion& c = *conversion;
    // + 0.0 turns a rounded -0 into 0, so positions never print as "-0".
    return {std::round((position.x - c.offsetX) / c.stepsPerDegree) + 0.0,
            std::round((position.y - c.offsetY) / c.stepsPerDegree) + 0.0};
}

// This getter and the four below read the conversion, so they may be called only after initialize
// has loaded one.
double MotorControl::getStepsPerDegree() const { return conversion->stepsPerDegree; }
double MotorControl::getPanMin() const { return conversion->panMin; }
double MotorControl::getPanMax() const { return conversion->panMax; }
double MotorControl::getTiltMin() const { return conversion->tiltMin; }
double MotorControl::getTiltMax() const { return conversion->tiltMax; }

// Covers waiting and running orders, because a command leaves the queue only when its move ends.
// Auto-panning moves do not go through the queue and do not count here.
bool MotorControl::isBusy() {
    std::lock_guard<std::mutex> lock(mutex);
    return !commandQueue.empty();
}

// Gives the position last read from the device. It is refreshed when a move ends, not while one is
// running.
MotorPosition MotorControl::getCurrentSteps() {
    std::lock_guard<std::mutex> lock(mutex);
    return currentPosition;
}

void MotorControl::saveHomePosition() {
    // Panning moves leave the queue empty, so the queue test below would not notice them.
    if (autoPanningFlag) throw std::runtime_error("Motor is currently panning");
    std::lock_guard<std::mutex> lock(mutex);
    // During a move currentPosition still holds the place where the move began, so saving then
    // would store the wrong point.
    if (!commandQueue.empty()) throw std::runtime_error("Cannot save home position while motor is busy");
    storedPositions[0] = currentPosition;
    nlohmann::json home = {{"x", storedPositions[0].x}, {"y", storedPositions[0].y}};
    PersistenceManager::getInstance().set("motor_home_position", home.dump());
}

// Indexes run from 1 to kPoiCount, since slot 0 is the home position. The setting holds all points
// in one array, so the whole array is written again, with point 1 as element 0, the order
// __loadPois expects.
void MotorControl::savePoi(int32_t index) {
    if (index < 1) throw std::runtime_error("PoI index must be greater than zero");
    if (index > kPoiCount) throw std::runtime_error("PoI index out of range. PoI amount: " + std::to_string(kPoiCount));
    std::lock_guard<std::mutex> lock(mutex);
    if (!commandQueue.empty()) throw std::runtime_error("Cannot save Point of Interest while motor is busy");
    storedPositions[index] = currentPosition;
    nlohmann::json pois = nlohmann::json::array();
    for (int i = 1; i <= kPoiCount; ++i) pois.push_back({{"x", storedPositions[i].x}, {"y", storedPositions[i].y}});
    PersistenceManager::getInstance().set("motor_poi", pois.dump());
}

std::pair<double, double> MotorControl::getCurrentPosition() {
    if (autoPanningFlag) throw std::runtime_error("Motor is currently panning");
    std::lock_guard<std::mutex> lock(mutex);
    if (!commandQueue.empty()) throw std::runtime_error("Cannot get current position while motor is busy");
    return toPanAndTilt(currentPosition);
}

// The index is used as it comes: 0 for home, 1 to kPoiCount for the points. The caller has to keep
// it in that range.
std::pair<double, double> MotorControl::getStoredPosition(int index) const {
    return toPanAndTilt(storedPositions[index]);
}

// ---------------------------------------------------------------- orders

void MotorControl::autoPanning(bool on) {
    if (on == autoPanningFlag.load()) {
        LOG_INFO("Tried to set auto-panning to (" + std::string(on ? "1" : "0") + ") but it is already in that state");
        return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (!commandQueue.empty()) throw std::runtime_error("Tried to set/clear auto-pan while motor control is busy");
    LOG_INFO(std::string("Changing auto-panning state to: ") + (on ? "1" : "0"));
    // The thread picks the flag up in its next step: READY with an empty queue goes on to
    // PANNING_READY, which starts the sweep.
    autoPanningFlag = on;
    if (on) {
        currentSpeed = panSpeed;
    } else {
        // A sweep move may be under way. The request makes the BUSY state stop it in the next step
        // instead of letting it run to its end.
        stopRequest = true;
        currentSpeed = commandSpeed;
    }
}

// Only queues the order and returns; the control thread carries it out later. The delta is
// relative to the position at that time, in degrees. The callback is called once when the order
// ends, on the control thread.
void MotorControl::changePan(CompletionCallback callback, void* argument, double delta) {
    if (autoPanningFlag) throw std::runtime_error("Tried to change pan while motor is panning");
    std::lock_guard<std::mutex> lock(mutex);
    if (!commandQueue.empty()) throw std::runtime_error("Tried to change pan while motor control is busy");
    LOG_INFO("Queuing PAN change command. delta=" + str(delta));
    // The queue is empty here, so no earlier order still waits for its callback and overwriting it
    // loses nothing.
    completionCallback = callback;
    completionArgument = argument;
    MotorCommand cmd;
    cmd.command = 1;
    cmd.delta = delta;
    commandQueue.push_back(cmd);
}

void MotorControl::changeTilt(CompletionCallback callback, void* argument, double delta) {
    if (autoPanningFlag) throw std::runtime_error("Tried to change tilt while motor is panning");
    std::lock_guard<std::mutex> lock(mutex);
    if (!commandQueue.empty()) throw std::runtime_error("Tried to change tilt while motor control is busy");
    LOG_INFO("Queuing TILT change command. delta=" + str(delta));
    completionCallback = callback;
    completionArgument = argument;
    MotorCommand cmd;
    cmd.command = 2;
    cmd.delta = delta;
    commandQueue.push_back(cmd);
}

// Absolute counterpart of changePan and changeTilt, as two commands. They run one after the other,
// pan first, and both enter under one lock, so the queue does not look empty between them.
void MotorControl::__setPanAndTilt(int32_t pan, int32_t tilt) {
    if (autoPanningFlag) throw std::runtime_error("Tried to change pan while motor is panning");
    std::lock_guard<std::mutex> lock(mutex);
    if (!commandQueue.empty()) throw std::runtime_error("Tried to change pan while motor control is busy");
    LOG_INFO("Queuing PAN and TILT set command. pan = " + std::to_string(pan) + ", tilt = " + std::to_string(tilt));
    // Cleared so that the first of the two moves does not trigger a callback.
    completionCallback = nullptr;
    completionArgument = nullptr;
    MotorCommand setPan;
    setPan.command = 3;
    setPan.pan = pan;
    MotorCommand setTilt;
    setTilt.command = 4;
    setTilt.tilt = tilt;
    commandQueue.push_back(setPan);
    commandQueue.push_back(setTilt);
}

// ---------------------------------------------------------------- control thread

const char* MotorControl::stateName(MotorState s) {
    switch (s) {
        case MotorState::RESET: return "RESET";
        case MotorState::INITIALIZING: return "INITIALIZING";
        case MotorState::HOMMING_X: return "HOMMING_X";
        case MotorState::HOMMING_Y: return "HOMMING_Y";
        case MotorState::READY: return "READY";
        case MotorState::PANNING_READY: return "PANNING_READY";
        case MotorState::BUSY: return "BUSY";
    }
    return "UNKNOWN";
}

void MotorControl::__startControl() {
    LOG_INFO("Starting control thread");
    stopFlag = false;
    controlThread = std::thread(&MotorControl::__motorControlThread, this);
}

// Returns after the thread has finished its current sleep and step. It must not be called from the
// control thread, which would then wait for itself.
void MotorControl::__stopControl() {
    LOG_INFO("Stopping control thread");
    stopFlag = true;
    if (controlThread.joinable()) controlThread.join();
}

void MotorControl::__motorControlThread() {
    LOG_INFO("Starting PTZ Manager loop");
    if (!orv::setThreadName("PTZ Manager")) LOG_WARNING("Cannot set thread name!");
    using Clock = std::chrono::system_clock;
    auto next = Clock::now() + std::chrono::milliseconds(100);
    while (!stopFlag) {
        std::this_thread::sleep_until(next);
        // Taken after waking and before the step, so the time a step needs does not add to the
        // interval. A step longer than 100 ms is followed by the next one without a pause.
        next = Clock::now() + std::chrono::milliseconds(100);
        // A device error ends this step only; the machine tries again on the next one.
        try {
            __controlFSM();
        } catch (const std::exception& e) {
            LOG_ERROR(std::string("Catched exception in PTZ Manager loop: ") + e.what());
        } catch (...) {
            LOG_ERROR("Catched exception in PTZ Manager loop: unknown error");
        }
    }
    LOG_INFO("PTZ Manager loop ended");
}

// Does one step and returns; the polls use a timeout of 0 and do not wait. The usual path is
// RESET, INITIALIZING, HOMMING_X, HOMMING_Y, READY, then READY and BUSY in turn for each command.
// Transitions follow the device calls, so during start-up a call that raises leaves the state
// unchanged and the step is repeated.
void MotorControl::__controlFSM() {
    switch (state.load()) {
        case MotorState::RESET:
            __motorInitPosition();
            __transitionState(MotorState::INITIALIZING);
            break;
        case MotorState::INITIALIZING:
            if (__waitForDeviceReady(0)) {
                __clearPosition();
                // Moves are sent as a number of steps from currentPosition, so it has to be read
                // from the device before the first one.
                __motorGetPosition();
                MotorPosition home;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    home = storedPositions[0];
                }
                __motorGoToX(home);
                __transitionState(MotorState::HOMMING_X);
            }
            break;
        case MotorState::HOMMING_X:
            if (__waitForDeviceReady(0)) {
                __motorGetPosition();
                MotorPosition home;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    home = storedPositions[0];
                }
                // Only sent once the X move is over, which the poll above has shown.
                __motorGoToY(home);
                __transitionState(MotorState::HOMMING_Y);
            }
            break;
        case MotorState::HOMMING_Y:
            if (__waitForDeviceReady(0)) {
                __motorGetPosition();
                __transitionState(MotorState::READY);
            }
            break;
        case MotorState::READY:
            // A stop request that arrived after its move had already ended would otherwise cut off
            // the next command.
            stopRequest = false;
            __processMotorCmd();
            break;
        case MotorState::PANNING_READY:
            if (!autoPanningFlag) {
                __transitionState(MotorState::READY);
            } else {
                __panningStep();
            }
            break;
        case MotorState::BUSY:
            if (stopRequest) {
                stopRequest = false;
                __motorStop();
                // The move ended short of its target, so the position has to be read back instead
                // of assumed.
                __motorGetPosition();
                __endOfMove(true);
            } else if (__waitForDeviceReady(0)) {
                __motorGetPosition();
                __endOfMove(false);
            }
            break;
        default:
            __transitionState(MotorState::RESET);
            break;
    }
}

// Ends a move in either way. A stop drops the whole queue, while a normal end removes only the
// finished command, so the tilt half of __setPanAndTilt still follows. After a sweep move the
// queue is empty, nothing is removed and no callback is due.
void MotorControl::__endOfMove(bool stopped) {
    __transitionState(autoPanningFlag ? MotorState::PANNING_READY : MotorState::READY);
    std::lock_guard<std::mutex> lock(mutex);
    bool removed = false;
    if (stopped) {
        removed = !commandQueue.empty();
        commandQueue.clear();
    } else if (!commandQueue.empty()) {
        commandQueue.pop_front();
        removed = true;
    }
    if (removed && completionCallback != nullptr) {
        CompletionCallback callback = completionCallback;
        void* argument = completionArgument;
        // Cleared before the call, so one order gives one callback.
        completionCallback = nullptr;
        completionArgument = nullptr;
        // Runs on the control thread with the mutex held, so the callback must return quickly and
        // must not call methods that lock it, such as isBusy or changePan.
        callback(argument);
    }
}

void MotorControl::__processMotorCmd() {
    MotorCommand cmd;
    MotorPosition current;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (commandQueue.empty()) {
            if (autoPanningFlag) __transitionState(MotorState::PANNING_READY);
            return;
        }
        // Copied but not removed: __endOfMove takes it off the queue, which keeps isBusy true
        // during the move.
        cmd = commandQueue.front();
        current = currentPosition;
    }
    LOG_INFO("Dequeuing command. cmd = " + std::to_string(cmd.command));
    auto pt = toPanAndTilt(current);
    switch (cmd.command) {
        case 1:
            // The fraction of the delta is cut. At x = 2106, which is 10 degrees by default, a
            // delta of 10.9 counts as 10: the target is 20 degrees or step 2220, so 114 steps to
            // the right.
            __motorGoToX(toXandY(pt.first + std::trunc(cmd.delta), pt.second));
            break;
        case 2:
            __motorGoToY(toXandY(pt.first, pt.second + std::trunc(cmd.delta)));
            break;
        case 3:
            __motorGoToX(toXandY(cmd.pan, pt.second));
            break;
        case 4:
            __motorGoToY(toXandY(pt.first, cmd.tilt));
            break;
        default:
            return;
    }
    // Also entered when the target equals the current position and no move was sent. The next poll
    // that finds the device ready then completes the command as usual.
    __transitionState(MotorState::BUSY);
}

// Sends one leg of the sweep and alternates between the axes: left, bottom, right, low, left,
// high, right, top, then again from the start. The indexes keep their values when panning is
// switched off, so the sweep later goes on where it left.
void MotorControl::__panningStep() {
    const __CoordinateConversion& c = *conversion;
    if (autoPanPhase == 0) {
        if (horizontalIndex == 0) {
            LOG_INFO("Panning horizontly to the left");
            // __motorGoToX uses only the x of the target, so the tilt given here has no effect.
            __motorGoToX(toXandY(c.panMin, c.tiltMin));
            // Changed after the move was accepted, so a leg whose command raised is sent again in
            // the next step.
            horizontalIndex = 1;
        } else {
            LOG_INFO("Panning horizontly to the right");
            __motorGoToX(toXandY(c.panMax, c.tiltMin));
            horizontalIndex = 0;
        }
        __transitionState(MotorState::BUSY);
        autoPanPhase = 1;
        return;
    }
    // The tilt span, given that zero lies between the limits. By default it is 55 + 22.5 = 77.5
    // degrees, which puts the four heights at -22.5, about 3.3, about 29.2 and 55.
    const double d = std::fabs(c.tiltMax) + std::fabs(c.tiltMin);
    double tilt = c.tiltMin;
    int32_t nextIndex = 0;
    switch (verticalIndex) {
        case 0:
            LOG_INFO("Panning vertically to bottom");
            tilt = c.tiltMin;
            nextIndex = 1;
            break;
        case 1:
            LOG_INFO("Panning vertically to low");
            tilt = c.tiltMin + d / 3;
            nextIndex = 2;
            break;
        case 2:
            LOG_INFO("Panning vertically to high");
            tilt = c.tiltMin + (d / 3 + d / 3);
            nextIndex = 3;
            break;
        default:
            LOG_INFO("Panning vertically to top");
            tilt = c.tiltMax;
            nextIndex = 0;
            break;
    }
    __motorGoToY(toXandY(c.panMin, tilt));
    verticalIndex = nextIndex;
    __transitionState(MotorState::BUSY);
    autoPanPhase = 0;
}

void MotorControl::__transitionState(MotorState next) {
    LOG_INFO(std::string("Transitioning FSM: ") + stateName(state.load()) + " -> " + stateName(next));
    state = next;
}

// A timeout of 0 only looks and returns. False means that POLLOUT was not reported, and the caller
// then tries again in a later step; a failed poll raises instead.
bool MotorControl::__waitForDeviceReady(int timeoutMs) {
    pollRecord.revents = 0;
    int r = ssp_poll(&pollRecord, 1, timeoutMs);
    if (r < 0) {
        int error = errno;
        std::string message = "Error while polling device " + devicePath + "." + orv::systemErrorWithCode(error);
        LOG_ERROR(message);
        throw std::runtime_error(message);
    }
    if (pollRecord.revents & POLLOUT) {
        LOG_INFO("Motor Ready to accept new commands");
        return true;
    }
    return false;
}

void MotorControl::__motorInitPosition() {
    LOG_INFO("Initializing position");
    if (ssp_ioctl(deviceFd, SSP_INIT_POSITION, nullptr) < 0) {
        int error = errno;
        std::string message =
            "Unable to send ioctl to initialize position to dev " + devicePath + "." + orv::systemErrorWithCode(error);
        LOG_ERROR(message);
        throw std::runtime_error(message);
    }
}

void MotorControl::__motorStop() {
    if (ssp_ioctl(deviceFd, SSP_STOP, nullptr) < 0) {
        int error = errno;
        std::string message = "Unable to send ioctl to stop. Reason: " + orv::systemErrorWithCode(error);
        LOG_ERROR(message);
        throw std::runtime_error(message);
    }
    LOG_INFO("Motor stopped");
}

void MotorControl::__motorGetPosition() {
    LOG_INFO("Retreving motor position");
    SspPosition pos{0, 0};
    // The device is asked without the mutex, which is taken only to publish the result, so callers
    // of the public methods do not wait for the ioctl.
    if (ssp_ioctl(deviceFd, SSP_GET_POSITION, &pos) < 0) {
        LOG_ERROR("Unable to retrieve motor position");
        throw std::runtime_error("Unable to retrieve motor position");
    }
    MotorPosition p{pos.x, pos.y};
    {
        std::lock_guard<std::mutex> lock(mutex);
        currentPosition = p;
    }
    auto pt = toPanAndTilt(p);
    LOG_INFO("Retrieved position x: " + std::to_string(p.x) + " y: " + std::to_string(p.y) + ", pan: " +
             str(pt.first) + " tilt: " + str(pt.second));
}

void MotorControl::__clearPosition() {
    std::lock_guard<std::mutex> lock(mutex);
    currentPosition = MotorPosition{0, 0};
}

// Starts a move and leaves its end to later polls. The direction carries the sign, so steps has to
// be positive; the speed is the one in force now, for panning or for commands.
void MotorControl::__sendMove(int32_t direction, int32_t steps, const char* axis) {
    LOG_INFO("Moving " + std::to_string(steps) + " steps in " + axis + " in dir " + directionName(direction));
    SspMoveRecord record{};
    record.direction = direction;
    record.speed = currentSpeed.load();
    record.steps = steps;
    if (ssp_ioctl(deviceFd, SSP_MOVE, &record) < 0) {
        int error = errno;
        std::string message = std::string("Unable to send ioctl to got o ") + axis + ". Reason: " + orv::systemErrorWithCode(error);
        LOG_ERROR(message);
        throw std::runtime_error(message);
    }
}

// Turns an absolute target into a direction and a distance from the last known position, so that
// position has to be up to date. The target is not checked against the limits here: toXandY has
// clamped it, or __isValid has accepted it on loading.
void MotorControl::__motorGoToX(const MotorPosition& target) {
    MotorPosition current;
    {
        std::lock_guard<std::mutex> lock(mutex);
        current = currentPosition;
    }
    LOG_INFO("Current speed: " + std::to_string(currentSpeed.load()));
    LOG_INFO("Current position: (" + std::to_string(current.x) + "," + std::to_string(current.y) + ")");
    int32_t direction = current.x < target.x ? SSP_DIR_RIGHT : SSP_DIR_LEFT;
    int32_t steps = current.x < target.x ? target.x - current.x : current.x - target.x;
    // Already there, so no command goes to the device, which stays ready for the next poll.
    if (steps == 0) return;
    __sendMove(direction, steps, "X");
}

void MotorControl::__motorGoToY(const MotorPosition& target) {
    MotorPosition current;
    {
        std::lock_guard<std::mutex> lock(mutex);
        current = currentPosition;
    }
    LOG_INFO("Current speed: " + std::to_string(currentSpeed.load()));
    LOG_INFO("Current position: (" + std::to_string(current.x) + "," + std::to_string(current.y) + ")");
    // A larger y means up, since step 0 is the lowest tilt.
    int32_t direction = current.y < target.y ? SSP_DIR_UP : SSP_DIR_DOWN;
    int32_t steps = current.y < target.y ? target.y - current.y : current.y - target.y;
    if (steps == 0) return;
    __sendMove(direction, steps, "Y");
}
