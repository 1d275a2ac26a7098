// Received text -> JSON -> NVR message -> JSON text, as the NVR channel does it. Any
// input may be refused with an exception; none may crash, and a message that was
// built must serialise to a text that builds the same message again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "CameraControlBaseMsg.h"
#include "NvrControlMsgList.h"
#include "NvrControlRequestMsg.h"
#include "NvrControlResponseMsg.h"

using nlohmann::json;

namespace {

template <typename Kind>
void roundTrip(const json& value, NvrControlMsgList& list) {
    std::unique_ptr<Kind> msg;
    try {
        msg = std::make_unique<Kind>(value);
    } catch (const std::exception&) {
        return;
    }
    const std::string text = msg->toJson().dump();
    Kind again(CameraControlBaseMsg::parseJson(text));
    if (again.toJson().dump() != text) std::abort();
    std::string reason;
    if (!NvrControlBaseMsg::isValidMessage(text, reason)) std::abort();
    list.push(*msg);
    if (list.front()->toJson().dump() != text) std::abort();
    list.pop();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string reason;
    NvrControlBaseMsg::isValidMessage(text, reason);
    json value;
    try {
        value = CameraControlBaseMsg::parseJson(text);
        NvrControlBaseMsg::parseType(value);
    } catch (const std::exception&) {
    }
    NvrControlMsgList list;
    roundTrip<NvrControlRequestMsg>(value, list);
    roundTrip<NvrControlResponseMsg>(value, list);
    return 0;
}
