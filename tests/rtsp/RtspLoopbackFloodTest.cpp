// Idle connections from the loopback address, the address every local viewer (a relay,
// a player on the camera) shares with the register tunnel: they are timed out and
// evicted like any others, so they never keep a viewer out, and only the connection
// from the port the tunnel claimed is spared.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RtspTestSupport.h"
#include "StreamingServer.h"
#include "TestSupport.h"
#include "TunnelConnectionRegistry.h"

using namespace std::chrono_literals;
using rtsptest::RawClient;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kIdleConnections = 300;
// How long a new viewer may be kept out.
constexpr int kViewerLimitMs = 3000;

int64_t msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A connection from 127.0.0.1 that sends nothing; -1 when refused. With claim, the
// socket is bound to a port of its own first and that port claimed for the tunnel.
int idleConnection(int port, TunnelConnectionRegistry::Claim* claim = nullptr) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (claim) {
        sockaddr_in any{};
        any.sin_family = AF_INET;
        sockaddr_in bound{};
        socklen_t length = sizeof(bound);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
            ::close(fd);
            return -1;
        }
        *claim = TunnelConnectionRegistry::Claim(ntohs(bound.sin_port));
    }
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True when the server has closed the connection (end of stream or reset).
bool closedByServer(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

struct IdleFlood {
    std::vector<int> fds;
    ~IdleFlood() {
        for (int fd : fds) ::close(fd);
    }
    void open(int port, int count) {
        for (int i = 0; i < count; ++i) {
            const int fd = idleConnection(port);
            if (fd >= 0) fds.push_back(fd);
        }
    }
};

std::string request(const std::string& url, const std::string& method, int cseq, const std::string& headers = "") {
    return method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + headers + "\r\n";
}

// A viewer from 127.0.0.1 connects (again while it is refused, as a player does), plays
// both tracks over TCP and gets video, within the limit.
bool viewerGetsVideo(int port, int limitMs, std::string& why) {
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/ch0";
    const auto start = Clock::now();
    auto left = [&] { return std::max<int>(1, limitMs - static_cast<int>(msSince(start))); };
    while (msSince(start) < limitMs) {
        RawClient c;
        if (!c.connect("127.0.0.1", port)) {
            why = "connect refused";
            continue;
        }
        const std::string steps[] = {
            request(url, "DESCRIBE", 1, "Accept: application/sdp\r\n"),
            request(url + "/track0", "SETUP", 2, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"),
            request(url + "/track1", "SETUP", 3, "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n"),
            request(url, "PLAY", 4, "Session: {session}\r\n")};
        bool answered = true;
        for (std::string step : steps) {
            const size_t at = step.find("{session}");
            if (at != std::string::npos) step.replace(at, 9, c.session());
            if (!c.send(step) || c.reply(left()).rfind("RTSP/1.0 200 OK", 0) != 0) {
                why = "no answer to " + step.substr(0, step.find(' '));
                answered = false;
                break;
            }
        }
        if (answered) {
            while (msSince(start) < limitMs) {
                auto frame = c.frame(left());
                if (frame && frame->channel == 0) return true;
                if (!frame) break;
            }
            why = "no video";
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

class RtspLoopbackFloodTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new orvtest::TempDir();
        ASSERT_TRUE(rtsptest::makeFixtures(dir_->path()));
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static orvtest::TempDir* dir_;
};

orvtest::TempDir* RtspLoopbackFloodTest::dir_ = nullptr;

}  // namespace

// The server of the camera (in this process) and the file test server (a process of
// its own), each with its own default limits: 300 idle connections from 127.0.0.1
// leave a slot to a new viewer at once, however many of them are still open.
TEST_F(RtspLoopbackFloodTest, IdleLoopbackConnectionsKeepNoViewerOut) {
    {
        SCOPED_TRACE("in-process server");
        rtsptest::FixtureServer server(dir_->path(), "127.0.0.1", TcpServerBase::Timeouts());
        ASSERT_NE(0, server.port());
        IdleFlood flood;
        flood.open(server.port(), kIdleConnections);
        EXPECT_GT(flood.fds.size(), 32u);
        std::string why;
        EXPECT_TRUE(viewerGetsVideo(server.port(), kViewerLimitMs, why)) << why;
        // And again once the flood has been evicted in turn by the viewer's retries.
        flood.open(server.port(), kIdleConnections);
        EXPECT_TRUE(viewerGetsVideo(server.port(), kViewerLimitMs, why)) << why;
    }
    {
        SCOPED_TRACE("rtsp_fileserver");
        const int port = orvtest::freeTcpPort();
        rtsptest::ChildProcess child({rtsptest::fileserverPath(), "--bind", "127.0.0.1", "--port", std::to_string(port),
                                      "--video", dir_->file("video.h265"), "--audio", dir_->file("audio.alaw")},
                                     dir_->file("server.out"), dir_->file("server.err"));
        ASSERT_TRUE(orvtest::waitFor(
            [&] { return orvtest::readFile(dir_->file("server.out")).find("ready") != std::string::npos; }, 60s))
            << orvtest::readFile(dir_->file("server.err"));
        IdleFlood flood;
        flood.open(port, kIdleConnections);
        EXPECT_GT(flood.fds.size(), 32u);
        std::string why;
        EXPECT_TRUE(viewerGetsVideo(port, kViewerLimitMs, why)) << why;
        child.signal(SIGTERM);
        EXPECT_EQ(0, child.wait(60000));
    }
}

// Only the connection from the claimed port is spared: it outlives the request time-out
// and a flood, while an idle one from the same address beside it is closed.
TEST_F(RtspLoopbackFloodTest, OnlyTheClaimedConnectionIsSpared) {
    TcpServerBase::Timeouts t;
    t.request = 1000ms;
    t.idle = 1500ms;
    t.session = 2s;
    rtsptest::FixtureServer server(dir_->path(), "127.0.0.1", t);
    ASSERT_NE(0, server.port());
    // As the camera's publisher does.
    server.server().setTunnelPortCheck(&TunnelConnectionRegistry::isClaimed);
    TunnelConnectionRegistry::Claim claim;
    const int tunnel = idleConnection(server.port(), &claim);
    ASSERT_GE(tunnel, 0);
    const int plain = idleConnection(server.port());
    ASSERT_GE(plain, 0);
    {
        IdleFlood flood;
        flood.open(server.port(), kIdleConnections);
        std::string why;
        EXPECT_TRUE(viewerGetsVideo(server.port(), kViewerLimitMs, why)) << why;
    }
    EXPECT_TRUE(orvtest::waitFor([&] { return closedByServer(plain); }, 10s));
    // Twice the request time-out and then some: the sweep has seen it several times.
    std::this_thread::sleep_for(2500ms);
    EXPECT_FALSE(closedByServer(tunnel));
    // A claim released leaves a later connection from another port unspared.
    claim.release();
    const int after = idleConnection(server.port());
    ASSERT_GE(after, 0);
    EXPECT_TRUE(orvtest::waitFor([&] { return closedByServer(after); }, 10s));
    ::close(after);
    ::close(plain);
    ::close(tunnel);
}
