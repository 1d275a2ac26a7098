// Shared set-up of the camera-control channel tests: a private settings store seeded
// with the server's address and credentials, the log captured, and small helpers.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "CameraControl.h"
#include "CameraControlReportMsg.h"
#include "CameraControlRequestMsg.h"
#include "CameraControlResponseMsg.h"
#include "PersistenceManager.h"
#include "TestKit.h"
#include "TestSupport.h"

namespace cctest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The two pairs share no value, so a test can tell from what the peer saw whether the configured
// or the default credentials were used.
constexpr const char* kUser = "camuser";
constexpr const char* kPassword = "Pw-s3cret!x";
constexpr const char* kDefaultUser = "dfltcam";
constexpr const char* kDefaultPassword = "dflts!";

using orvtest::base64;

// Without arguments the "args" key is left out altogether instead of being sent as null.
inline CameraControlRequestMsg request(const std::string& name, const std::string& uuid,
                                       const nlohmann::json& args = nullptr) {
    nlohmann::json j = {{"type", "request"}, {"msg", name}, {"uuid", uuid}};
    if (!args.is_null()) j["args"] = args;
    return CameraControlRequestMsg(j);
}

inline CameraControlReportMsg report(const std::string& name, const std::string& uuid, const nlohmann::json& args) {
    return CameraControlReportMsg(nlohmann::json{{"type", "report"}, {"msg", name}, {"uuid", uuid}, {"args", args}});
}

class ChannelTest : public ::testing::Test {
protected:
    // server_port is not set here: each test sets it, through pointAt(), pointAtPort() or
    // directly. The rest is written anew before every test, so a password blanked by one test does
    // not carry over to the next.
    void SetUp() override {
        settings().set("dovrak_mac", "AA:BB:CC:00:11:22");
        settings().set("server_addr", "localhost");
        settings().set("server_user", kUser);
        settings().set("server_pass", kPassword);
        settings().set("default_server_user", kDefaultUser);
        settings().set("default_server_pass", kDefaultPassword);
    }
    void TearDown() override {
        // No test may leave a secret in the log, whatever it did.
        const std::string text = log.text();
        for (const std::string& secret :
             {std::string(kPassword), std::string(kDefaultPassword), base64(std::string(kUser) + ":" + kPassword),
              base64(std::string(kDefaultUser) + ":" + kDefaultPassword)}) {
            EXPECT_EQ(text.find(secret), std::string::npos) << "secret in the log";
        }
    }
    static PersistenceManager& settings() { return PersistenceManager::getInstance(); }

    // Settings for a peer started by the test.
    void pointAt(const orvtest::WsPeer& peer) { settings().set("server_port", std::to_string(peer.port())); }
    void pointAtPort(int port) { settings().set("server_port", std::to_string(port)); }

    // A peer that accepts the configured credentials; tests add to the returned object or remove
    // from it for special cases.
    static nlohmann::json peerOptions(const nlohmann::json& steps) {
        return {{"user", kUser}, {"password", kPassword}, {"steps", steps}};
    }

    // Connects and waits for the websocket to come up.
    static void connectAndWait(CameraControl& channel) {
        channel.connect();
        // A failed ASSERT leaves only this helper, not the calling test, which goes on and has to
        // notice through its own checks.
        ASSERT_TRUE(orvtest::waitFor([&] { return channel.connected.load(); }, 20s)) << "never connected";
    }

    // Takes every received message within the time, as JSON.
    static std::vector<nlohmann::json> takeMessages(CameraControl& channel, size_t count,
                                                    std::chrono::milliseconds time = 20s) {
        // Kept outside the polled lambda, so messages gathered in one round count towards the
        // next.
        std::vector<nlohmann::json> out;
        // The result is not looked at: on a timeout the list comes back short, so callers check
        // its size. It may also be longer than count, because each round drains all that is there.
        orvtest::waitFor(
            [&] {
                while (channel.hasMessages()) out.push_back(channel.receiveMsg()->toJson());
                return out.size() >= count;
            },
            time);
        return out;
    }

    // Members live from before SetUp() until after TearDown(), so the capture spans the whole
    // test.
    orvtest::LogCapture log;
    orvtest::ScopedBootEnv env;
};

// A plain TCP listener on 127.0.0.1 that keeps what the first client sends.
class RawListener {
public:
    RawListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroed, so the port is 0 and the kernel picks a free one.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd_, 8) != 0) {
            throw std::runtime_error("listener");
        }
        // The chosen port is known only after bind(), so it is read back from the socket.
        socklen_t len = sizeof(a);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~RawListener() { ::close(fd_); }
    int port() const { return port_; }
    // Accepts one client and reads what it sends until it stops for a moment.
    std::string firstBytes(std::chrono::milliseconds time) {
        // Splits the milliseconds into seconds and microseconds: 1500 becomes 1 and 500000. On
        // Linux a receive timeout on the listening socket also bounds accept4().
        timeval tv{static_cast<time_t>(time.count() / 1000), static_cast<suseconds_t>((time.count() % 1000) * 1000)};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // When no client comes in time the result is empty, and callers must check the length
        // before indexing.
        if (c < 0) return std::string();
        // One second without data ends the reading loop; so does the client closing its side.
        timeval shortTv{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &shortTv, sizeof(shortTv));
        std::string data;
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(c, buf, sizeof(buf), 0)) > 0) data.append(buf, static_cast<size_t>(n));
        ::close(c);
        return data;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace cctest
