// Every message belongs to one connection. The camera-control channel against peers that
// end connections at awkward moments: a taker racing the list's emptying, an attempt
// that a newer one supersedes and that fails late, a peer that numbers its requests per
// connection, the camera's own request queued for a connection that dropped, a list full
// of the peer's requests ahead of the answer the camera waits for, and a flood of
// refused frames.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ChannelFixture.h"
#include "ChannelInbox.h"
#include "CameraControlResponseMsg.h"

namespace {

using namespace cctest;
using nlohmann::json;

json sendStep(const std::string& text) { return json{{"send", text}}; }

std::string requestText(const std::string& uuid, const std::string& name = "getStatus") {
    return json{{"type", "request"}, {"msg", name}, {"uuid", uuid}}.dump();
}

std::string connectionAnswerText(const std::string& uuid, int code) {
    return json{{"type", "response"}, {"msg", "connection_OK"}, {"uuid", uuid}, {"retry", false}, {"errorCode", code}}
        .dump();
}

size_t countOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The sum of the numbers that follow `prefix` wherever it occurs.
uint64_t sumAfter(const std::string& text, const std::string& prefix) {
    uint64_t sum = 0;
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
        sum += std::stoull(text.substr(at + prefix.size()));
    }
    return sum;
}

// The answer the camera gives to `request`: on the request's own connection.
CameraControlResponseMsg answerTo(const CameraControlBaseMsg& request, int32_t code) {
    CameraControlResponseMsg answer(request.getName(), false, request.getUuid(), code);
    answer.setGeneration(request.getGeneration());
    return answer;
}

// Frames the peer received on connection `conn`, as JSON.
std::vector<json> framesOn(const orvtest::WsPeer& peer, int conn) {
    std::vector<json> out;
    for (const auto& frame : peer.frames()) {
        if (frame.conn == conn && !frame.binary) out.push_back(json::parse(frame.data));
    }
    return out;
}

bool isConnectionAnswer(const CameraControlBaseMsg& m) {
    return m.getName() == CameraControlMsgName::Connection && m.getType() == CameraControlMsgType::Response;
}

// A TCP relay on 127.0.0.1 in front of the peer that holds its first client: it answers
// nothing and forwards nothing, so that connection attempt stays pending until
// the test releases it (the attempt then fails) or the client closes it. Every later
// client is relayed to the peer both ways.
class HoldingRelay {
public:
    explicit HoldingRelay(int target) : target_(target) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(listener_, 8) != 0) {
            throw std::runtime_error("relay listener");
        }
        socklen_t len = sizeof(a);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~HoldingRelay() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
        if (held_ >= 0) ::close(held_);
        for (const auto& p : pairs_) {
            ::close(p.first);
            ::close(p.second);
        }
    }
    int port() const { return port_; }
    int accepted() const { return accepted_; }
    // The client closed the held connection itself.
    bool heldClosedByClient() const { return heldClosed_; }
    // Ends the held connection from this side: the pending attempt fails now.
    void releaseHeld() { release_ = true; }

private:
    void run() {
        char buf[16384];
        while (!stop_) {
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            fds.push_back({held_ >= 0 && !heldClosed_ ? held_ : -1, POLLIN, 0});
            for (const auto& p : pairs_) {
                fds.push_back({p.first, POLLIN, 0});
                fds.push_back({p.second, POLLIN, 0});
            }
            ::poll(fds.data(), fds.size(), 20);
            // A pair accepted below is served from the next round on.
            const size_t polledPairs = pairs_.size();
            if (release_.exchange(false) && held_ >= 0) {
                ::shutdown(held_, SHUT_RDWR);
                heldClosed_ = true;
            }
            if (fds[0].revents & POLLIN) {
                const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0 && ++accepted_ == 1) {
                    held_ = c;
                } else if (c >= 0) {
                    const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    sockaddr_in a{};
                    a.sin_family = AF_INET;
                    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                    a.sin_port = htons(static_cast<uint16_t>(target_));
                    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
                        pairs_.emplace_back(c, up);
                    } else {
                        ::close(c);
                        ::close(up);
                    }
                }
            }
            // What a held client sends is read and thrown away: it never gets an answer.
            if (fds[1].fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) &&
                ::recv(held_, buf, sizeof(buf), MSG_DONTWAIT) <= 0) {
                heldClosed_ = true;
            }
            for (size_t i = 0; i < polledPairs; ++i) {
                for (int side = 0; side < 2; ++side) {
                    if (!(fds[2 + 2 * i + side].revents & (POLLIN | POLLHUP))) continue;
                    const int from = side == 0 ? pairs_[i].first : pairs_[i].second;
                    const int to = side == 0 ? pairs_[i].second : pairs_[i].first;
                    const ssize_t n = ::recv(from, buf, sizeof(buf), MSG_DONTWAIT);
                    if (n > 0) {
                        ::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
                    } else if (n == 0) {
                        ::shutdown(to, SHUT_WR);
                    }
                }
            }
        }
    }

    int target_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> release_{false};
    std::atomic<int> accepted_{0};
    std::atomic<bool> heldClosed_{false};
    int held_ = -1;
    std::vector<std::pair<int, int>> pairs_;
};

