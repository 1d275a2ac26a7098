// RTSP sessions on one connection, through the server on a real socket: a TEARDOWN ends
// the session, and a later DESCRIBE or SETUP starts one that plays again from a key
// frame, over TCP and UDP, also after a UDP send error ended the one before. Requests
// out of place (no session, another session's number, nothing set up) are answered
// with their CSeq, never left without a reply.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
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
using rtsptest::UdpPair;

namespace {

// The H.265 NAL unit type an RTP payload carries (that of the unit a fragment belongs to).
int nalType(const uint8_t* payload, size_t size) {
    if (size < 3) return -1;
    const int type = (payload[0] >> 1) & 0x3F;
    return type == 49 ? (payload[2] & 0x3F) : type;
}

std::string ok(int cseq) { return "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) + "\r\n"; }

// Where one session's media goes: interleaved channels (video on channel, audio on
// channel + 2) or two UDP port pairs.
struct Transport {
    bool udp = false;
    int channel = 0;
    std::unique_ptr<UdpPair> video;
    std::unique_ptr<UdpPair> audio;

    Transport(bool overUdp, int firstChannel) : udp(overUdp), channel(firstChannel) {
        if (udp) {
            video = std::make_unique<UdpPair>();
            audio = std::make_unique<UdpPair>();
        }
    }
    std::string header(int track) const {
        if (udp) {
            const UdpPair& p = track == 0 ? *video : *audio;
            return "Transport: RTP/AVP;unicast;client_port=" + std::to_string(p.rtpPort()) + "-" +
                   std::to_string(p.rtcpPort()) + "\r\n";
        }
        const int first = channel + 2 * track;
        return "Transport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(first) + "-" +
               std::to_string(first + 1) + "\r\n";
    }
};

class RtspSessionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        pool_ = std::make_unique<IoLoopPool>(1);
        server_ = StreamingServer::create(*pool_);
        port_ = orvtest::freeTcpPort();
        ASSERT_TRUE(server_->start("127.0.0.1", static_cast<uint16_t>(port_)));
        auto session = StreamSession::create("ch0");
        session->addSource(0, HevcTrackSource::create());
        session->addSource(1, PcmaTrackSource::create());
        session->setClientCallback([this](uint32_t, uint32_t count) {
            std::lock_guard<std::mutex> l(countsMutex_);
            mostViewers_ = std::max(mostViewers_, count);
        });
        streamId_ = server_->addSession(session);
        ASSERT_NE(streamId_, 0u);
        feeder_ = std::thread([this] { feed(); });
    }
    void TearDown() override {
        running_ = false;
        if (feeder_.joinable()) feeder_.join();
        server_.reset();
        pool_.reset();
    }

    // As the streamer feeds the server: video every 5 ms, each tenth frame a key frame
    // with its parameter sets in front, and audio.
    void feed() {
        for (uint32_t i = 0; running_; ++i) {
            const uint32_t ts = i * 450;
            server_->pushFrame(streamId_, 0, i % 10 == 0 ? rtsptest::keyFrame(3000, ts) : rtsptest::videoFrame(500, ts));
            if (i % 4 == 0) server_->pushFrame(streamId_, 1, rtsptest::audioFrame(160, ts));
            std::this_thread::sleep_for(5ms);
        }
    }

    std::string request(const std::string& method, int cseq, const std::string& headers = "",
                        const std::string& path = "ch0") const {
        return method + " rtsp://127.0.0.1:" + std::to_string(port_) + "/" + path + " RTSP/1.0\r\nCSeq: " +
               std::to_string(cseq) + "\r\n" + headers + "\r\n";
    }
    std::string ask(RawClient& c, const std::string& text) {
        EXPECT_TRUE(c.send(text));
        return c.reply();
    }
    static std::string sessionHeader(const std::string& session) { return "Session: " + session + "\r\n"; }

    // SETUP of both tracks and PLAY, after a DESCRIBE when asked: "" when each was
    // answered 200, else what went wrong. The first SETUP names no session, as players do.
    std::string startSession(RawClient& c, int& cseq, const Transport& t, bool describe) {
        std::string reply;
        if (describe) {
            ++cseq;
            reply = ask(c, request("DESCRIBE", cseq, "Accept: application/sdp\r\n"));
            if (reply.rfind(ok(cseq), 0) != 0) return "DESCRIBE: " + reply;
        }
        for (int track : {0, 1}) {
            const std::string session = track == 1 ? sessionHeader(c.session()) : "";
            reply = ask(c, request("SETUP", ++cseq, session + t.header(track), "ch0/track" + std::to_string(track)));
            if (reply.rfind(ok(cseq), 0) != 0) return "SETUP: " + reply;
        }
        reply = ask(c, request("PLAY", ++cseq, sessionHeader(c.session())));
        if (reply.rfind(ok(cseq), 0) != 0) return "PLAY: " + reply;
        return "";
    }

