// A session that ends takes what it still had queued with it: after the reply to its
// TEARDOWN the client gets nothing more of it, over TCP even when it had fallen so far
// behind that the connection's queue was full, and over UDP. A new session on the same
// connection then starts from a key frame with its parameter sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "HevcTrackSource.h"
#include "IoLoopPool.h"
#include "PcmaTrackSource.h"
#include "RtspTestSupport.h"
#include "SocketConnection.h"
#include "StreamSession.h"
#include "StreamingServer.h"
#include "TestSupport.h"

using namespace std::chrono_literals;
using rtsptest::RawClient;
using rtsptest::UdpPair;
using Clock = std::chrono::steady_clock;

namespace {

const char* const kIp = "127.0.0.1";

// The H.265 NAL unit type an RTP payload carries (that of the unit a fragment belongs to).
int nalType(const rtsptest::InterleavedFrame& f) {
    if (f.payloadSize() < 3) return -1;
    const int type = (f.payload()[0] >> 1) & 0x3F;
    return type == 49 ? (f.payload()[2] & 0x3F) : type;
}

std::string ok(int cseq) { return "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) + "\r\n"; }
std::string sessionHeader(const std::string& session) { return "Session: " + session + "\r\n"; }
std::string interleaved(int first) {
    return "Transport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(first) + "-" + std::to_string(first + 1) +
           "\r\n";
}
std::string udp(const UdpPair& p) {
    return "Transport: RTP/AVP;unicast;client_port=" + std::to_string(p.rtpPort()) + "-" +
           std::to_string(p.rtcpPort()) + "\r\n";
}

class RtspEndedSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        pool_ = std::make_unique<IoLoopPool>(1);
        server_ = StreamingServer::create(*pool_);
        // A client that stops reading stays silent for as long as that takes on a slow
        // machine: no time-out may end its session meanwhile.
        TcpServerBase::Timeouts t;
        t.idle = 120s;
        t.session = 120s;
        server_->setTimeouts(t);
        for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
            const int port = orvtest::freeTcpPort();
            if (server_->start(kIp, static_cast<uint16_t>(port))) port_ = port;
        }
        ASSERT_NE(port_, 0);
        auto session = StreamSession::create("ch0");
        session->addSource(0, HevcTrackSource::create());
        session->addSource(1, PcmaTrackSource::create());
        streamId_ = server_->addSession(session);
        ASSERT_NE(streamId_, 0u);
        feeder_ = std::thread([this] {
            for (uint32_t n = 0; !stop_; ++n) {
                const uint32_t ts = n * 4500u + 90000u;
                server_->pushFrame(streamId_, 0,
                                   n % gop_ == 0 ? rtsptest::keyFrame(keyBytes_, ts)
                                                 : rtsptest::videoFrame(keyBytes_ / 2, ts));
                server_->pushFrame(streamId_, 1, rtsptest::audioFrame(160, ts));
                ++pushed_;
                std::this_thread::sleep_for(std::chrono::milliseconds(paceMs_.load()));
            }
        });
    }
    void TearDown() override {
        stop_ = true;
        if (feeder_.joinable()) feeder_.join();
        server_.reset();
        pool_.reset();
    }

    std::string request(const std::string& method, int cseq, const std::string& headers = "",
                        const std::string& path = "ch0") const {
        return method + " rtsp://" + kIp + ":" + std::to_string(port_) + "/" + path + " RTSP/1.0\r\nCSeq: " +
               std::to_string(cseq) + "\r\n" + headers + "\r\n";
    }

    // SETUP of both tracks (after a DESCRIBE when asked) and PLAY: "" when each was
    // answered 200, else what went wrong. framesBefore (when given) gets, for each reply
    // in turn, how many interleaved frames arrived ahead of it.
    std::string startSession(RawClient& c, int& cseq, const std::string& video, const std::string& audio,
                             bool describe, std::vector<uint64_t>* framesBefore = nullptr) {
        std::vector<std::string> steps;
        if (describe) steps.push_back(request("DESCRIBE", ++cseq, "Accept: application/sdp\r\n"));
        steps.push_back(request("SETUP", ++cseq, video, "ch0/track0"));
        steps.push_back(request("SETUP", ++cseq, "{session}" + audio, "ch0/track1"));
        steps.push_back(request("PLAY", ++cseq, "{session}"));
        int expected = cseq - static_cast<int>(steps.size());
        for (std::string step : steps) {
            ++expected;
            const size_t at = step.find("{session}");
            if (at != std::string::npos) step.replace(at, 9, sessionHeader(c.session()));
            if (!c.send(step)) return "closed before " + step.substr(0, step.find(' '));
            uint64_t before = 0;
            const std::string reply = c.reply(10000, &before);
            if (reply.rfind(ok(expected), 0) != 0) return "no 200 for " + step.substr(0, step.find(' ')) + ": " + reply;
            if (framesBefore) framesBefore->push_back(before);
        }
        return "";
    }

    // Video and audio frame pairs to push, from now, before more has been pushed than the
    // sockets and the connection's queue can hold: the send buffer at its largest (one
    // set by the server counts twice its size, up to the system's limit), a full queue of
    // key frames, the client's receive buffer, and a megabyte to spare.
    uint64_t pairsToFillTheQueue(size_t receiveBuffer) const {
        const size_t room = rtsptest::largestSendBuffer() + SocketConnection::kMaxQueuedFrames * keyBytes_ +
                            2 * receiveBuffer + (1u << 20);
        const size_t perPair = (keyBytes_ + (gop_ - 1) * keyBytes_ / 2) / gop_ + 160;
        return room / perPair + 1;
    }

    std::unique_ptr<IoLoopPool> pool_;
    std::shared_ptr<StreamingServer> server_;
    uint32_t streamId_ = 0;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> keyBytes_{3000};
    std::atomic<uint32_t> gop_{5};
    std::atomic<int> paceMs_{10};
    // Video and audio frame pairs pushed so far.
    std::atomic<uint64_t> pushed_{0};
    std::thread feeder_;
};

}  // namespace

