// The TCP layer: listening, connection table, buffers and the connection cap.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BufferedReader.h"
#include "BufferedWriter.h"
#include "EpollIoScheduler.h"
#include "IoLoopPool.h"
#include "RtspTestSupport.h"
#include "SocketConnection.h"
#include "TcpServerBase.h"
#include "TestSupport.h"

using namespace std::chrono_literals;

namespace {

// Records the order of the close steps of every connection.
class RecordingServer : public TcpServerBase {
public:
    using TcpServerBase::TcpServerBase;
    ~RecordingServer() override { stop(); }
    std::shared_ptr<SocketConnection> createConnection(int fd) override {
        auto c = SocketConnection::create<SocketConnection>(pool_.getScheduler(), fd);
        c->setCloseCallback([this](const std::shared_ptr<SocketConnection>&) { record("close"); });
        c->setReadCallback([this](const std::shared_ptr<SocketConnection>& conn, BufferedReader& r) {
            std::string text(reinterpret_cast<const char*>(r.peek()), r.readableBytes());
            r.retrieveAll();
            if (text.find("quit") != std::string::npos) return false;
            conn->send(reinterpret_cast<const uint8_t*>(text.data()), text.size());  // echo
            return true;
        });
        return c;
    }
    void removeConnection(int fd) override {
        record("remove");
        TcpServerBase::removeConnection(fd);
    }
    void record(const std::string& what) {
        std::lock_guard<std::mutex> l(mutex);
        events.push_back(what);
    }
    std::vector<std::string> recorded() {
        std::lock_guard<std::mutex> l(mutex);
        return events;
    }
    std::mutex mutex;
    std::vector<std::string> events;
};

int listenerWithReusePort(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    return fd;
}

}  // namespace

TEST(TcpServer, ListenFailureIsReported) {
    IoLoopPool pool(1);
    TcpServerBase server(pool);
    const int port = orvtest::freeTcpPort();
    int taker = listenerWithReusePort(port);  // even a taker that allows port sharing
    EXPECT_FALSE(server.start("127.0.0.1", static_cast<uint16_t>(port)));
    EXPECT_EQ(server.lastError(), EADDRINUSE);
    EXPECT_FALSE(server.isStarted());
    EXPECT_FALSE(server.start("999.1.2.3", static_cast<uint16_t>(orvtest::freeTcpPort())));
    ::close(taker);
    EXPECT_TRUE(server.start("127.0.0.1", static_cast<uint16_t>(port)));
    EXPECT_TRUE(server.isStarted());
    server.stop();
    EXPECT_FALSE(server.isStarted());
}

TEST(TcpServer, ConnectionsCloseOnceInOrderAndStopWaitsForThem) {
    IoLoopPool pool(1);
    RecordingServer server(pool);
    const int port = orvtest::freeTcpPort();
    ASSERT_TRUE(server.start("127.0.0.1", static_cast<uint16_t>(port)));
    {
        rtsptest::RawClient c;
        ASSERT_TRUE(c.connect("127.0.0.1", port));
        ASSERT_TRUE(orvtest::waitFor([&] { return server.connectionCount() == 1; }, 20s));
    }
    ASSERT_TRUE(orvtest::waitFor([&] { return server.connectionCount() == 0; }, 20s));
    EXPECT_EQ(server.recorded(), (std::vector<std::string>{"close", "remove"}));

    // A read callback that refuses closes the connection.
    rtsptest::RawClient q;
    ASSERT_TRUE(q.connect("127.0.0.1", port));
    q.send("quit");
    EXPECT_TRUE(q.closedByServer());

    // Restarting a started server closes its clients first; stop returns once they are removed.
    rtsptest::RawClient a, b;
    ASSERT_TRUE(a.connect("127.0.0.1", port));
    ASSERT_TRUE(b.connect("127.0.0.1", port));
    ASSERT_TRUE(orvtest::waitFor([&] { return server.connectionCount() == 2; }, 20s));
    ASSERT_TRUE(server.start("127.0.0.1", static_cast<uint16_t>(port)));
    EXPECT_EQ(server.connectionCount(), 0u);
    EXPECT_TRUE(a.closedByServer());
    EXPECT_TRUE(b.closedByServer());
    server.stop();
}

// Clients from this machine's own address are no exception: at the cap a newcomer
// takes the slot of the oldest one, and the table never grows past the cap.
TEST(TcpServer, ConnectionCapMakesRoomForANewcomer) {
    IoLoopPool pool(1);
    RecordingServer server(pool);
    server.setMaxConnections(2);
    const int port = orvtest::freeTcpPort();
    ASSERT_TRUE(server.start("127.0.0.1", static_cast<uint16_t>(port)));
    rtsptest::RawClient a, b, c;
    ASSERT_TRUE(a.connect("127.0.0.1", port));
    ASSERT_TRUE(orvtest::waitFor([&] { return server.connectionCount() == 1; }, 20s));
    std::this_thread::sleep_for(20ms);  // a is the older by more than the clock's millisecond
    ASSERT_TRUE(b.connect("127.0.0.1", port));
    ASSERT_TRUE(orvtest::waitFor([&] { return server.connectionCount() == 2; }, 20s));
    ASSERT_TRUE(c.connect("127.0.0.1", port));
    EXPECT_TRUE(a.closedByServer());
    // The two served clients get their echo.
    for (rtsptest::RawClient* client : {&b, &c}) {
        client->send("hello\r\n\r\n");
        EXPECT_EQ(client->reply(), "hello\r\n\r\n");
    }
    EXPECT_EQ(server.connectionCount(), 2u);
}

