// The RTSP server over raw sockets: every request and reply, malformed input, and the
// RTP it delivers over TCP and UDP.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "HevcTrackSource.h"
#include "IoLoopPool.h"
#include "PcmaTrackSource.h"
#include "RtspTestSupport.h"
#include "StreamSession.h"
#include "StreamingServer.h"
#include "TestSupport.h"

using namespace std::chrono_literals;
using rtsptest::RawClient;

namespace {

// Runs a StreamingServer inside the test process and talks to it over raw sockets, with scripted
// request and reply tables, malformed input, and media checked packet by packet. The fixture
// builds a loop pool, a server on it and a session "ch0" with HEVC video as track 0 and PCMA audio
// as track 1; tests push frames into that session and read what reaches the clients. Expected
// replies are literal text with placeholders, which pattern() turns into regular expressions. The
// session's client callback fills counts_ from the loop, so that list is guarded by a mutex. The
// server has to be released before the pool it runs on.
const char* const kSilent = "";
const char* const kClosed = "CLOSED";

// One exchange on a connection. The request may be a fragment, several requests at once, or empty
// when the step is there to read the next reply to an earlier one.
struct Step {
    std::string request;
    std::string expect;  // reply pattern, kSilent or kClosed
};

// Literal text with placeholders: {S} session number, {N} any number, {P} any port.
std::regex pattern(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 3, "{S}") == 0 || text.compare(i, 3, "{N}") == 0 || text.compare(i, 3, "{P}") == 0) {
            // {S} and {P} become capture groups and {N} does not, so the groups that runScenario
            // walks through are just ports and the session number.
            out += text[i + 1] == 'S' ? "([0-9]+)" : text[i + 1] == 'P' ? "([0-9]+)" : "[0-9]+";
            // Together with the loop's own increment this skips the three characters of the
            // placeholder.
            i += 2;
            continue;
        }
        // Characters with a meaning in regular expressions are escaped, so the "*" in
        // "a=control:*" and the dots of an address match only themselves.
        if (std::string(".^$|()[]{}*+?\\").find(text[i]) != std::string::npos) out += '\\';
        out += text[i];
    }
    return std::regex(out);
}

// The origin number has to begin with 9, followed by at least one more digit; the rest of the
// description is fixed text.
const std::string kSdp =
    "v=0\r\no=- 9{N} 1 IN IP4 127.0.0.1\r\nt=0 0\r\na=control:*\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 "
    "H265/90000\r\na=control:track0\r\nm=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000/1\r\na=control:track1\r\n";

