// Stopping the RTSP server and its loops, whatever the clients are doing: every loop,
// connection and descriptor must be gone afterwards. Anything a stopped loop still
// holds (a queued close, a frame for a viewer) must not keep it alive.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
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

namespace {

// Keeps a loop busy in a timer until the loop is told to stop, so that whatever is
// posted meanwhile is still queued when it stops.
void holdUntilStopped(IoScheduler& loop) {
    auto entered = std::make_shared<std::atomic<bool>>(false);
    IoScheduler* raw = &loop;  // never a strong reference: the test looks for the loop's end
    ASSERT_NE(loop.addTimer(
                  [raw, entered] {
                      entered->store(true);
                      while (!raw->stopped()) std::this_thread::sleep_for(1ms);
                      return false;
                  },
                  1),
              0u);
    ASSERT_TRUE(orvtest::waitFor([&] { return entered->load(); }, 20s));
}

// True when the peer of fd sees the end of the stream (its descriptor is closed).
bool peerClosed(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

std::string request(int port, const std::string& method, const std::string& path, int cseq,
                    const std::string& headers = "") {
    return method + " rtsp://127.0.0.1:" + std::to_string(port) + path + " RTSP/1.0\r\nCSeq: " +
           std::to_string(cseq) + "\r\n" + headers + "\r\n";
}

struct Server {
    std::unique_ptr<IoLoopPool> pool;
    std::shared_ptr<StreamingServer> server;
    std::vector<std::weak_ptr<IoScheduler>> loops;
    int port = 0;
    uint32_t sessionId = 0;

    explicit Server(int loopCount) {
        pool = std::make_unique<IoLoopPool>(loopCount);
        for (int i = 0; i < loopCount; ++i) loops.push_back(pool->scheduler(i));
        server = StreamingServer::create(*pool);
        port = orvtest::freeTcpPort();
        auto session = StreamSession::create("ch0");
        session->addSource(0, HevcTrackSource::create());
        session->addSource(1, PcmaTrackSource::create());
        sessionId = server->addSession(session);
    }
    bool start() { return sessionId != 0 && server->start("127.0.0.1", static_cast<uint16_t>(port)); }
    bool allLoopsGone() const {
        for (const auto& l : loops)
            if (!l.expired()) return false;
        return true;
    }
    // DESCRIBE, SETUP of the video over TCP and PLAY; false as soon as one is not answered.
    bool play(RawClient& c) const {
        if (!c.send(request(port, "DESCRIBE", "/ch0", 1, "Accept: application/sdp\r\n")) ||
            c.reply(5000).find("200 OK") == std::string::npos)
            return false;
        if (!c.send(request(port, "SETUP", "/ch0/track0", 2, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")) ||
            c.reply(5000).find("200 OK") == std::string::npos)
            return false;
        return c.send(request(port, "PLAY", "/ch0", 3, "Session: " + c.session() + "\r\n")) &&
               c.reply(5000).find("200 OK") != std::string::npos;
    }
};

TEST(RtspStop, ACloseQueuedAtTheStopLetsGoOfItsConnectionAndLoop) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    IoLoopPool pool(1);
    std::weak_ptr<IoScheduler> weakLoop;
    std::weak_ptr<SocketConnection> weakConnection;
    {
        auto loop = pool.getScheduler();
        weakLoop = loop;
        auto connection = SocketConnection::create<SocketConnection>(loop, sv[0]);
        weakConnection = connection;
        holdUntilStopped(*loop);
        connection->close();
    }
    pool.stop();
    EXPECT_TRUE(weakConnection.expired());
    EXPECT_TRUE(weakLoop.expired());
    EXPECT_TRUE(peerClosed(sv[1]));
    ::close(sv[1]);
    // A stopped loop takes nothing more, so nothing can be parked in it.
    auto loop = std::make_shared<IoScheduler>(0);
    loop->stop();
    EXPECT_FALSE(loop->addTriggerEvent([loop] {}));
    EXPECT_EQ(loop->addTimer([loop] { return false; }, 1), 0u);
    std::weak_ptr<IoScheduler> weak = loop;
    loop.reset();
    EXPECT_TRUE(weak.expired());
}

// The server's clients when its loop stops with work still queued: a close the loop had
// no time for, or frames for a viewer. Both stop orders.
TEST(RtspStop, WorkQueuedOnAStoppedLoopFreesEveryConnection) {
    struct Row {
        const char* name;
        bool poolFirst;  // the pool stops before the server
        bool viewer;     // a playing viewer with frames queued for it
    };
    const Row rows[] = {
        {"server first, request half sent", false, false},
        {"pool first, request half sent", true, false},
        {"pool first, frames queued for a viewer", true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const int before = rtsptest::openDescriptors(::getpid());
        Server s(1);
        ASSERT_TRUE(s.start());
        RawClient viewer, partial;
        ASSERT_TRUE(partial.connect("127.0.0.1", s.port));
        ASSERT_TRUE(partial.send("DESCRIBE rtsp://127.0.0.1/ch0 RTSP/1.0\r\nCSe"));
        if (row.viewer) {
            ASSERT_TRUE(viewer.connect("127.0.0.1", s.port));
            ASSERT_TRUE(s.play(viewer));
        }
        ASSERT_TRUE(orvtest::waitFor([&] { return s.server->connectionCount() == (row.viewer ? 2u : 1u); }, 20s));
        auto loop = s.pool->scheduler(0);
        ASSERT_NO_FATAL_FAILURE(holdUntilStopped(*loop));
        loop.reset();
        if (row.viewer) {
            ASSERT_TRUE(s.server->pushFrame(s.sessionId, 0, rtsptest::keyFrame()));
            ASSERT_TRUE(s.server->pushFrame(s.sessionId, 1, rtsptest::audioFrame()));
        }
        if (row.poolFirst) s.pool->stop();
        // With the loop held, the server's stop gives up waiting for its closes.
        s.server.reset();
        s.pool.reset();
        EXPECT_TRUE(s.allLoopsGone());
        EXPECT_TRUE(partial.closedByServer());
        if (row.viewer) {
            EXPECT_TRUE(viewer.closedByServer());
        }
        viewer.close();
        partial.close();
        EXPECT_EQ(rtsptest::openDescriptors(::getpid()), before);
    }
}

// Clients connecting, asking, half-way through a request and playing while the server
// stops, in every stop order, a few hundred times. Under ASan a leak or a use after
// free anywhere on these paths shows; here every client must see its connection
// closed and the process must hold no descriptor more than before.
TEST(RtspStop, StopsUnderTrafficFreeEverything) {
    constexpr int kIterations = 300;
    enum Order { ServerThenPool, PoolThenServer, ServerStopWhileFramesFlow, kOrders };
    for (int i = 0; i < kIterations; ++i) {
        SCOPED_TRACE("iteration " + std::to_string(i));
        const int before = rtsptest::openDescriptors(::getpid());
        const Order order = static_cast<Order>(i % kOrders);
        auto s = std::make_unique<Server>(1 + i % 2);
        ASSERT_TRUE(s->start());
        const int port = s->port;
        std::atomic<int> steps{0};
        std::atomic<bool> stopping{false};
        std::atomic<int> notClosed{0};
        std::atomic<bool> played{false};

        // Ends with the server's close of its last connection; one the server never took
        // (refused after its stop) needs none.
        auto waitClosed = [&](RawClient& c) {
            if (!c.closedByServer(10000)) ++notClosed;
        };
        std::vector<std::thread> clients;
        // Bounded numbers of connections: each leaves a port of this machine in TIME_WAIT.
        clients.emplace_back([&] {  // asks again and again, one connection after another
            for (int n = 0; n < 10 && !stopping.load(); ++n) {
                RawClient c;
                if (!c.connect("127.0.0.1", port)) return;
                for (int k = 0; k < 3; ++k) {
                    if (!c.send(request(port, "OPTIONS", "/ch0", k + 1)) || c.reply(5000).empty()) break;
                    ++steps;
                }
                if (stopping.load()) return waitClosed(c);
            }
        });
        clients.emplace_back([&] {  // half a request, never finished
            RawClient c;
            if (!c.connect("127.0.0.1", port)) return;
            c.send("SETUP rtsp://127.0.0.1/ch0/track0 RTSP/1.0\r\nCSeq: 1\r\nTrans");
            ++steps;
            waitClosed(c);
        });
        clients.emplace_back([&] {  // plays and reads the frames
            RawClient c;
            if (!c.connect("127.0.0.1", port)) return;
            if (s->play(c)) played = true;
            waitClosed(c);
        });
        clients.emplace_back([&] {  // comes and goes mid-request
            for (int n = 0; n < 20 && !stopping.load(); ++n) {
                RawClient c;
                if (!c.connect("127.0.0.1", port)) return;
                c.send("OPTIONS rtsp://127.0.0.1/ch0 RTSP/1.0\r\n");
                ++steps;
            }
        });
        std::atomic<bool> pushing{true};
        std::thread pusher([&] {
            uint32_t ts = 0;
            while (pushing.load()) {
                s->server->pushFrame(s->sessionId, 0, ts % 9000 == 0 ? rtsptest::keyFrame(3000, ts)
                                                                     : rtsptest::videoFrame(500, ts));
                s->server->pushFrame(s->sessionId, 1, rtsptest::audioFrame(160, ts));
                ts += 3000;
                std::this_thread::sleep_for(1ms);
            }
        });
        // The stop falls at a different point of the clients' work each time; every other
        // time once the viewer plays.
        orvtest::waitFor([&] { return steps.load() >= i % 7 && (i % 2 == 0 || played.load()); }, 2s);
        stopping = true;
        if (order == ServerStopWhileFramesFlow) s->server->stop();
        pushing = false;
        pusher.join();
        if (order == PoolThenServer) s->pool->stop();
        s->server.reset();
        s->pool.reset();
        for (auto& t : clients) t.join();
        EXPECT_TRUE(s->allLoopsGone());
        EXPECT_EQ(notClosed.load(), 0);
        s.reset();
        ASSERT_EQ(rtsptest::openDescriptors(::getpid()), before);
    }
}

}  // namespace
