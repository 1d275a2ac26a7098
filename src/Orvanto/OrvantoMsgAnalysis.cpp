// Request analysis of the control object: the one frame that applies the answer
// conventions (see AnalyserFrame.h), the dispatch of a received message to its analyser
// through msgAnalyzers, and the analyser of the "connection" answer that ends the
// authentication. All of it runs on the main thread, one message per tick.
#include <chrono>
#include <thread>
#include <utility>

#include "AnalyserFrame.h"
#include "CameraControlRequestMsg.h"
#include "CameraControlResponseMsg.h"
#include "Log.h"
#include "LogText.h"
#include "Orvanto.hpp"

AnalyserRefusal::~AnalyserRefusal() = default;

namespace {

// The pause before the next "connection" request after a refused one.
constexpr std::chrono::milliseconds kAuthenticationRetryPause{1000};

// Raised by RequestAnswer::args(); the frame answers it with code 1.
class MissingArguments : public std::logic_error {
public:
    MissingArguments() : std::logic_error(RequestAnswer::kMissingArgs) {}
};

}  // namespace

RequestAnswer::RequestAnswer(const CameraControlBaseMsg& msg, std::function<void(const CameraControlBaseMsg&)> send)
    : mMsg(msg), mSend(std::move(send)) {}

const nlohmann::json& RequestAnswer::args() const {
    if (!mMsg.hasArgs()) throw MissingArguments();
    return mMsg.getArgs();
}

void RequestAnswer::ok(const nlohmann::json& args) { __send(0, std::nullopt, args); }

void RequestAnswer::error(int32_t code, const std::string& description) { __send(code, description, nullptr); }

void RequestAnswer::__send(int32_t code, const std::optional<std::string>& description, const nlohmann::json& args) {
    // Marked first: an answer that cannot be sent is not retried with another one.
    mAnswered = true;
    std::optional<nlohmann::json> argsValue;
    if (!args.is_null()) argsValue = args;
    CameraControlResponseMsg answer(mMsg.getName(), false, mMsg.getUuid(), code, description, argsValue);
    // Written only on the connection the request came on.
    answer.setGeneration(mMsg.getGeneration());
    mSend(answer);
}

using orv::logSafe;

namespace orv {

std::string msgTypeText(CameraControlMsgType type) {
    const auto it = CameraControlBaseMsg::msgTypeMap.find(type);
    return it == CameraControlBaseMsg::msgTypeMap.end() ? std::to_string(static_cast<int32_t>(type)) : it->second;
}

void serveRequest(const CameraControlBaseMsg& msg, const AnalyserWords& words, const AnalyserSend& send,
                  const AnalyserBody& body) {
    const char* function = words.function.c_str();
    if (msg.getType() != CameraControlMsgType::Request) {
        LOG_WARNING_AS(function, "Received " + words.kindWord +
                                     " but it is not a request! Message type: " + msgTypeText(msg.getType()));
        return;
    }
    const std::string failurePrefix =
        words.failurePrefix.empty() ? "Exception catched analyzing " + words.word + ": " : words.failurePrefix;
    RequestAnswer answer(msg, send);
    // An answer is given once: after it went out, later failures are only logged.
    auto answerError = [&](int32_t code, const std::string& text) {
        if (answer.answered()) {
            LOG_WARNING_AS(function, failurePrefix + logSafe(text));
            return;
        }
        answer.error(code, text);
    };
    try {
        try {
            body(answer);
            if (!answer.answered()) answer.ok();
        } catch (const MissingArguments& e) {
            if (words.warnMissingArgs) LOG_WARNING_AS(function, failurePrefix + logSafe(e.what()));
            answerError(1, e.what());
        } catch (const AnalyserRefusal& e) {
            LOG_WARNING_AS(function, logSafe(e.what()));
            answerError(7, e.what());
        } catch (const std::logic_error& e) {
            answerError(1, e.what());
        } catch (const std::runtime_error& e) {
            answerError(7, e.what());
        } catch (const std::exception& e) {
            // JSON library errors and the like: the server still gets an answer.
            LOG_WARNING_AS(function, failurePrefix + logSafe(e.what()));
            answerError(7, e.what());
        }
    } catch (const std::exception& e) {
        // The answer itself could not be sent (a text the JSON library cannot write).
        LOG_WARNING_AS(function, failurePrefix + logSafe(e.what()));
    }
}

}  // namespace orv

// ---- the control object's side of the frame and the dispatch

void Orvanto::__serveRequest(const CameraControlBaseMsg& msg, const AnalyserWords& words,
                             const orv::AnalyserBody& body) {
    orv::serveRequest(msg, words, [this](const CameraControlBaseMsg& answer) { __sendToServer(answer); }, body);
}