// Leaves the header block open: callers append further headers and the closing blank line. The
// wide parameter type takes 4294967295 without loss.
std::string ok(unsigned long long cseq) { return "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) + "\r\n"; }
std::string sessionReply(unsigned long long cseq) { return ok(cseq) + "Session: {S}\r\n\r\n"; }
std::string describeReply(unsigned long long cseq) {
    return ok(cseq) + "Content-Length: {N}\r\nContent-Type: application/sdp\r\n\r\n" + kSdp;
}
std::string playReply(unsigned long long cseq) { return ok(cseq) + "Range: npt=0.000-\r\nSession: {S}; timeout=60\r\n\r\n"; }
// Status 454 is for a missing session; an unknown stream gets 404 instead, which the table below
// spells out.
std::string notFound(unsigned long long cseq) { return "RTSP/1.0 454 Session Not Found\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n"; }
std::string notValid(unsigned long long cseq) {
    return "RTSP/1.0 455 Method Not Valid in This State\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n";
}
// In a scenario's request: the session number of the connection's replies so far.
const char* const kSession = "Session: {session}\r\n";

class RtspServerTest : public ::testing::Test {
protected:
    void SetUp() override { startServer("127.0.0.1"); }
    // The server goes first because its connections live on the pool's loops. A test that has
    // already released either one may still come through here, as resetting an empty pointer does
    // nothing.
    void TearDown() override {
        server_.reset();
        pool_.reset();
    }

    // Also called from a test body to start over on another address; it then replaces the port and
    // the session id as well.
    void startServer(const std::string& ip) {
        // One loop only, so scheduler(0) is the loop on which all connections are handled. The
        // last test depends on that.
        pool_ = std::make_unique<IoLoopPool>(1);
        server_ = StreamingServer::create(*pool_);
        port_ = orvtest::freeTcpPort();
        ASSERT_TRUE(server_->start(ip, static_cast<uint16_t>(port_)));
        auto session = StreamSession::create("ch0");
        session->addSource(0, HevcTrackSource::create());
        session->addSource(1, PcmaTrackSource::create());
        // Called with the number of clients as they join and leave, and not on the test's thread,
        // hence the lock.
        session->setClientCallback([this](uint32_t, uint32_t count) {
            std::lock_guard<std::mutex> l(countsMutex_);
            counts_.push_back(count);
        });
        // pushFrame needs this id to find the session; 0 is not a valid one.
        sessionId_ = server_->addSession(session);
        ASSERT_NE(sessionId_, 0u);
    }

    std::string host() const { return "rtsp://127.0.0.1:" + std::to_string(port_); }
    // Extra headers must each end with CRLF, because the CRLF appended last is the blank line that
    // closes the request.
    std::string request(const std::string& method, const std::string& url, unsigned long long cseq, const std::string& headers = "") {
        return method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + headers + "\r\n";
    }
    std::string describe(unsigned long long cseq, const std::string& suffix = "ch0") {
        return request("DESCRIBE", host() + "/" + suffix, cseq, "Accept: application/sdp\r\n");
    }
    std::string setupTcp(unsigned long long cseq, int track, int a, int b) {
        return request("SETUP", host() + "/ch0/track" + std::to_string(track), cseq,
                       "Transport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(a) + "-" + std::to_string(b) +
                           "\r\n");
    }
    // RTCP uses the port after the RTP port, so 5000 yields "client_port=5000-5001".
    std::string setupUdp(int cseq, int track, int rtpPort) {
        return request("SETUP", host() + "/ch0/track" + std::to_string(track), cseq,
                       "Transport: RTP/AVP;unicast;client_port=" + std::to_string(rtpPort) + "-" +
                           std::to_string(rtpPort + 1) + "\r\n");
    }
    // The default "{session}" is filled in by runScenario. Tests that drive a RawClient themselves
    // have to pass the number.
    std::string play(unsigned long long cseq, const std::string& session = "{session}") {
        return request("PLAY", host() + "/ch0", cseq, "Session: " + session + "\r\n");
    }

    // Runs the steps on one new connection; returns the server ports seen in {P}.
    std::vector<int> runScenario(const std::string& name, const std::vector<Step>& steps) {
        RawClient c;
        EXPECT_TRUE(c.connect("127.0.0.1", port_)) << name;
        std::string session;
        std::vector<int> ports;
        for (size_t i = 0; i < steps.size(); ++i) {
            const Step& s = steps[i];
            const std::string where = name + " step " + std::to_string(i) + ": " + s.request.substr(0, 40);
            std::string text = s.request;
            // 9 is the length of "{session}". Until a reply has shown a session number the
            // replacement is empty, so a PLAY sent too early carries a Session header without a
            // value.
            for (size_t at; (at = text.find("{session}")) != std::string::npos;) text.replace(at, 9, session);
            c.send(text);
            if (s.expect == kSilent) {
                EXPECT_TRUE(c.silent()) << where;
            } else if (s.expect == kClosed) {
                EXPECT_TRUE(c.closedByServer()) << where;
                // Nothing more can be exchanged on a closed connection, so steps after this one
                // would not run.
                return ports;
            } else {
                std::string reply = c.reply();
                std::smatch m;
                // regex_match has to cover the whole reply, so surplus headers or trailing bytes
                // fail the step as well.
                if (!std::regex_match(reply, m, pattern(s.expect))) {
                    ADD_FAILURE() << where << "\n got: " << reply;
                    return ports;
                }
                bool sessionSeen = s.expect.find("{S}") != std::string::npos;
                for (size_t g = 1; g < m.size(); ++g) {
                    // The Session header comes after the ports, so the session number is the last
                    // group. In a UDP SETUP reply m.size() is 4: the whole match, two ports and
                    // the session.
                    if (sessionSeen && g + 1 == m.size()) {
                        if (session.empty()) session = m[g];
                        EXPECT_EQ(m[g], session) << where;  // one number for the whole connection
                    } else {
                        ports.push_back(std::stoi(m[g]));
                    }
                }
            }
        }
        return ports;
    }

    // A key frame of this size reaches a client as six packets, a number the media tests count on.
    // The result is false when the session has no client.
    bool pushKey(uint32_t ts = 1000) { return server_->pushFrame(sessionId_, 0, rtsptest::keyFrame(3000, ts)); }
    bool pushVideo(uint32_t ts = 2000) { return server_->pushFrame(sessionId_, 0, rtsptest::videoFrame(500, ts)); }
    // 160 bytes of audio fit in one packet.
    bool pushAudio(uint32_t ts = 3000) { return server_->pushFrame(sessionId_, 1, rtsptest::audioFrame(160, ts)); }

    // DESCRIBE, SETUP of both tracks over TCP (channels 0-1 and 2-3) and PLAY.
    void playTcp(RawClient& c) {
        // A failed assertion in here ends this helper and not the calling test, which carries on
        // with its next line.
        ASSERT_TRUE(c.connect("127.0.0.1", port_));
        c.send(describe(1));
        ASSERT_NE(c.reply().find("200 OK"), std::string::npos);
        c.send(setupTcp(2, 0, 0, 1));
        ASSERT_NE(c.reply().find("interleaved=0-1"), std::string::npos);
        c.send(setupTcp(3, 1, 2, 3));
        ASSERT_NE(c.reply().find("interleaved=2-3"), std::string::npos);
        // The number comes from the SETUP replies, so PLAY can only follow them.
        c.send(play(4, c.session()));
        ASSERT_NE(c.reply().find("timeout=60"), std::string::npos);
    }

    // Returns a copy made under the lock, so a test can compare it while the loop goes on adding
    // entries.
    std::vector<uint32_t> counts() {
        std::lock_guard<std::mutex> l(countsMutex_);
        return counts_;
    }

    // Declared before the server so that it is destroyed after it, the same order TearDown uses.
    std::unique_ptr<IoLoopPool> pool_;
    std::shared_ptr<StreamingServer> server_;
    int port_ = 0;
    uint32_t sessionId_ = 0;
    std::mutex countsMutex_;
    std::vector<uint32_t> counts_;
};

}  // namespace