// The consuming thread takes while the service thread fills the list and empties it at
// every connection start and end, thousands of times: a take never fails. (A look with
// hasMessages() followed by receiveMsg() fails here within a few hundred rounds.)
TEST(ChannelInboxTest, ATakeNeverFailsWhileConnectionsComeAndGo) {
    orv::lwsclient::ChannelInbox<CameraControlBaseMsg> inbox;
    std::atomic<bool> done{false};
    std::atomic<uint64_t> taken{0};
    std::atomic<uint64_t> wrongGeneration{0};
    std::atomic<bool> started{false};
    std::thread taker([&] {
        started = true;
        while (!done) {
            try {
                if (auto msg = inbox.take()) {
                    ++taken;
                    // What is handed out belongs to the generation it arrived in.
                    if (msg->getGeneration() == 0 || msg->getGeneration() > inbox.generation()) ++wrongGeneration;
                }
                if (auto first = inbox.takeFirst([](const CameraControlBaseMsg& m) {
                        return m.getType() == CameraControlMsgType::Response;
                    })) {
                    ++taken;
                }
            } catch (const std::exception& e) {
                ADD_FAILURE() << "take raised: " << e.what();
                return;
            }
        }
    });
    const auto msg = std::make_shared<CameraControlRequestMsg>(request("getStatus", "s"));
    while (!started) std::this_thread::yield();
    // Thousands of rounds, and enough takes that the two sides really met.
    const auto until = std::chrono::steady_clock::now() + 20s;
    for (int round = 0; round < 20000 || (taken < 5000 && std::chrono::steady_clock::now() < until); ++round) {
        inbox.startGeneration();
        for (int i = 0; i < 3; ++i) {
            if (inbox.accepts(10, nullptr)) {
                inbox.admit(std::make_shared<CameraControlRequestMsg>(*msg), 10, nullptr);
            }
        }
        if (round % 2) inbox.connectionEnded();
    }
    done = true;
    taker.join();
    EXPECT_GE(taken.load(), 5000u);
    EXPECT_EQ(wrongGeneration.load(), 0u);
}

// An attempt still pending when a newer one starts (the NVR link's retry after 10 s on the
// same channel does this) is closed at once; when it then fails, the live connection
// keeps its list, its requests, its queue and `connected`.
TEST_F(ChannelTest, ASupersededAttemptThatFailsLateLeavesTheLiveConnectionAlone) {
    orvtest::WsPeer peer(peerOptions(json::array({sendStep(requestText("live-1")), sendStep(requestText("live-2"))})));
    HoldingRelay relay(peer.port());
    pointAtPort(relay.port());
    CameraControl channel;
    channel.connect();
    ASSERT_TRUE(orvtest::waitFor([&] { return relay.accepted() >= 1; }, 20s)) << "first attempt never came";
    channel.connect();
    ASSERT_TRUE(orvtest::waitFor([&] { return channel.connected.load(); }, 20s)) << "second attempt never connected";
    ASSERT_TRUE(orvtest::waitFor([&] { return countOf(log.text(), "Received: ") >= 2; }, 20s));
    // The superseded attempt is not left behind.
    EXPECT_TRUE(orvtest::waitFor([&] { return relay.heldClosedByClient(); }, 5s)) << "the old attempt was orphaned";

    // The old attempt fails now, after the new connection is up.
    relay.releaseHeld();
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(channel.connected);
    EXPECT_FALSE(channel.connectionError);
    const auto first = channel.tryReceiveMsg();
    const auto second = channel.tryReceiveMsg();
    ASSERT_TRUE(first && second) << "the live connection's list was emptied";
    EXPECT_EQ(first->getUuid(), "live-1");
    EXPECT_EQ(second->getUuid(), "live-2");
    // Its requests are still answerable, and what is queued goes out on it.
    channel.sendMsg(answerTo(*first, 0));
    channel.sendMsg(report("eventDetected", "own-report", {{"cause", "motion"}}));
    ASSERT_TRUE(orvtest::waitFor([&] { return peer.received().size() >= 2; }, 20s));
    const auto frames = framesOn(peer, 1);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0]["uuid"], "live-1");
    EXPECT_EQ(frames[0]["type"], "response");
    EXPECT_EQ(frames[1]["uuid"], "own-report");
}