void Orvanto::__fillMsgAnalyzers() {
    // One row per message name the server may send; the camera only sends
    // "connectionError", "reflashStatus" and "eventDetected", so they have none.
    static const std::pair<CameraControlMsgName, MsgAnalyzer> kRows[] = {
        {CameraControlMsgName::Connection, &Orvanto::__analyzeConnectionMsg},
        {CameraControlMsgName::StartStream, &Orvanto::__analyzeStartStreamMsg},
        {CameraControlMsgName::EndStream, &Orvanto::__analyzeEndStreamMsg},
        {CameraControlMsgName::GetStatus, &Orvanto::__analyzeGetStatusMsg},
        {CameraControlMsgName::GetConfig, &Orvanto::__analyzeGetConfigMsg},
        {CameraControlMsgName::SetConfig, &Orvanto::__analyzeSetConfigMsg},
        {CameraControlMsgName::ExecCmd, &Orvanto::__analyzeExecCmdMsg},
        {CameraControlMsgName::AppVersion, &Orvanto::__analyzeRequestAppVersion},
        {CameraControlMsgName::RequestForReflash, &Orvanto::__analyzeRequestForReflash},
        {CameraControlMsgName::ReflashStart, &Orvanto::__analyzeReflashStart},
        {CameraControlMsgName::CancelUpdate, &Orvanto::__analyzeCancelUpdate},
    };
    for (const auto& row : kRows) {
        if (!msgAnalyzers.emplace(row.first, row.second).second) {
            throw std::logic_error("Duplicate analyser row for message " +
                                   std::to_string(static_cast<int32_t>(row.first)));
        }
    }
}

void Orvanto::__analyzeMsg(std::shared_ptr<CameraControlBaseMsg> msg) {
    const auto it = msgAnalyzers.find(msg->getName());
    if (it == msgAnalyzers.end()) {
        const int32_t number = static_cast<int32_t>(msg->getName());
        const auto name = CameraControlBaseMsg::msgNameMap.find(msg->getName());
        LOG_WARNING("Message with name \"" +
                    (name == CameraControlBaseMsg::msgNameMap.end() ? std::to_string(number) : name->second) + "\"(" +
                    std::to_string(number) +
                    ") not found on map analysis. Current state: " + stateNames.at(state.load()));
        std::string contents = "Current map contents: ";
        for (const auto& row : msgAnalyzers) contents += std::to_string(static_cast<int32_t>(row.first)) + ", ";
        LOG_WARNING(contents);
        return;
    }
    try {
        (this->*(it->second))(msg);
    } catch (const std::exception& e) {
        // One server message must not end the daemon: what an analyser lets through is
        // logged, and a request still gets an answer.
        const auto name = CameraControlBaseMsg::msgNameMap.find(msg->getName());
        LOG_WARNING("Exception catched analyzing " +
                    (name == CameraControlBaseMsg::msgNameMap.end() ? std::string("message") : name->second) + ": " +
                    logSafe(e.what()));
        if (msg->getType() != CameraControlMsgType::Request) return;
        try {
            CameraControlResponseMsg answer(msg->getName(), false, msg->getUuid(), 7, std::string(e.what()));
            answer.setGeneration(msg->getGeneration());
            __sendToServer(answer);
        } catch (const std::exception& sendError) {
            LOG_WARNING(std::string("Could not answer the failed request: ") + logSafe(sendError.what()));
        }
    }
}

void Orvanto::__analyzeConnectionMsg(std::shared_ptr<CameraControlBaseMsg> msg) {
    if (msg->getType() != CameraControlMsgType::Response) {
        LOG_WARNING("Received Connection but it is not a response! Message type: " + orv::msgTypeText(msg->getType()));
        return;
    }
    const State now = state.load();
    if (now != Authenticating) {
        LOG_WARNING("Received Connection response while not in Authenticating state. Current state: " +
                    stateNames.at(now));
        return;
    }
    const auto responsePtr = std::dynamic_pointer_cast<CameraControlResponseMsg>(msg);
    if (!responsePtr) return;  // the channel builds every response as one
    const CameraControlResponseMsg& response = *responsePtr;
    if (response.getErrorCode() == 0) {
        advertiser->advertise(AdvertiserSound::Connected, false);
        __transitionState(AdvertisingConnected);
        return;
    }
    LOG_WARNING("Error in authentication: " +
                (response.hasErrorDescription() ? logSafe(response.getErrorDescription())
                                                : std::string("(Empty error description)")));
    const CameraControlRequestMsg retry = __connectionRequest();
    LOG_WARNING("Retrying authentication...");
    __sendToServer(retry);
    // sleep_for resumes after a signal for the time left.
    std::this_thread::sleep_for(kAuthenticationRetryPause);
    __transitionState(Authenticating);
}