TEST_F(RtspServerTest, RequestTable) {
    const std::string h = host();
    struct Scenario {
        std::string name;
        std::vector<Step> steps;
    };
    // Each scenario has its own connection to the one server, so the later rows also show that it
    // survived the earlier ones. In the row with interleaved frames, the header is cut after three
    // bytes; the next step supplies the low length byte 0x0a, that is 10, then ten payload bytes,
    // and the OPTIONS right behind them must be answered.
    const std::vector<Scenario> scenarios = {
        {"full session over TCP",
         {{request("OPTIONS", h + "/ch0", 1),
           ok(1) + "Public: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE\r\n\r\n"},
          {describe(2), describeReply(2)},
          {setupTcp(3, 0, 0, 1), ok(3) + "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\nSession: {S}\r\n\r\n"},
          {setupTcp(4, 1, 2, 3), ok(4) + "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\nSession: {S}\r\n\r\n"},
          {play(5), playReply(5)},
          {request("GET_PARAMETER", h + "/ch0", 6, kSession), sessionReply(6)},
          {request("PAUSE", h + "/ch0", 7, kSession), sessionReply(7)},
          {request("TEARDOWN", h + "/ch0", 8, kSession), sessionReply(8)},
          {play(9), notFound(9)},  // the session has ended; the connection stays
          {request("OPTIONS", h + "/ch0", 10), ok(10) + "Public: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE\r\n\r\n"}}},
        {"unknown stream",
         {{describe(1, "ch1"), "RTSP/1.0 404 Stream Not Found\r\nCSeq: 1\r\n\r\n"},
          {describe(2, "ch0/"), "RTSP/1.0 404 Stream Not Found\r\nCSeq: 2\r\n\r\n"},
          {setupTcp(3, 0, 0, 1), "RTSP/1.0 500 Internal Server Error\r\nCSeq: 3\r\n\r\n"},
          {play(4), notFound(4)}}},
        {"nothing before DESCRIBE",
         {{setupTcp(1, 0, 0, 1), "RTSP/1.0 500 Internal Server Error\r\nCSeq: 1\r\n\r\n"},
          {request("OPTIONS", h + "/ch0", 6), ok(6) + "Public: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE\r\n\r\n"}}},
        {"DESCRIBE waits for Accept and sdp",
         {{request("DESCRIBE", h + "/ch0", 1), kSilent}, {"Accept: application/sdp\r\n\r\n", describeReply(1)}}},
        {"SETUP with an unparsable transport waits",
         {{describe(1), describeReply(1)},
          {request("SETUP", h + "/ch0/track0", 2, "Transport: RTP/AVP/TCP;interleaved=0-1\r\n"), kSilent}}},
        {"multicast is not supported",
         {{describe(1), describeReply(1)},
          {request("SETUP", h + "/ch0/track0", 2, "Transport: RTP/AVP;multicast\r\n"),
           "RTSP/1.0 461 Unsupported transport\r\nCSeq: 2\r\n\r\n"}}},
        {"SETUP over UDP",
         {{describe(1), describeReply(1)},
          {setupUdp(2, 0, 5000),
           ok(2) + "Transport: RTP/AVP;unicast;client_port=5000-5001;server_port={P}-{P}\r\nSession: {S}\r\n\r\n"},
          {request("SETUP", h + "/ch0/track1", 3, "Transport: RTP/AVP/UDP;unicast;client_port=5002-5003\r\n"),
           ok(3) + "Transport: RTP/AVP;unicast;client_port=5002-5003;server_port={P}-{P}\r\nSession: {S}\r\n\r\n"}}},
        {"SETUP with the stream name lost from the URL",
         {{describe(1), describeReply(1)},
          {request("SETUP", h + "/track1", 2, "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n"),
           ok(2) + "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\nSession: {S}\r\n\r\n"}}},
        {"pipelined requests are each answered",
         {{request("OPTIONS", h + "/ch0", 1) + request("OPTIONS", h + "/ch0", 2),
           ok(1) + "Public: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE\r\n\r\n"},
          {"", ok(2) + "Public: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE\r\n\r\n"}}},
        {"interleaved frames from the client are skipped",
         {{std::string("$\x01\x00\x08" "abcdefgh", 12) + request("OPTIONS", h + "/ch0", 1),
           ok(1) + "Public: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE\r\n\r\n"},
          {std::string("$\x01\x00", 3), kSilent},
          {std::string("\x0a" "0123456789", 11) + request("OPTIONS", h + "/ch0", 2),
           ok(2) + "Public: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE\r\n\r\n"}}},
        {"a request split across segments",
         {{"DESCRIBE " + h + "/ch0 RTSP/1.0\r\nAccept: application/sdp\r\n", kSilent},
          {"CSeq: 3\r\n\r\n", describeReply(3)}}},
        {"a line without three tokens is ignored",
         {{"OPTIONS " + h + "/ch0\r\n", kSilent},
          {"\r\n" + request("OPTIONS", h + "/ch0", 3),
           ok(3) + "Public: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE\r\n\r\n"}}},
        {"largest CSeq",
         {{describe(4294967295), describeReply(4294967295)},
          {setupTcp(4294967295, 0, 0, 1),
           ok(4294967295) + "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\nSession: {S}\r\n\r\n"},
          {play(4294967295), playReply(4294967295)}}},
        {"ANNOUNCE", {{request("ANNOUNCE", h + "/ch0", 1), kClosed}}},
        {"SET_PARAMETER", {{request("SET_PARAMETER", h + "/ch0", 1), kClosed}}},
        {"RECORD", {{request("RECORD", h + "/ch0", 1), kClosed}}},
        {"lower-case method", {{request("options", h + "/ch0", 1), kClosed}}},
        {"not an rtsp URL", {{request("OPTIONS", "http://127.0.0.1/ch0", 1), kClosed}}},
        {"URL without a stream", {{request("OPTIONS", "rtsp://127.0.0.1", 1), kClosed}}},
        {"no CSeq", {{"OPTIONS " + h + "/ch0 RTSP/1.0\r\nUser-Agent: x\r\n\r\n", kClosed}}},
    };
    for (const auto& s : scenarios) {
        SCOPED_TRACE(s.name);
        std::vector<int> ports = runScenario(s.name, s.steps);
        if (s.name == "SETUP over UDP") {
            // Two SETUP replies with a pair of ports each.
            ASSERT_EQ(ports.size(), 4u);
            for (size_t i = 0; i < 4; i += 2) {
                // RTP has the even port and RTCP the next one, as in 50000 and 50001, both taken
                // from the dynamic range that begins at 49152.
                EXPECT_EQ(ports[i] % 2, 0);
                EXPECT_EQ(ports[i + 1], ports[i] + 1);
                EXPECT_GE(ports[i], 49152);
            }
        }
    }
}

