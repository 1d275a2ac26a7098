// The register tunnel against a fake video server (tests/kit/video_server_peer.py)
// and real RTSP servers: the REGISTER request, the answers it takes and refuses, the
// finish statuses, the relay in both directions and a real player through the tunnel.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "HevcTrackSource.h"
#include "IoLoopPool.h"
#include "PcmaTrackSource.h"
#include "RegisterTunnel.h"
#include "RtspTestSupport.h"
#include "StreamSession.h"
#include "StreamingServer.h"
#include "TestKit.h"
#include "TestSupport.h"
#include "TunnelConnectionRegistry.h"
#include "VideoServerPeer.h"

using namespace std::chrono_literals;
using nlohmann::json;
using tunneltest::VideoServerPeer;
using Clock = std::chrono::steady_clock;

namespace {

// The request the fake video server is expected to send through the tunnel in the options scripts.
// It is 50 bytes long, and the byte-count test adds that size to the reply's, so this text and the
// peer's request must stay equally long. The CSeq of 3 is the one the tests look for in the
// replies.
const std::string kOptions = "OPTIONS rtsp://127.0.0.1/ch0 RTSP/1.0\r\nCSeq: 3\r\n\r\n";

// Our RTSP server in the test process, publishing "ch0" (no frames: it answers requests).
class LocalRtspServer {
public:
    // The port check is installed before the server starts, so a tunnel connection can be told
    // from an ordinary client from the first accept on. If no start succeeds, port_ stays 0, which
    // is why each test asserts that port() is not 0 before it makes a tunnel.
    LocalRtspServer() {
        pool_ = std::make_unique<IoLoopPool>(1);
        server_ = StreamingServer::create(*pool_);
        server_->setTunnelPortCheck(&TunnelConnectionRegistry::isClaimed);
        // A free port is only picked, not reserved, so another program may take it before start
        // binds it. Up to 20 fresh ports are tried, and the loop ends with the first one that
        // starts.
        for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
            const int port = orvtest::freeTcpPort();
            if (server_->start("127.0.0.1", static_cast<uint16_t>(port))) port_ = port;
        }
        auto session = StreamSession::create("ch0");
        session->addSource(0, HevcTrackSource::create());
        session->addSource(1, PcmaTrackSource::create());
        server_->addSession(std::move(session));
    }
    // The server goes before the pool because it was created on that pool's loops.
    ~LocalRtspServer() {
        server_.reset();
        pool_.reset();
    }
    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_) + "/ch0"; }
    size_t connections() { return server_->connectionCount(); }

private:
    std::unique_ptr<IoLoopPool> pool_;
    std::shared_ptr<StreamingServer> server_;
    int port_ = 0;
};

// A listening socket on 127.0.0.1 that the test drives by hand.
class Listener {
public:
    // The address leaves the port at 0, so the kernel picks one at bind, and getsockname then
    // reads it back for port() and address(). The backlog matters to the caller: 8 leaves room for
    // normal connections, while 0 is meant for fillQueue.
    explicit Listener(int backlog) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        ::listen(fd_, backlog);
        socklen_t length = sizeof(addr);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
        port_ = ntohs(addr.sin_port);
    }
    // The thread is stopped and joined before fd_ is closed. Otherwise it could poll or accept on
    // a descriptor number that has since been given to another socket.
    ~Listener() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (int fd : fillers_) ::close(fd);
        ::close(fd_);
    }
    int port() const { return port_; }
    std::string address(const std::string& path = "") const {
        return "127.0.0.1:" + std::to_string(port_) + (path.empty() ? "" : "/" + path);
    }
    // Accepts every connection and closes it at once.
    void closeEveryConnection() {
        // Call this at most once per listener: assigning to a std::thread that is still joinable
        // ends the process.
        thread_ = std::thread([this] {
            while (!stop_) {
                // The 50 ms limit lets the loop look at stop_ again when no client comes, so the
                // destructor's join does not block for long.
                pollfd entry{fd_, POLLIN, 0};
                if (::poll(&entry, 1, 50) <= 0) continue;
                const int client = ::accept(fd_, nullptr, nullptr);
                if (client >= 0) {
                    ++accepted_;
                    ::close(client);
                }
            }
        });
    }
    // Fills the accept queue (never accepted), so that later connections hang.
    void fillQueue() {
        // One connection is enough with a backlog of 0, since Linux still queues a single
        // completed connection in that case. The socket is non-blocking so that the connect
        // returns at once, and it stays open in fillers_ until the destructor.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port_));
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        fillers_.push_back(fd);
    }
    int accepted() const { return accepted_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
    std::vector<int> fillers_;
};