    // NAL unit types of the first four video packets of the session on t; over TCP what
    // earlier sessions of the connection left on other channels is passed over.
    std::vector<int> firstVideo(RawClient& c, const Transport& t) {
        std::vector<int> types;
        while (types.size() < 4) {
            if (t.udp) {
                auto packet = t.video->receiveRtp(10000);
                if (!packet || packet->size() <= 12) break;
                types.push_back(nalType(packet->data() + 12, packet->size() - 12));
                continue;
            }
            auto frame = c.frame(10000);
            if (!frame) break;
            if (frame->channel == t.channel) types.push_back(nalType(frame->payload(), frame->payloadSize()));
        }
        return types;
    }
    bool audioArrives(RawClient& c, const Transport& t) {
        if (t.udp) return t.audio->receiveRtp(10000).has_value();
        while (auto frame = c.frame(10000))
            if (frame->channel == t.channel + 2) return true;
        return false;
    }
    static void expectKeyFrameStart(const std::vector<int>& types, const std::string& where) {
        ASSERT_EQ(types.size(), 4u) << where << ": no video";
        EXPECT_EQ(types[0], 32) << where << ": VPS first";
        EXPECT_EQ(types[1], 33) << where << ": then SPS";
        EXPECT_EQ(types[2], 34) << where << ": then PPS";
        EXPECT_TRUE(types[3] == 19 || types[3] == 20) << where << ": then an IDR picture, not type " << types[3];
    }

    // Clients of the stream now, and the most it ever had.
    size_t viewers() {
        auto stream = server_->lookupSession(streamId_);
        return stream ? stream->clientCount() : 0;
    }
    uint32_t mostViewers() {
        std::lock_guard<std::mutex> l(countsMutex_);
        return mostViewers_;
    }

    std::unique_ptr<IoLoopPool> pool_;
    std::shared_ptr<StreamingServer> server_;
    int port_ = 0;
    uint32_t streamId_ = 0;
    std::atomic<bool> running_{true};
    std::thread feeder_;
    std::mutex countsMutex_;
    uint32_t mostViewers_ = 0;
};

// The transport of both tracks: "tcp" or "udp".
class RtspSessionsTransportTest : public RtspSessionsTest, public ::testing::WithParamInterface<const char*> {};

}  // namespace

// Three sessions, one after the other, on one connection: each plays from a key frame
// with its parameter sets, under a number of its own; the third starts with SETUP alone,
// the stream being known from the DESCRIBE before. TEARDOWN takes the connection out of
// the stream, and the connection is never more than one viewer.
TEST_P(RtspSessionsTransportTest, EverySessionAfterATeardownPlaysFromAKeyFrame) {
    const bool udp = std::string(GetParam()) == "udp";
    RawClient c;
    ASSERT_TRUE(c.connect("127.0.0.1", port_));
    int cseq = 0;
    std::string previous;
    for (int round = 0; round < 3; ++round) {
        const std::string where = "session " + std::to_string(round + 1);
        const Transport t(udp, 4 * round);
        ASSERT_EQ(startSession(c, cseq, t, round < 2), "") << where;
        EXPECT_NE(c.session(), previous) << where << ": the number of the session before";
        previous = c.session();
        expectKeyFrameStart(firstVideo(c, t), where);
        EXPECT_TRUE(audioArrives(c, t)) << where << ": no audio";
        EXPECT_EQ(viewers(), 1u) << where;
        if (round == 0) {
            // A DESCRIBE while playing leaves the session as it is.
            ++cseq;
            EXPECT_EQ(ask(c, request("DESCRIBE", cseq, "Accept: application/sdp\r\n")).rfind(ok(cseq), 0), 0u);
            EXPECT_EQ(viewers(), 1u) << where << ": DESCRIBE while playing";
        }
        const std::string number = c.session();
        ++cseq;
        EXPECT_EQ(ask(c, request("TEARDOWN", cseq, sessionHeader(number))), ok(cseq) + sessionHeader(number) + "\r\n")
            << where;
        EXPECT_TRUE(orvtest::waitFor([&] { return viewers() == 0; }, 10s))
            << where << ": still a client of the stream after TEARDOWN";
    }
    EXPECT_EQ(mostViewers(), 1u) << "one connection counted as more than one viewer";
}

