// The shared answer conventions of the request analysers, driven through the frame
// with bodies that fail in each way an analyser can.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "AnalyserFrame.h"
#include "CameraControlReportMsg.h"
#include "CameraControlRequestMsg.h"
#include "CameraControlResponseMsg.h"
#include "TestSupport.h"

namespace {

using nlohmann::json;

// A null args leaves the key out altogether, which is how the missing-argument rows are made. An
// empty object or array is not null and would be sent as it is.
CameraControlRequestMsg request(const json& args = nullptr) {
    json j = {{"type", "request"}, {"msg", "getStatus"}, {"uuid", "u-1"}};
    if (!args.is_null()) j["args"] = args;
    return CameraControlRequestMsg(j);
}

// Builds the complete expected answer, so an extra or missing key fails the comparison. It repeats
// the uuid "u-1" of request(), and the optional keys appear only when given.
json answer(int code, const json& description = nullptr, const json& args = nullptr) {
    json j = {{"type", "response"}, {"msg", "getStatus"}, {"uuid", "u-1"}, {"retry", false}, {"errorCode", code}};
    if (!description.is_null()) j["errorDescription"] = description;
    if (!args.is_null()) j["args"] = args;
    return j;
}

// One case: the request to serve, the analyser body to run, and the exact answers and warning that
// must come out.
struct Row {
    const char* name;
    json args;                                  // null: the request has none
    bool warnMissingArgs;
    std::function<void(RequestAnswer&)> body;
    std::vector<json> sent;                     // answers, in order
    std::string warning;                        // a warning that must be logged ("" none of the frame's)
};

std::vector<std::string> warnings(const orvtest::LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& line : log.lines())
        if (line.find("[Warning]") != std::string::npos) out.push_back(line);
    return out;
}

