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
    } else if (manager.control.connectionError || Clock::now() > deadline) {
        // A failed attempt, or one that closed before it was seen open, is not waited out.
        state = Connect;
    }
}

void NvrLinkFsm::__stateWaitConnectionResponse() {
    if (!manager.control.connected) {
        state = Connect;
    } else if (Clock::now() > deadline) {
        // Not answered yet: ask again.
        state = WaitSocket;
    } else if (const auto msg = manager.control.receiveFirst([](const NvrControlBaseMsg& m) {
                   return m.getName() == NvrControlMsgName::Connection && m.getType() == NvrControlMsgType::Response;
               })) {
        // The awaited answer goes ahead of whatever the server queued before it.
        if (manager.__dispatchMessage(*msg)) state = Serving;
    } else {
        // Nothing else is served before the connection is accepted.
        manager.control.tryReceiveMsg();
    }
}

void NvrLinkFsm::__stateServing() {
    if (!manager.control.connected) {
        state = Connect;
    } else if (const auto msg = manager.control.tryReceiveMsg()) {
        manager.__dispatchMessage(*msg);
    }
}