TEST_F(RtspServerTest, MalformedInputIsRefusedOrIgnoredAndTheServerLivesOn) {
    const std::string h = host();
    // Carries CSeq 9 and is appended to several of the inputs, so a reply with 9 proves that the
    // parser found its way back to the start of a request.
    const std::string options = request("OPTIONS", h + "/ch0", 9);
    const std::string answered = ok(9) + "Public: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE\r\n\r\n";
    std::string slow;
    // Inputs with NUL bytes are built with an explicit length, otherwise they would end at the
    // first one. The truncated frame announces 0x1000, or 4096, bytes and brings 100, so the
    // server waits; the oversized one announces 0xffff and brings all 65535, so the request after
    // it is answered. An impossible CSeq is echoed as 0.
    struct Case {
        std::string name;
        std::string input;
        std::string expect;
    } cases[] = {
        {"2 MiB header", "OPTIONS " + h + "/ch0 RTSP/1.0\r\nX-Pad: " + std::string(2 << 20, 'a') + "\r\nCSeq: 1\r\n\r\n",
         kClosed},
        {"64 KiB request line", "OPTIONS " + h + "/" + std::string(64 << 10, 'a') + " RTSP/1.0\r\nCSeq: 1\r\n\r\n",
         kClosed},
        {"600-byte URL", "OPTIONS " + h + "/" + std::string(600, 'u') + " RTSP/1.0\r\nCSeq: 1\r\n\r\n", kClosed},
        {"100-byte host", "OPTIONS rtsp://" + std::string(100, 'h') + "/ch0 RTSP/1.0\r\nCSeq: 1\r\n\r\n", kClosed},
        {"NUL in the method", std::string("OPT\0IONS ", 9) + h + "/ch0 RTSP/1.0\r\nCSeq: 1\r\n\r\n", kClosed},
        {"huge CSeq", request("OPTIONS", h + "/ch0", 1).replace(request("OPTIONS", h + "/ch0", 1).find("1\r\n"), 1,
                                                               "184467440737095516160"),
         ok(0) + "Public: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE\r\n\r\n"},
        {"negative CSeq", "OPTIONS " + h + "/ch0 RTSP/1.0\r\nCSeq: -5\r\n\r\n",
         ok(0) + "Public: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE\r\n\r\n"},
        {"bare LF", "OPTIONS " + h + "/ch0 RTSP/1.0\nCSeq: 1\n\n", kSilent},
        {"truncated interleaved frame", std::string("$\x00\x10\x00", 4) + std::string(100, 'x'), kSilent},
        {"oversized interleaved frame", std::string("$\x00\xff\xff", 4) + std::string(65535, 'x') + options, answered},
        {"bare LF lines beyond the limit", std::string(20000, '\n') + options, kClosed},
        {"many CRLF lines", [] {
             // These are 20000 bytes, as many as in the bare LF row, but each CRLF is a line that
             // can be consumed, whereas bare LFs form no line and pile up until the connection is
             // closed.
             std::string s;
             for (int i = 0; i < 10000; ++i) s += "\r\n";
             return s;
         }() + options, answered},
        {"PLAY before SETUP", describe(1) + request("PLAY", h + "/ch0", 9), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client;
        ASSERT_TRUE(client.connect("127.0.0.1", port_));
        client.send(c.input);
        if (c.expect == kClosed) {
            EXPECT_TRUE(client.closedByServer());
        } else if (c.name == "PLAY before SETUP") {
            // Both requests went out in one send, so two replies come back in order: first the
            // DESCRIBE's, then the refusal of PLAY.
            EXPECT_NE(client.reply().find("200 OK"), std::string::npos);
            EXPECT_EQ(client.reply(), notValid(9));  // nothing is set up to play
        } else if (c.expect == kSilent) {
            EXPECT_TRUE(client.silent());
        } else {
            EXPECT_TRUE(std::regex_match(client.reply(), pattern(c.expect)));
        }
    }
    // A slow sender: one byte at a time.
    {
        RawClient client;
        ASSERT_TRUE(client.connect("127.0.0.1", port_));
        // The pause makes it likely that the bytes arrive in many separate reads, from which the
        // request has to be put together.
        for (char ch : options) {
            client.send(std::string(1, ch));
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(client.reply(), answered);
    }
    // Still serving, and every connection is gone from the server once its client left.
    RawClient last;
    ASSERT_TRUE(last.connect("127.0.0.1", port_));
    last.send(options);
    EXPECT_EQ(last.reply(), answered);
    last.close();
    // Closing is noticed on the server's loop some time after the client has gone, so the count is
    // polled rather than read once.
    EXPECT_TRUE(orvtest::waitFor([&] { return server_->connectionCount() == 0; }, 20s));
}

TEST_F(RtspServerTest, MediaOverTcp) {
    EXPECT_FALSE(pushKey());  // nobody watches: dropped
    RawClient c;
    playTcp(c);
    // Nothing, audio included, before the first key frame.
    EXPECT_TRUE(pushAudio());
    // True says that the session has a client, not that a packet was sent: the check below expects
    // silence.
    EXPECT_TRUE(pushVideo());
    EXPECT_FALSE(c.frame(300).has_value());

    EXPECT_TRUE(pushKey(90000));
    std::vector<rtsptest::InterleavedFrame> video;
    // The key frame arrives as three small units in packets of their own, followed by the large
    // picture unit split into three fragments.
    for (int i = 0; i < 6; ++i) {
        auto f = c.frame();
        ASSERT_TRUE(f.has_value());
        video.push_back(*f);
    }
    for (size_t i = 0; i < video.size(); ++i) {
        EXPECT_EQ(video[i].channel, 0);
        // RTP version 2 with no padding, extension or contributing sources.
        EXPECT_EQ(video[i].rtp[0], 0x80);
        EXPECT_EQ(video[i].payloadType(), 96);
        // The marker bit closes the access unit, so it belongs on the last of the six packets,
        // while all six share one timestamp.
        EXPECT_EQ(video[i].marker(), i == 5);
        EXPECT_EQ(video[i].timestamp(), 90000u);
        if (i > 0) {
            // The cast lets the number wrap as it does on the wire, where 0 follows 65535.
            EXPECT_EQ(video[i].sequence(), static_cast<uint16_t>(video[i - 1].sequence() + 1));
        }
    }
    // The unit type sits in bits 1 to 6 of the first byte: 0x40 shifted right by one is 32, the
    // VPS.
    EXPECT_EQ(video[0].payload()[0], 0x40);          // VPS, single NAL unit
    // The 12 bytes of RTP header leave 1420 for the payload, of which two are the payload header
    // and one is the fragment header.
    EXPECT_EQ(video[3].rtp.size(), 1432u);            // a full fragment
    EXPECT_EQ(video[3].payload()[0], 0x62);           // FU payload header, type 49
    EXPECT_EQ(video[3].payload()[2], 0x80 | 20);      // start of an IDR_N_LP unit
    // 0x40 is the end bit of the fragment header. The type, 20, is the same as in the first
    // fragment.
    EXPECT_EQ(video[5].payload()[2], 0x40 | 20);

    EXPECT_TRUE(pushAudio(4000));
    auto audio = c.frame();
    ASSERT_TRUE(audio.has_value());
    // Audio was set up as interleaved=2-3, so its RTP uses channel 2.
    EXPECT_EQ(audio->channel, 2);
    EXPECT_EQ(audio->payloadType(), 8);
    EXPECT_TRUE(audio->marker());
    // 12 bytes of header and 160 of samples.
    EXPECT_EQ(audio->rtp.size(), 172u);
    EXPECT_EQ(audio->timestamp(), 4000u);
    EXPECT_NE(audio->ssrc(), video[0].ssrc());

    // PAUSE: nothing, and no sequence numbers used; PLAY: numbering goes on.
    c.send(request("PAUSE", host() + "/ch0", 5, "Session: " + c.session() + "\r\n"));
    EXPECT_NE(c.reply().find("200 OK"), std::string::npos);
    pushVideo();
    pushVideo();
    EXPECT_FALSE(c.frame(300).has_value());
    c.send(play(6, c.session()));
    EXPECT_NE(c.reply().find("timeout=60"), std::string::npos);
    // A resume starts at the next key frame, audio included, as the first PLAY does.
    pushVideo();
    pushAudio();
    EXPECT_FALSE(c.frame(300).has_value());
    pushKey();
    auto next = c.frame();
    ASSERT_TRUE(next.has_value());
    // Follows on directly from the last packet before PAUSE: the frames dropped during the pause
    // and while waiting for a key frame used up no numbers.
    EXPECT_EQ(next->sequence(), static_cast<uint16_t>(video[5].sequence() + 1));
    EXPECT_EQ(next->payload()[0], 0x40);  // VPS
    // Reads the rest of this key frame, so that the next packet taken from this client belongs to
    // the next push.
    for (int i = 1; i < 6; ++i) EXPECT_TRUE(c.frame().has_value()) << i;

    // A second client has source identifiers of its own.
    RawClient other;
    playTcp(other);
    pushKey();
    // The same pushed frame is read from both clients, so a difference in SSRC comes from the
    // client and not from the frame.
    auto first = c.frame();
    auto second = other.frame();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->ssrc(), second->ssrc());

    // TEARDOWN, then PLAY: the session has ended, no media.
    c.send(request("TEARDOWN", host() + "/ch0", 7, "Session: " + c.session() + "\r\n"));
    std::string reply;
    // Reads on until the reply with CSeq 7. An empty reply ends the loop too, so a missing answer
    // fails the next check and does not hang the test.
    while ((reply = c.reply()).empty() == false && reply.find("CSeq: 7") == std::string::npos) {
    }
    EXPECT_NE(reply.find("200 OK"), std::string::npos);
    // Packets sent before the TEARDOWN took effect may still be queued; unless they are drained,
    // the silence check at the end would take them for new media.
    while (c.frame(100)) {
    }
    c.send(play(8, c.session()));
    EXPECT_EQ(c.reply(), notFound(8));
    pushKey();
    EXPECT_FALSE(c.frame(300).has_value());
}

TEST_F(RtspServerTest, MediaOverUdpAndMixedTransports) {
    // The sockets exist before SETUP because their port numbers go into the request.
    rtsptest::UdpPair video, audio;
    RawClient c;
    ASSERT_TRUE(c.connect("127.0.0.1", port_));
    c.send(describe(1));
    ASSERT_NE(c.reply().find("200 OK"), std::string::npos);
    c.send(setupUdp(2, 0, video.rtpPort()));
    std::string reply = c.reply();
    std::smatch m;
    // The server picks its own pair of ports, so they have to be read from the Transport header.
    ASSERT_TRUE(std::regex_search(reply, m, std::regex("server_port=([0-9]+)-([0-9]+)"))) << reply;
    const int serverRtp = std::stoi(m[1]);
    const int serverRtcp = std::stoi(m[2]);
    c.send(setupTcp(3, 1, 2, 3));  // audio interleaved, video stays on UDP
    ASSERT_NE(c.reply().find("interleaved=2-3"), std::string::npos);
    c.send(play(4, c.session()));
    ASSERT_NE(c.reply().find("timeout=60"), std::string::npos);

    ASSERT_TRUE(pushKey());
    for (int i = 0; i < 6; ++i) {
        uint16_t from = 0;
        auto packet = video.receiveRtp(10000, &from);
        ASSERT_TRUE(packet.has_value()) << i;
        // The packets have to come from the RTP port announced in the SETUP reply.
        EXPECT_EQ(from, serverRtp);
        // The low seven bits of the second byte are the payload type and the top bit is the
        // marker.
        EXPECT_EQ((*packet)[1] & 0x7F, 96);
        EXPECT_EQ(((*packet)[1] & 0x80) != 0, i == 5);
    }
    EXPECT_FALSE(video.rtcpReceivedAnything(200));  // nothing goes to the client's RTCP port

    // A receiver report to the server's RTCP port is read and dropped.
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(serverRtcp));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // These four bytes of text are no valid RTCP packet. What counts is that audio and video still
    // arrive afterwards.
    for (int i = 0; i < 50; ++i) ::sendto(s, "rtcp", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    ::close(s);

    ASSERT_TRUE(pushAudio());
    // Transport is chosen per track: with video on UDP, audio still comes through the RTSP
    // connection on channel 2.
    auto a = c.frame();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->channel, 2);
    EXPECT_EQ(a->payloadType(), 8);
    ASSERT_TRUE(pushVideo());
    // An ordinary frame is enough here, since the key frame above has already started playback.
    EXPECT_TRUE(video.receiveRtp(10000).has_value());
    (void)audio;
}

