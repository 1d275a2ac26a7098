// Request analysers of the firmware update: "appVersion", "requestForReflash",
// "reflashStart" and "cancelUpdate". They run on the main thread on the shared
// analyser frame (AnalyserFrame.h): logic errors answer 1, runtime errors 7.
#include <stdexcept>
#include <string>

#include "AnalyserFrame.h"
#include "CameraControlReportMsg.h"
#include "Log.h"
#include "LogText.h"
#include "Orvanto.hpp"

using json = nlohmann::json;

namespace {

constexpr uint32_t kMaxBundleKb = 20480;

// digits "." digits "." digits, the whole text (digits: 0-9 only).
bool isVersionText(const std::string& text) {
    int groups = 0;
    size_t digits = 0;
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            ++digits;
        } else if (c == '.' && digits > 0 && groups < 2) {
            ++groups;
            digits = 0;
        } else {
            return false;
        }
    }
    return groups == 2 && digits > 0;
}

}  // namespace

// Why the camera cannot take an update in this state; null when it can.
const char* Orvanto::__updateRefusalCause(State current) {
    switch (current) {
        case Connected:
            return nullptr;
        case Authenticating:
            return "Camera is authenticating";
        case Streaming:
            return "Camera is currently streaming";
        case UpdatingFirmware:
            return "Camera is already updating it's firmware";
        default:
            return "Camera is not ready nor connected to signaling channel";
    }
}

void Orvanto::__analyzeRequestAppVersion(std::shared_ptr<CameraControlBaseMsg> msg) {
    __serveRequest(*msg, {"RequestAppVersion", "appVersion", true, "", __func__},
                   [&](RequestAnswer& answer) { answer.ok({{"version", getSoftwareVersion()}}); });
}

void Orvanto::__analyzeRequestForReflash(std::shared_ptr<CameraControlBaseMsg> msg) {
    __serveRequest(*msg, {"RequestForReflash", "requestForReflash", true, "", __func__}, [&](RequestAnswer& answer) {
        const char* cause = __updateRefusalCause(state.load());
        // Not ready is an answer, not a fault: nothing is logged.
        if (cause != nullptr) answer.error(7, cause);
    });
}

void Orvanto::__analyzeReflashStart(std::shared_ptr<CameraControlBaseMsg> msg) {
    __serveRequest(*msg, {"ReflashStart", "reflashStart", false, "", __func__}, [&](RequestAnswer& answer) {
        const json& args = answer.args();
        if (!args.contains("url") || !args["url"].is_string())
            throw std::logic_error("URL argument not found or with invalid type");
        // A non-negative whole number (received text always reads as unsigned).
        if (!args.contains("size") || !args["size"].is_number_integer() || args["size"].get<int64_t>() < 0)
            throw std::logic_error("Size argument not found or with invalid type");
        if (!args.contains("newVersion") || !args["newVersion"].is_string())
            throw std::logic_error("New version argument not found or with invalid type");
        const std::string& newVersion = args["newVersion"].get_ref<const std::string&>();
        if (!isVersionText(newVersion)) throw std::logic_error("Version format is not correct");
        if (newVersion == getSoftwareVersion())
            throw std::runtime_error("New version is the same as in the current firmware");
        if (!args.contains("md5") || !args["md5"].is_string())
            throw std::logic_error("MD5 argument not found or with invalid type");
        if (const char* cause = __updateRefusalCause(state.load())) {
            throw AnalyserRefusal(std::string("Received ReflashStart requested but it is not currently posible. Cause: ") +
                                  cause);
        }
        // Sizes beyond 32 bits are refused as too large, with the number as it came.
        const uint64_t size = args["size"].get<uint64_t>();
        if (size > kMaxBundleKb) {
            throw AnalyserRefusal("Received update bundle with size: " + std::to_string(size) +
                                  "KB but the maximum size is: " + std::to_string(kMaxBundleKb) + "KB");
        }
        UpdateRequest request;
        request.url = args["url"].get<std::string>();
        request.size = static_cast<uint32_t>(size);
        request.newVersion = newVersion;
        request.md5 = args["md5"].get<std::string>();
        LOG_INFO("Updating firmware from version <" + getSoftwareVersion() + "> to version <" + orv::logSafe(newVersion) + ">");
        // The answer goes out before the services stop and the updater starts.
        answer.ok();
        try {
            __startUpdater(request);
        } catch (const std::exception& e) {
            // The server already has its success answer: tell it the update failed and
            // bring back what was stopped for it, rather than ending the daemon.
            LOG_ERROR(std::string("Cannot start the updater: ") + orv::logSafe(e.what()));
            __reportUpdateError(Updater::INTERNAL_ERROR);
            __restartUpdateServices();
            return;
        }
        __transitionState(UpdatingFirmware);
    });
}

void Orvanto::__analyzeCancelUpdate(std::shared_ptr<CameraControlBaseMsg> msg) {
    __serveRequest(*msg, {"cancelUpdate", "cancelUpdate", true, "", __func__}, [&](RequestAnswer& answer) {
        // A socket loss during the update shows "Connecting signaling channel" while the
        // update goes on: a running updater is what can be cancelled.
        if (state.load() != UpdatingFirmware && !updater) {
            throw AnalyserRefusal("Received cancelUpdate request while not in UpdatingFirmware state. Current state: " +
                                  stateNames.at(state.load()));
        }
        answer.ok();
        __stopUpdater(false);
        __transitionState(__stateAfterUpdate());
    });
}
