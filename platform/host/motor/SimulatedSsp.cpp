/*
 * Simulates a motor driver that runs one job at a time, an initialisation or a move along one
 * axis, purely from clock times. handleIoctl checks a request and, for a job, stores its start and
 * end; no thread runs it, so the next handleIoctl, handlePoll or setHold call settles a job whose
 * end has passed. The position during a move is computed from the elapsed time. One mutex guards
 * all changing state, and the methods ending in Locked expect it to be held. A single condition
 * variable wakes both pollers and waitForRequests.
 */
#include "HostSim.h"
#include "SimulatedSsp.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <thread>

#include "SspDevice.h"

std::string SimulatedSsp::Request::text() const {
    char buf[64];
    if (request == SSP_MOVE) {
        std::snprintf(buf, sizeof(buf), "move(%d,%d,%d)", direction, speed, steps);
    } else {
        std::snprintf(buf, sizeof(buf), "%lX", request);
    }
    return buf;
}

SimulatedSsp::SimulatedSsp(const Config& config) : config_(config) {}

void SimulatedSsp::opened() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++opens_;
}

size_t SimulatedSsp::openCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return opens_;
}

// At the default 2000 steps per second, a move of 1992 steps to the right from x = 0 stands at x =
// 1000 after 0.5 s. An initialisation has no path, so the last settled position is given while it
// runs.
void SimulatedSsp::positionAtLocked(Clock::time_point now, int32_t* x, int32_t* y) const {
    *x = x_;
    *y = y_;
    if (!busy_ || axis_ == 0) return;
    double done = std::chrono::duration<double>(now - start_).count() * config_.stepsPerSecond;
    // Compared as a double before the cast: a held move keeps counting time past its end, and the
    // cap keeps it at its target.
    int32_t moved = done >= steps_ ? steps_ : static_cast<int32_t>(done);
    if (moved < 0) moved = 0;
    (axis_ == 1 ? *x : *y) = from_ + sign_ * moved;
}

// Held by a test, or in the daemon while the simulation folder says "stall".
bool SimulatedSsp::heldLocked() const {
    return hold_ || (orv_host_sim::enabled() && orv_host_sim::text("motor") == "stall");
}

// Ends the running job when its time is up (and it is not held).
void SimulatedSsp::settleLocked(Clock::time_point now) {
    if (!busy_ || heldLocked() || now < end_) return;
    if (axis_ == 0) {
        x_ = config_.startX;
        y_ = config_.startY;
        initialised_ = true;
    } else {
        (axis_ == 1 ? x_ : y_) = from_ + sign_ * steps_;
    }
    busy_ = false;
    changed_.notify_all();
}

// Same condition as in settleLocked, but without changing anything, so that ready() can ask from a
// const method; the two must stay in step.
bool SimulatedSsp::readyLocked(Clock::time_point now) const {
    return !busy_ || (!heldLocked() && now >= end_);
}

int SimulatedSsp::refuseLocked(Request req, int error, const std::string& reason) {
    req.error = error;
    refusals_.push_back(req.text() + ": " + reason);
    return error;
}