// The finish status once the task has ended, -1 when it still runs after the limit.
int32_t waitFinish(RegisterTunnel& tunnel, std::chrono::seconds limit = 60s) {
    // The limit is looked at only between polls, so the wait can run over by one getFinishStatus
    // call. The steady clock keeps it independent of changes to the system time.
    const auto end = Clock::now() + limit;
    int32_t status = -1;
    while (Clock::now() < end) {
        if (tunnel.getFinishStatus(status, 100)) return status;
    }
    return -1;
}

// A port on 127.0.0.1 that nothing listens on.
int closedPort() { return orvtest::freeTcpPort(); }

}  // namespace

TEST(RegisterTunnelRequest, TextOfTheRequestWithAndWithoutPath) {
    // The part of the request that does not depend on the address. Both expected texts are built
    // from it, so they may differ only in the URL.
    const std::string tail =
        " RTSP/1.0\r\nCSeq: 2\r\nUser-Agent: ./registerRTSPStream\r\nTransport: reuse_connection; "
        "preferred_delivery_protocol=interleaved; proxy_url_suffix=cam\r\n\r\n";
    // Checks the expected text itself first, so that a slip in the literal shows up here and not
    // as a fault of the tunnel.
    ASSERT_EQ(148u, tail.size());
    const std::string withPath = RegisterTunnel::buildRegisterRequest({"192.168.1.20", 554, "ch0"});
    EXPECT_EQ("REGISTER rtsp://192.168.1.20:554/ch0" + tail, withPath);
    // The start up to and including "/ch0" has 36 characters, and 36 + 148 = 184. Without the path
    // the four characters "/ch0" go, slash included, which gives 180.
    EXPECT_EQ(184u, withPath.size());
    const std::string withoutPath = RegisterTunnel::buildRegisterRequest({"192.168.1.20", 554, ""});
    EXPECT_EQ("REGISTER rtsp://192.168.1.20:554" + tail, withoutPath);
    EXPECT_EQ(180u, withoutPath.size());
}

