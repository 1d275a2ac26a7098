// The camera-control channel against a peer that misbehaves: a connection cut right
// after the upgrade, a flood the received list cannot hold, requests of a connection
// that is gone, and the camera's own messages waiting for the next connection.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ChannelFixture.h"
#include "CameraControlResponseMsg.h"

namespace {

using namespace cctest;
using nlohmann::json;

json sendStep(const std::string& text) { return json{{"send", text}}; }

// The pad goes into "args" and serves to bring a frame to a wanted size; with an empty pad the key
// is left out altogether.
std::string requestText(const std::string& uuid, const std::string& pad = "") {
    json j = {{"type", "request"}, {"msg", "getStatus"}, {"uuid", uuid}};
    if (!pad.empty()) j["args"] = {{"pad", pad}};
    return j.dump();
}

// The count of the "dropped" line, -1 while there is none.
long droppedCount(const std::string& text) {
    static const std::string prefix = "Received list no longer full: ";
    const size_t at = text.find(prefix);
    if (at == std::string::npos) return -1;
    // std::stol stops at the first character after the digits, so the log text that follows the
    // number does no harm.
    return std::stol(text.substr(at + prefix.size()));
}

size_t countOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    // The search resumes one character after each hit, so overlapping matches count too: "aa" in
    // "aaa" gives 2.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST_F(ChannelTest, ConnectionAbortedRightAfterTheUpgradeIsAConnectionError) {
    json options = peerOptions(json::array());
    options.erase("steps");
    // A script per connection replaces the single list of steps. The 5 ms pause lets the upgrade
    // finish first and leaves time for the check that the second connect() has cleared the flag.
    options["connections"] = json::array({json::array({json{{"sleep_ms", 5}}, json{{"drop", true}}})});
    orvtest::WsPeer peer(options);
    pointAt(peer);
    CameraControl channel;
    channel.connect();
    ASSERT_TRUE(orvtest::waitFor([&] { return channel.connectionError.load(); }, 20s));
    EXPECT_FALSE(channel.connected);
    EXPECT_EQ(peer.acceptedCount(), 1u);
    // A new attempt clears the flag; the peer aborts it again.
    channel.connect();
    EXPECT_FALSE(channel.connectionError);
    ASSERT_TRUE(orvtest::waitFor([&] { return channel.connectionError.load(); }, 20s));
    EXPECT_EQ(peer.acceptedCount(), 2u);
}

TEST_F(ChannelTest, ReceivedListIsBoundedByCountAndByBytes) {
    struct Row {
        const char* what;
        size_t frames;
        size_t padBytes;
        size_t kept;
    };
    // A padded frame is a little over 61440 bytes, so that 40 of them meet the byte limit well
    // before the count limit can matter.
    const size_t large = 60 * 1024;
    // The uuids have a fixed width, "l-000" up to "l-299", so the frames of a row are equally
    // long. Dividing the byte limit by this one length therefore gives the exact number that fits.
    const size_t largeFrame = requestText("l-000", std::string(large, 'x')).size();
    const Row rows[] = {
        {"many small", 300, 0, CameraControl::kMaxReceivedCount},
        {"a few large", 40, large, CameraControl::kMaxReceivedBytes / largeFrame},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        json steps = json::array();
        for (size_t i = 0; i < row.frames; ++i) {
            char uuid[32];
            std::snprintf(uuid, sizeof(uuid), "l-%03zu", i);
            steps.push_back(sendStep(requestText(uuid, std::string(row.padBytes, 'x'))));
        }
        orvtest::WsPeer peer(peerOptions(steps));
        pointAt(peer);
        // The captured log runs on through both rows. Reading from this offset keeps the second
        // row from finding the "no longer full" line of the first.
        const size_t from = log.text().size();
        auto rowLog = [&] { return log.text().substr(from); };
        CameraControl channel;
        connectAndWait(channel);
        // Nothing is taken until the drops have been counted.
        ASSERT_TRUE(orvtest::waitFor([&] { return droppedCount(rowLog()) >= 0; }, 20s)) << "no count of drops";
        std::vector<json> got;
        while (channel.hasMessages()) got.push_back(channel.receiveMsg()->toJson());
        EXPECT_EQ(got.size(), row.kept);
        // Kept and dropped must add up to what was sent, so a message lost without being counted
        // fails here.
        EXPECT_EQ(static_cast<size_t>(droppedCount(rowLog())), row.frames - row.kept);
        // The oldest are kept, in order.
        for (size_t i = 0; i < got.size(); ++i) {
            // Message i must be "l-i" again. Had the list made room by discarding its head, got[0]
            // would carry a later number.
            char uuid[32];
            std::snprintf(uuid, sizeof(uuid), "l-%03zu", i);
            EXPECT_EQ(got[i]["uuid"], uuid);
        }
        const std::string text = rowLog();
        // A whole run of drops is announced once, not once per message, so a flood cannot fill the
        // log as well.
        EXPECT_EQ(countOf(text, "dropping received messages"), 1u);
        EXPECT_EQ(countOf(text, "Received: "), row.kept) << "a dropped message was logged";
    }
}