TEST_F(RtspServerTest, SdpIsTheSameForEveryClient) {
    server_.reset();
    pool_.reset();
    startServer("0.0.0.0");
    std::string first, second;
    {
        RawClient c;
        ASSERT_TRUE(c.connect("127.0.0.1", port_));
        c.send(describe(1));
        first = c.reply();
    }
    std::this_thread::sleep_for(1100ms);  // a later second in the origin line if it were rebuilt
    {
        RawClient c;
        // Connecting to another local address would change the origin line if the description were
        // made from the address of the connection.
        ASSERT_TRUE(c.connect("127.0.0.2", port_));
        c.send(describe(1));
        second = c.reply();
    }
    // One match is enough, as the equality check then covers the second reply, including the
    // origin number and Content-Length.
    ASSERT_TRUE(std::regex_match(first, pattern(describeReply(1))));
    EXPECT_EQ(first, second);
}

TEST_F(RtspServerTest, ClosingClientsLeaveTheSessionOnce) {
    {
        RawClient c;
        ASSERT_TRUE(c.connect("127.0.0.1", port_));
        c.send(describe(1));
        ASSERT_NE(c.reply().find("200 OK"), std::string::npos);
        c.send(describe(2));  // the same client again: still one entry
        ASSERT_NE(c.reply().find("200 OK"), std::string::npos);
        EXPECT_TRUE(pushVideo());  // a client, though not playing
    }
    // The counts come from the loop, so the test waits for two entries; the short sleep after it
    // gives a surplus third one time to show up.
    ASSERT_TRUE(orvtest::waitFor([&] { return counts().size() >= 2; }, 20s));
    std::this_thread::sleep_for(100ms);
    // 1 for the first DESCRIBE and 0 for the close. A second entry for the repeated DESCRIBE, or
    // leaving twice, would lengthen the list.
    EXPECT_EQ(counts(), (std::vector<uint32_t>{1, 0}));
    EXPECT_FALSE(pushVideo());

    // A client still connected when the server stops leaves once as well.
    RawClient c;
    ASSERT_TRUE(c.connect("127.0.0.1", port_));
    c.send(describe(3));
    ASSERT_NE(c.reply().find("200 OK"), std::string::npos);
    server_->stop();
    // Read without waiting: by the time stop() returns, the client's leave must have been reported
    // and its connection taken off the server.
    EXPECT_EQ(counts(), (std::vector<uint32_t>{1, 0, 1, 0}));
    EXPECT_EQ(server_->connectionCount(), 0u);
    EXPECT_TRUE(c.closedByServer());
}