// A peer that numbers its requests per connection asks "0" again on its next one: the
// late answer to the old "0" is not sent, and the new one gets its own answer.
TEST_F(ChannelTest, AnAnswerGoesOnlyToTheConnectionOfItsRequestWhateverItsUuid) {
    json options = peerOptions(json::array());
    options.erase("steps");
    options["connections"] = json::array({json::array({sendStep(requestText("0"))}),
                                          json::array({sendStep(requestText("0"))})});
    orvtest::WsPeer peer(options);
    pointAt(peer);
    CameraControl channel;
    connectAndWait(channel);
    std::shared_ptr<CameraControlBaseMsg> old;
    ASSERT_TRUE(orvtest::waitFor([&] { return (old = channel.tryReceiveMsg()) != nullptr; }, 20s));
    peer.dropAll();
    ASSERT_TRUE(orvtest::waitFor([&] { return !channel.connected.load(); }, 20s));
    connectAndWait(channel);
    std::shared_ptr<CameraControlBaseMsg> fresh;
    ASSERT_TRUE(orvtest::waitFor([&] { return (fresh = channel.tryReceiveMsg()) != nullptr; }, 20s));
    ASSERT_EQ(fresh->getUuid(), "0");

    channel.sendMsg(answerTo(*old, 1));
    channel.sendMsg(answerTo(*fresh, 0));
    ASSERT_TRUE(orvtest::waitFor([&] { return !framesOn(peer, 2).empty(); }, 20s));
    std::this_thread::sleep_for(300ms);
    const auto frames = framesOn(peer, 2);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]["errorCode"], 0) << "the old request's answer reached the new connection";
    EXPECT_TRUE(framesOn(peer, 1).empty());
}

// The camera's own "connection" request queued on a connection that dropped before it was
// written is not written on the next one (the state machine sends a new one there); its
// reports queued meanwhile still go out.
TEST_F(ChannelTest, AnOwnRequestOfADroppedConnectionIsNotWrittenOnTheNext) {
    orvtest::WsPeer peer(peerOptions(json::array()));
    pointAt(peer);
    CameraControl channel;
    connectAndWait(channel);
    peer.dropAll();
    ASSERT_TRUE(orvtest::waitFor([&] { return !channel.connected.load(); }, 20s));
    channel.sendMsg(request("connection", "own-old", {{"mac", "AA:BB:CC:00:11:22"}}));
    channel.sendMsg(report("eventDetected", "offline-report", {{"cause", "motion"}}));
    connectAndWait(channel);
    channel.sendMsg(request("connection", "own-new", {{"mac", "AA:BB:CC:00:11:22"}}));
    ASSERT_TRUE(orvtest::waitFor([&] { return framesOn(peer, 2).size() >= 2; }, 20s));
    std::this_thread::sleep_for(300ms);
    std::vector<std::string> uuids;
    for (const auto& frame : framesOn(peer, 2)) uuids.push_back(frame["uuid"]);
    EXPECT_EQ(uuids, (std::vector<std::string>{"offline-report", "own-new"}));
    EXPECT_TRUE(log.contains("Request queued for an earlier connection dropped: own-old"));
}

