// The NVR channel against a recorder service that misbehaves: a connection cut right
// after the upgrade, a flood the received list cannot hold, and answers to requests
// of a connection that is gone.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "NvrControl.h"
#include "NvrControlRequestMsg.h"
#include "NvrControlResponseMsg.h"
#include "NvrFixture.h"

namespace {

using namespace nvrtest;

json sendStep(const std::string& text) { return json{{"send", text}}; }

// There is no manager behind the channel in these tests, so segment 5 need not exist; the request
// only has to parse and be queued.
std::string requestText(const std::string& uuid) {
    return json{{"type", "request"}, {"msg", "segmentMetadata"}, {"uuid", uuid}, {"args", {{"segmentId", 5}}}}.dump();
}

// Also used to connect the same channel again after a loss. A failed ASSERT leaves only this
// helper, not the test that called it.
void connectTo(NvrControl& channel) {
    channel.connect();
    ASSERT_TRUE(orvtest::waitFor([&] { return channel.connected.load(); }, 20s)) << "never connected";
}

class NvrRobustnessTest : public NvrTest {};

TEST_F(NvrRobustnessTest, ConnectionAbortedRightAfterTheUpgradeIsAConnectionError) {
    orvtest::WsPeer peer(peerOptions({{"connections", json::array({json::array(
                                                          {json{{"sleep_ms", 5}}, json{{"drop", true}}})})}}));
    NvrControl channel;
    channel.connect();
    // The wait is on the error flag and not on connected, which may be set too briefly to be seen,
    // as the peer drops the connection after 5 ms.
    ASSERT_TRUE(orvtest::waitFor([&] { return channel.connectionError.load(); }, 20s));
    EXPECT_FALSE(channel.connected);
    // The peer did accept the connection, so the error comes from the cut and not from a failure
    // to reach it.
    EXPECT_EQ(peer.acceptedCount(), 1u);
}

TEST_F(NvrRobustnessTest, FloodIsDroppedBeyondTheBoundAndCounted) {
    json steps = json::array();
    for (int i = 0; i < 250; ++i) steps.push_back(sendStep(requestText("m" + std::to_string(i))));
    orvtest::WsPeer peer(peerOptions({{"steps", steps}}));
    NvrControl channel;
    connectTo(channel);
    // With a bound of N the line has to name 250 - N, so every message is accounted for, either
    // kept or counted as dropped.
    const std::string dropped = "Received list no longer full: " +
                                std::to_string(250 - NvrControl::kMaxReceivedCount) + " received messages dropped";
    ASSERT_TRUE(orvtest::waitFor([&] { return log.contains(dropped); }, 20s)) << log.text();
    EXPECT_TRUE(log.contains("dropping received messages"));
    size_t kept = 0;
    while (channel.hasMessages()) {
        // kept is also the number expected next: the list holds m0, m1 and so on without a gap, so
        // the oldest messages stay and the late ones are dropped.
        EXPECT_EQ(channel.receiveMsg()->getUuid(), "m" + std::to_string(kept));
        ++kept;
    }
    EXPECT_EQ(kept, NvrControl::kMaxReceivedCount);
}

TEST_F(NvrRobustnessTest, AnswersToRequestsOfAGoneConnectionAreDropped) {
    // The first connection sends the request "old" as soon as it opens, the second sends nothing.
    orvtest::WsPeer peer(peerOptions({{"connections", json::array({json::array({sendStep(requestText("old"))}),
                                                                   json::array()})}}));
    NvrControl channel;
    connectTo(channel);
    ASSERT_TRUE(orvtest::waitFor([&] { return channel.hasMessages(); }, 20s));
    const auto request = channel.receiveMsg();
    peer.dropAll();
    // The loss has to be noticed before the answer is handed over, so that it is given to a
    // channel without a connection.
    ASSERT_TRUE(orvtest::waitFor([&] { return !channel.connected.load(); }, 20s));
    channel.sendMsg(NvrControlResponseMsg(request->getName(), request->getUuid(), 0));
    connectTo(channel);
    // The client's own request shows that the new connection does carry messages, so the missing
    // answer was dropped and not merely stuck.
    channel.sendMsg(NvrControlRequestMsg(NvrControlMsgName::Index, "own"));
    ASSERT_TRUE(orvtest::waitFor([&] { return !peer.received().empty(); }, 20s));
    // Gives a late answer to "old" time to arrive before the count is taken.
    std::this_thread::sleep_for(300ms);
    const auto received = peer.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(json::parse(received[0])["uuid"], "own");
}

}  // namespace