TEST_F(RtspServerTest, FramesFromTwoThreadsWhileClientsComeAndGo) {
    std::atomic<bool> running{true};
    std::thread videoThread([&] {
        // Each tenth frame is a key frame, so a client that has just sent PLAY waits roughly 20 ms
        // for its first picture.
        for (int i = 0; running; ++i) {
            (i % 10 == 0) ? pushKey(static_cast<uint32_t>(i)) : pushVideo(static_cast<uint32_t>(i));
            std::this_thread::sleep_for(2ms);
        }
    });
    std::thread audioThread([&] {
        while (running) {
            pushAudio();
            std::this_thread::sleep_for(3ms);
        }
    });
    // The checks in this loop must not return from the test: the threads would still be joinable
    // when destroyed, which terminates the process. The assertions in playTcp leave just that
    // helper.
    for (int round = 0; round < 10; ++round) {
        RawClient a, b;
        playTcp(a);
        playTcp(b);
        EXPECT_TRUE(a.frame().has_value());
        b.close();  // leaves while frames are being fanned out
        EXPECT_TRUE(a.frame().has_value());
    }
    // Both threads are joined before the fixture is torn down, as they push through server_.
    running = false;
    videoThread.join();
    audioThread.join();
    EXPECT_TRUE(orvtest::waitFor([&] { return server_->connectionCount() == 0; }, 20s));
}