// A viewer over TCP stops reading until the connection's queue is full, then ends its
// session and reads on: behind the TEARDOWN reply comes no interleaved frame until the
// reply to its next request. A new session on the same channels then starts with a key
// frame and its parameter sets, and nothing of the ended session ever shows up in it.
TEST_F(RtspEndedSessionTest, NothingOfTheEndedSessionFollowsTheTeardownReplyOverTcp) {
    keyBytes_ = 120000;
    constexpr int kReceiveBuffer = 16 * 1024;
    RawClient c;
    ASSERT_TRUE(c.connect(kIp, port_, kReceiveBuffer));
    int cseq = 0;
    ASSERT_EQ(startSession(c, cseq, interleaved(0), interleaved(2), true), "");
    const std::string ended = c.session();

    // Not reading while the queue fills up, however slowly the machine runs.
    const uint64_t until = pushed_.load() + pairsToFillTheQueue(kReceiveBuffer);
    while (pushed_.load() < until) std::this_thread::sleep_for(10ms);

    ++cseq;
    ASSERT_TRUE(c.send(request("TEARDOWN", cseq, sessionHeader(ended))));
    uint64_t atTeardown = 0;
    ASSERT_EQ(c.reply(20000, &atTeardown), ok(cseq) + sessionHeader(ended) + "\r\n");
    ASSERT_GT(atTeardown, 0u) << "the ended session sent nothing at all";

    std::vector<uint64_t> atReplies;
    ASSERT_EQ(startSession(c, cseq, interleaved(0), interleaved(2), false, &atReplies), "");
    ASSERT_EQ(atReplies.size(), 3u);
    EXPECT_EQ(atReplies[0] - atTeardown, 0u)
        << "interleaved frames between the TEARDOWN reply and the next reply (the ended session's)";
    // Nothing plays before PLAY, so nothing may come before its reply either.
    EXPECT_EQ(atReplies[2] - atTeardown, 0u) << "interleaved frames between the TEARDOWN reply and the PLAY reply";

    // Sorted by the replies they arrived between: the ended session's sources from what it
    // sent ahead of its TEARDOWN reply, then the new session's first frames after PLAY.
    std::set<uint32_t> endedSources;
    std::vector<rtsptest::InterleavedFrame> fresh;
    bool audio = false;
    while (fresh.size() < 200 && !audio) {
        auto f = c.frame(10000);
        ASSERT_TRUE(f) << "the new session stopped after " << fresh.size() << " frames";
        if (f->index < atTeardown) endedSources.insert(f->ssrc());
        if (f->index < atReplies[2]) continue;  // counted above
        audio = f->channel == 2 && endedSources.count(f->ssrc()) == 0;
        fresh.push_back(std::move(*f));
    }
    ASSERT_FALSE(endedSources.empty());
    // Its first packets are VPS, SPS, PPS and an IDR picture, ahead of any audio.
    std::vector<int> types;
    for (size_t i = 0; i < 4 && i < fresh.size(); ++i)
        types.push_back(fresh[i].channel == 0 ? nalType(fresh[i]) : -100 - fresh[i].channel);
    ASSERT_EQ(types.size(), 4u);
    EXPECT_EQ(types[0], 32) << "the new session's media did not start with a VPS";
    EXPECT_EQ(types[1], 33) << "then SPS";
    EXPECT_EQ(types[2], 34) << "then PPS";
    EXPECT_TRUE(types[3] == 19 || types[3] == 20) << "then an IDR picture, not " << types[3];
    size_t stale = 0;
    for (const auto& f : fresh) {
        EXPECT_TRUE(f.channel == 0 || f.channel == 2) << "frame on channel " << int(f.channel);
        stale += endedSources.count(f.ssrc());
    }
    EXPECT_EQ(stale, 0u) << "frames of the ended session among the first " << fresh.size() << " after PLAY";
    EXPECT_TRUE(audio) << "no audio in the new session";
    ++cseq;
    ASSERT_TRUE(c.send(request("TEARDOWN", cseq, sessionHeader(c.session()))));
    EXPECT_EQ(c.reply(20000).rfind(ok(cseq), 0), 0u);
}