TEST(RegisterTunnelAddress, RefusedAddressesNameTheFault) {
    const std::string video = "127.0.0.1:" + std::to_string(closedPort());
    struct Case {
        std::string address;
        std::string message;
    };
    // The cases separate the parser's faults. A missing colon and a slash ahead of the colon have
    // messages of their own. An empty port and a space between digits count as invalid characters,
    // whereas 65536, one above the top port, and -1 are read as numbers and refused for their
    // range.
    const std::vector<Case> cases = {
        {"192.168.1.20", "Colon not found when parsing address: 192.168.1.20"},
        {"a/b:1", "Found slash before colon when parsing address: a/b:1"},
        {"127.0.0.1:55x", "Invalid argument port when parsing address: 127.0.0.1:55x\nMore info: Invalid characters found."},
        {"127.0.0.1:/ch0", "Invalid argument port when parsing address: 127.0.0.1:/ch0\nMore info: Invalid characters found."},
        {"127.0.0.1:5 5", "Invalid argument port when parsing address: 127.0.0.1:5 5\nMore info: Invalid characters found."},
        {"127.0.0.1:65536/ch0",
         "Out of range port when parsing address: 127.0.0.1:65536/ch0\nMore info: Port out of range (over 65535)."},
        {"127.0.0.1:-1", "Out of range port when parsing address: 127.0.0.1:-1\nMore info: Port out of range (below 0)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        // Each bad address is tried once as the RTSP address and once as the video server's. The
        // other argument is well formed, so the exception can only come from the bad one, and both
        // sides must give the same message.
        for (bool asRtsp : {true, false}) {
            try {
                RegisterTunnel tunnel(asRtsp ? c.address : "127.0.0.1:554/ch0", asRtsp ? video : c.address);
                ADD_FAILURE() << "accepted";
            } catch (const RegisterTunnel::RegisterTunnelException& e) {
                EXPECT_EQ(c.message, e.what());
            }
        }
    }
    // A refused address registers no tunnel: the next one may be made.
    RegisterTunnel tunnel("127.0.0.1:" + std::to_string(closedPort()), video);
}

TEST(RegisterTunnelAddress, AcceptedAddressesAndTheSingleInstance) {
    const std::string video = "127.0.0.1:" + std::to_string(closedPort());
    struct Case {
        std::string address;
        std::string host;
        int port;
        std::string path;
    };
    // These are the edges of what is accepted: no path gives an empty one, spaces around the port
    // are dropped, 65535 is the highest port, and localhost is stored as its numeric address. The
    // path is kept without its leading slash but with its inner ones, as in "live/a".
    const std::vector<Case> cases = {
        {"192.168.1.20:554/ch0", "192.168.1.20", 554, "ch0"},
        {"192.168.1.20:554", "192.168.1.20", 554, ""},
        {"10.0.0.1: 8554 /live/a", "10.0.0.1", 8554, "live/a"},
        {"127.0.0.1:65535", "127.0.0.1", 65535, ""},
        {"localhost:554/ch0", "127.0.0.1", 554, "ch0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        // The tunnel lives for one round of the loop. It must be destroyed before the next round,
        // since only one may exist at a time. The checks read just the parsed address, so the
        // hosts need not be reachable.
        RegisterTunnel tunnel(c.address, video);
        EXPECT_EQ(c.host, tunnel.getRtspAddress().host);
        EXPECT_EQ(c.port, tunnel.getRtspAddress().port);
        EXPECT_EQ(c.path, tunnel.getRtspAddress().path);
        try {
            // The address is the same valid one as before, so the only reason left to throw is the
            // tunnel that already exists.
            RegisterTunnel second(c.address, video);
            ADD_FAILURE() << "a second tunnel was made";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ("Tried to create more than one Register Tunnel", e.what());
        }
    }
}

TEST(RegisterTunnelStatus, NoConnectionFinishesWithTheSideThatFailed) {
    LocalRtspServer rtsp;
    ASSERT_NE(0, rtsp.port());
    {
        // Each case has its own scope so that its tunnel is gone before the next one is made. Here
        // the RTSP side cannot connect, and the status must name that side.
        SCOPED_TRACE("nothing listens on the RTSP port");
        RegisterTunnel tunnel("127.0.0.1:" + std::to_string(closedPort()) + "/ch0", "127.0.0.1:1");
        EXPECT_EQ(RegisterTunnel::RtspRetriesOverflow, waitFinish(tunnel));
        EXPECT_FALSE(tunnel.isStable());
    }
    {
        SCOPED_TRACE("nothing listens on the video server's port");
        // The RTSP server is up this time, so the failure moves to the video server's side and the
        // status changes with it.
        RegisterTunnel tunnel(rtsp.address(), "127.0.0.1:" + std::to_string(closedPort()));
        EXPECT_EQ(RegisterTunnel::VideoServerRetriesOverflow, waitFinish(tunnel));
        EXPECT_FALSE(tunnel.isStable());
    }
    {
        SCOPED_TRACE("the video server never takes the connection");
        // Unlike a closed port, a full queue refuses nothing: the connect just gets no reply. The
        // tunnel has to give up by its own time limit, and do so within the 60 s of waitFinish.
        Listener blackHole(0);
        blackHole.fillQueue();
        RegisterTunnel tunnel(rtsp.address(), blackHole.address());
        EXPECT_EQ(RegisterTunnel::VideoServerRetriesOverflow, waitFinish(tunnel));
        EXPECT_FALSE(tunnel.isStable());
    }
}

TEST(RegisterTunnelStatus, RegisterRequestAndTheAnswersItTakes) {
    LocalRtspServer rtsp;
    ASSERT_NE(0, rtsp.port());
    // The request must carry the address of the RTSP server, not that of the video server it is
    // sent to.
    const std::string expected =
        RegisterTunnel::buildRegisterRequest({"127.0.0.1", rtsp.port(), "ch0"});
    for (const std::string answer : {"ok", "text"}) {
        SCOPED_TRACE(answer);
        // The script is a JSON array with one object per accepted connection, in order. The
        // innermost pairs are the object's keys and values, and the braces around them make the
        // object. In this script the peer answers and then keeps the connection open.
        VideoServerPeer peer(json::array({{{"answer", answer}, {"then", "hold"}}}));
        RegisterTunnel tunnel(rtsp.address(), peer.address());
        // events("register")[0] is read next, so the event must have arrived; the ASSERT stops the
        // test before an empty list is indexed.
        ASSERT_TRUE(peer.waitEvents("register", 1));
        EXPECT_EQ(expected, peer.data(peer.events("register")[0]));
        EXPECT_TRUE(orvtest::waitFor([&] { return tunnel.isStable(); }, 30s));
        int32_t status = -1;
        // With the connection held open the task has no reason to end, so a false result here
        // shows that the tunnel went on relaying after the answer.
        EXPECT_FALSE(tunnel.getFinishStatus(status, 200));
    }
}

TEST(RegisterTunnelStatus, RefusedOrMissingAnswerIsAFailure) {
    LocalRtspServer rtsp;
    ASSERT_NE(0, rtsp.port());
    {
        SCOPED_TRACE("403 answer");
        VideoServerPeer peer(json::array({{{"answer", "refuse"}}}));
        RegisterTunnel tunnel(rtsp.address(), peer.address());
        EXPECT_EQ(RegisterTunnel::VideoServerReceiveError, waitFinish(tunnel));
        EXPECT_FALSE(tunnel.isStable());
        // A refusal is final: the tunnel does not reconnect and ask again, as it does when the
        // connection is closed without an answer.
        EXPECT_EQ(1u, peer.events("register").size());
    }
    {
        SCOPED_TRACE("no answer within the answer time");
        VideoServerPeer peer(json::array({{{"answer", "silent"}}}));
        RegisterTunnel::Limits limits;
        // Shortened so that the silent peer is given up well inside the 60 s that waitFinish
        // allows.
        limits.answerTimeout = 1500ms;
        RegisterTunnel tunnel(rtsp.address(), peer.address(), limits);
        EXPECT_EQ(RegisterTunnel::VideoServerReceiveError, waitFinish(tunnel));
        EXPECT_FALSE(tunnel.isStable());
        // The finished tunnel let go of the video server's connection.
        EXPECT_TRUE(peer.waitEvents("closed", 1));
    }
}

TEST(RegisterTunnelStatus, DestructionWhileWaitingForTheAnswerIsPrompt) {
    LocalRtspServer rtsp;
    ASSERT_NE(0, rtsp.port());
    VideoServerPeer peer(json::array({{{"answer", "silent"}}}));
    RegisterTunnel::Limits limits;
    // Far longer than the test may take, so the destructor can only be quick if it interrupts the
    // wait for the answer.
    limits.answerTimeout = 600s;
    auto tunnel = std::make_unique<RegisterTunnel>(rtsp.address(), peer.address(), limits);
    ASSERT_TRUE(peer.waitEvents("register", 1));
    std::this_thread::sleep_for(200ms);  // the task is inside its wait now
    const auto start = Clock::now();
    tunnel.reset();
    // The 3 s leave room for a slow machine, yet are nowhere near the 600 s of the answer time.
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_TRUE(peer.waitEvents("closed", 1));
}

TEST(RegisterTunnelStatus, ClosedInsteadOfAnsweredRegistersAgain) {
    LocalRtspServer rtsp;
    ASSERT_NE(0, rtsp.port());
    // The first connection is closed in place of an answer and the second is accepted, so the
    // tunnel becomes stable only if it reconnects and registers once more.
    VideoServerPeer peer(json::array({{{"answer", "close"}}, {{"answer", "ok"}, {"then", "hold"}}}));
    RegisterTunnel tunnel(rtsp.address(), peer.address());
    ASSERT_TRUE(peer.waitEvents("register", 2));
    const auto registers = peer.events("register");
    // The second request must be the same text as the first; its CSeq does not advance with the
    // retry.
    EXPECT_EQ(peer.data(registers[0]), peer.data(registers[1]));
    EXPECT_TRUE(orvtest::waitFor([&] { return tunnel.isStable(); }, 30s));
}

TEST(RegisterTunnelStatus, ClosedWhileRelayingFinishesWithThatSide) {
    {
        SCOPED_TRACE("the video server closes");
        LocalRtspServer rtsp;
        ASSERT_NE(0, rtsp.port());
        // The close comes 300 ms after the answer, when the tunnel is already relaying. An orderly
        // close at that stage ends the tunnel, while the reset used in the reconnection test makes
        // it connect again.
        VideoServerPeer peer(json::array({{{"answer", "ok"}, {"then", "close"}, {"delay_ms", 300}}}));
        RegisterTunnel tunnel(rtsp.address(), peer.address());
        EXPECT_EQ(RegisterTunnel::VideoServerReceiveError, waitFinish(tunnel));
        // Stable means that the answer was once accepted. It stays true after the finish, which
        // tells this end apart from a refused registration with the same status.
        EXPECT_TRUE(tunnel.isStable());
        EXPECT_EQ(1u, peer.events("register").size());
    }
    {
        SCOPED_TRACE("the RTSP server closes");
        // This listener closes at accept, perhaps before the video server has answered. The status
        // must name the RTSP side all the same.
        Listener rtsp(8);
        rtsp.closeEveryConnection();
        VideoServerPeer peer(json::array({{{"answer", "ok"}, {"then", "hold"}}}));
        RegisterTunnel tunnel(rtsp.address("ch0"), peer.address());
        EXPECT_EQ(RegisterTunnel::RtspReceiveError, waitFinish(tunnel));
        // The tunnel object still exists here, so the video server's connection was closed by the
        // finish itself and not by the destructor.
        EXPECT_TRUE(peer.waitEvents("closed", 1));
    }
}

TEST(RegisterTunnelRelay, BytesOfBothDirectionsAreCountedOnce) {
    LocalRtspServer rtsp;
    ASSERT_NE(0, rtsp.port());
    VideoServerPeer peer(json::array({{{"answer", "ok"}, {"then", "options"}, {"delay_ms", 200}}}));
    RegisterTunnel tunnel(rtsp.address(), peer.address());
    ASSERT_TRUE(peer.waitEvents("reply", 1));
    const std::string reply = peer.data(peer.events("reply")[0]);
    EXPECT_EQ(0u, reply.rfind("RTSP/1.0 200 OK\r\nCSeq: 3\r\n", 0)) << reply;
    // takeSentBytes hands out the bytes since its last call, so the parts are summed. The peer may
    // report the reply before the tunnel has counted it, hence the polling.
    uint64_t counted = 0;
    EXPECT_TRUE(orvtest::waitFor(
        [&] {
            counted += tunnel.takeSentBytes();
            return counted >= kOptions.size() + reply.size();
        },
        30s));
    // The wait ends at "at least", so this exact comparison is what catches bytes counted twice.
    // It also shows that REGISTER and its answer are not counted: only the 50 request bytes and
    // the reply are.
    EXPECT_EQ(kOptions.size() + reply.size(), counted);
    EXPECT_EQ(0u, tunnel.takeSentBytes());
}

TEST(RegisterTunnelRelay, RequestBehindTheAnswerReachesTheRtspServer) {
    LocalRtspServer rtsp;
    ASSERT_NE(0, rtsp.port());
    // Here the request follows directly behind the answer, so one read may bring both. The bytes
    // after the answer must be passed on and not dropped with it; a reply with CSeq 3 shows that
    // they reached the RTSP server.
    VideoServerPeer peer(json::array({{{"answer", "ok_options"}}}));
    RegisterTunnel tunnel(rtsp.address(), peer.address());
    ASSERT_TRUE(peer.waitEvents("reply", 1));
    EXPECT_EQ(0u, peer.data(peer.events("reply")[0]).rfind("RTSP/1.0 200 OK\r\nCSeq: 3\r\n", 0));
    EXPECT_TRUE(tunnel.isStable());
}

// After a reconnection that follows the first answer the tunnel relays at once, with
// no second REGISTER, and stays stable.
TEST(RegisterTunnelRelay, ReconnectionAfterTheAnswerSkipsTheRegister) {
    LocalRtspServer rtsp;
    ASSERT_NE(0, rtsp.port());
    // The first connection is answered and then reset after 300 ms. The second gets no answer and
    // sends OPTIONS after 200 ms, so a tunnel that waited for another answer would not relay it.
    VideoServerPeer peer(json::array({{{"answer", "ok"}, {"then", "reset"}, {"delay_ms", 300}},
                                      {{"answer", "none"}, {"then", "options"}, {"delay_ms", 200}}}));
    RegisterTunnel tunnel(rtsp.address(), peer.address());
    ASSERT_TRUE(peer.waitEvents("reply", 1));
    const std::string reply = peer.data(peer.events("reply")[0]);
    EXPECT_EQ(0u, reply.rfind("RTSP/1.0 200 OK\r\nCSeq: 3\r\n", 0)) << reply;
    EXPECT_EQ(1u, peer.events("register").size());
    // Two connections with a single REGISTER show that the tunnel did reconnect and did skip the
    // request.
    EXPECT_EQ(2u, peer.events("accepted").size());
    EXPECT_TRUE(tunnel.isStable());
    int32_t status = -1;
    EXPECT_FALSE(tunnel.getFinishStatus(status, 0));
}

// Runs the file server as a child process for each test, on media files made once for the suite.
// The derived idle suite uses the same static dir_; that works because gtest tears one suite down
// before it sets up the next.
class RegisterTunnelPlayerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new orvtest::TempDir();
        ASSERT_TRUE(rtsptest::makeFixtures(dir_->path()));
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        port_ = orvtest::freeTcpPort();
        std::vector<std::string> argv{rtsptest::fileserverPath(), "--port", std::to_string(port_), "--video",
                                      dir_->file("video.h265"), "--audio", dir_->file("audio.alaw")};
        argv.insert(argv.end(), extraArgs_.begin(), extraArgs_.end());
        server_ = std::make_unique<rtsptest::ChildProcess>(argv, dir_->file("server.out"), dir_->file("server.err"));
        // The tunnel must not connect before the server listens, so the test waits for "ready" in
        // the child's output. If it does not come, the child's error output becomes the failure
        // message.
        ASSERT_TRUE(orvtest::waitFor(
            [&] { return orvtest::readFile(dir_->file("server.out")).find("ready") != std::string::npos; }, 60s))
            << orvtest::readFile(dir_->file("server.err"));
    }
    // The test body's tunnel and peer are already destroyed here. The exit status of 0 also checks
    // that the server handles SIGTERM and ends in an orderly way after having served a tunnel.
    void TearDown() override {
        server_->signal(SIGTERM);
        EXPECT_EQ(0, server_->wait(60000));
    }
    std::string rtspAddress() const { return "127.0.0.1:" + std::to_string(port_) + "/ch0"; }

    static orvtest::TempDir* dir_;
    std::vector<std::string> extraArgs_;
    int port_ = 0;
    std::unique_ptr<rtsptest::ChildProcess> server_;
};

