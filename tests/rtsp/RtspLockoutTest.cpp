// Hostile and careless clients against the server's connection slots: idle, slow and
// half-finished connections, silent sessions and vanished UDP viewers must never keep
// a real client out, and every descriptor they took comes back.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HevcTrackSource.h"
#include "IoLoopPool.h"
#include "PcmaTrackSource.h"
#include "SocketConnection.h"
#include "RtspTestSupport.h"
#include "StreamSession.h"
#include "StreamingServer.h"
#include "TestSupport.h"

using namespace std::chrono_literals;
using rtsptest::RawClient;
using Clock = std::chrono::steady_clock;

namespace {

// The server listens on 127.0.0.2 and every client connects from another loopback
// address: none of them counts as the camera's own peer.
const char* const kServerIp = "127.0.0.2";
constexpr size_t kCap = 16;

int64_t msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A TCP connection to the server from the given local address; -1 on failure.
int connectFrom(const char* source, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, kServerIp, &remote.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void sendAll(int fd, const std::string& text) { (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

class RtspLockoutTest : public ::testing::Test {
public:  // the pattern table below drives the fixture from outside
    void SetUp() override {
        pool_ = std::make_unique<IoLoopPool>(1);
        server_ = StreamingServer::create(*pool_);
        server_->setMaxConnections(kCap);
        TcpServerBase::Timeouts t;
        t.request = 1000ms;
        t.idle = 1500ms;
        t.session = 2s;
        server_->setTimeouts(t);
        for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
            const int port = orvtest::freeTcpPort();
            if (server_->start(kServerIp, static_cast<uint16_t>(port))) port_ = port;
        }
        ASSERT_NE(port_, 0);
        auto session = StreamSession::create("ch0");
        session->addSource(0, HevcTrackSource::create());
        session->addSource(1, PcmaTrackSource::create());
        sessionId_ = server_->addSession(session);
        // Key frames only unless a test asks otherwise, so that a new viewer gets media at once.
        feeder_ = std::thread([this] {
            for (int n = 0; !stop_; ++n) {
                // Frame n carries timestamp n x 4500: a lost frame shows as a jump.
                const uint32_t now = static_cast<uint32_t>(n) * 4500u + 90000u;
                server_->pushFrame(sessionId_, 0,
                                   n % gop_ == 0 ? rtsptest::keyFrame(keyBytes_, now)
                                                 : rtsptest::videoFrame(keyBytes_ / 2, now));
                server_->pushFrame(sessionId_, 1, rtsptest::audioFrame(160, PcmaTrackSource::now()));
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

    std::string url() const { return "rtsp://" + std::string(kServerIp) + ":" + std::to_string(port_) + "/ch0"; }
    std::string request(const std::string& method, int cseq, const std::string& headers = "",
                        const std::string& suffix = "") const {
        return method + " " + url() + suffix + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + headers + "\r\n";
    }

    // Goes through DESCRIBE, SETUP (interleaved or UDP to udpPort) and PLAY on c; empty
    // when all were answered with 200, else what went wrong.
    std::string startSession(RawClient& c, int timeoutMs, int udpPort = 0) {
        const auto start = Clock::now();
        auto left = [&] { return std::max<int>(1, timeoutMs - static_cast<int>(msSince(start))); };
        // Video and audio, as players set them up (audio over TCP for a UDP viewer too:
        // the test has only the one port pair).
        const std::string transport = udpPort ? "Transport: RTP/AVP;unicast;client_port=" + std::to_string(udpPort) +
                                                    "-" + std::to_string(udpPort + 1) + "\r\n"
                                              : "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";
        const std::string steps[] = {request("OPTIONS", 1), request("DESCRIBE", 2, "Accept: application/sdp\r\n"),
                                     request("SETUP", 3, transport, "/track0"),
                                     request("SETUP", 4, "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n", "/track1"),
                                     request("PLAY", 5, "Session: {session}\r\n")};
        for (std::string step : steps) {
            const size_t at = step.find("{session}");
            if (at != std::string::npos) step.replace(at, 9, c.session());
            if (!c.send(step)) return "closed before " + step.substr(0, 8);
            const std::string reply = c.reply(left());
            if (reply.rfind("RTSP/1.0 200 OK", 0) != 0) return "no 200 for " + step.substr(0, 8) + ": " + reply;
        }
        return "";
    }

    // A viewer connects (again while the server refuses it), is answered and gets media:
    // how long that took in ms, or -1 past the limit.
    int64_t realClientPlays(int limitMs) {
        const auto start = Clock::now();
        while (msSince(start) < limitMs) {
            RawClient c;
            if (!c.connect(kServerIp, port_)) continue;
            const std::string failure = startSession(c, limitMs - static_cast<int>(msSince(start)));
            if (failure.empty()) {
                auto frame = c.frame(std::max<int>(1, limitMs - static_cast<int>(msSince(start))));
                if (frame && frame->payloadType() == 96) return msSince(start);
                return -1;
            }
            // Refused while every slot holds a viewer: try again, as a player would.
            if (!c.closedByServer(500)) {
                ADD_FAILURE() << failure;
                return -1;
            }
            std::this_thread::sleep_for(100ms);
        }
        return -1;
    }

    std::unique_ptr<IoLoopPool> pool_;
    std::shared_ptr<StreamingServer> server_;
    uint32_t sessionId_ = 0;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> keyBytes_{3000};
    std::atomic<int> gop_{1};
    std::atomic<int> paceMs_{50};
    // Video and audio frame pairs pushed so far.
    std::atomic<uint64_t> pushed_{0};
    std::thread feeder_;
};

struct Pattern {
    const char* name;
    // Opens the hostile connections (kept open by the test until the row ends).
    std::function<void(RtspLockoutTest&, std::vector<int>& fds, std::vector<std::unique_ptr<RawClient>>& clients,
                       std::vector<std::unique_ptr<rtsptest::UdpPair>>& udp)>
        open;
    // Whether they keep trickling bytes while the real client tries.
    bool trickle = false;
    // How long the real client may take: 3 s, plus a session time-out where every slot
    // holds a silent viewer that has to expire first.
    int limitMs = 3000;
};

}  // namespace

TEST_F(RtspLockoutTest, HostileConnectionsNeverKeepARealClientOut) {
    const int baseline = rtsptest::openDescriptors(::getpid());
    const std::string half = "DESCRIBE " + url() + " RTSP/1.0\r\nCSeq: 1\r\nAcc";
    auto sessions = [](size_t tcp, size_t udp) {
        return [tcp, udp](RtspLockoutTest& t, std::vector<int>&, std::vector<std::unique_ptr<RawClient>>& clients,
                          std::vector<std::unique_ptr<rtsptest::UdpPair>>& pairs) {
            for (size_t i = 0; i < tcp + udp; ++i) {
                auto c = std::make_unique<RawClient>();
                ASSERT_TRUE(c->connect(kServerIp, t.port_));
                int udpPort = 0;
                if (i >= tcp) {
                    pairs.push_back(std::make_unique<rtsptest::UdpPair>());
                    udpPort = pairs.back()->rtpPort();
                }
                ASSERT_EQ(t.startSession(*c, 3000, udpPort), "");
                clients.push_back(std::move(c));  // then never reads nor sends again
            }
        };
    };
    const Pattern patterns[] = {
        {"hundreds of idle connections",
         [](RtspLockoutTest& t, std::vector<int>& fds, auto&, auto&) {
             for (int i = 0; i < 300; ++i) {
                 const int fd = connectFrom("127.0.0.3", t.port_);
                 ASSERT_GE(fd, 0);
                 fds.push_back(fd);
             }
         }},
        {"byte-at-a-time senders",
         [](RtspLockoutTest& t, std::vector<int>& fds, auto&, auto&) {
             for (int i = 0; i < 40; ++i) fds.push_back(connectFrom("127.0.0.4", t.port_));
         },
         true},
        {"half a request, then nothing",
         [&half](RtspLockoutTest& t, std::vector<int>& fds, auto&, auto&) {
             for (int i = 0; i < 40; ++i) {
                 fds.push_back(connectFrom("127.0.0.5", t.port_));
                 sendAll(fds.back(), half);
             }
         }},
        {"one request, then idle",
         [](RtspLockoutTest& t, std::vector<int>& fds, auto&, auto&) {
             for (int i = 0; i < 40; ++i) {
                 fds.push_back(connectFrom("127.0.0.6", t.port_));
                 sendAll(fds.back(), t.request("OPTIONS", 1));
             }
         }},
        {"sessions that go silent (TCP and UDP)", sessions(6, 4)},
        {"silent sessions in every slot", sessions(kCap - 4, 4), false, 2000 + 3000},
    };

    for (const Pattern& p : patterns) {
        SCOPED_TRACE(p.name);
        std::vector<int> fds;
        std::vector<std::unique_ptr<RawClient>> clients;
        std::vector<std::unique_ptr<rtsptest::UdpPair>> pairs;
        p.open(*this, fds, clients, pairs);
        std::atomic<bool> trickling{p.trickle};
        std::thread trickler([&] {
            const std::string endless = "OPTIONS " + url() + " RTSP/1.0\r\nCSeq: 1\r\nX-Pad: ";
            for (size_t i = 0; trickling; ++i) {
                for (int fd : fds) sendAll(fd, std::string(1, i < endless.size() ? endless[i] : 'a'));
                std::this_thread::sleep_for(100ms);
            }
        });

        const int64_t took = realClientPlays(p.limitMs);
        EXPECT_GE(took, 0) << "the real client was not served within " << p.limitMs << " ms";
        EXPECT_LE(server_->connectionCount(), kCap);
        // Left alone, the server closes every one of them itself (time-outs of 1, 1.5 and
        // 2 s), while their peers still hold their ends open.
        EXPECT_TRUE(orvtest::waitFor([&] { return server_->connectionCount() == 0; }, 6s))
            << server_->connectionCount() << " connections left";
        trickling = false;
        trickler.join();
        for (int fd : fds) ::close(fd);
        clients.clear();
        pairs.clear();
        EXPECT_TRUE(orvtest::waitFor([&] { return rtsptest::openDescriptors(::getpid()) == baseline; }, 5s))
            << rtsptest::openDescriptors(::getpid()) << " descriptors, " << baseline << " before";
    }
}

// The announced time-out is the one enforced: a UDP viewer that vanishes without a
// TEARDOWN is no longer sent to once it has passed; one that sends a request in time
// keeps its stream.
TEST_F(RtspLockoutTest, VanishedUdpViewerIsNoLongerSentToAfterTheSessionTimeout) {
    rtsptest::UdpPair gone;
    rtsptest::UdpPair alive;
    RawClient a;
    RawClient b;
    ASSERT_TRUE(a.connect(kServerIp, port_));
    ASSERT_TRUE(b.connect(kServerIp, port_));
    const std::string setupGone = "Transport: RTP/AVP;unicast;client_port=" + std::to_string(gone.rtpPort()) + "-" +
                                  std::to_string(gone.rtcpPort()) + "\r\n";
    for (const std::string& step : {request("DESCRIBE", 1, "Accept: application/sdp\r\n"),
                                    request("SETUP", 2, setupGone, "/track0")}) {
        a.send(step);
        ASSERT_EQ(a.reply().rfind("RTSP/1.0 200 OK", 0), 0u);
    }
    a.send(request("PLAY", 3, "Session: " + a.session() + "\r\n"));
    const std::string playReply = a.reply();
    EXPECT_NE(playReply.find("; timeout=2\r\n"), std::string::npos) << playReply;
    ASSERT_EQ(startSession(b, 3000, alive.rtpPort()), "");
    ASSERT_TRUE(gone.receiveRtp(2000));
    const auto start = Clock::now();
    // b shows signs of life twice a second; a never again.
    int cseq = 10;
    bool aliveGotLate = false;
    bool goneStopped = false;
    while (msSince(start) < 4500) {
        b.send(request("GET_PARAMETER", cseq++, "Session: " + b.session() + "\r\n"));
        b.reply(1000);
        while (alive.receiveRtp(0)) aliveGotLate = aliveGotLate || msSince(start) > 3000;
        if (msSince(start) > 3000 && !goneStopped) {
            // Drain what was in flight, then nothing more may come.
            while (gone.receiveRtp(100)) {
            }
            goneStopped = !gone.receiveRtp(600);
        }
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(goneStopped) << "the vanished viewer is still sent to";
    EXPECT_TRUE(a.closedByServer(1000));
    EXPECT_TRUE(aliveGotLate) << "the viewer that kept its session alive lost its stream";
    EXPECT_FALSE(b.closedByServer(0));
}

// Replies are never lost behind media the client has not read yet: a viewer that falls
// far behind still gets the answer to its next request. What it loses are whole frames,
// and after a loss the video resumes with a key frame.
TEST_F(RtspLockoutTest, ReplyGetsThroughAFullMediaQueueAndOnlyWholeFramesAreLost) {
    keyBytes_ = 120000;
    gop_ = 5;
    paceMs_ = 10;
    // The client stays silent for as long as the filling takes, which a slow machine
    // stretches: no timeout may end its session meanwhile.
    TcpServerBase::Timeouts t = server_->timeouts();
    t.idle = 120s;
    t.session = 120s;
    server_->setTimeouts(t);
    RawClient c;
    ASSERT_TRUE(c.connect(kServerIp, port_, 16 * 1024));
    ASSERT_EQ(startSession(c, 3000), "");
    // Not reading while more is pushed than the sockets and the server's queue can hold
    // (the send buffer at its largest, a full queue of key frames, the client's buffer,
    // and a megabyte to spare): frames are lost, however slowly the machine runs.
    const size_t room = rtsptest::largestSendBuffer() + SocketConnection::kMaxQueuedFrames * keyBytes_ +
                        2 * 16 * 1024 + (1u << 20);
    const size_t perPair = (keyBytes_ + (gop_ - 1) * keyBytes_ / 2) / gop_ + 160;
    const uint64_t until = pushed_.load() + room / perPair + 1;
    while (pushed_.load() < until) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(c.send(request("GET_PARAMETER", 9, "Session: " + c.session() + "\r\n")));
    const std::string reply = c.reply(3000);
    EXPECT_EQ(reply.rfind("RTSP/1.0 200 OK\r\nCSeq: 9\r\n", 0), 0u) << reply;
    // From the start of the stream: every video frame whole (first unit a VPS for a key
    // frame, the marker on its last packet, no gap in the sequence inside it); a frame
    // that follows lost ones (a jump of the timestamp) is a key frame.
    int frames = 0;
    int gaps = 0;
    bool inFrame = false;
    uint16_t lastSequence = 0;
    uint32_t lastTimestamp = 0;
    while (frames < 60) {
        auto f = c.frame(3000);
        ASSERT_TRUE(f);
        if (f->payloadType() != 96) continue;
        if (inFrame) {
            EXPECT_EQ(f->sequence(), static_cast<uint16_t>(lastSequence + 1));
            EXPECT_EQ(f->timestamp(), lastTimestamp);
        } else {
            const int type = (f->payload()[0] >> 1) & 0x3F;
            const bool key = type == 32;
            EXPECT_TRUE(key || type == 49) << "a frame began with unit type " << type;
            if (frames > 0 && f->timestamp() - lastTimestamp != 4500u) {
                ++gaps;
                EXPECT_TRUE(key) << "video resumed after a loss without a key frame";
            }
            inFrame = true;
        }
        lastSequence = f->sequence();
        lastTimestamp = f->timestamp();
        if (f->marker()) {
            inFrame = false;
            // Keeps the session alive, as a player does.
            if (++frames % 10 == 0) c.send(request("GET_PARAMETER", 10 + frames, "Session: " + c.session() + "\r\n"));
        }
    }
    EXPECT_GT(gaps, 0) << "nothing was lost: the test did not fill the queue";
}