int SimulatedSsp::handleIoctl(unsigned long request, void* arg) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = Clock::now();
    // Finishes a job whose time is already up, else a request sent after its end would still be
    // refused as busy.
    settleLocked(now);
    Request req;
    req.request = request;
    if (request == SSP_MOVE && arg != nullptr) {
        const auto* rec = static_cast<const SspMoveRecord*>(arg);
        req.direction = rec->direction;
        req.speed = rec->speed;
        req.steps = rec->steps;
    }
    auto fault = faults_.find(request);
    // An injected fault answers before the protocol checks and leaves no trace in log_ or
    // refusals_. With times = 2, two requests fail and the third is handled normally.
    if (fault != faults_.end() && fault->second.second > 0) {
        int error = fault->second.first;
        if (--fault->second.second == 0) faults_.erase(fault);
        return error;
    }
    switch (request) {
        case SSP_INIT_POSITION:
            if (busy_) return refuseLocked(req, EBUSY, "initialisation while busy");
            busy_ = true;
            axis_ = 0;
            start_ = now;
            end_ = now + config_.initTime;
            break;
        case SSP_GET_POSITION: {
            if (arg == nullptr) return refuseLocked(req, EFAULT, "no position record");
            if (busy_) return refuseLocked(req, EBUSY, "position read while busy");
            if (!initialised_) return refuseLocked(req, EIO, "position read before initialisation");
            auto* pos = static_cast<SspPosition*>(arg);
            pos->x = x_;
            pos->y = y_;
            break;
        }
        case SSP_STOP:
            if (!initialised_) return refuseLocked(req, EIO, "stop before initialisation");
            if (busy_) {
                // Freezes a move where the clock has brought it, for example 1000 steps into a
                // 1992-step move after 0.5 s. A repeated initialisation that is cut short leaves
                // the position as it was.
                positionAtLocked(now, &x_, &y_);
                busy_ = false;
                changed_.notify_all();
            }
            break;
        case SSP_MOVE: {
            if (arg == nullptr) return refuseLocked(req, EFAULT, "no move record");
            // Checked before busy_, so a move sent during the very first initialisation gets EIO,
            // not EBUSY.
            if (!initialised_) return refuseLocked(req, EIO, "move before initialisation");
            if (busy_) return refuseLocked(req, EBUSY, "move while busy");
            const auto* rec = static_cast<const SspMoveRecord*>(arg);
            bool reservedClear = rec->reserved0 == 0 && rec->reserved1 == 0;
            for (int32_t w : rec->reserved4) reservedClear = reservedClear && w == 0;
            if (!reservedClear) return refuseLocked(req, EINVAL, "reserved words set");
            if (rec->direction < SSP_DIR_DOWN || rec->direction > SSP_DIR_LEFT)
                return refuseLocked(req, EINVAL, "bad direction");
            if (rec->speed < 1 || rec->speed > 10) return refuseLocked(req, EINVAL, "bad speed");
            if (rec->steps <= 0) return refuseLocked(req, EINVAL, "no steps");
            const bool onX = rec->direction == SSP_DIR_RIGHT || rec->direction == SSP_DIR_LEFT;
            const int32_t sign = (rec->direction == SSP_DIR_RIGHT || rec->direction == SSP_DIR_UP) ? 1 : -1;
            const int32_t from = onX ? x_ : y_;
            // Added in 64 bits, since a huge step count would overflow int32_t. With the default
            // end stops, 98 steps to the right from x = 4000 reach 4098 and pass, while 99 are
            // refused.
            const int64_t to = static_cast<int64_t>(from) + static_cast<int64_t>(sign) * rec->steps;
            if (to < 0 || to > (onX ? config_.maxX : config_.maxY))
                return refuseLocked(req, ERANGE, "beyond the end stop");
            busy_ = true;
            axis_ = onX ? 1 : 2;
            sign_ = sign;
            from_ = from;
            steps_ = rec->steps;
            start_ = now;
            end_ = now + std::chrono::duration_cast<Clock::duration>(
                             std::chrono::duration<double>(rec->steps / config_.stepsPerSecond));
            break;
        }
        default:
            return refuseLocked(req, ENOTTY, "unknown request");
    }
    log_.push_back(req);
    changed_.notify_all();
    return 0;
}

int SimulatedSsp::handlePoll(short events, short* revents, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    *revents = 0;
    if (pollFault_.second > 0) {
        --pollFault_.second;
        return pollFault_.first;
    }
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
    for (;;) {
        auto now = Clock::now();
        settleLocked(now);
        if (readyLocked(now)) {
            *revents = static_cast<short>(events & POLLOUT);
            return 0;
        }
        // Zero looks once, a positive timeout ends at the deadline, and a negative one waits until
        // the job ends.
        if (timeoutMs == 0 || (timeoutMs > 0 && now >= deadline)) return 0;
        // A stall lifted through the simulation folder notifies nobody, so a held job is looked at
        // again every 10 ms. Otherwise sleeping until end_ is enough, as changed_ signals a stop
        // or a new hold.
        auto wake = busy_ && !heldLocked() ? end_ : now + std::chrono::milliseconds(10);
        if (timeoutMs > 0 && wake > deadline) wake = deadline;
        changed_.wait_until(lock, wake);
    }
}

std::vector<std::string> SimulatedSsp::requestLog() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : log_) out.push_back(r.text());
    return out;
}

std::vector<SimulatedSsp::Request> SimulatedSsp::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}

std::vector<std::string> SimulatedSsp::refusals() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return refusals_;
}

void SimulatedSsp::failNext(unsigned long request, int error, int times) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_[request] = {error, times};
}

void SimulatedSsp::failNextPoll(int error, int times) {
    std::lock_guard<std::mutex> lock(mutex_);
    pollFault_ = {error, times};
}

void SimulatedSsp::setHold(bool hold) {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = hold;
    // On release, a job whose time ran out during the hold can end here instead of waiting for the
    // next request or poll.
    settleLocked(Clock::now());
    changed_.notify_all();
}

bool SimulatedSsp::ready() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return readyLocked(Clock::now());
}

void SimulatedSsp::position(int32_t* x, int32_t* y) const {
    std::lock_guard<std::mutex> lock(mutex_);
    positionAtLocked(Clock::now(), x, y);
}

bool SimulatedSsp::waitForRequests(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // Counts accepted requests since construction, not since this call, so a count already reached
    // returns at once.
    return changed_.wait_for(lock, timeout, [&] { return log_.size() >= count; });
}
