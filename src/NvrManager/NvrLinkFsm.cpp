#include "NvrLinkFsm.h"

#include "NvrManager.h"

using namespace std::chrono_literals;

NvrLinkFsm::NvrLinkFsm(NvrManager& owner) : manager(owner) {
    handlers[Connect] = &NvrLinkFsm::__stateConnect;
    handlers[WaitSocket] = &NvrLinkFsm::__stateWaitSocket;
    handlers[WaitConnectionResponse] = &NvrLinkFsm::__stateWaitConnectionResponse;
    handlers[Serving] = &NvrLinkFsm::__stateServing;
}

void NvrLinkFsm::step() {
    const auto it = handlers.find(state);
    if (it != handlers.end()) (this->*(it->second))();
}

void NvrLinkFsm::__stateConnect() {
    manager.control.connect();
    deadline = Clock::now() + 10s;
    state = WaitSocket;
}

void NvrLinkFsm::__stateWaitSocket() {
    if (manager.control.connected) {
        manager.__sendConnectionRequest();
        deadline = Clock::now() + 1s;
        state = WaitConnectionResponse;
    } else if (Clock::now() > deadline) {
        state = Connect;
    }
}

void NvrLinkFsm::__stateWaitConnectionResponse() {
    if (!manager.control.connected) {
        state = Connect;
    } else if (Clock::now() > deadline) {
        // Not answered yet: ask again.
        state = WaitSocket;
    } else if (manager.control.hasMessages()) {
        const auto msg = manager.control.receiveMsg();
        if (msg->getName() == NvrControlMsgName::Connection && manager.__dispatchMessage(*msg)) state = Serving;
    }
}

void NvrLinkFsm::__stateServing() {
    if (!manager.control.connected) {
        state = Connect;
    } else if (manager.control.hasMessages()) {
        manager.__dispatchMessage(*manager.control.receiveMsg());
    }
}