orvtest::TempDir* RegisterTunnelPlayerTest::dir_ = nullptr;

// Our RTSP server in the test process, as in the camera, where the tunnel tells it which
// connection is its own; time-outs far shorter than the tunnel's wait: 1 s for a first
// request, 1.5 s idle, 2 s for a silent session.
class RegisterTunnelIdleTest : public RegisterTunnelPlayerTest {
protected:
    // Replaces the base SetUp without calling it, so no child process is started and server_ stays
    // null. Setting port_ is what keeps rtspAddress() right for this server as well.
    void SetUp() override {
        TcpServerBase::Timeouts t;
        t.request = 1000ms;
        t.idle = 1500ms;
        t.session = 2s;
        fixtureServer_ = std::make_unique<rtsptest::FixtureServer>(dir_->path(), "127.0.0.1", t);
        ASSERT_NE(0, fixtureServer_->port());
        // Without this check the tunnel's waiting connection would look like any idle client and
        // be closed by the short time-outs above.
        fixtureServer_->server().setTunnelPortCheck(&TunnelConnectionRegistry::isClaimed);
        port_ = fixtureServer_->port();
    }
    // The base version must not run here, as it would use the null server_.
    void TearDown() override { fixtureServer_.reset(); }

    std::unique_ptr<rtsptest::FixtureServer> fixtureServer_;
};

