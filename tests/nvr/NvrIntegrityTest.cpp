// The recorder channel's answers and files belong to the connection of their request: a
// segment answered after that connection ended is sent neither as an answer nor as
// chunks on the next one, and the link's own "connection" request (always uuid "0")
// queued for a dropped connection is not written on the next.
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

void connectTo(NvrControl& channel) {
    channel.connect();
    ASSERT_TRUE(orvtest::waitFor([&] { return channel.connected.load(); }, 20s)) << "never connected";
}

std::vector<orvtest::WsFrame> framesOn(const orvtest::WsPeer& peer, int conn) {
    std::vector<orvtest::WsFrame> out;
    for (const auto& frame : peer.frames()) {
        if (frame.conn == conn) out.push_back(frame);
    }
    return out;
}

class NvrIntegrityTest : public NvrTest {
protected:
    orvtest::TempDir dir;
};

TEST_F(NvrIntegrityTest, AStaleAnswerTakesItsFileWithIt) {
    const std::string segmentData =
        json{{"type", "request"}, {"msg", "segmentData"}, {"uuid", "0"}, {"args", {{"segmentId", 3}}}}.dump();
    orvtest::WsPeer peer(peerOptions({{"connections", json::array({json::array({sendStep(segmentData)}),
                                                                   json::array()})}}));
    NvrControl channel;
    connectTo(channel);
    std::shared_ptr<NvrControlBaseMsg> request;
    ASSERT_TRUE(orvtest::waitFor([&] { return (request = channel.tryReceiveMsg()) != nullptr; }, 20s));
    peer.dropAll();
    ASSERT_TRUE(orvtest::waitFor([&] { return !channel.connected.load(); }, 20s));

    // Answered only now, with the file: both belong to the connection that is gone.
    const size_t size = 250000;
    orvtest::writeFile(dir.file("segment"), randomBytes(size, 3));
    NvrControlResponseMsg answer(request->getName(), request->getUuid(), 0, std::nullopt, request->getArgs());
    answer.setGeneration(request->getGeneration());
    ASSERT_TRUE(channel.sendAnswerAndFile(answer, dir.file("segment"), static_cast<uint32_t>(size)));
    connectTo(channel);
    channel.sendMsg(NvrControlRequestMsg(NvrControlMsgName::Index, "marker"));
    ASSERT_TRUE(orvtest::waitFor([&] { return !framesOn(peer, 2).empty(); }, 20s));
    std::this_thread::sleep_for(500ms);
    const auto frames = framesOn(peer, 2);
    ASSERT_EQ(frames.size(), 1u) << "the stale answer or its chunks reached the new connection";
    EXPECT_FALSE(frames[0].binary);
    EXPECT_EQ(json::parse(frames[0].data)["uuid"], "marker");
    EXPECT_TRUE(channel.txMessages.emptyTransfers());
}

TEST_F(NvrIntegrityTest, TheLinksOwnRequestOfADroppedConnectionIsNotWrittenOnTheNext) {
    orvtest::WsPeer peer(peerOptions({{"steps", json::array()}}));
    NvrControl channel;
    connectTo(channel);
    peer.dropAll();
    ASSERT_TRUE(orvtest::waitFor([&] { return !channel.connected.load(); }, 20s));
    channel.sendMsg(NvrControlRequestMsg(NvrControlMsgName::Connection, "0", json{{"mac", kMac}, {"n", 1}}));
    connectTo(channel);
    channel.sendMsg(NvrControlRequestMsg(NvrControlMsgName::Connection, "0", json{{"mac", kMac}, {"n", 2}}));
    ASSERT_TRUE(orvtest::waitFor([&] { return !framesOn(peer, 2).empty(); }, 20s));
    std::this_thread::sleep_for(300ms);
    const auto frames = framesOn(peer, 2);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(json::parse(frames[0].data)["args"]["n"], 2);
}

}  // namespace
