// Request parsing and reply texts.
#include <gtest/gtest.h>

#include <string>

#include "RtspServerMessage.h"

namespace {

// Feeds request text through a BufferedReader into the RTSP request parser and checks its return
// value, state and getters, then the text of the reply builders. A return of 0 means the request
// is refused, while 1 covers both a complete request and one that waits for more, so state() has
// to be read as well. Progress is kept in the message and unread bytes in the reader, which is why
// the pieces of one request must go through the same pair. The tables use a new pair for each row,
// so no row depends on the one before.
struct Parsed {
    int result;
    RtspServerMessage message;
    size_t left;
};

// Passes pointer and size, not a C string, so input with NUL bytes arrives whole.
void feed(BufferedReader& r, const std::string& s) { r.append(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// Appends to what the reader still holds and parses once, so calling it again with the same
// objects acts like a further network read.
int parseAll(RtspServerMessage& m, BufferedReader& r, const std::string& s) {
    feed(r, s);
    return m.parse(r);
}

// Takes a pointer to a const builder that needs just a buffer and its capacity. Builders with
// further arguments, such as a session number, are called directly in the tests.
std::string reply(size_t (RtspServerMessage::*build)(uint8_t*, size_t) const, const RtspServerMessage& m) {
    uint8_t buf[2048];
    size_t n = (m.*build)(buf, sizeof(buf));
    return std::string(reinterpret_cast<char*>(buf), n);
}

}  // namespace

TEST(RtspServerMessage, WholeRequestInOneRead) {
    RtspServerMessage m;
    BufferedReader r;
    EXPECT_EQ(parseAll(m, r, "OPTIONS rtsp://10.0.0.5:554/ch0 RTSP/1.0\r\nCSeq: 1\r\n\r\n"), 1);
    EXPECT_EQ(m.method(), RtspMethod::Options);
    EXPECT_EQ(m.state(), RtspParseState::Complete);
    EXPECT_EQ(m.getUrlIp(), "10.0.0.5");
    EXPECT_EQ(m.getUrlPort(), 554);
    EXPECT_EQ(m.getUrlSuffix(), "ch0");
    EXPECT_EQ(m.getCSeq(), 1u);
    // The blank line is consumed too, otherwise it would be left in front of the next request.
    EXPECT_EQ(r.readableBytes(), 0u);
}

TEST(RtspServerMessage, RequestSplitAcrossReadsCompletesWhenTheBlankLineArrives) {
    const std::string request =
        "DESCRIBE rtsp://cam/ch0 RTSP/1.0\r\nAccept: application/sdp\r\nCSeq: 7\r\nUser-Agent: x\r\n\r\n";
    // Tries each split from 1 byte up to all but the last, so cuts inside the method, a header
    // name and a CRLF pair are covered.
    for (size_t cut = 1; cut < request.size(); ++cut) {
        RtspServerMessage m;
        BufferedReader r;
        ASSERT_EQ(parseAll(m, r, request.substr(0, cut)), 1) << cut;
        // The rest goes to the same message and reader, and is fed only while the request is
        // unfinished.
        if (m.state() != RtspParseState::Complete) {
            ASSERT_EQ(parseAll(m, r, request.substr(cut)), 1) << cut;
        }
        EXPECT_EQ(m.state(), RtspParseState::Complete) << cut;
        EXPECT_EQ(m.getCSeq(), 7u) << cut;
        EXPECT_EQ(r.readableBytes(), 0u) << cut;
    }
}

TEST(RtspServerMessage, UrlForms) {
    // For rows with result 0 the remaining fields are fillers, because the loop stops at the
    // refusal. Port 99999 is above 65535, so "cam:99999" as a whole becomes the host and the port
    // falls back to 554. A host or suffix of 64 characters is already refused.
    struct Case {
        std::string url;
        int result;
        std::string host;
        int port;
        std::string suffix;
        int track;
    } cases[] = {
        {"rtsp://cam/ch0", 1, "cam", 554, "ch0", 0},
        {"rtsp://cam:8554/ch0/track1", 1, "cam", 8554, "ch0/track1", 1},
        {"rtsp://127.0.0.1:8554/track0", 1, "127.0.0.1", 8554, "track0", 0},
        {"rtsp://cam:99999/ch0", 1, "cam:99999", 554, "ch0", 0},  // no valid port: host/suffix form
        {"rtsp://cam", 0, "", 0, "", 0},
        {"rtsp:///ch0", 0, "", 0, "", 0},
        {"http://cam/ch0", 0, "", 0, "", 0},
        {"rtsp://" + std::string(64, 'h') + "/ch0", 0, "", 0, "", 0},
        {"rtsp://cam/" + std::string(64, 's'), 0, "", 0, "", 0},
        {"rtsp://cam/" + std::string(500, 's'), 0, "", 0, "", 0},
    };
    for (const auto& c : cases) {
        RtspServerMessage m;
        BufferedReader r;
        // The transport header is a valid one in each row, so differences in the result come from
        // the URL alone.
        int result = parseAll(m, r, "SETUP " + c.url + " RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
        ASSERT_EQ(result, c.result) << c.url;
        if (result == 0) continue;
        EXPECT_EQ(m.getUrlIp(), c.host) << c.url;
        EXPECT_EQ(m.getUrlPort(), c.port) << c.url;
        EXPECT_EQ(m.getUrlSuffix(), c.suffix) << c.url;
        EXPECT_EQ(m.trackIndex(), c.track) << c.url;
    }
}

TEST(RtspServerMessage, TransportHeaders) {
    // a and b are the interleaved channels when mode is 1 and the client's RTP and RTCP ports
    // otherwise. The multicast row expects 0 for both.
    struct Case {
        std::string transport;
        bool complete;
        int mode;
        int a, b;
    } cases[] = {
        {"RTP/AVP/TCP;unicast;interleaved=2-3", true, 1, 2, 3},
        {"RTP/AVP;unicast;client_port=6970-6971", true, 2, 6970, 6971},
        {"RTP/AVP/UDP;unicast;client_port=5000-5001", true, 2, 5000, 5001},
        {"RTP/AVP;multicast", true, 3, 0, 0},
        {"RTP/AVP/TCP;interleaved=0-1", false, 1, 0, 0},
        {"RTP/AVP;unicast;client_port=70000-70001", false, 2, 0, 0},
        {"RTP/AVP", false, 0, 0, 0},
        {"RAW/RAW/UDP;unicast;client_port=1-2", false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        RtspServerMessage m;
        BufferedReader r;
        // An unusable transport is not refused: parse still returns 1 and the request merely stays
        // incomplete. Port 70000 does not fit in 16 bits, and "RTP/AVP/TCP" without "unicast" does
        // not qualify either.
        ASSERT_EQ(parseAll(m, r, "SETUP rtsp://cam/ch0/track0 RTSP/1.0\r\nCSeq: 3\r\nTransport: " + c.transport + "\r\n\r\n"), 1);
        EXPECT_EQ(m.state() == RtspParseState::Complete, c.complete) << c.transport;
        if (!c.complete) continue;
        EXPECT_EQ(m.transportMode(), c.mode) << c.transport;
        if (c.mode == 1) {
            EXPECT_EQ(m.getRtpChannel(), c.a);
            EXPECT_EQ(m.getRtcpChannel(), c.b);
        } else {
            EXPECT_EQ(m.getRtpPort(), c.a);
            EXPECT_EQ(m.getRtcpPort(), c.b);
        }
    }
}

TEST(RtspServerMessage, CompletionAndRefusal) {
    // Result 0 is a refusal, while result 1 with complete false is a request still waiting. An
    // unknown or lower-case method, a blank line without a CSeq and a 3000-character URL or header
    // belong to the first group.
    struct Case {
        std::string request;
        int result;
        bool complete;
    } cases[] = {
        {"ANNOUNCE rtsp://cam/ch0 RTSP/1.0\r\nCSeq: 1\r\n\r\n", 0, false},
        {"SET_PARAMETER rtsp://cam/ch0 RTSP/1.0\r\nCSeq: 1\r\n\r\n", 0, false},
        {"options rtsp://cam/ch0 RTSP/1.0\r\nCSeq: 1\r\n\r\n", 0, false},
        {"OPTIONS rtsp://cam/ch0 RTSP/1.0\r\nUser-Agent: x\r\n\r\n", 0, false},  // no CSeq
        {"OPTIONS rtsp://cam/ch0\r\n", 1, false},                                // two tokens: ignored
        {"OPTIONS rtsp://cam/ch0 RTSP/1.0\nCSeq: 1\n\n", 1, false},              // bare LF: never a line
        {"DESCRIBE rtsp://cam/ch0 RTSP/1.0\r\nCSeq: 2\r\n\r\n", 1, false},      // no Accept/sdp
        {"PLAY rtsp://cam/ch0 RTSP/1.0\r\nCSeq: 5\r\n\r\n", 1, true},           // answered without a Session too
        {"PLAY rtsp://cam/ch0 RTSP/1.0\r\nCSeq: 5\r\nSession: 77\r\n\r\n", 1, true},
        {"GET_PARAMETER rtsp://cam/ch0 RTSP/1.0\r\nCSeq: 9\r\n\r\n", 1, true},
        {"PAUSE rtsp://cam/ch0 RTSP/1.0\r\nCSeq: 9\r\n\r\n", 1, true},
        {"TEARDOWN rtsp://cam/ch0 RTSP/1.0\r\nCSeq: 9\r\n\r\n", 1, true},
        {"OPTIONS rtsp://cam/ch0 RTSP/1.0\r\n\r\n", 0, false},
        {"OPTIONS rtsp://cam/ch0 RTSP/1.0\r\nX: " + std::string(3000, 'a') + "\r\nCSeq: 1\r\n\r\n", 0, false},
        {"OPTIONS rtsp://cam/" + std::string(3000, 'a') + " RTSP/1.0\r\nCSeq: 1\r\n\r\n", 0, false},
    };
    for (const auto& c : cases) {
        RtspServerMessage m;
        BufferedReader r;
        // The request is cut to 60 characters in the message to keep the rows with 3000 characters
        // readable.
        EXPECT_EQ(parseAll(m, r, c.request), c.result) << c.request.substr(0, 60);
        EXPECT_EQ(m.state() == RtspParseState::Complete, c.complete) << c.request.substr(0, 60);
    }
}

TEST(RtspServerMessage, CSeqValues) {
    // 4294967295 is the largest 32-bit value and is kept. Larger, negative or non-numeric values
    // yield 0 without refusing the request, and leading blanks are skipped.
    struct Case {
        std::string value;
        uint32_t cseq;
    } cases[] = {{"4294967295", 4294967295u}, {"4294967296", 0}, {"-1", 0}, {"99999999999999999999", 0},
                 {"abc", 0}, {"  12", 12}, {"0", 0}};
    for (const auto& c : cases) {
        RtspServerMessage m;
        BufferedReader r;
        ASSERT_EQ(parseAll(m, r, "OPTIONS rtsp://cam/ch0 RTSP/1.0\r\nCSeq: " + c.value + "\r\n\r\n"), 1);
        EXPECT_EQ(m.getCSeq(), c.cseq) << c.value;
    }
}

TEST(RtspServerMessage, InterleavedFrameIsRecognisedWithoutConsumingIt) {
    RtspServerMessage m;
    BufferedReader r;
    // The explicit length 8 is needed because the third byte is NUL. The literal is split so that
    // "ab" is not read as further hex digits of \x04. The bytes are '$', channel 1, length 4 and
    // four bytes of payload.
    EXPECT_EQ(parseAll(m, r, std::string("$\x01\x00\x04" "abcd", 8)), 1);
    EXPECT_EQ(m.method(), RtspMethod::Rtcp);
    // All 8 bytes stay in the reader, so skipping the frame is up to the caller.
    EXPECT_EQ(r.readableBytes(), 8u);
}

TEST(RtspServerMessage, HeadersThatDoNotCompleteWaitForMore) {
    RtspServerMessage m;
    BufferedReader r;
    // The blank line alone does not complete a DESCRIBE; without the Accept header the parser
    // stays in the Headers state.
    ASSERT_EQ(parseAll(m, r, "DESCRIBE rtsp://cam/ch0 RTSP/1.0\r\nCSeq: 4\r\n\r\n"), 1);
    EXPECT_EQ(m.state(), RtspParseState::Headers);
    ASSERT_EQ(parseAll(m, r, "Accept: application/sdp\r\n\r\n"), 1);
    EXPECT_EQ(m.state(), RtspParseState::Complete);
    // The number from the first piece survives the second, which brings no CSeq of its own.
    EXPECT_EQ(m.getCSeq(), 4u);
}

TEST(RtspServerMessage, ReplyTexts) {
    RtspServerMessage m;
    BufferedReader r;
    // The largest CSeq gives the longest number a reply has to carry, and the builders below all
    // echo it.
    ASSERT_EQ(parseAll(m, r, "PLAY rtsp://cam/ch0 RTSP/1.0\r\nCSeq: 4294967295\r\nSession: 1\r\n\r\n"), 1);
    EXPECT_EQ(reply(&RtspServerMessage::buildOptionsReply, m),
              "RTSP/1.0 200 OK\r\nCSeq: 4294967295\r\nPublic: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE\r\n\r\n");
    EXPECT_EQ(reply(&RtspServerMessage::buildNotFoundReply, m), "RTSP/1.0 404 Stream Not Found\r\nCSeq: 4294967295\r\n\r\n");
    EXPECT_EQ(reply(&RtspServerMessage::buildServerErrorReply, m),
              "RTSP/1.0 500 Internal Server Error\r\nCSeq: 4294967295\r\n\r\n");
    EXPECT_EQ(reply(&RtspServerMessage::buildUnsupportedTransportReply, m),
              "RTSP/1.0 461 Unsupported transport\r\nCSeq: 4294967295\r\n\r\n");
    uint8_t buf[4096];
    // The PLAY reply names the session time-out, here 60 without any having been set; the plain
    // session reply below leaves it out.
    size_t n = m.buildPlayReply(buf, sizeof(buf), 4242);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n),
              "RTSP/1.0 200 OK\r\nCSeq: 4294967295\r\nRange: npt=0.000-\r\nSession: 4242; timeout=60\r\n\r\n");
    n = m.buildSessionReply(buf, sizeof(buf), 4242);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "RTSP/1.0 200 OK\r\nCSeq: 4294967295\r\nSession: 4242\r\n\r\n");
    n = m.buildSetupTcpReply(buf, sizeof(buf), 2, 3, 4242);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n),
              "RTSP/1.0 200 OK\r\nCSeq: 4294967295\r\nTransport: RTP/AVP/TCP;unicast;interleaved=2-3\r\nSession: 4242\r\n\r\n");
    n = m.buildSetupUdpReply(buf, sizeof(buf), 5000, 5001, 50000, 50001, 4242);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n),
              "RTSP/1.0 200 OK\r\nCSeq: 4294967295\r\nTransport: RTP/AVP;unicast;client_port=5000-5001;server_port=50000-50001\r\nSession: 4242\r\n\r\n");
    // Content-Length counts the body alone: "v=0" and CRLF make 5 bytes.
    n = m.buildDescribeReply(buf, sizeof(buf), "v=0\r\n");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n),
              "RTSP/1.0 200 OK\r\nCSeq: 4294967295\r\nContent-Length: 5\r\nContent-Type: application/sdp\r\n\r\nv=0\r\n");
    // A reply longer than the buffer is cut at its capacity minus one byte.
    uint8_t small[16];
    // With 16 bytes of room, 15 characters are written and the last byte is the terminator. The
    // return value is the length written, not the length the full reply would have had.
    EXPECT_EQ(m.buildOptionsReply(small, sizeof(small)), 15u);
    EXPECT_EQ(small[15], 0);
}
