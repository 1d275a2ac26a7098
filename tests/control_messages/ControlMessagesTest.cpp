/*
 * Pins down how control messages are read from JSON, validated and written back, down to error
 * codes, error texts and output bytes. Most tests are tables: each row is turned into JSON, given
 * to a message constructor or to a static function of the base class, and the result or the
 * exception is compared. Received text goes through parseJson, which bounds the nesting, before a
 * constructor checks its keys; messages built in code skip both steps. Later tests cover setters,
 * deep copies, the lighter isValidMessage check and the size and depth of input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "CameraControlReportMsg.h"
#include "CameraControlRequestMsg.h"
#include "CameraControlResponseMsg.h"

using nlohmann::json;
using ParseError = CameraControlBaseMsg::CameraControlMsgParseError;

namespace {

// The first three values pick a message class to construct; ParseType picks the static parseType
// function, which reads the type without building a message.
enum class Kind { Request, Response, Report, ParseType };

const char* kindName(Kind k) {
    switch (k) {
        case Kind::Request: return "request";
        case Kind::Response: return "response";
        case Kind::Report: return "report";
        case Kind::ParseType: return "parseType";
    }
    return "?";
}

// Builds the kind from the text and discards it; whatever is raised escapes.
void build(Kind kind, const json& value) {
    switch (kind) {
        // The braces matter: with parentheses, the statement would declare a new variable called
        // value instead of constructing a temporary from the parameter.
        case Kind::Request: CameraControlRequestMsg{value}; break;
        case Kind::Response: CameraControlResponseMsg{value}; break;
        case Kind::Report: CameraControlReportMsg{value}; break;
        case Kind::ParseType: CameraControlBaseMsg::parseType(value); break;
    }
}

// One bad input with the code and the full text its error must carry. The text is compared whole,
// so a change of wording or punctuation in the parser shows up here.
struct ErrorRow {
    Kind kind;
    std::string input;
    int code;
    std::string text;
};

// The digit in each of these names is the error code that goes with the text. Codes 5 and 6 have
// no constant because their texts quote the offending value, so the rows spell them out.
const std::string T0 = "Type key not found or with wrong type.";
const std::string T1 = "Message key not found or with wrong type.";
const std::string T2 = "Message UUID not found or with wrong type.";
const std::string T3 = "Retry key not found or with wrong type.";
const std::string T4 = "Error code key not found or with wrong type.";
const std::string T7 = "Message arguments has wrong type";
const std::string T8 = "Error description has wrong type.";

// A valid response with one key replaced (or removed when `value` is empty).
std::string response(const std::string& key, const std::string& value) {
    // Every required key is present and valid here, so a row that changes one key can fail only
    // because of that key.
    json j = json::parse(R"({"type":"response","msg":"getStatus","uuid":"u-1","retry":false,"errorCode":0})");
    if (value.empty()) {
        j.erase(key);
    } else {
        // The value is JSON source, not plain text: 1 becomes a number, null a null, and a string
        // needs its own quotes, as in "\"true\"".
        j[key] = json::parse(value);
    }
    return j.dump();
}

TEST(ControlMessages, EveryParseErrorHasItsCodeAndText) {
    // Rows with two mistakes fix the order of the checks: presence of type, msg and uuid, then the
    // type's value, the name's value, the form of args, and last whether the type suits the class.
    // For example, type "bogus" with msg 4 reports code 1, not 5, and a request given to the
    // response class reports code 5 although its retry key is missing too.
    const std::vector<ErrorRow> rows = {
        // code 0: "type" missing, null, not a string, or the value is no object.
        {Kind::Request, R"({"msg":"getStatus","uuid":"a"})", 0, T0},
        {Kind::Request, R"({"type":null,"msg":"getStatus","uuid":"a"})", 0, T0},
        {Kind::Request, R"({"type":1,"msg":"getStatus","uuid":"a"})", 0, T0},
        {Kind::Report, R"({"type":["report"],"msg":"eventDetected","uuid":"a"})", 0, T0},
        {Kind::Response, R"([{"type":"response"}])", 0, T0},
        {Kind::Response, R"("response")", 0, T0},
        {Kind::Request, R"(null)", 0, T0},
        {Kind::Request, R"(42)", 0, T0},
        {Kind::Request, R"({})", 0, T0},
        // code 1 and 2, checked in this order after the type's presence.
        {Kind::Request, R"({"type":"request","uuid":"a"})", 1, T1},
        {Kind::Request, R"({"type":"request","msg":null,"uuid":"a"})", 1, T1},
        {Kind::Request, R"({"type":"request","msg":4,"uuid":"a"})", 1, T1},
        {Kind::Request, R"({"type":"bogus","msg":4})", 1, T1},
        {Kind::Request, R"({"type":"request","msg":"getStatus"})", 2, T2},
        {Kind::Request, R"({"type":"request","msg":"getStatus","uuid":null})", 2, T2},
        {Kind::Request, R"({"type":"request","msg":"getStatus","uuid":17})", 2, T2},
        {Kind::Report, R"({"type":"report","msg":"bogus","uuid":{}})", 2, T2},
        // code 5: type not in the map (case and length count), before the name is looked up.
        {Kind::Request, R"({"type":"Request","msg":"getStatus","uuid":"a"})", 5,
         "Message type \"Request\" is not valid."},
        {Kind::Request, R"({"type":"","msg":"getStatus","uuid":"a"})", 5, "Message type \"\" is not valid."},
        {Kind::Request, R"({"type":"requests","msg":"bogus","uuid":"a"})", 5,
         "Message type \"requests\" is not valid."},
        // code 5: a type that does not suit the kind being built.
        {Kind::Request, R"({"type":"response","msg":"getStatus","uuid":"a","retry":false,"errorCode":0})", 5,
         "Request message cannot be created with JSON object with type \"response\""},
        {Kind::Request, R"({"type":"report","msg":"eventDetected","uuid":"a"})", 5,
         "Request message cannot be created with JSON object with type \"report\""},
        {Kind::Report, R"({"type":"request","msg":"getStatus","uuid":"a"})", 5,
         "Report message cannot be created with JSON object with type \"request\""},
        {Kind::Response, R"({"type":"request","msg":"getStatus","uuid":"a"})", 5,
         "Response message cannot be created with JSON object with type \"request\""},
        {Kind::Response, R"({"type":"report","msg":"getStatus","uuid":"a"})", 5,
         "Response message cannot be created with JSON object with type \"report\""},
        // code 6: name not in the map; the kind test comes after it.
        {Kind::Request, R"({"type":"request","msg":"getstatus","uuid":"a"})", 6,
         "Message name \"getstatus\" is not valid."},
        {Kind::Request, R"({"type":"request","msg":"connection_ok","uuid":"a"})", 6,
         "Message name \"connection_ok\" is not valid."},
        {Kind::Request, R"({"type":"request","msg":"","uuid":"a"})", 6, "Message name \"\" is not valid."},
        {Kind::Report, R"({"type":"response","msg":"nope","uuid":"a"})", 6, "Message name \"nope\" is not valid."},
        // code 7: "args" present and not an object; checked before the kind.
        {Kind::Request, R"({"type":"request","msg":"setConfig","uuid":"a","args":null})", 7, T7},
        {Kind::Request, R"({"type":"request","msg":"setConfig","uuid":"a","args":[]})", 7, T7},
        {Kind::Request, R"({"type":"request","msg":"setConfig","uuid":"a","args":"x"})", 7, T7},
        {Kind::Report, R"({"type":"report","msg":"eventDetected","uuid":"a","args":3})", 7, T7},
        {Kind::Response, R"({"type":"request","msg":"getStatus","uuid":"a","args":false})", 7, T7},
        // code 3: a response's "retry".
        {Kind::Response, response("retry", ""), 3, T3},
        {Kind::Response, response("retry", "1"), 3, T3},
        {Kind::Response, response("retry", "null"), 3, T3},
        {Kind::Response, response("retry", R"("true")"), 3, T3},
        // code 4: a response's "errorCode" missing, of a wrong kind, or not a 32-bit integer.
        {Kind::Response, response("errorCode", ""), 4, T4},
        {Kind::Response, response("errorCode", "true"), 4, T4},
        {Kind::Response, response("errorCode", "null"), 4, T4},
        {Kind::Response, response("errorCode", "[0]"), 4, T4},
        {Kind::Response, response("errorCode", "{}"), 4, T4},
        {Kind::Response, response("errorCode", "2147483648"), 4, T4},
        {Kind::Response, response("errorCode", "-2147483649"), 4, T4},
        {Kind::Response, response("errorCode", "18446744073709551615"), 4, T4},
        {Kind::Response, response("errorCode", "-9223372036854775808"), 4, T4},
        {Kind::Response, response("errorCode", "2147483648.0"), 4, T4},
        {Kind::Response, response("errorCode", "-2147483649.5"), 4, T4},
        {Kind::Response, response("errorCode", "1e10"), 4, T4},
        {Kind::Response, response("errorCode", "1.7976931348623157e308"), 4, T4},
        {Kind::Response, response("errorCode", "-1e300"), 4, T4},
        // code 8: a response's "errorDescription" present and not a string.
        {Kind::Response, response("errorDescription", "null"), 8, T8},
        {Kind::Response, response("errorDescription", "7"), 8, T8},
        {Kind::Response, response("errorDescription", R"(["x"])"), 8, T8},
        // parseType: its own texts for codes 0 and 5.
        {Kind::ParseType, R"([])", 0, T0},
        {Kind::ParseType, R"("request")", 0, T0},
        {Kind::ParseType, R"({"type":null})", 0, T0},
        {Kind::ParseType, R"({"type":2})", 0, T0},
        {Kind::ParseType, R"({"type":"Report"})", 5, "Type \"Report\" is not valid"},
        {Kind::ParseType, R"({"type":"report "})", 5, "Type \"report \" is not valid"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(kindName(row.kind)) + " " + row.input);
        // Parsing stays outside the try block, so a typing mistake in a row cannot pass for the
        // error that the row expects.
        json value = json::parse(row.input);
        try {
            build(row.kind, value);
            // A non-fatal failure lets the remaining rows run, and the trace above names the row
            // that failed.
            ADD_FAILURE() << "no error raised";
        } catch (const ParseError& e) {
            EXPECT_EQ(e.code, row.code);
            EXPECT_EQ(std::string(e.what()), row.text);
        }
    }
}

TEST(ControlMessages, ParseErrorIsARuntimeError) {
    try {
        // An array is the shortest input that fails the first check. Catching it by the base class
        // shows that a handler for std::runtime_error is enough for callers who do not need the
        // code.
        CameraControlRequestMsg{json::array()};
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), T0.c_str());
    }
}

// An error code sent as a string is read as std::stoi reads it: leading spaces and a sign are
// accepted and reading stops at the first character that does not fit, so "12abc" gives 12 and
// "3.9" gives 3. Failures surface as the standard exceptions, not as ParseError. Both derive from
// std::logic_error, so a handler for std::runtime_error does not catch them.
TEST(ControlMessages, TextualErrorCodeFollowsStoi) {
    struct Row {
        std::string code;
        int32_t expected;  // used when `error` is empty
        std::string error; // "invalid" or "range"
    };
    const std::vector<Row> rows = {
        {"0", 0, ""},        {"12abc", 12, ""},  {"  -7", -7, ""},          {"+5", 5, ""},
        {"007", 7, ""},      {"3.9", 3, ""},     {"2147483647", 2147483647, ""},
        {"-2147483648", std::numeric_limits<int32_t>::min(), ""},
        {"abc", 0, "invalid"}, {"", 0, "invalid"}, {" ", 0, "invalid"}, {"-", 0, "invalid"},
        {"x12", 0, "invalid"}, {"2147483648", 0, "range"}, {"-2147483649", 0, "range"},
        {"99999999999999999999999", 0, "range"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE("errorCode \"" + row.code + "\"");
        // Dumping the code as JSON adds the quotes that make it a string value. It also keeps the
        // empty code apart from a removed key: it arrives as two quote characters, which
        // response() parses, and not as the empty value that makes it erase the key.
        json value = json::parse(response("errorCode", json(row.code).dump()));
        if (row.error.empty()) {
            EXPECT_EQ(CameraControlResponseMsg(value).getErrorCode(), row.expected);
        } else if (row.error == "invalid") {
            try {
                CameraControlResponseMsg{value};
                ADD_FAILURE() << "no error raised";
            } catch (const std::invalid_argument& e) {
                // The text "stoi" comes from the standard library in use, so this comparison
                // depends on that library's wording.
                EXPECT_STREQ(e.what(), "stoi");
            }
        } else {
            try {
                CameraControlResponseMsg{value};
                ADD_FAILURE() << "no error raised";
            } catch (const std::out_of_range& e) {
                EXPECT_STREQ(e.what(), "stoi");
            }
        }
    }
}

// Numbers lose their fraction towards zero, and the range applies to what is left: 2147483647.9 is
// accepted as 2147483647 and -2147483648.9 as the minimum, while the error table refuses
// 2147483648.0 and -2147483649.5.
TEST(ControlMessages, NumericErrorCodeIsCutToAnInteger) {
    const std::vector<std::pair<std::string, int32_t>> rows = {
        {"3.9", 3},
        {"-3.9", -3},
        {"0.5", 0},
        {"-0.0", 0},
        {"7", 7},
        {"-1", -1},
        {"2147483647", 2147483647},
        {"2147483647.9", 2147483647},
        {"-2147483648", std::numeric_limits<int32_t>::min()},
        {"-2147483648.9", std::numeric_limits<int32_t>::min()},
        {"1e3", 1000},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE("errorCode " + row.first);
        EXPECT_EQ(CameraControlResponseMsg(json::parse(response("errorCode", row.first))).getErrorCode(),
                  row.second);
    }
}

TEST(ControlMessages, NonFiniteErrorCodeBuiltInMemoryIsRefused) {
    // The parser refuses numbers beyond the double range, but a value built in memory can
    // carry NaN or infinity.
    for (double v : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
        // The response starts out valid with code 0 and the number is put in afterwards, since
        // JSON text has no way to write NaN or infinity.
        json value = json::parse(response("errorCode", "0"));
        value["errorCode"] = v;
        try {
            CameraControlResponseMsg{value};
            ADD_FAILURE() << "no error raised for " << v;
        } catch (const ParseError& e) {
            // Converting NaN or infinity to an integer is undefined in C++, so the value has to be
            // refused before the conversion. Only the code is compared here.
            EXPECT_EQ(e.code, 4);
        }
    }
}

TEST(ControlMessages, ConnectionOkResponseFromTheServer) {
    // Two allowances meet in this message: the name "connection_OK" maps to the same value as
    // "connection", and the error code comes as a string.
    CameraControlResponseMsg msg(
        json::parse(R"({"type":"response","msg":"connection_OK","uuid":"c1","retry":false,"errorCode":"0"})"));
    EXPECT_EQ(msg.getType(), CameraControlMsgType::Response);
    EXPECT_EQ(msg.getName(), CameraControlMsgName::Connection);
    EXPECT_EQ(msg.getUuid(), "c1");
    EXPECT_FALSE(msg.getRetry());
    EXPECT_EQ(msg.getErrorCode(), 0);
    EXPECT_FALSE(msg.hasErrorDescription());
    EXPECT_FALSE(msg.hasArgs());
    // The optional parts must be asked for with hasArgs and hasErrorDescription first, because the
    // getters throw when nothing is there, and they throw different types.
    EXPECT_THROW(msg.getArgs(), std::runtime_error);
    EXPECT_THROW(msg.getErrorDescription(), std::invalid_argument);
}

TEST(ControlMessages, ConnectionOkNameIsAcceptedForEveryKind) {
    CameraControlRequestMsg request(json::parse(R"({"type":"request","msg":"connection_OK","uuid":"r"})"));
    EXPECT_EQ(request.getName(), CameraControlMsgName::Connection);
    // The spelling received is not remembered. A request goes out as "connection" even when it
    // came in as "connection_OK"; only a response writes the longer form.
    EXPECT_EQ(request.toJson().dump(), R"({"msg":"connection","type":"request","uuid":"r"})");
    CameraControlReportMsg report(json::parse(R"({"type":"report","msg":"connection_OK","uuid":"p"})"));
    EXPECT_EQ(report.getName(), CameraControlMsgName::Connection);
}

TEST(ControlMessages, RequestNeedsNoRetryAndAcceptsAnyUuid) {
    CameraControlRequestMsg a(json::parse(R"({"type":"request","msg":"getConfig","uuid":""})"));
    EXPECT_EQ(a.getUuid(), "");
    EXPECT_EQ(a.getName(), CameraControlMsgName::GetConfig);
    // In this raw string the \n is a JSON escape that the parser turns into a real line break,
    // which is what the ordinary string below holds. The uuid is kept as sent, with no trimming
    // and no check of its form.
    CameraControlRequestMsg b(json::parse(R"({"type":"request","msg":"getConfig","uuid":" not a uuid \n"})"));
    EXPECT_EQ(b.getUuid(), " not a uuid \n");
}

TEST(ControlMessages, MissingArgumentsAndDescriptionRaise) {
    CameraControlRequestMsg request(CameraControlMsgName::GetStatus, "u");
    try {
        request.getArgs();
        FAIL();
    } catch (const std::runtime_error& e) {
        // This getter throws std::runtime_error and the one below std::invalid_argument, which is
        // not derived from it, so one handler for std::runtime_error does not cover both.
        EXPECT_STREQ(e.what(), "Request with no arguments");
    }
    CameraControlResponseMsg response(CameraControlMsgName::GetStatus, false, "u", 0);
    try {
        response.getErrorDescription();
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Response with no error description");
    }
}

TEST(ControlMessages, MapsHoldEveryNumberOnceWithItsText) {
    // The position in this list is the numeric value of the enumerator: "connection" is 0 and
    // "eventDetected" is 13. A name added in the middle of the enumeration shifts those after it
    // and has to be added at the same place here.
    const std::vector<std::string> names = {"connection",   "startStream",  "endStream",         "connectionError",
                                            "getStatus",    "getConfig",    "setConfig",         "execCmd",
                                            "appVersion",   "requestForReflash", "reflashStart", "reflashStatus",
                                            "cancelUpdate", "eventDetected"};
    // Equal sizes together with a successful lookup of each number from 0 upwards leave no room
    // for an entry outside that range. The fatal form stops the test before at() could throw on a
    // shorter map.
    ASSERT_EQ(CameraControlBaseMsg::msgNameMap.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(CameraControlBaseMsg::msgNameMap.at(static_cast<CameraControlMsgName>(i)), names[i]);
    }
    ASSERT_EQ(CameraControlBaseMsg::msgTypeMap.size(), 3u);
    EXPECT_EQ(CameraControlBaseMsg::msgTypeMap.at(CameraControlMsgType::Response), "response");
    EXPECT_EQ(CameraControlBaseMsg::msgTypeMap.at(CameraControlMsgType::Request), "request");
    EXPECT_EQ(CameraControlBaseMsg::msgTypeMap.at(CameraControlMsgType::Report), "report");
    EXPECT_EQ(CameraControlBaseMsg::parseType(json::parse(R"({"type":"report"})")), CameraControlMsgType::Report);
    // The msg value is a number here, which a constructor would refuse with code 1; parseType
    // looks at the type alone and does not mind.
    EXPECT_EQ(CameraControlBaseMsg::parseType(json::parse(R"({"type":"response","msg":5})")),
              CameraControlMsgType::Response);
}

TEST(ControlMessages, EveryNameRoundTripsForEveryKind) {
    for (const auto& entry : CameraControlBaseMsg::msgNameMap) {
        const std::string& text = entry.second;
        json req = {{"type", "request"}, {"msg", text}, {"uuid", "x"}};
        // Comparing JSON values and not text makes the order in which the keys were written
        // irrelevant.
        EXPECT_EQ(CameraControlRequestMsg(req).toJson(), req);
        json rep = {{"type", "report"}, {"msg", text}, {"uuid", "x"}};
        EXPECT_EQ(CameraControlReportMsg(rep).toJson(), rep);
        json res = {{"type", "response"}, {"msg", text}, {"uuid", "x"}, {"retry", true}, {"errorCode", 1}};
        json back = CameraControlResponseMsg(res).toJson();
        // The connection name is the one that does not come back as it went in, because a response
        // writes it as "connection_OK". That is why the name is compared alone here and not the
        // whole object, as is done for the other kinds.
        EXPECT_EQ(back["msg"], entry.first == CameraControlMsgName::Connection ? "connection_OK" : text);
    }
}

// Received text → message → serialised text, compared byte for byte.
TEST(ControlMessages, ReceivedMessagesSerialiseCompactWithSortedKeys) {
    struct Row {
        Kind kind;
        std::string in;
        std::string out;
    };
    // The output has no spaces and its keys are sorted at every level, so {"b":1,"a":0} inside
    // args leaves as {"a":0,"b":1}. Keys that the kind does not use are dropped without an error,
    // even when their value would be wrong elsewhere: the execCmd request loses both "extra" and
    // its textual "retry". An empty args object is kept, which sets it apart from absent
    // arguments.
    const std::vector<Row> rows = {
        {Kind::Response,
         R"({"uuid":"7d3","type":"response","retry":false,"msg":"getStatus","errorCode":0,"args":{"wifi_level":3,"fw_version":"0.2.2"}})",
         R"({"args":{"fw_version":"0.2.2","wifi_level":3},"errorCode":0,"msg":"getStatus","retry":false,"type":"response","uuid":"7d3"})"},
        {Kind::Response,
         R"({"type":"response","msg":"connection_OK","uuid":"c","retry":true,"errorCode":"12abc","errorDescription":"busy"})",
         R"({"errorCode":12,"errorDescription":"busy","msg":"connection_OK","retry":true,"type":"response","uuid":"c"})"},
        {Kind::Response, R"({"type":"response","msg":"setConfig","uuid":"","retry":false,"errorCode":-3.9})",
         R"({"errorCode":-3,"msg":"setConfig","retry":false,"type":"response","uuid":""})"},
        {Kind::Request,
         R"( { "type" : "request", "msg" : "execCmd", "uuid" : "a-b", "args" : { "cmd" : "pan", "value" : [ 1, 2.5, null, true ] }, "extra" : 1, "retry" : "x" } )",
         R"({"args":{"cmd":"pan","value":[1,2.5,null,true]},"msg":"execCmd","type":"request","uuid":"a-b"})"},
        {Kind::Request, R"({"type":"request","msg":"getConfig","uuid":"q","args":{}})",
         R"({"args":{},"msg":"getConfig","type":"request","uuid":"q"})"},
        {Kind::Report, R"({"type":"report","msg":"reflashStatus","uuid":"r","args":{"status":2,"z":{"b":1,"a":0}}})",
         R"({"args":{"status":2,"z":{"a":0,"b":1}},"msg":"reflashStatus","type":"report","uuid":"r"})"},
        // Non-ASCII text, escaped or not on the way in, goes out as UTF-8; control characters stay escaped.
        {Kind::Response,
         R"({"type":"response","msg":"getStatus","uuid":"\u00e9t\u00e9","retry":false,"errorCode":7,"errorDescription":"cámara \ud83d\udcf7 \"x\"\t"})",
         "{\"errorCode\":7,\"errorDescription\":\"c\xc3\xa1mara \xf0\x9f\x93\xb7 \\\"x\\\"\\t\",\"msg\":\"getStatus\","
         "\"retry\":false,\"type\":\"response\",\"uuid\":\"\xc3\xa9t\xc3\xa9\"}"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.in);
        // parseJson is used in place of json::parse so that the rows take the same depth-checked
        // way in as the nesting tests below.
        json value = CameraControlBaseMsg::parseJson(row.in);
        std::string out;
        switch (row.kind) {
            case Kind::Request: out = CameraControlRequestMsg(value).toJson().dump(); break;
            case Kind::Response: out = CameraControlResponseMsg(value).toJson().dump(); break;
            case Kind::Report: out = CameraControlReportMsg(value).toJson().dump(); break;
            // No message belongs to this kind, so there is nothing to serialise; the case is there
            // to keep the switch complete.
            case Kind::ParseType: break;
        }
        EXPECT_EQ(out, row.out);
    }
}

TEST(ControlMessages, BuiltMessagesSerialiseOnlyTheirKeys) {
    EXPECT_EQ(CameraControlRequestMsg(CameraControlMsgName::Connection, "u1", json{{"mac", "AA"}}).toJson().dump(),
              R"({"args":{"mac":"AA"},"msg":"connection","type":"request","uuid":"u1"})");
    // Built from the same name as the request above, the response says "connection_OK". The error
    // code is written even when it is 0, and the absent description and arguments leave no key
    // behind.
    EXPECT_EQ(CameraControlResponseMsg(CameraControlMsgName::Connection, false, "u2", 0).toJson().dump(),
              R"({"errorCode":0,"msg":"connection_OK","retry":false,"type":"response","uuid":"u2"})");
    // The description comes before the arguments in the parameter list, so std::nullopt fills its
    // place when only arguments are given.
    EXPECT_EQ(CameraControlResponseMsg(CameraControlMsgName::GetStatus, false, "u3", 0, std::nullopt,
                                       json{{"wifi_level", 4}})
                  .toJson()
                  .dump(),
              R"({"args":{"wifi_level":4},"errorCode":0,"msg":"getStatus","retry":false,"type":"response","uuid":"u3"})");
    EXPECT_EQ(CameraControlResponseMsg(CameraControlMsgName::SetConfig, false, "u4", 1,
                                       std::string("Arguments in message not found"))
                  .toJson()
                  .dump(),
              R"({"errorCode":1,"errorDescription":"Arguments in message not found","msg":"setConfig","retry":false,"type":"response","uuid":"u4"})");
    EXPECT_EQ(CameraControlReportMsg(CameraControlMsgName::EventDetected, "u5", json{{"type", "motion"}}).toJson().dump(),
              R"({"args":{"type":"motion"},"msg":"eventDetected","type":"report","uuid":"u5"})");
    // The lowest 32-bit value must keep its sign and all its digits on the way out.
    EXPECT_EQ(CameraControlResponseMsg(CameraControlMsgName::GetStatus, true, "u6",
                                       std::numeric_limits<int32_t>::min())
                  .toJson()
                  .dump(),
              R"({"errorCode":-2147483648,"msg":"getStatus","retry":true,"type":"response","uuid":"u6"})");
    // A null value given as arguments means none: no key is ever written as null.
    CameraControlRequestMsg noArgs(CameraControlMsgName::GetStatus, "u7", json());
    EXPECT_FALSE(noArgs.hasArgs());
    EXPECT_EQ(noArgs.toJson().dump(), R"({"msg":"getStatus","type":"request","uuid":"u7"})");
}

TEST(ControlMessages, SettersReplaceArgsAndDescription) {
    CameraControlResponseMsg msg(CameraControlMsgName::ExecCmd, false, "u", 7);
    msg.setArgs(json{{"a", 1}});
    // The extra parentheses are needed because the preprocessor does not treat braces as grouping:
    // the comma inside them would split the macro's arguments.
    EXPECT_EQ(msg.getArgs(), (json{{"a", 1}}));
    msg.setArgs(json{{"b", 2}});
    // The new object replaces the old one as a whole. Were the two merged, "a" would still be
    // present.
    EXPECT_EQ(msg.getArgs(), (json{{"b", 2}}));
    msg.setErrorDescription("first");
    msg.setErrorDescription("second");
    EXPECT_EQ(msg.getErrorDescription(), "second");
    EXPECT_EQ(msg.toJson().dump(),
              R"({"args":{"b":2},"errorCode":7,"errorDescription":"second","msg":"execCmd","retry":false,"type":"response","uuid":"u"})");
    // Setting a null value takes the arguments away again, in line with passing null to the
    // constructor.
    msg.setArgs(json());
    EXPECT_FALSE(msg.hasArgs());
}

TEST(ControlMessages, CopiesAreDeep) {
    // Nested and long content makes sharing between copies visible; the whole value is compared
    // again after the source has changed.
    json args = {{"list", {1, 2, 3}}, {"text", std::string(1000, 'x')}};
    CameraControlResponseMsg source(CameraControlMsgName::GetConfig, true, "u", 1, std::string("why"), args);
    CameraControlResponseMsg copy(source);
    // The getters return references to the stored values, so comparing addresses shows directly
    // that the copy has storage of its own. The changes to the source below then confirm it by
    // value.
    EXPECT_NE(&copy.getArgs(), &source.getArgs());
    EXPECT_NE(copy.getErrorDescription().data(), source.getErrorDescription().data());
    source.setArgs(json{{"other", true}});
    source.setErrorDescription("changed");
    EXPECT_EQ(copy.getArgs(), args);
    EXPECT_EQ(copy.getErrorDescription(), "why");
    EXPECT_TRUE(copy.getRetry());
    EXPECT_EQ(copy.getErrorCode(), 1);

    CameraControlRequestMsg request(json::parse(R"({"type":"request","msg":"setConfig","uuid":"r","args":{"k":[1]}})"));
    CameraControlRequestMsg requestCopy(request);
    // An empty object counts as arguments, unlike null, so this replaces the request's content
    // without removing it. The copy must still hold the original list.
    request.setArgs(json::object());
    EXPECT_EQ(requestCopy.getArgs(), json::parse(R"({"k":[1]})"));
    EXPECT_EQ(requestCopy.getUuid(), "r");

    CameraControlReportMsg report(CameraControlMsgName::ReflashStatus, "p", json{{"status", 1}});
    CameraControlReportMsg reportCopy(report);
    report.setArgs(json{{"status", 2}});
    EXPECT_EQ(reportCopy.toJson().dump(), R"({"args":{"status":1},"msg":"reflashStatus","type":"report","uuid":"p"})");
}

TEST(ControlMessages, IsValidMessageReasons) {
    struct Row {
        std::string text;
        bool valid;
        std::string reason;  // prefix when it ends with ": "
    };
    // This check is looser than the constructors: it looks at the syntax, the depth, the three
    // basic keys and the type's value, but not at the name or the arguments. The first row is
    // accepted with the name "anything" and args 5, which a request constructor would refuse with
    // code 6. The text for an unknown type also differs, "not valid" against the constructor's "is
    // not valid".
    const std::vector<Row> rows = {
        {R"({"type":"request","msg":"anything","uuid":"a","args":5})", true, ""},
        {R"({"type":"report","msg":"eventDetected","uuid":""})", true, ""},
        {"", false, "Error parsing RX message: [json.exception.parse_error.101]"},
        {R"({"type":"request",})", false, "Error parsing RX message: [json.exception.parse_error.101]"},
        {R"({"type":"request"}{"type":"request"})", false, "Error parsing RX message: [json.exception.parse_error.101]"},
        {"{\"type\":\"request\",\"msg\":\"\xff\",\"uuid\":\"a\"}", false, "Error parsing RX message: "},
        {R"([])", false, "Type key not found or with wrong type."},
        {R"({"type":null,"msg":"x","uuid":"a"})", false, "Type key not found or with wrong type."},
        {R"({"type":"request","uuid":"a"})", false, "Message key not found or with wrong type."},
        {R"({"type":"request","msg":"x","uuid":3})", false, "Message UUID not found or with wrong type."},
        {R"({"type":"Request","msg":"x","uuid":"a"})", false, "Message type \"Request\" not valid."},
        {std::string(100, '[') + std::string(100, ']'), false, "Error parsing RX message: JSON nesting deeper"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        // The marker shows whether the function wrote to the reason: a valid message must leave
        // the caller's string alone.
        std::string reason = "untouched";
        EXPECT_EQ(CameraControlBaseMsg::isValidMessage(row.text, reason), row.valid);
        if (row.valid) {
            EXPECT_EQ(reason, "untouched");
        } else if (row.reason.rfind("Error parsing", 0) == 0) {
            EXPECT_EQ(reason.rfind(row.reason, 0), 0u) << reason;
        } else {
            EXPECT_EQ(reason, row.reason);
        }
    }
}

// Gives arrays inside one another to exactly the given depth: nested(3) is "[[[]]]".
std::string nested(int depth) {
    return std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
}

TEST(ControlMessages, ReceivedNestingIsBounded) {
    const int limit = CameraControlBaseMsg::maxJsonDepth;
    // The message object itself is one level; its arguments may nest up to the limit.
    std::string deepest = R"({"type":"request","msg":"setConfig","uuid":"d","args":{"a":)" + nested(limit - 2) + "}}";
    CameraControlRequestMsg msg(CameraControlBaseMsg::parseJson(deepest));
    EXPECT_EQ(msg.toJson().dump(), R"({"args":{"a":)" + nested(limit - 2) + R"(},"msg":"setConfig","type":"request","uuid":"d"})");

    std::string tooDeep = R"({"type":"request","msg":"setConfig","uuid":"d","args":{"a":)" + nested(limit - 1) + "}}";
    EXPECT_THROW(CameraControlBaseMsg::parseJson(tooDeep), std::runtime_error);
    // Bare arrays have no enclosing objects, so here the depth equals the argument: the limit
    // passes and the limit plus one does not.
    EXPECT_NO_THROW(CameraControlBaseMsg::parseJson(nested(limit)));
    EXPECT_THROW(CameraControlBaseMsg::parseJson(nested(limit + 1)), std::runtime_error);

    // A whole 64 KiB frame of openers, closed or not, is refused without recursing through it.
    EXPECT_THROW(CameraControlBaseMsg::parseJson(std::string(65536, '[')), std::exception);
    // This text is also 65536 characters long, 32768 openers and as many closers, but its syntax
    // is correct, so depth is the one reason to refuse it. The unclosed text above could also fail
    // as a syntax error, hence the wider exception type there.
    EXPECT_THROW(CameraControlBaseMsg::parseJson(nested(32768)), std::runtime_error);
    std::string objects;
    for (int i = 0; i < 6000; ++i) {
        // Objects must count towards the depth as arrays do. The finished text is valid JSON with
        // 6000 levels around the number 1, in about 36,000 characters.
        objects += "{\"a\":";
    }
    EXPECT_THROW(CameraControlBaseMsg::parseJson(objects + "1" + std::string(6000, '}')), std::runtime_error);
}

// The counterpart of the nesting test: the bound is on depth, not on size. This text has around
// 65,000 characters but is just two levels deep, the message and its args, and so must pass.
TEST(ControlMessages, LargeFlatMessageRoundTrips) {
    json args = json::object();
    for (int i = 0; i < 2000; ++i) {
        args["k" + std::to_string(i)] = std::string(20, 'v');
    }
    json value = {{"type", "report"}, {"msg", "eventDetected"}, {"uuid", std::string(4096, 'u')}, {"args", args}};
    std::string text = value.dump();
    ASSERT_GT(text.size(), 50000u);
    CameraControlReportMsg msg(CameraControlBaseMsg::parseJson(text));
    // The texts can be compared directly because the source value was dumped by the same library,
    // in the same compact form with sorted keys.
    EXPECT_EQ(msg.toJson().dump(), text);
}

}  // namespace
