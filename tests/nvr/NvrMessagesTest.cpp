// The NVR message family: what a received text becomes (or which error it raises),
// what a message is written as, and the queue's empty-list errors.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "NvrControlMsgList.h"
#include "NvrControlRequestMsg.h"
#include "NvrControlResponseMsg.h"

namespace {

using nlohmann::json;

// kind decides how the other fields are read. From 0 up it is the message type's number and code
// is the name's number; for -1 code and what are those of the parse error; for -2 only what
// counts, compared with a std::invalid_argument.
struct ParseRow {
    const char* text;
    int kind;  // 0 response, 1 request, -1 parse error, -2 other error
    int code;  // the parse error's code, or the name number on success
    const char* what;
};

// Builds what the channel builds from a received text.
std::shared_ptr<NvrControlBaseMsg> build(const std::string& text) {
    // The rows all hold well-formed JSON. A text that is not JSON would throw the JSON library's
    // own exception here, which none of the catch clauses below expects.
    const json j = json::parse(text);
    if (NvrControlBaseMsg::parseType(j) == NvrControlMsgType::Response)
        return std::make_shared<NvrControlResponseMsg>(j);
    // Whatever parseType accepts that is not a response is built as a request.
    return std::make_shared<NvrControlRequestMsg>(j);
}

TEST(NvrMessages, ReceivedTextsBecomeMessagesOrTheirErrors) {
    // Arguments may be missing but must be an object when present. An error code may be a number
    // or a text holding one, so "5" is accepted and true is not; "abc" passes the type check and
    // fails in the conversion, which is why its error is of another class. "connection" and
    // "connection_OK" are the same name, number 0.
    const ParseRow rows[] = {
        {R"({"type":"request","msg":"index","uuid":"u1","args":{"offset":0}})", 1, 3, ""},
        {R"({"type":"request","msg":"segmentData","uuid":"u2"})", 1, 2, ""},
        {R"({"type":"response","msg":"connection_OK","uuid":"0","errorCode":0})", 0, 0, ""},
        {R"({"type":"response","msg":"connection","uuid":"0","errorCode":"5"})", 0, 0, ""},
        {R"({"type":"response","msg":"segmentMetadata","uuid":"x","errorCode":1,"errorDescription":"no"})", 0, 1, ""},
        {R"({"msg":"index","uuid":"u"})", -1, 0, "Type key not found or with wrong type."},
        {R"({"type":null,"msg":"index","uuid":"u"})", -1, 0, "Type key not found or with wrong type."},
        {R"({"type":"request","uuid":"u"})", -1, 1, "Message key not found or with wrong type."},
        {R"({"type":"request","msg":"index","uuid":3})", -1, 2, "Message UUID not found or with wrong type."},
        {R"({"type":"response","msg":"index","uuid":"u"})", -1, 4, "Error code key not found or with wrong type."},
        {R"({"type":"response","msg":"index","uuid":"u","errorCode":true})", -1, 4,
         "Error code key not found or with wrong type."},
        {R"({"type":"report","msg":"index","uuid":"u"})", -1, 5, "Type \"report\" is not valid"},
        {R"({"type":"request","msg":"eventDetected","uuid":"u"})", -1, 6, "Message name \"eventDetected\" is not valid."},
        {R"({"type":"request","msg":"index","uuid":"u","args":[1]})", -1, 7, "Message arguments has wrong type"},
        {R"({"type":"response","msg":"index","uuid":"u","errorCode":0,"errorDescription":7})", -1, 8,
         "Error description has wrong type."},
        {R"({"type":"response","msg":"index","uuid":"u","errorCode":"abc"})", -2, 0, "stoi"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        if (row.kind >= 0) {
            const auto msg = build(row.text);
            EXPECT_EQ(row.kind, static_cast<int>(msg->getType()));
            EXPECT_EQ(row.code, static_cast<int>(msg->getName()));
        } else if (row.kind == -1) {
            try {
                build(row.text);
                // ADD_FAILURE records the failure and goes on, so the remaining rows are still
                // checked; FAIL would leave the test at the first bad row.
                ADD_FAILURE() << "no error";
            } catch (const NvrControlBaseMsg::NvrControlMsgParseError& e) {
                EXPECT_EQ(row.code, e.code);
                EXPECT_STREQ(row.what, e.what());
            }
        } else {
            try {
                build(row.text);
                ADD_FAILURE() << "no error";
            } catch (const std::invalid_argument& e) {
                // The expected text "stoi" is what the standard library's conversion reports when
                // it finds no digits, passed on unchanged.
                EXPECT_STREQ(row.what, e.what());
            }
        }
    }
}

// Each constructor checks the type for itself and does not rely on the caller having picked the
// right class. The code is 5, the same as for an unknown type, so only the text tells the two
// cases apart.
TEST(NvrMessages, AKindBuiltFromTheOtherKindIsRefused) {
    try {
        NvrControlRequestMsg(json::parse(R"({"type":"response","msg":"index","uuid":"u","errorCode":0})"));
        FAIL();
    } catch (const NvrControlBaseMsg::NvrControlMsgParseError& e) {
        EXPECT_EQ(5, e.code);
        EXPECT_STREQ("Request message cannot be created with JSON object with type \"response\"", e.what());
    }
    try {
        NvrControlResponseMsg(json::parse(R"({"type":"request","msg":"index","uuid":"u"})"));
        FAIL();
    } catch (const NvrControlBaseMsg::NvrControlMsgParseError& e) {
        EXPECT_EQ(5, e.code);
        EXPECT_STREQ("Response message cannot be created with JSON object with type \"request\"", e.what());
    }
}

TEST(NvrMessages, WrittenCompactWithSortedKeysAndConnectionOk) {
    // dump() without an indent writes no spaces, and the JSON library keeps object keys sorted, so
    // whole texts can be compared. A response named Connection is written as "connection_OK",
    // while the request further down keeps "connection".
    EXPECT_EQ(R"({"errorCode":0,"msg":"connection_OK","type":"response","uuid":"0"})",
              NvrControlResponseMsg(NvrControlMsgName::Connection, "0", 0).toJson().dump());
    // The description and the arguments are written only when they were given; the response above
    // has neither key.
    EXPECT_EQ(R"({"args":{"segmentId":5},"errorCode":1,"errorDescription":"Segment not found","msg":"segmentData","type":"response","uuid":"u"})",
              NvrControlResponseMsg(NvrControlMsgName::SegmentData, "u", 1, std::string("Segment not found"),
                                    json{{"segmentId", 5}})
                  .toJson()
                  .dump());
    EXPECT_EQ(R"({"args":{"mac":"AA"},"msg":"connection","type":"request","uuid":"0"})",
              NvrControlRequestMsg(NvrControlMsgName::Connection, "0", json{{"mac", "AA"}}).toJson().dump());
    NvrControlRequestMsg bare(NvrControlMsgName::Index, "u");
    // Reading arguments that were never set throws instead of returning an empty object, and the
    // same holds for the error description, even with code 0.
    EXPECT_THROW(bare.getArgs(), std::runtime_error);
    EXPECT_THROW(NvrControlResponseMsg(NvrControlMsgName::Index, "u", 0).getErrorDescription(), std::runtime_error);
    std::string reason;
    // isValidMessage reports through its return value and the reason text instead of throwing, and
    // its wording differs from the parse error for the same type.
    EXPECT_FALSE(NvrControlBaseMsg::isValidMessage(R"({"type":"report","msg":"index","uuid":"u"})", reason));
    EXPECT_EQ("Message type \"report\" not valid.", reason);
    // A name such as "x" passes, so this check does not vouch for the name; in the table above an
    // unknown name is refused only when the message is built, with code 6.
    EXPECT_TRUE(NvrControlBaseMsg::isValidMessage(R"({"type":"request","msg":"x","uuid":"u"})", reason));
}

TEST(NvrMessages, QueueKeepsCopiesInOrderAndRefusesEmptyHeads) {
    NvrControlMsgList list;
    // Messages and transfers have separate head and pop calls, and all four throw on an empty
    // list, so a caller has to make sure there is something to take.
    EXPECT_THROW(list.front(), std::logic_error);
    EXPECT_THROW(list.pop(), std::logic_error);
    EXPECT_THROW(list.frontTransfer(), std::logic_error);
    EXPECT_THROW(list.popTransfer(), std::logic_error);
    NvrControlRequestMsg request(NvrControlMsgName::Index, "a", json{{"offset", 1}});
    list.push(request);
    // The queued message was copied by push: changing the original's offset to 2 afterwards must
    // leave the queued one at 1.
    request.setArgs(json{{"offset", 2}});
    list.push(NvrControlResponseMsg(NvrControlMsgName::Index, "b", 0));
    EXPECT_EQ(1, list.front()->getArgs()["offset"]);
    list.pop();
    // The response was pushed as a temporary and comes back through the base class, still a
    // response: the copy keeps the actual kind.
    EXPECT_EQ(NvrControlMsgType::Response, list.front()->getType());
    list.pop();
    EXPECT_TRUE(list.empty());
}

}  // namespace