// The owner lets go of the server while a viewer's leave is being handled on the loop,
// as the streamer does when the player goes: the loop is left with the last reference
// and stops the server from inside that connection's close. It must neither wait for
// the connection it is closing nor for its own thread, and must still close the others.
TEST_F(RtspServerTest, LastReferenceDroppedOnTheLoopWhileAViewerLeaves) {
    struct Handshake {
        std::mutex mutex;
        std::condition_variable cv;
        bool leaving = false;
        bool released = false;
    };
    // Shared between the test and the callback, so it stays valid if the loop is still using it
    // after the test body has returned.
    auto handshake = std::make_shared<Handshake>();
    RawClient leaver, other;
    playTcp(leaver);
    playTcp(other);
    {
        // Held in this block alone, so that the test keeps no session reference of its own while
        // the server is being torn down.
        auto session = server_->lookupSession(sessionId_);
        ASSERT_TRUE(session);
        // Runs on the loop, inside the leaver's close, while that close holds the
        // server: it waits there until the test has dropped its own reference.
        session->setClientCallback([handshake](uint32_t, uint32_t) {
            std::unique_lock<std::mutex> lock(handshake->mutex);
            // Later calls, such as the one for the other viewer, return at once; only the first
            // leave is held up.
            if (handshake->leaving) return;
            handshake->leaving = true;
            handshake->cv.notify_all();
            // Waiting frees the mutex, which lets the test see the flag and set its own. The 10 s
            // limit keeps the loop from being blocked for ever if the test gives up early.
            handshake->cv.wait_for(lock, 10s, [&] { return handshake->released; });
        });
    }
    leaver.close();
    {
        std::unique_lock<std::mutex> lock(handshake->mutex);
        // The predicate also covers a callback that ran before this wait began, when the
        // notification itself would have been missed.
        ASSERT_TRUE(handshake->cv.wait_for(lock, 10s, [&] { return handshake->leaving; }))
            << "the leaving viewer was never removed from the session";
    }
    std::weak_ptr<StreamingServer> weak = server_;
    // The callback is still waiting, so the reference held by the close in progress outlives this
    // one, and the server is destroyed on the loop.
    server_.reset();
    {
        std::lock_guard<std::mutex> lock(handshake->mutex);
        handshake->released = true;
        handshake->cv.notify_all();
    }

    // The loop answers again once the server is gone.
    auto alive = std::make_shared<std::atomic<bool>>(false);
    auto loop = pool_->scheduler(0);
    ASSERT_TRUE(loop);
    // The pool has a single loop, so this event can run only after the close handler has returned.
    // The flag is shared because the event may still run after the test has given up.
    ASSERT_TRUE(loop->addTriggerEvent([alive] { alive->store(true); }));
    if (!orvtest::waitFor([&] { return alive->load(); }, 10s)) {
        // The loop thread is stuck for good: the pool is left alone rather than joined.
        (void)pool_.release();
        FAIL() << "the event loop hung while stopping the server it held last";
    }
    // No reference is left anywhere, so the server was really destroyed and not merely stopped.
    EXPECT_TRUE(weak.expired());
    // The viewer that stayed connected must have been closed as part of the same stop.
    EXPECT_TRUE(other.closedByServer());
}
