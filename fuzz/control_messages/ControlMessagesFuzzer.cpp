// Received text → JSON → message of each kind → JSON text, as the control channel does it.
// Any input may be refused with an exception; none may crash, and a message that was built
// must serialise to a text that builds the same message again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "CameraControlMsgList.h"
#include "CameraControlReportMsg.h"
#include "CameraControlRequestMsg.h"
#include "CameraControlResponseMsg.h"

using nlohmann::json;

namespace {

// Checks each input twice over: whether the validator and the parsers agree, and whether every
// message that can be built survives serialising, copying and queueing. A refusal during parsing
// or building is caught and counts as a normal result, while a broken promise aborts so that the
// fuzzer records the input. All three kinds are tried on the same JSON value and share one list,
// which must be empty again after each check.
template <typename Kind>
std::unique_ptr<CameraControlBaseMsg> tryBuild(const json& value) {
    try {
        return std::make_unique<Kind>(value);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// The message must really be of the given kind, since it is cast down without a check. An
// exception from rebuilding is deliberately not caught, because text made by a message has to be
// accepted.
template <typename Kind>
void checkRoundTrip(const CameraControlBaseMsg& msg, CameraControlMsgList& list) {
    const std::string text = msg.toJson().dump();
    Kind again(CameraControlBaseMsg::parseJson(text));
    if (again.toJson().dump() != text) {
        std::abort();
    }
    std::string reason;
    if (!CameraControlBaseMsg::isValidMessage(text, reason)) {
        std::abort();
    }
    Kind copy(static_cast<const Kind&>(msg));
    if (copy.toJson() != msg.toJson()) {
        std::abort();
    }
    if (!list.push(msg)) {
        std::abort();
    }
    // The queued message must still serialise to the same text.
    if (list.front()->toJson().dump() != text) {
        std::abort();
    }
    // Empties the list for the next kind.
    list.pop();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    std::string reason;
    const bool valid = CameraControlBaseMsg::isValidMessage(text, reason);

    json value;
    try {
        value = CameraControlBaseMsg::parseJson(text);
    } catch (const std::exception&) {
        // Text the validator accepted must also parse.
        if (valid) {
            std::abort();
        }
        return 0;
    }

    bool typed = false;
    try {
        CameraControlBaseMsg::parseType(value);
        typed = true;
    } catch (const CameraControlBaseMsg::CameraControlMsgParseError&) {
    }
    // The rule runs one way: a valid message must have a known type, but a known type alone does
    // not make a message valid.
    if (valid && !typed) {
        std::abort();
    }

    CameraControlMsgList list(1);
    if (auto msg = tryBuild<CameraControlRequestMsg>(value)) {
        checkRoundTrip<CameraControlRequestMsg>(*msg, list);
    }
    if (auto msg = tryBuild<CameraControlResponseMsg>(value)) {
        checkRoundTrip<CameraControlResponseMsg>(*msg, list);
    }
    if (auto msg = tryBuild<CameraControlReportMsg>(value)) {
        checkRoundTrip<CameraControlReportMsg>(*msg, list);
    }
    return 0;
}
