// The log is bounded by the camera, not by the recorder service: the NVR client over
// its real channel, against the kit's websocket peer, takes messages carrying a long
// text (48 KiB of ASCII mixed with multibyte UTF-8 and control characters) in every
// place a message has one. For each, the log grows by at most kPerMessage bytes and
// the client still answers a short request that follows.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "NvrManagerRig.h"

namespace {

using namespace nvrtest;

// However long a peer's text, one message may add this much to the log.
constexpr off_t kPerMessage = 4 * 1024;
constexpr size_t kLong = 48 * 1024;

// ASCII with two-, three- and four-byte UTF-8, a tab, a line break, an escape, U+0001,
// a quote and a backslash.
// `tag` starts the text, so that texts of different rows differ.
std::string longText(const std::string& tag, size_t size = kLong) {
    const std::string unit =
        "nvr-log-bound-0123456789-ABCDEFGHIJ-\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80-\t-\x1b[31m-\n-\x01-\"-\\-";
    std::string text = tag;
    while (text.size() < size) text += unit;
    return text + "-END";
}

off_t logSize(const orvtest::LogCapture& log) {
    struct stat st {};
    return ::stat(log.path().c_str(), &st) == 0 ? st.st_size : 0;
}

struct Row {
    std::string name;
    std::string text;  // the frame the service sends
    std::string uuid;  // of the answer; empty when the frame is dropped unanswered
    int code;          // the answer's error code
};

class NvrLogBoundsTest : public NvrManagerFixture {
protected:
    // A short request the client must still answer.
    void probe(orvtest::WsPeer& peer) {
        const json answer = ask(peer, request("index", "probe-" + std::to_string(++probes),
                                              {{"startDate", date(kT0)}, {"endDate", date(kT0 + 60)},
                                               {"maxEntries", 5}, {"offset", 0}}));
        EXPECT_EQ(0, answer.value("errorCode", -1)) << answer.dump().substr(0, 300);
    }
    int probes = 0;
};

TEST_F(NvrLogBoundsTest, LongTextInEveryPlaceOfAMessageAddsABoundedPrefixToTheLog) {
    segmentFile(segments + "/s1_000000.ts", 1000, kT0 + 30);
    const std::string text = longText("text-");
    // Answers are told apart by their uuid: each row that is answered has its own.
    const std::string uuid1 = longText("uuid-1-");
    const std::string uuid2 = longText("uuid-2-");
    const json metadata = {{"segmentId", kT0}};
    json typed = request("segmentMetadata", "r-type", metadata);
    typed["type"] = text;
    const json refusal = {{"type", "response"},    {"msg", "connection_OK"}, {"uuid", text},
                          {"errorCode", 1},        {"errorDescription", text}};
    const std::vector<Row> rows = {
        {"uuid", request("segmentMetadata", uuid1, metadata).dump(), uuid1, 0},
        {"uuid of an unknown segment", request("segmentData", uuid2, {{"segmentId", 12345}}).dump(), uuid2, 1},
        {"message name", request(text, "r-name", metadata).dump(), "", 0},
        {"type", typed.dump(), "", 0},
        {"uuid beyond the size of a message", request("segmentMetadata", longText("uuid-3-", 200 * 1024), metadata).dump(), "",
         0},
        {"segmentId as a long string", request("segmentMetadata", "r-id", {{"segmentId", text}}).dump(), "r-id", 1},
        {"index start date", request("index", "r-start", {{"startDate", text}, {"endDate", date(kT0)},
                                                          {"maxEntries", 1}, {"offset", 0}}).dump(), "r-start", 1},
        {"index end date", request("index", "r-end", {{"startDate", date(kT0)}, {"endDate", text},
                                                      {"maxEntries", 1}, {"offset", 0}}).dump(), "r-end", 1},
        {"index count as a long string", request("index", "r-count", {{"startDate", date(kT0)},
                                                                      {"endDate", date(kT0)},
                                                                      {"maxEntries", text},
                                                                      {"offset", 0}}).dump(), "r-count", 1},
        // The answer repeats the arguments; the segment follows it.
        {"segmentData argument repeated in the answer",
         request("segmentData", "r-data", {{"segmentId", kT0}, {"note", text}}).dump(), "r-data", 0},
        {"response with a long uuid and description", refusal.dump(), "", 0},
        {"errorCode as a long decimal text",
         json{{"type", "response"}, {"msg", "index"}, {"uuid", "r-code"}, {"errorCode", std::string(kLong, '7')}}
             .dump(),
         "", 0},
    };

    orvtest::WsPeer peer(acceptingPeer());
    start();
    waitServing(peer);
    probe(peer);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const off_t before = logSize(log);
        ASSERT_TRUE(peer.send(row.text));
        if (!row.uuid.empty()) {
            const auto answers = [&] { return responses(peer, row.uuid); };
            ASSERT_TRUE(orvtest::waitFor([&] { return !answers().empty(); }, 20s)) << "no answer";
            EXPECT_EQ(row.code, answers()[0].value("errorCode", -1));
        }
        probe(peer);
        const off_t grown = logSize(log) - before;
        EXPECT_LE(grown, kPerMessage) << "log grew by " << grown << " bytes";
        std::printf("log growth, %-45s %8lld bytes\n", row.name.c_str(), static_cast<long long>(grown));
    }
}

}  // namespace
