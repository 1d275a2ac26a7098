// Request analysers of the live stream, the attributes and the commands:
// "startStream", "endStream", "getStatus", "getConfig", "setConfig" and "execCmd".
// They run on the main thread, one message per tick, on the shared analyser frame
// (AnalyserFrame.h), which turns their logic errors into code 1, runtime errors
// into code 7 and answers success when the body returns.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <strings.h>

#include "AnalyserFrame.h"
#include "Log.h"
#include "LogText.h"
#include "Orvanto.hpp"

using json = nlohmann::json;

namespace {

const char* const kMacInvalid = "Mac argument not found or with invalid type";
const char* const kMacDiffers = "Mac is not the same as in the camera";

// "mac" must be a text naming this camera, letter case aside.
void checkMac(const json& args, const std::string& cameraMac) {
    if (!args.contains("mac") || !args["mac"].is_string()) throw std::logic_error(kMacInvalid);
    const std::string& mac = args["mac"].get_ref<const std::string&>();
    if (mac.size() != cameraMac.size() || strcasecmp(mac.c_str(), cameraMac.c_str()) != 0)
        throw std::runtime_error(kMacDiffers);
}

// The video server's port: a decimal text read like std::stoi (which raises its
// own "stoi" logic errors) or a number cut toward zero. A port outside 1..65535
// would only make the tunnel fail later, so it is refused here.
int32_t readPort(const json& args) {
    if (!args.contains("port")) throw std::logic_error("Port argument not found or with invalid type");
    const json& port = args["port"];
    double value = 0;
    if (port.is_string()) {
        value = std::stoi(port.get_ref<const std::string&>());
    } else if (port.is_number()) {
        value = std::trunc(port.get<double>());
    } else {
        throw std::logic_error("Port argument not found or with invalid type");
    }
    if (!(value >= 1 && value <= 65535)) throw std::logic_error("Port argument out of range");
    return static_cast<int32_t>(value);
}

}  // namespace

// ---------------------------------------------------------------- stream

void Orvanto::__getInterfaceIp(const std::string& interfaceName, std::string& ip) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error(std::string("Error creating socket to get interface IP: ") + std::strerror(errno));
    }
    ifreq request{};
    std::strncpy(request.ifr_name, interfaceName.c_str(), IFNAMSIZ - 1);
    request.ifr_addr.sa_family = AF_INET;
    if (ioctl(fd, SIOCGIFADDR, &request) < 0) {
        const int error = errno;
        close(fd);
        throw std::runtime_error("Error getting interface IP for " + interfaceName + ": " + std::strerror(error));
    }
    close(fd);
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(&request.ifr_addr);
    inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text));
    ip = text;
}

void Orvanto::__analyzeStartStreamMsg(std::shared_ptr<CameraControlBaseMsg> msg) {
    __serveRequest(*msg, {"startStream", "startStream", true, "", __func__}, [&](RequestAnswer& answer) {
        // The address is looked up before the arguments are read, and kept even
        // when the request is refused later.
        // (ethernetMode is a boolean here, so no third "Unknown working mode" exists.)
        try {
            std::string ip;
            __getInterfaceIp(ethernetMode ? "eth0" : "wlan0", ip);
            interfaceIp = ip;
        } catch (const std::exception& e) {
            throw AnalyserRefusal(std::string("Unable to get Ethernet interface: ") + e.what());
        }
        const json& args = answer.args();
        checkMac(args, cameraMac);
        videoServerPort = readPort(args);
        if (state != State::Connected) {
            throw AnalyserRefusal("Received startStream request while not in Connected state. Current state: " +
                                  stateNames.at(state.load()));
        }
        // Answered by "Waiting for tunnel ok" once the tunnel is stable or has ended.
        pendingStartStream = msg;
        answer.later();
        __transitionState(State::WaitingForStreamOk);
    });
}

void Orvanto::__analyzeEndStreamMsg(std::shared_ptr<CameraControlBaseMsg> msg) {
    __serveRequest(*msg, {"EndStream", "endStream", true, "", __func__}, [&](RequestAnswer& answer) {
        checkMac(answer.args(), cameraMac);
        if (state != State::Streaming) {
            throw AnalyserRefusal("Received endStream request while not in Streaming state. Current state: " +
                                  stateNames.at(state.load()));
        }
        __stopRegisterTunnel();
        answer.ok();
        __transitionState(State::Connected);
    });
}