// A server that queues more than the list holds ahead of its answer to the camera's
// "connection" request: that answer still gets in, once; a second answer with the same
// uuid and an answer nobody asked for are dropped with the surplus requests.
TEST_F(ChannelTest, TheAwaitedAnswerGetsInThroughAFullList) {
    json steps = json::array({json{{"recv", true}}});
    for (int i = 0; i < 150; ++i) steps.push_back(sendStep(requestText("q-" + std::to_string(i))));
    steps.push_back(sendStep(connectionAnswerText("cam-1", 0)));
    steps.push_back(sendStep(connectionAnswerText("cam-1", 9)));
    steps.push_back(sendStep(connectionAnswerText("nobody", 0)));
    orvtest::WsPeer peer(peerOptions(steps));
    pointAt(peer);
    CameraControl channel;
    connectAndWait(channel);
    channel.sendMsg(request("connection", "cam-1", {{"mac", "AA:BB:CC:00:11:22"}}));
    // Nothing is taken until the drops have been counted.
    ASSERT_TRUE(orvtest::waitFor([&] { return log.contains("Received list no longer full: "); }, 20s));
    EXPECT_EQ(sumAfter(log.text(), "Received list no longer full: "), 150u - CameraControl::kMaxReceivedCount + 2u);
    const auto answer = channel.receiveFirst(isConnectionAnswer);
    ASSERT_TRUE(answer) << "the awaited answer was dropped";
    EXPECT_EQ(answer->getUuid(), "cam-1");
    EXPECT_EQ(static_cast<const CameraControlResponseMsg&>(*answer).getErrorCode(), 0);
    EXPECT_EQ(channel.receiveFirst(isConnectionAnswer), nullptr);
    const auto rest = takeMessages(channel, CameraControl::kMaxReceivedCount);
    ASSERT_EQ(rest.size(), CameraControl::kMaxReceivedCount);
    EXPECT_EQ(rest.front()["uuid"], "q-0");
}

// Refused frames (malformed, too long, too deeply nested) cost at most a line or two a
// second, however many come: the first is written in full with its "Received:" line,
// the rest are counted. The channel stays up and accepted messages keep their line.
TEST_F(ChannelTest, RefusedFramesAreLoggedAtAPace) {
    const std::string malformed = R"({"type":"request",)";  // 18 bytes, cut short
    const std::string tooLong = requestText(std::string(CameraControl::kMaxMessageBytes, 'x'));
    const std::string deep = std::string(100, '[') + std::string(100, ']');
    json steps = json::array();
    size_t refusedSent = 0;
    for (int burst = 0; burst < 5; ++burst) {
        for (int i = 0; i < 200; ++i, ++refusedSent) steps.push_back(sendStep(malformed));
        steps.push_back(sendStep(tooLong));
        steps.push_back(sendStep(deep));
        refusedSent += 2;
        steps.push_back(json{{"sleep_ms", 400}});
    }
    steps.push_back(sendStep(requestText("after-the-flood")));
    orvtest::WsPeer peer(peerOptions(steps));
    pointAt(peer);
    const auto start = Clock::now();
    CameraControl channel;
    connectAndWait(channel);
    std::shared_ptr<CameraControlBaseMsg> msg;
    ASSERT_TRUE(orvtest::waitFor([&] { return (msg = channel.tryReceiveMsg()) != nullptr; }, 30s));
    EXPECT_EQ(msg->getUuid(), "after-the-flood");
    const std::string countPrefix = "Received messages refused since the last such line: ";
    // Every refusal is accounted for: written in full, or counted.
    ASSERT_TRUE(orvtest::waitFor(
        [&] {
            const std::string text = log.text();
            return countOf(text, "Error parsing incomming message: ") + countOf(text, "bytes dropped") +
                       sumAfter(text, countPrefix) ==
                   refusedSent;
        },
        10s))
        << log.text().substr(0, 4000);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    const std::string text = log.text();
    const size_t full = countOf(text, "Error parsing incomming message: ") + countOf(text, "bytes dropped");
    // At most one line written in full and one count a second.
    EXPECT_LE(full + countOf(text, countPrefix), static_cast<size_t>(2 * (seconds + 1)));
    // The refused frames' own "Received:" lines come only with the full ones; the
    // accepted request has its own.
    EXPECT_LE(countOf(text, "Received: "), full + 1);
    EXPECT_TRUE(log.contains("Received: " + requestText("after-the-flood")));
    EXPECT_TRUE(channel.connected);
}

}  // namespace