// Exceptions derived from std::logic_error are answered with code 1, and other failures with code
// 7. The stoi row gets 1 because std::invalid_argument is a logic_error. Plain logic and runtime
// errors log no warning, while JSON errors, allocation failures and state refusals do.
TEST(AnalyserFrame, AnswersFollowTheConventions) {
    const json args = {{"attributes", json::array()}};
    const std::vector<Row> rows = {
        {"success without arguments", args, true, [](RequestAnswer&) {}, {answer(0)}, ""},
        {"success with arguments", args, true, [](RequestAnswer& a) { a.ok({{"version", "0.2.2"}}); },
         {answer(0, nullptr, {{"version", "0.2.2"}})}, ""},
        {"answered later", args, true, [](RequestAnswer& a) { a.later(); }, {}, ""},
        {"missing arguments, logged", nullptr, true, [](RequestAnswer& a) { a.args(); },
         {answer(1, "Arguments in message not found")},
         "Exception catched analyzing getStatus: Arguments in message not found"},
        {"missing arguments, quiet", nullptr, false, [](RequestAnswer& a) { a.args(); },
         {answer(1, "Arguments in message not found")}, ""},
        {"argument check", args, true,
         [](RequestAnswer&) { throw std::logic_error("Attributes argument not found or with invalid type"); },
         {answer(1, "Attributes argument not found or with invalid type")}, ""},
        {"stoi", args, true, [](RequestAnswer&) { (void)std::stoi("abc"); }, {answer(1, "stoi")}, ""},
        {"operation failure", args, true, [](RequestAnswer&) { throw std::runtime_error("Motor is currently panning"); },
         {answer(7, "Motor is currently panning")}, ""},
        {"state refusal", args, true,
         [](RequestAnswer&) { throw AnalyserRefusal("Received x while not in Connected state. Current state: Streaming"); },
         {answer(7, "Received x while not in Connected state. Current state: Streaming")},
         "Received x while not in Connected state. Current state: Streaming"},
        {"json library error still answered", args, true,
         [](RequestAnswer& a) { (void)a.args().at("attributes").get<std::string>(); },
         {answer(7, json::type_error::create(302, "type must be string, but is array", nullptr).what())},
         "Exception catched analyzing getStatus: [json.exception.type_error.302]"},
        {"allocation failure still answered", args, true, [](RequestAnswer&) { throw std::bad_alloc(); },
         {answer(7, std::bad_alloc().what())}, "Exception catched analyzing getStatus: "},
        {"a failure after the answer is only logged", args, true,
         [](RequestAnswer& a) {
             // The answer has already gone out when the exception comes, so the expected list
             // holds the one success and no second answer with code 7.
             a.ok();
             throw std::runtime_error("Updater refused");
         },
         {answer(0)}, "Exception catched analyzing getStatus: Updater refused"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Made anew for each row, like the list of answers, so warnings from an earlier row cannot
        // satisfy or spoil this one.
        orvtest::LogCapture log;
        std::vector<json> sent;
        // The last string is the name expected after "<" in the logged line, checked at the end of
        // the loop.
        AnalyserWords words{"GetStatus", "getStatus", row.warnMissingArgs, "", "__analyzeGetStatusMsg"};
        // Each message is kept as JSON at once, so the whole answer can be compared in one step.
        orv::serveRequest(request(row.args), words, [&](const CameraControlBaseMsg& m) { sent.push_back(m.toJson()); },
                          row.body);
        EXPECT_EQ(sent, row.sent);
        const auto logged = warnings(log);
        // An empty expectation means no warning line at all. The front element is only read when
        // the check fails, and then the list is not empty.
        if (row.warning.empty()) {
            EXPECT_TRUE(logged.empty()) << logged.front();
        } else {
            // Stops the test when the count is wrong, because the next lines index the first
            // element.
            ASSERT_EQ(logged.size(), 1u);
            EXPECT_NE(logged[0].find(row.warning), std::string::npos) << logged[0];
            EXPECT_NE(logged[0].find("<__analyzeGetStatusMsg:"), std::string::npos) << logged[0];
        }
    }
}

// A response and a report named getStatus are both given to the frame. Neither may run the body or
// produce an answer, not even an error answer; the warning is the only trace.
TEST(AnalyserFrame, WrongKindIsDroppedWithAWarning) {
    for (const char* kind : {"response", "report"}) {
        SCOPED_TRACE(kind);
        orvtest::LogCapture log;
        std::vector<json> sent;
        bool ran = false;
        std::unique_ptr<CameraControlBaseMsg> msg;
        // Converted to std::string so that the text is compared and not the two pointers.
        if (std::string(kind) == "response") {
            msg = std::make_unique<CameraControlResponseMsg>(
                json{{"type", "response"}, {"msg", "getStatus"}, {"uuid", "u"}, {"retry", false}, {"errorCode", 0}});
        } else {
            msg = std::make_unique<CameraControlReportMsg>(
                json{{"type", "report"}, {"msg", "getStatus"}, {"uuid", "u"}, {"args", json::object()}});
        }
        // The body only records that it ran, which shows the kind is checked before the body is
        // called.
        orv::serveRequest(*msg, {"GetStatus", "getStatus"}, [&](const CameraControlBaseMsg& m) { sent.push_back(m.toJson()); },
                          [&](RequestAnswer&) { ran = true; });
        EXPECT_FALSE(ran);
        EXPECT_TRUE(sent.empty());
        EXPECT_TRUE(log.contains(std::string("Received GetStatus but it is not a request! Message type: ") + kind));
    }
}

TEST(AnalyserFrame, OtherFailurePrefixAndAnUnsendableAnswer) {
    orvtest::LogCapture log;
    // setConfig logs its unexpected failures under a prefix of its own.
    std::vector<json> sent;
    // The arguments exist but lack the key "nothing", so at() throws the library's out_of_range
    // error 403. The fourth word replaces the usual "Exception catched analyzing ..." text in
    // front of it.
    orv::serveRequest(request({{"attributes", 1}}), {"SetConfig", "setConfig", true, "Catched exception: "},
                      [&](const CameraControlBaseMsg& m) { sent.push_back(m.toJson()); },
                      [](RequestAnswer& a) { (void)a.args().at("nothing"); });
    // Must hold before the first answer is indexed below.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["errorCode"], 7);
    EXPECT_TRUE(log.contains("Catched exception: [json.exception.out_of_range.403]"));

    // A channel that cannot take the answer: logged, never raised into the main loop.
    EXPECT_NO_THROW(orv::serveRequest(request({{"a", 1}}), {"GetStatus", "getStatus"},
                                      [](const CameraControlBaseMsg&) { throw json::type_error::create(316, "invalid UTF-8", nullptr); },
                                      [](RequestAnswer&) { throw std::runtime_error("x"); }));
    // The body's failure "x" leads to an answer, and sending that answer throws in turn. It is
    // this second error, from the sender, that has to be found in the log.
    EXPECT_TRUE(log.contains("Exception catched analyzing getStatus: [json.exception.type_error.316] invalid UTF-8"));
}

}  // namespace