// Over UDP: what went out just before the TEARDOWN reply may still be read after it,
// but from 100 ms on nothing reaches the ended session's ports, RTP or RTCP, neither
// while the connection holds no session nor once a new one plays to other ports.
TEST_F(RtspEndedSessionTest, NothingReachesTheEndedSessionsUdpPortsAfterTheTeardownReply) {
    UdpPair video;
    UdpPair audio;
    RawClient c;
    ASSERT_TRUE(c.connect(kIp, port_));
    int cseq = 0;
    ASSERT_EQ(startSession(c, cseq, udp(video), udp(audio), true), "");
    ASSERT_TRUE(video.receiveRtp(10000)) << "no video";
    ASSERT_TRUE(audio.receiveRtp(10000)) << "no audio";
    const std::string ended = c.session();
    ++cseq;
    ASSERT_TRUE(c.send(request("TEARDOWN", cseq, sessionHeader(ended))));
    ASSERT_EQ(c.reply(10000), ok(cseq) + sessionHeader(ended) + "\r\n");
    const auto replied = Clock::now();
    // Read and dropped: what was on its way when the reply went out.
    while (Clock::now() < replied + 100ms) {
        video.receiveRtp(1);
        audio.receiveRtp(1);
    }
    int late = 0;
    bool rtcp = false;
    auto watch = [&](int ms) {
        if (video.receiveRtp(ms)) ++late;
        if (audio.receiveRtp(0)) ++late;
        rtcp = rtcp || video.rtcpReceivedAnything(0) || audio.rtcpReceivedAnything(0);
    };
    while (Clock::now() < replied + 1100ms) watch(5);
    EXPECT_EQ(late, 0) << "RTP packets reached the ended session's ports from 100 ms after the TEARDOWN reply";
    late = 0;

    UdpPair nextVideo;
    UdpPair nextAudio;
    ASSERT_EQ(startSession(c, cseq, udp(nextVideo), udp(nextAudio), false), "");
    const auto started = Clock::now();
    bool nextPlays = false;
    while (Clock::now() < started + 10s && !nextPlays) {
        watch(0);
        nextPlays = nextVideo.receiveRtp(5).has_value();
    }
    EXPECT_TRUE(nextPlays) << "the new session on the same connection got no video";
    // A while of the new session's playing, the old ports watched all along.
    for (const auto until = Clock::now() + 500ms; Clock::now() < until;) {
        watch(5);
        while (nextVideo.receiveRtp(0)) {
        }
        while (nextAudio.receiveRtp(0)) {
        }
    }
    EXPECT_EQ(late, 0) << "RTP packets reached the ended session's ports while the next one played";
    EXPECT_FALSE(rtcp) << "the ended session's RTCP ports received something";
}