TEST(TcpServer, BufferedWriterRefusesEmptyPacketsAndALongQueue) {
    BufferedWriter w;
    const uint8_t byte = 1;
    EXPECT_FALSE(w.append(&byte, 0));
    EXPECT_FALSE(w.append(&byte, 1, 1));
    for (size_t i = 0; i < BufferedWriter::kQueueLimit; ++i) ASSERT_TRUE(w.append(&byte, 1));
    EXPECT_FALSE(w.append(&byte, 1));
    EXPECT_EQ(w.size(), BufferedWriter::kQueueLimit);
}

TEST(TcpServer, ReceiveBufferIsCompactedAndCapped) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    BufferedReader r;
    // A client that always leaves a little unread must not grow the buffer.
    std::string chunk(100, 'x');
    for (int i = 0; i < 5000; ++i) {
        ASSERT_EQ(::write(sv[1], chunk.data(), chunk.size()), 100);
        ASSERT_EQ(r.readFrom(sv[0]), 100);
        if (r.readableBytes() > 10) r.retrieve(r.readableBytes() - 10);
    }
    EXPECT_LE(r.capacity(), BufferedReader::kInitialSize + BufferedReader::kReadChunk);
    // Nothing consumed at all: it stops at its cap and then reads nothing more.
    std::string big(8192, 'y');
    ssize_t n;
    ::fcntl(sv[1], F_SETFL, O_NONBLOCK);
    do {
        (void)!::write(sv[1], big.data(), big.size());
        n = r.readFrom(sv[0]);
    } while (n > 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(r.capacity(), BufferedReader::kMaxSize);
    EXPECT_TRUE(r.full());
    ::close(sv[0]);
    ::close(sv[1]);
}

TEST(TcpServer, PartialSendsKeepTheRestAndWriteInterestFollowsTheQueue) {
    auto loop = std::make_shared<EpollIoScheduler>(0);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    auto c = SocketConnection::create<SocketConnection>(loop, sv[0]);
    // Fill the socket: the peer does not read yet.
    std::vector<uint8_t> block(64 * 1024, 0xAB);
    for (int i = 0; i < 64; ++i) c->send(block.data(), block.size());
    EXPECT_GT(c->queuedPackets(), 0u);
    // A spurious readiness with nothing to read (EAGAIN) does not close it.
    c->onRead();
    EXPECT_FALSE(c->isClosed());
    size_t received = 0;
    std::vector<uint8_t> buf(1 << 20);
    for (int i = 0; i < 10000 && received < 64 * block.size(); ++i) {
        ssize_t n = ::recv(sv[1], buf.data(), buf.size(), MSG_DONTWAIT);
        if (n > 0) received += static_cast<size_t>(n);
        loop->runOnce(1);
    }
    EXPECT_EQ(received, 64 * block.size());
    EXPECT_EQ(c->queuedPackets(), 0u);
    EXPECT_FALSE(c->isClosed());
    // Peer gone: the connection closes once.
    int closes = 0;
    c->setCloseCallback([&](const std::shared_ptr<SocketConnection>&) { ++closes; });
    ::close(sv[1]);
    for (int i = 0; i < 10 && !c->isClosed(); ++i) loop->runOnce(100);
    EXPECT_TRUE(c->isClosed());
    c->close();
    loop->runOnce(0);
    EXPECT_EQ(closes, 1);
}

// A daemon started with its standard input closed gets descriptor 0 for its first socket:
// the listener and the connections on it must still work and be closed on stop.
TEST(TcpServer, DescriptorZeroIsAValidSocket) {
    const int saved = ::dup(0);
    ASSERT_GE(saved, 0);
    {
        IoLoopPool pool(1);
        RecordingServer server(pool);
        const int port = orvtest::freeTcpPort();
        ::close(0);  // the next descriptor made is the listener's
        ASSERT_TRUE(server.start("127.0.0.1", static_cast<uint16_t>(port)));
        EXPECT_NE(::fcntl(0, F_GETFD), -1) << "the listener did not take descriptor 0";
        rtsptest::RawClient c;
        ASSERT_TRUE(c.connect("127.0.0.1", port));
        c.send("ping");
        ASSERT_TRUE(orvtest::waitFor([&] { return server.connectionCount() == 1; }, 20s));
        server.stop();
        EXPECT_TRUE(c.closedByServer());
        EXPECT_EQ(::fcntl(0, F_GETFD), -1) << "stop left descriptor 0 open";
    }
    ASSERT_EQ(::dup2(saved, 0), 0);
    ::close(saved);
}