// One request is taken by the caller and one is still queued when the connection goes. Both are
// answered later, the first with no connection open and the second on the new one, and neither
// answer may reach the peer.
TEST_F(ChannelTest, RequestsBelongToTheirConnection) {
    json options = peerOptions(json::array());
    options.erase("steps");
    options["connections"] = json::array({
        json::array({sendStep(requestText("old-taken")), sendStep(requestText("old-queued"))}),
        json::array(),
    });
    orvtest::WsPeer peer(options);
    pointAt(peer);
    CameraControl channel;
    connectAndWait(channel);
    ASSERT_TRUE(orvtest::waitFor([&] { return channel.hasMessages(); }, 20s));
    const auto taken = channel.receiveMsg();
    EXPECT_EQ(taken->getUuid(), "old-taken");
    // The second request must have arrived before the drop, otherwise the later check for an empty
    // queue would prove nothing.
    ASSERT_TRUE(orvtest::waitFor([&] { return channel.hasMessages(); }, 20s));

    peer.dropAll();
    ASSERT_TRUE(orvtest::waitFor([&] { return !channel.connected.load(); }, 20s));
    // Answered while no connection is open: the answer must never reach a later one.
    channel.sendMsg(CameraControlResponseMsg(CameraControlMsgName::GetStatus, false, "old-taken", 0));
    // The camera's own report waits for the next connection.
    channel.sendMsg(report("eventDetected", "own-report", {{"cause", "motion"}}));
    connectAndWait(channel);
    EXPECT_FALSE(channel.hasMessages()) << "a request of the old connection is still queued";
    // An answer to the request of the old connection given now is dropped too.
    channel.sendMsg(CameraControlResponseMsg(CameraControlMsgName::GetStatus, false, "old-queued", 0));
    channel.sendMsg(report("eventDetected", "after", {{"cause", "motion"}}));
    ASSERT_TRUE(orvtest::waitFor([&] { return peer.received().size() >= 2; }, 20s));
    // That nothing more arrives cannot be waited for as a condition, so a wrongly sent answer gets
    // this long to show up.
    std::this_thread::sleep_for(300ms);
    std::vector<std::string> uuids;
    for (const std::string& text : peer.received()) uuids.push_back(json::parse(text)["uuid"]);
    EXPECT_EQ(uuids, (std::vector<std::string>{"own-report", "after"}));
    // One line for "old-taken", dropped while disconnected, and one for "old-queued", dropped
    // after the reconnect.
    EXPECT_EQ(countOf(log.text(), "Answer to a request of an earlier connection dropped"), 2u);
}

TEST_F(ChannelTest, AnAwaitedAnswerOvertakesQueuedRequests) {
    json steps = json::array();
    for (int i = 0; i < 20; ++i) steps.push_back(sendStep(requestText("q-" + std::to_string(i))));
    // The answer comes last, behind 20 requests, so taking messages strictly in order would yield
    // "q-0" first.
    steps.push_back(sendStep(R"({"type":"response","msg":"connection_OK","uuid":"c","retry":false,"errorCode":0})"));
    orvtest::WsPeer peer(peerOptions(steps));
    pointAt(peer);
    CameraControl channel;
    connectAndWait(channel);
    auto isAnswer = [](const CameraControlBaseMsg& m) {
        return m.getName() == CameraControlMsgName::Connection && m.getType() == CameraControlMsgType::Response;
    };
    std::shared_ptr<CameraControlBaseMsg> answer;
    // receiveFirst() removes what it returns, so the poll that succeeds has to store the message;
    // asking again afterwards would find nothing, as the check for nullptr below shows.
    ASSERT_TRUE(orvtest::waitFor([&] { return (answer = channel.receiveFirst(isAnswer)) != nullptr; }, 20s));
    EXPECT_EQ(answer->getUuid(), "c");
    EXPECT_EQ(channel.receiveFirst(isAnswer), nullptr);
    // The requests stay, in order.
    const auto rest = takeMessages(channel, 20);
    ASSERT_EQ(rest.size(), 20u);
    EXPECT_EQ(rest.front()["uuid"], "q-0");
    EXPECT_EQ(rest.back()["uuid"], "q-19");
}

}  // namespace