// ---------------------------------------------------------------- attributes

namespace {

const char* const kAttributesInvalid = "Attributes argument not found or with invalid type";

// {"attributes": [...]}: one one-member object per requested name, in request
// order; read(name, element) fills the element.
template <typename Read>
json readAttributes(const json& args, const Read& read) {
    if (!args.contains("attributes") || !args["attributes"].is_array()) throw std::logic_error(kAttributesInvalid);
    json document = {{"attributes", json::array()}};
    size_t index = 0;
    for (const json& item : args["attributes"]) {
        if (!item.is_string()) throw std::logic_error("Item at index " + std::to_string(index) + " is not a string.");
        json element = json::object();
        read(item.get_ref<const std::string&>(), element);
        document["attributes"].push_back(std::move(element));
        ++index;
    }
    return document;
}

// {"attributes": [...]}: per element, the result of write(name, value) for its
// first member. Elements applied before a failing one keep their effect.
template <typename Write>
json writeAttributes(const json& args, const Write& write) {
    if (!args.contains("attributes") || !args["attributes"].is_array()) throw std::logic_error(kAttributesInvalid);
    json document = {{"attributes", json::array()}};
    size_t index = 0;
    for (const json& item : args["attributes"]) {
        // An empty object names no attribute: refused like a non-object.
        if (!item.is_object() || item.empty())
            throw std::logic_error("Item at index " + std::to_string(index) + " is not a JSON object.");
        // Objects keep their members sorted: the first is the one whose name sorts first.
        const auto first = item.begin();
        json element = json::object();
        element[first.key()] = write(first.key(), first.value());
        document["attributes"].push_back(std::move(element));
        ++index;
    }
    return document;
}

}  // namespace

void Orvanto::__analyzeGetStatusMsg(std::shared_ptr<CameraControlBaseMsg> msg) {
    __serveRequest(*msg, {"GetStatus", "getStatus", true, "", __func__}, [&](RequestAnswer& answer) {
        answer.ok(readAttributes(answer.args(), [&](const std::string& name, json& element) {
            const auto it = statusGetters.find(name);
            if (it == statusGetters.end()) {
                element[name] = nullptr;
            } else {
                (this->*(it->second))(name, element);
            }
        }));
    });
}

void Orvanto::__analyzeGetConfigMsg(std::shared_ptr<CameraControlBaseMsg> msg) {
    __serveRequest(*msg, {"GetConfig", "getConfig", true, "", __func__}, [&](RequestAnswer& answer) {
        answer.ok(readAttributes(answer.args(), [&](const std::string& name, json& element) {
            const auto it = configGetters.find(name);
            if (it == configGetters.end()) {
                element[name] = nullptr;
            } else {
                (this->*(it->second))(name, element);
            }
        }));
    });
}

void Orvanto::__analyzeSetConfigMsg(std::shared_ptr<CameraControlBaseMsg> msg) {
    __serveRequest(*msg, {"SetConfig", "setConfig", true, "", __func__}, [&](RequestAnswer& answer) {
        try {
            answer.ok(writeAttributes(answer.args(), [&](const std::string& name, const json& value) -> json {
                const auto it = configSetters.find(name);
                if (it == configSetters.end()) return nullptr;
                return (this->*(it->second))(name, value);
            }));
        } catch (const std::logic_error&) {
            throw;
        } catch (const std::runtime_error&) {
            throw;
        } catch (const std::exception& e) {
            // A JSON library error inside a setter: logged as this analyser logs its
            // failures, and still answered 7 so the server is not left waiting.
            LOG_WARNING(std::string("Catched exception: ") + orv::logSafe(e.what()));
            throw std::runtime_error(e.what());
        }
    });
}

// ---------------------------------------------------------------- commands

void Orvanto::__analyzeExecCmdMsg(std::shared_ptr<CameraControlBaseMsg> msg) {
    __serveRequest(*msg, {"ExecCmd", "execCmd", true, "", __func__}, [&](RequestAnswer& answer) {
        const json& args = answer.args();
        if (!args.contains("cmd_name") || !args["cmd_name"].is_string())
            throw std::logic_error("Command name argument not found or with invalid type");
        const json none;
        __execCmd(args["cmd_name"].get<std::string>(), args.contains("args") ? args["args"] : none);
    });
}