TEST_F(RegisterTunnelPlayerTest, FfprobeThroughTheTunnelSeesBothTracks) {
    // After the answer the peer joins the tunnel's connection to a player that connects to
    // splicePort(), so the player talks to the RTSP server through the tunnel.
    VideoServerPeer peer(json::array({{{"answer", "ok"}, {"then", "splice"}}}));
    RegisterTunnel tunnel(rtspAddress(), peer.address());
    ASSERT_TRUE(orvtest::waitFor([&] { return tunnel.isStable(); }, 30s));
    std::string out;
    orvtest::run({"timeout", "120", "ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                  "stream=codec_name,width,height,sample_rate",
                  "rtsp://127.0.0.1:" + std::to_string(peer.splicePort()) + "/ch0"},
                 &out);
    EXPECT_NE(out.find("codec_name=hevc\nwidth=640\nheight=360"), std::string::npos) << out;
    EXPECT_NE(out.find("codec_name=pcm_alaw\nsample_rate=8000"), std::string::npos) << out;
    // Describing the tracks alone would take few bytes; a count above 10000 shows that media went
    // through the relay too.
    EXPECT_GT(tunnel.takeSentBytes(), 10000u);
}

// The tunnel's own connection to the RTSP server may wait idle for the video server far
// longer than any client time-out, and a player through it is then served as usual (and
// kept past the session time-out).
TEST_F(RegisterTunnelIdleTest, TunnelConnectionIdlesThirtySecondsThenPlays) {
    VideoServerPeer peer(json::array({{{"answer", "ok"}, {"then", "splice"}}}));
    RegisterTunnel tunnel(rtspAddress(), peer.address());
    ASSERT_TRUE(orvtest::waitFor([&] { return tunnel.isStable(); }, 30s));
    // Another idle client from the same address is no tunnel: it is timed out.
    rtsptest::RawClient other;
    // This plain client is the control: if it were not closed, the tunnel's survival would prove
    // nothing about the port check.
    ASSERT_TRUE(other.connect("127.0.0.1", port_));
    // Thirty seconds are 20 times the idle limit of 1.5 s and 30 times the limit for a first
    // request, neither of which may apply to the tunnel.
    std::this_thread::sleep_for(30s);
    EXPECT_TRUE(other.closedByServer(1000));
    EXPECT_TRUE(tunnel.isStable());
    int32_t status = -1;
    EXPECT_FALSE(tunnel.getFinishStatus(status, 0)) << "finished with " << status;
    std::string out;
    // Five seconds of video are decoded and thrown away, which is longer than the 2 s session
    // limit. KILL makes sure that a hung player cannot block the test past 60 s.
    const int rc = orvtest::run({"timeout", "-s", "KILL", "60", "ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport",
                                 "tcp", "-i", "rtsp://127.0.0.1:" + std::to_string(peer.splicePort()) + "/ch0", "-map",
                                 "0:v", "-t", "5", "-f", "null", "-"},
                                &out);
    EXPECT_EQ(rc, 0) << out;
    // Matches both "Error" and "error"; ffmpeg can report a stream error and still exit with 0.
    EXPECT_EQ(out.find("rror"), std::string::npos) << out;
    EXPECT_GT(tunnel.takeSentBytes(), 100000u);
}

// A video server that stops reading while the stream plays: the relay's send gives up
// after the send time and the tunnel finishes instead of hanging.
TEST_F(RegisterTunnelPlayerTest, StalledVideoServerFinishesTheTunnel) {
    VideoServerPeer peer(json::array({{{"answer", "ok"}, {"then", "stall"}}}));
    RegisterTunnel::Limits limits;
    limits.sendTimeout = 1000ms;
    // A small send buffer of 16384 bytes fills soon after the peer stops reading, so the send
    // blocks early and the 1 s limit can take effect.
    limits.videoSendBuffer = 16 * 1024;
    RegisterTunnel tunnel(rtspAddress(), peer.address(), limits);
    // Waits until the stream plays, so that the finish checked next comes from the stalled relay
    // and not from the set-up.
    ASSERT_TRUE(peer.waitEvents("playing", 1));
    EXPECT_EQ(RegisterTunnel::VideoServerSendError, waitFinish(tunnel, 300s));
}