INSTANTIATE_TEST_SUITE_P(Transports, RtspSessionsTransportTest, ::testing::Values("tcp", "udp"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// Each request is answered with its CSeq and the status the connection's state gives:
// 454 without a session or for another session's number, 455 for PLAY or PAUSE with
// nothing set up; a request for the live session (or naming none) keeps its 200, and a
// refused one leaves that session as it was.
TEST_F(RtspSessionsTest, OutOfPlaceRequestsAreAnsweredWithTheirCSeq) {
    const std::string k200 = "200 OK", k404 = "404 Stream Not Found", k454 = "454 Session Not Found",
                      k455 = "455 Method Not Valid in This State", k461 = "461 Unsupported transport",
                      k500 = "500 Internal Server Error";
    const std::string accept = "Accept: application/sdp\r\n";
    const std::string tcp = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";
    const std::string multicast = "Transport: RTP/AVP;multicast\r\n";
    // In headers: {S} the session the client was given last, {W} any other.
    const std::string mine = "Session: {S}\r\n", other = "Session: {W}\r\n", stray = "Session: 4321\r\n";
    struct Step {
        std::string method;
        std::string headers;
        std::string status;
        std::string path = "ch0";
    };
    struct Scenario {
        std::string name;
        std::vector<Step> steps;
    };
    const std::vector<Scenario> scenarios = {
        {"before any DESCRIBE, no Session header",
         {{"PLAY", "", k454}, {"PAUSE", "", k454}, {"TEARDOWN", "", k454}, {"GET_PARAMETER", "", k454},
          {"DESCRIBE", accept, k200}}},
        {"before any DESCRIBE, a Session header",
         {{"PLAY", stray, k454}, {"PAUSE", stray, k454}, {"TEARDOWN", stray, k454}, {"GET_PARAMETER", stray, k454},
          {"OPTIONS", "", k200}}},
        {"after a DESCRIBE of a stream that is not published",
         {{"DESCRIBE", accept, k404, "ch9"}, {"PLAY", "", k454}, {"GET_PARAMETER", stray, k454},
          {"SETUP", tcp, k500, "ch9/track0"}, {"PLAY", "", k454}}},
        {"after a SETUP that failed",
         {{"SETUP", tcp, k500, "ch0/track0"}, {"PLAY", "", k454}, {"PAUSE", "", k454}, {"TEARDOWN", "", k454},
          {"GET_PARAMETER", "", k454}}},
        {"another session's number",
         {{"DESCRIBE", accept, k200}, {"SETUP", tcp, k200, "ch0/track0"}, {"PLAY", other, k454},
          {"PAUSE", other, k454}, {"GET_PARAMETER", other, k454}, {"TEARDOWN", other, k454},
          {"PLAY", mine, k200}, {"GET_PARAMETER", mine, k200}, {"GET_PARAMETER", "", k200}, {"PLAY", "", k200},
          {"PAUSE", mine, k200}, {"TEARDOWN", mine, k200}}},
        {"nothing set up yet",
         {{"DESCRIBE", accept, k200}, {"PLAY", "", k455}, {"PAUSE", "", k455}, {"GET_PARAMETER", "", k200},
          {"TEARDOWN", "", k200}, {"PLAY", "", k454}}},
        {"after TEARDOWN",
         {{"DESCRIBE", accept, k200}, {"SETUP", tcp, k200, "ch0/track0"}, {"PLAY", mine, k200},
          {"TEARDOWN", mine, k200}, {"PLAY", mine, k454}, {"PAUSE", mine, k454}, {"GET_PARAMETER", mine, k454},
          {"TEARDOWN", mine, k454}, {"PLAY", "", k454}, {"OPTIONS", "", k200},
          // A SETUP that fails starts no session; one that succeeds does, without a DESCRIBE.
          {"SETUP", multicast, k461, "ch0/track0"}, {"PLAY", "", k454}, {"SETUP", tcp, k200, "ch0/track0"},
          {"PLAY", mine, k200}}},
    };
    for (const auto& s : scenarios) {
        SCOPED_TRACE(s.name);
        RawClient c;
        ASSERT_TRUE(c.connect("127.0.0.1", port_));
        for (size_t i = 0; i < s.steps.size(); ++i) {
            const Step& step = s.steps[i];
            const int cseq = static_cast<int>(i) + 1;
            std::string headers = step.headers;
            const std::string known = c.session().empty() ? "0" : c.session();
            const std::string another = std::to_string(std::stoul(known) % 65535 + 1);
            for (size_t at; (at = headers.find("{S}")) != std::string::npos;) headers.replace(at, 3, known);
            for (size_t at; (at = headers.find("{W}")) != std::string::npos;) headers.replace(at, 3, another);
            const std::string reply = ask(c, request(step.method, cseq, headers, step.path));
            const std::string head = "RTSP/1.0 " + step.status + "\r\nCSeq: " + std::to_string(cseq) + "\r\n";
            const std::string where = "step " + std::to_string(cseq) + ": " + step.method + " " + headers;
            if (step.status == k200 || step.status == k404)
                EXPECT_EQ(reply.rfind(head, 0), 0u) << where << "\n got: " << reply;
            else
                EXPECT_EQ(reply, head + "\r\n") << where;
        }
    }
}

namespace {

// A real UDP send error on loopback: a routing rule that prohibits UDP to one port makes
// the server's sendmmsg to it fail with EACCES. (A closed port would not do: the server's
// UDP sockets are not connected, so the kernel does not report the port unreachable.)
// The rules are changed in a network namespace of the test's own, made before the
// server's threads, which live in it too.
class RtspSessionsUdpErrorTest : public RtspSessionsTest {
protected:
    void SetUp() override {
        if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "needs root for a network namespace of its own";
        ASSERT_EQ(orvtest::run({"ip", "link", "set", "lo", "up"}), 0);
        // Rules before the local table's, so that they apply to loopback too.
        ASSERT_EQ(orvtest::run({"ip", "rule", "add", "pref", "100", "lookup", "local"}), 0);
        ASSERT_EQ(orvtest::run({"ip", "rule", "del", "pref", "0"}), 0);
        RtspSessionsTest::SetUp();
    }
    void TearDown() override {
        if (refused_) allow();
        RtspSessionsTest::TearDown();
    }
    void refuse(int port) {
        ASSERT_EQ(orvtest::run({"ip", "rule", "add", "pref", "10", "to", "127.0.0.1", "ipproto", "udp", "dport",
                                std::to_string(port), "prohibit"}),
                  0);
        refused_ = true;
    }
    void allow() {
        EXPECT_EQ(orvtest::run({"ip", "rule", "del", "pref", "10"}), 0);
        refused_ = false;
    }

    bool refused_ = false;
};

}  // namespace

// The viewer's video port becomes unreachable while it plays over UDP: the send error
// ends the session (its sender could never send again). Once the port is reachable
// again, a SETUP alone and then a DESCRIBE each start a session on the same connection
// that plays from a key frame.
TEST_F(RtspSessionsUdpErrorTest, AfterASendErrorANewSessionPlaysFromAKeyFrame) {
    RawClient c;
    ASSERT_TRUE(c.connect("127.0.0.1", port_));
    int cseq = 0;
    for (int round = 0; round < 3; ++round) {
        const std::string where = "session " + std::to_string(round + 1);
        const Transport t(true, 0);
        ASSERT_EQ(startSession(c, cseq, t, round != 1), "") << where;
        expectKeyFrameStart(firstVideo(c, t), where);
        EXPECT_TRUE(audioArrives(c, t)) << where << ": no audio";
        EXPECT_EQ(viewers(), 1u) << where;
        if (round == 2) break;
        const std::string number = c.session();
        ASSERT_NO_FATAL_FAILURE(refuse(t.video->rtpPort()));
        EXPECT_TRUE(orvtest::waitFor([&] { return viewers() == 0; }, 10s))
            << where << ": the session outlived the send error";
        allow();
        // The connection stays, but the session has ended.
        ++cseq;
        EXPECT_EQ(ask(c, request("PLAY", cseq, sessionHeader(number))),
                  "RTSP/1.0 454 Session Not Found\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n")
            << where;
    }
    const std::string number = c.session();
    ++cseq;
    EXPECT_EQ(ask(c, request("TEARDOWN", cseq, sessionHeader(number))), ok(cseq) + sessionHeader(number) + "\r\n");
    EXPECT_EQ(mostViewers(), 1u) << "one connection counted as more than one viewer";
}
