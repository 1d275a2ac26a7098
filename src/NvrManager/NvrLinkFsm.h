// The NVR client's link: connect, announce the camera with a "connection" request
// until the service accepts it, then serve the service's requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>

class NvrManager;

class NvrLinkFsm {
public:
    enum State : int32_t { Connect = 0, WaitSocket = 1, WaitConnectionResponse = 2, Serving = 3 };

    explicit NvrLinkFsm(NvrManager& manager);
    // One step of the current state; at most one received message is taken.
    void step();
    int32_t getState() const { return state; }

private:
    using Clock = std::chrono::system_clock;

    void __stateConnect();
    void __stateWaitSocket();
    void __stateWaitConnectionResponse();
    void __stateServing();

    NvrManager& manager;
    int32_t state = Connect;
    Clock::time_point deadline;
    std::map<int32_t, void (NvrLinkFsm::*)()> handlers;
};
