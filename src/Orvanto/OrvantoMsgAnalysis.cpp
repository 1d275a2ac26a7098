// Request analysis of the control object: the one frame that applies the answer
// conventions (see AnalyserFrame.h), the dispatch of a received message to its analyser
// through msgAnalyzers, and the analyser of the "connection" answer that ends the
// authentication. All of it runs on the main thread, one message per tick.
#include <cerrno>
#include <ctime>

#include "AnalyserFrame.h"
#include "CameraControlResponseMsg.h"
#include "Log.h"

AnalyserRefusal::~AnalyserRefusal() = default;

namespace {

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
    mSend(CameraControlResponseMsg(mMsg.getName(), false, mMsg.getUuid(), code, description, argsValue));
}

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
            LOG_WARNING_AS(function, failurePrefix + text);
            return;
        }
        answer.error(code, text);
    };
    try {
        try {
            body(answer);
            if (!answer.answered()) answer.ok();
        } catch (const MissingArguments& e) {
            if (words.warnMissingArgs) LOG_WARNING_AS(function, failurePrefix + e.what());
            answerError(1, e.what());
        } catch (const AnalyserRefusal& e) {
            LOG_WARNING_AS(function, e.what());
            answerError(7, e.what());
        } catch (const std::logic_error& e) {
            answerError(1, e.what());
        } catch (const std::runtime_error& e) {
            answerError(7, e.what());
        } catch (const std::exception& e) {
            // JSON library errors and the like: the server still gets an answer.
            LOG_WARNING_AS(function, failurePrefix + e.what());
            answerError(7, e.what());
        }
    } catch (const std::exception& e) {
        // The answer itself could not be sent (a text the JSON library cannot write).
        LOG_WARNING_AS(function, failurePrefix + e.what());
    }
}

}  // namespace orv
