// The register tunnel when the bind of its renewed RTSP socket fails. The tunnel's RTSP
// connection must come from the port it claimed, or the RTSP server takes it for an
// idle client and evicts it. Here the machine's ephemeral ports are narrowed to one
// that another socket holds, so a fresh bind cannot get a port; the tunnel must then
// give up rather than connect from whatever port the kernel lends the connect.
//
// Runs in the sandbox's private network namespace: the port range it narrows is that
// namespace's own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RegisterTunnel.h"
#include "TestSupport.h"
#include "TunnelConnectionRegistry.h"
#include "VideoServerPeer.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const char kPortRange[] = "/proc/sys/net/ipv4/ip_local_port_range";

std::string link(const std::string& path) {
    char target[PATH_MAX] = {0};
    const ssize_t n = ::readlink(path.c_str(), target, sizeof(target) - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// True when this process has a network namespace its parent (CTest, which started the
// sandbox) does not share.
bool privateNetworkNamespace() {
    const std::string own = link("/proc/self/ns/net");
    const std::string parent = link("/proc/" + std::to_string(::getppid()) + "/ns/net");
    return !own.empty() && !parent.empty() && own != parent;
}

bool writeRange(int low, int high) {
    std::ofstream out(kPortRange);
    out << low << ' ' << high;
    out.flush();
    return static_cast<bool>(out);
}

// Puts the namespace's port range back when the test ends.
class PortRangeGuard {
public:
    PortRangeGuard() {
        std::ifstream in(kPortRange);
        in >> low_ >> high_;
    }
    ~PortRangeGuard() {
        if (low_ > 0) writeRange(low_, high_);
    }
    int low() const { return low_; }

private:
    int low_ = 0;
    int high_ = 0;
};

// Connections made in this namespace that failed before they were up (a refused
// connect counts as one).
long attemptFails() {
    std::ifstream in("/proc/net/snmp");
    std::string header;
    std::string values;
    while (std::getline(in, header) && std::getline(in, values)) {
        if (header.rfind("Tcp:", 0) != 0) continue;
        std::istringstream names(header);
        std::istringstream numbers(values);
        std::string name;
        std::string number;
        while (names >> name && numbers >> number) {
            if (name == "AttemptFails") return std::stol(number);
        }
    }
    return -1;
}

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

int localPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
    return ntohs(address.sin_port);
}

// A listening socket on 127.0.0.1 (port 0: one the kernel picks).
int listenOn(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    const sockaddr_in address = loopback(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Stands in for the RTSP server: accepts every connection and notes the port it came
// from and whether the tunnel had claimed that port.
class RtspStandIn {
public:
    explicit RtspStandIn(int port) : fd_(listenOn(port)) {
        if (fd_ < 0) return;
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd entry{fd_, POLLIN, 0};
                if (::poll(&entry, 1, 50) <= 0) continue;
                sockaddr_in peer{};
                socklen_t length = sizeof(peer);
                const int client = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
                if (client < 0) continue;
                const uint16_t from = ntohs(peer.sin_port);
                std::lock_guard<std::mutex> lock(mutex_);
                seen_.push_back("port " + std::to_string(from) +
                                (TunnelConnectionRegistry::isClaimed(from) ? " (claimed)" : " (unclaimed)"));
                clients_.push_back(client);
            }
        });
    }
    ~RtspStandIn() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (int fd : clients_) ::close(fd);
        if (fd_ >= 0) ::close(fd_);
    }
    bool listening() const { return fd_ >= 0; }
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

private:
    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> seen_;
    std::vector<int> clients_;
};

int32_t waitFinish(RegisterTunnel& tunnel, std::chrono::seconds limit = 60s) {
    const auto end = Clock::now() + limit;
    int32_t status = -1;
    while (Clock::now() < end) {
        if (tunnel.getFinishStatus(status, 100)) return status;
    }
    return -1;
}

// The first connection to the RTSP server is refused, and while the tunnel pauses
// before its retry the only ephemeral port is taken by another connection and the
// server starts listening. The renewed RTSP socket cannot be bound: that retry fails,
// and the tunnel finishes as after any second failure in a row, without connecting.
//
// A connect would still get the held port (the kernel shares a port among connections
// to different peers), which is how a tunnel that kept its unbound socket reached the
// server from a port it never claimed.
TEST(RegisterTunnelBindTest, RenewedSocketWithoutAPortEndsTheTunnelUnconnected) {
    if (!privateNetworkNamespace()) {
        GTEST_SKIP() << "narrows the port range: runs only in the sandbox's network namespace";
    }
    PortRangeGuard range;
    ASSERT_GT(range.low(), 2000) << "cannot read " << kPortRange;
    // Two ports below the usual range: no socket of this namespace has them yet.
    const int first = range.low() - 100;
    const int held = range.low() - 98;

    // Everything that listens takes its port while the usual range holds.
    tunneltest::VideoServerPeer videoServer(nlohmann::json::array({{{"answer", "ok"}, {"then", "hold"}}}));
    ASSERT_NE(0, videoServer.port());
    const int other = listenOn(0);
    ASSERT_GE(other, 0);
    const int rtspPort = orvtest::freeTcpPort();

    // Another connection of the machine holds the port that will be the only one.
    ASSERT_TRUE(writeRange(held, held)) << "cannot write " << kPortRange;
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in otherAddress = loopback(localPort(other));
    ASSERT_EQ(0, ::connect(holder, reinterpret_cast<const sockaddr*>(&otherAddress), sizeof(otherAddress)));
    ASSERT_EQ(held, localPort(holder));

    // The tunnel's first socket binds the one free port; nothing listens for it yet.
    ASSERT_TRUE(writeRange(first, first));
    const long failsBefore = attemptFails();
    ASSERT_GE(failsBefore, 0);
    RegisterTunnel tunnel("127.0.0.1:" + std::to_string(rtspPort) + "/ch0", videoServer.address());
    ASSERT_TRUE(orvtest::waitFor([&] { return attemptFails() > failsBefore; }, 30s))
        << "the tunnel's first connection was not refused";

    // During the pause before the retry: only the held port is left, and the server is up.
    // (Were this late, the retry would bind and be refused: the tunnel ends the same way.)
    ASSERT_TRUE(writeRange(held, held));
    RtspStandIn rtsp(rtspPort);
    ASSERT_TRUE(rtsp.listening());

    EXPECT_EQ(RegisterTunnel::RtspRetriesOverflow, waitFinish(tunnel));
    EXPECT_FALSE(tunnel.isStable());
    EXPECT_TRUE(rtsp.seen().empty()) << "the tunnel reached the RTSP server from " << rtsp.seen().front();
    EXPECT_TRUE(videoServer.events("accepted").empty()) << "the tunnel reached the video server";

    ::close(holder);
    ::close(other);
}

}  // namespace
