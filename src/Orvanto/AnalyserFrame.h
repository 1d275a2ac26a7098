// The answer conventions shared by every request analyser of the control object,
// applied in one place so that no analyser answers the server differently by accident.
//
// How an analyser uses it (Orvanto::__serveRequest(const CameraControlBaseMsg&,
// const AnalyserWords&, const orv::AnalyserBody&) runs orv::serveRequest with the
// camera-control channel as the place answers go):
//
//     void Orvanto::__analyzeEndStreamMsg(std::shared_ptr<CameraControlBaseMsg> msg) {
//         __serveRequest(*msg, {"EndStream", "endStream", true, "", __func__}, [&](RequestAnswer& answer) {
//             const nlohmann::json& args = answer.args();  // none: code 1, warning
//             if (!args.contains("mac") || !args["mac"].is_string())
//                 throw std::logic_error("Mac argument not found or with invalid type");  // code 1
//             if (state != State::Streaming)
//                 throw AnalyserRefusal("Received endStream request while ...");  // warning, code 7
//             ...                                  // returning answers 0 without arguments
//         });
//     }
//
// What the frame does, in order:
//  1. A message that is not a request is dropped with the warning
//     "Received <kindWord> but it is not a request! Message type: <kind>"; no answer.
//  2. The body runs. answer.args() gives the arguments; a request without them is
//     answered 1 "Arguments in message not found" (and, when the analyser asks for it,
//     also logged as "Exception catched analyzing <word>: Arguments in message not found").
//     The body calls it where its checks put the argument test, not necessarily first.
//  3. std::logic_error -> code 1 with its text; std::runtime_error -> code 7 with its text;
//     AnalyserRefusal (a runtime error) -> also logged as a warning with the same text.
//  4. Success: answer.ok(args) answers 0 at once (args null: no arguments), so a body
//     can answer before slow work that follows; answer.later() sends nothing because
//     whoever keeps the request answers it later; a body that returns without either
//     is answered 0 without arguments.
//  5. Every answer is a CameraControlResponseMsg with the request's name and uuid,
//     retry false.
//  6. Any other std::exception (a JSON library error, an allocation failure) is logged as
//     "<failurePrefix><text>" and still answered 7 with its text, so the server never
//     waits for an answer that will not come. A failure after the answer went out is
//     only logged: a request is answered once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "CameraControlBaseMsg.h"

// A request refused in the current state (or by the operation) whose text is also worth a
// warning in the log: answered 7 with the text.
class AnalyserRefusal : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    ~AnalyserRefusal() override;
};

// How one analyser names itself in the shared warnings.
struct AnalyserWords {
    // "<kindWord>" in "Received <kindWord> but it is not a request! Message type: ...".
    std::string kindWord;
    // "<word>" in "Exception catched analyzing <word>: ...".
    std::string word;
    // Whether a request without arguments is also logged as a warning.
    bool warnMissingArgs = true;
    // Replaces "Exception catched analyzing <word>: " for the unexpected failures when set.
    std::string failurePrefix;
    // Function name of the frame's log lines (the analyser's own name).
    std::string function = "__analyzeMsg";
};

// What the body of an analyser sees of the request and how it answers it.
class RequestAnswer {
public:
    static constexpr const char* kMissingArgs = "Arguments in message not found";

    RequestAnswer(const CameraControlBaseMsg& msg, std::function<void(const CameraControlBaseMsg&)> send);

    const CameraControlBaseMsg& msg() const { return mMsg; }
    // The request's arguments; a request without them ends the body with code 1.
    const nlohmann::json& args() const;
    // Answers success now; args null sends no arguments.
    void ok(const nlohmann::json& args = nlohmann::json());
    // Answers an error now.
    void error(int32_t code, const std::string& description);
    // Leaves the answer to whoever keeps the request.
    void later() { mAnswered = true; }
    bool answered() const { return mAnswered; }

private:
    void __send(int32_t code, const std::optional<std::string>& description, const nlohmann::json& args);

    const CameraControlBaseMsg& mMsg;
    std::function<void(const CameraControlBaseMsg&)> mSend;
    bool mAnswered = false;
};

namespace orv {

using AnalyserSend = std::function<void(const CameraControlBaseMsg&)>;
using AnalyserBody = std::function<void(RequestAnswer&)>;

// Runs one request analyser under the conventions above; never raises.
void serveRequest(const CameraControlBaseMsg& msg, const AnalyserWords& words, const AnalyserSend& send,
                  const AnalyserBody& body);

// "response", "request" or "report".
std::string msgTypeText(CameraControlMsgType type);

}  // namespace orv
