// The NVR channel against the kit's TLS websocket peer: the handshake, chunked file
// transfers as the peer sees them, text messages overtaking a transfer, files that
// cannot be read in full, and what received texts become.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "NvrControl.h"
#include "NvrControlRequestMsg.h"
#include "NvrControlResponseMsg.h"
#include "NvrFixture.h"

namespace {

using namespace nvrtest;

class NvrControlTest : public NvrTest {
protected:
    // A fatal failure in here leaves only this helper, and the calling test runs on.
    void connectTo(NvrControl& channel) {
        channel.connect();
        ASSERT_TRUE(orvtest::waitFor([&] { return channel.connected.load(); }, 20s)) << "never connected";
    }
    // Frames up to and including the text `marker`.
    static std::vector<orvtest::WsFrame> framesUntil(orvtest::WsPeer& peer, const std::string& marker,
                                                     std::chrono::milliseconds time = 20s) {
        // Each poll replaces the list with the peer's whole record, so the result also holds
        // frames from earlier transfers; callers skip those by position.
        std::vector<orvtest::WsFrame> frames;
        const bool seen = orvtest::waitFor(
            [&] {
                frames = peer.frames();
                // Binary frames are passed over because their random payload could contain the
                // marker by chance.
                for (const auto& f : frames)
                    if (!f.binary && f.data.find(marker) != std::string::npos) return true;
                return false;
            },
            time);
        EXPECT_TRUE(seen) << "marker " << marker << " never arrived";
        return frames;
    }
    // An ordinary index request serves as the marker: its uuid is the text that framesUntil looks
    // for.
    static NvrControlRequestMsg marker(const std::string& uuid) {
        return NvrControlRequestMsg(NvrControlMsgName::Index, uuid);
    }

    // Holds the files to be sent. Each test gets its own fixture object, so names cannot clash
    // between tests.
    orvtest::TempDir dir;
};

TEST_F(NvrControlTest, HandshakeCarriesPathProtocolAndTheNvrCredentials) {
    orvtest::WsPeer peer(peerOptions({}));
    NvrControl channel;
    EXPECT_THROW(
        {
            try {
                // The first channel is still alive here, so constructing another must fail.
                NvrControl second;
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ("Tried to create more than one NVR Control", e.what());
                // Thrown again so that the outer EXPECT_THROW can check the type once the message
                // has been compared.
                throw;
            }
        },
        std::runtime_error);
    // The refused second instance must not have disturbed the first, which still has to connect.
    connectTo(channel);
    // The peer writes down the handshake after answering it.
    ASSERT_TRUE(orvtest::waitFor([&] { return !peer.connections().empty(); }, 10s));
    const auto conns = peer.connections();
    ASSERT_EQ(1u, conns.size());
    EXPECT_EQ(101, conns[0].status);
    EXPECT_EQ("/bws", conns[0].path);
    EXPECT_EQ("pro-nvr-control-service", conns[0].subprotocol);
    EXPECT_EQ(kUser, conns[0].user);
}

TEST_F(NvrControlTest, UnsetCredentialsAreNamedAndTheServiceRefusesTheCamera) {
    // Replaces the password stored by SetUp. It has to come before the channel is constructed,
    // because the log is checked before connect() is called.
    settings().set("nvr_pass", "");
    orvtest::WsPeer peer(peerOptions({}));
    NvrControl channel;
    EXPECT_TRUE(log.contains("Setting nvr_pass is not set"));
    channel.connect();
    // A refused handshake is awaited through connectionError, since connected is expected to stay
    // false.
    EXPECT_TRUE(orvtest::waitFor([&] { return channel.connectionError.load(); }, 20s));
    EXPECT_FALSE(channel.connected);
    ASSERT_FALSE(peer.connections().empty());
    EXPECT_EQ(401, peer.connections()[0].status);
}

// Each file on its own: the chunks the peer sees, then a marker text to know the
// transfer is over (a text queued with the transfer would overtake it).
TEST_F(NvrControlTest, FilesArriveAsIndexedChunksOfAtMost102400Bytes) {
    orvtest::WsPeer peer(peerOptions({}));
    NvrControl channel;
    connectTo(channel);
    struct Row {
        size_t size;
        std::vector<size_t> lengths;
    };
    // The sizes sit around the chunk limit: nothing to send gives no chunk, an exact fit gives no
    // empty chunk after it, one byte more gives a chunk of 1, and 250000 is 2 * 102400 + 45200.
    const Row rows[] = {{0, {}}, {102400, {102400}}, {102401, {102400, 1}}, {250000, {102400, 102400, 45200}}};
    // Number of frames recorded up to the previous row's marker, and so the position where this
    // row's frames begin.
    size_t seenFrames = 0;
    unsigned seed = 1;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.size);
        const std::string data = randomBytes(row.size, seed++);
        const std::string path = dir.file("f" + std::to_string(row.size));
        orvtest::writeFile(path, data);
        channel.sendFile(path, static_cast<uint32_t>(row.size));
        // The marker would overtake chunks still queued: wait for this file's chunks first.
        EXPECT_TRUE(orvtest::waitFor([&] { return peer.frames().size() >= seenFrames + row.lengths.size(); }, 20s));
        const std::string uuid = "after-" + std::to_string(row.size);
        channel.sendMsg(marker(uuid));
        auto frames = framesUntil(peer, uuid);
        // Drops the earlier rows' frames. For 250000 bytes four should remain: three chunks and
        // the marker, which is checked and removed below.
        std::vector<orvtest::WsFrame> mine(frames.begin() + static_cast<long>(seenFrames), frames.end());
        seenFrames = frames.size();
        ASSERT_FALSE(mine.empty());
        EXPECT_FALSE(mine.back().binary);
        mine.pop_back();
        ASSERT_EQ(row.lengths.size(), mine.size());
        std::string joined;
        for (size_t i = 0; i < mine.size(); ++i) {
            ASSERT_TRUE(mine[i].binary);
            const Chunk c = chunkOf(mine[i]);
            // Indexes start at 0 again for each file, they do not run on across transfers.
            EXPECT_EQ(i, c.index);
            EXPECT_EQ(row.lengths[i], c.payload.size());
            joined += c.payload;
        }
        EXPECT_TRUE(joined == data) << "payload bytes differ";
    }
}

TEST_F(NvrControlTest, TextQueuedDuringATransferGoesBeforeTheNextChunk) {
    // The peer reads nothing for a while, so the transfer stalls part-way.
    orvtest::WsPeer peer(peerOptions({{"steps", json::array({json{{"sleep_ms", 1500}}})}}));
    NvrControl channel;
    connectTo(channel);
    // 20 MiB, chosen large so that the transfer is still under way when the text is queued.
    const size_t size = 20 * 1024 * 1024;
    const std::string data = randomBytes(size, 7);
    const std::string path = dir.file("big");
    orvtest::writeFile(path, data);
    channel.sendFile(path, static_cast<uint32_t>(size));
    // Lets the transfer begin, yet ends well within the peer's 1500 ms pause, so the text is
    // queued while chunks are waiting.
    std::this_thread::sleep_for(500ms);
    channel.sendMsg(marker("overtaking"));
    // 20971520 / 102400 is 204.8, so 205 chunks are due, the last one of 81920 bytes.
    const uint32_t total = NvrControl::chunksFor(size);
    // Reading the peer's record is slow for this much data: wait for the channel first.
    ASSERT_TRUE(orvtest::waitFor([&] { return channel.txMessages.emptyTransfers(); }, 60s));
    std::vector<orvtest::WsFrame> frames;
    ASSERT_TRUE(orvtest::waitFor(
        [&] {
            // Spaces out the polls, as each one fetches the whole record again.
            std::this_thread::sleep_for(200ms);
            frames = peer.frames();
            return frames.size() >= total + 1;
        },
        60s));
    // Starts past the last frame, so if no text arrived the final upper check fails.
    size_t textAt = frames.size();
    std::string joined;
    uint32_t next = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        if (!frames[i].binary) {
            textAt = i;
            continue;
        }
        const Chunk c = chunkOf(frames[i]);
        // The text is skipped without advancing the count: chunk indexes must run on unbroken
        // around it.
        EXPECT_EQ(next++, c.index);
        joined += c.payload;
    }
    EXPECT_EQ(total, next);
    EXPECT_TRUE(joined == data) << "payload bytes differ";
    // Queued once the transfer had begun, it went out while chunks were still waiting.
    EXPECT_GT(textAt, 0u);
    // Together with the check above, this asks for at least one chunk before the text and one
    // after it.
    EXPECT_LT(textAt, frames.size() - 1);
}

TEST_F(NvrControlTest, AFileThatCannotBeReadInFullEndsItsTransferWithTheErrorAnswer) {
    orvtest::WsPeer peer(peerOptions({}));
    NvrControl channel;
    connectTo(channel);
    // Builds the error answer that is handed to sendFile along with the file and is expected only
    // if the reading fails.
    const auto answer = [](const std::string& uuid) {
        return std::make_shared<NvrControlResponseMsg>(NvrControlMsgName::SegmentData, uuid, 1,
                                                       std::string("Segment could not be read"));
    };
    // Missing: nothing but the answer.
    channel.sendFile(dir.file("missing"), 250000, answer("missing"));
    // The quotes make the search match a complete JSON string, not a part of a longer one.
    auto frames = framesUntil(peer, "\"missing\"");
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(R"({"errorCode":1,"errorDescription":"Segment could not be read","msg":"segmentData","type":"response","uuid":"missing"})",
              frames[0].data);
    // Shorter than announced: the whole chunks it has, then the answer; never a padded chunk.
    const std::string data = randomBytes(150000, 3);
    orvtest::writeFile(dir.file("short"), data);
    channel.sendFile(dir.file("short"), 250000, answer("short"));
    frames = framesUntil(peer, "\"short\"");
    // The three are the answer for the missing file, one chunk and the answer for the short one.
    // Of 150000 bytes, 47600 are left after the first chunk; the announced size calls for a full
    // second chunk, so they are not sent.
    ASSERT_EQ(3u, frames.size());
    ASSERT_TRUE(frames[1].binary);
    const Chunk c = chunkOf(frames[1]);
    EXPECT_EQ(0u, c.index);
    EXPECT_TRUE(c.payload == data.substr(0, 102400));
    EXPECT_FALSE(frames[2].binary);
    // The channel goes on with the next transfer.
    orvtest::writeFile(dir.file("ok"), data);
    channel.sendFile(dir.file("ok"), 150000);
    // Three frames from the earlier transfers plus two chunks. The same 150000 bytes now pass in
    // full because the announced size matches the file.
    ASSERT_TRUE(orvtest::waitFor([&] { return peer.frames().size() >= 5; }, 20s));
    frames = peer.frames();
    EXPECT_EQ(0u, chunkOf(frames[3]).index);
    EXPECT_EQ(1u, chunkOf(frames[4]).index);
    EXPECT_EQ(150000u - 102400u, chunkOf(frames[4]).payload.size());
}

TEST_F(NvrControlTest, ReceivedRequestsAndResponsesAreQueuedAndAnythingElseDropped) {
    // The first three are to be dropped, for an unknown type, text that is not JSON and an unknown
    // message name. The last two are valid and must come out in this order.
    const json steps = json::array({
        json{{"send", R"({"type":"report","msg":"index","uuid":"r"})"}},
        json{{"send", "not json"}},
        json{{"send", R"({"type":"request","msg":"nope","uuid":"n"})"}},
        json{{"send", R"({"type":"response","msg":"connection_OK","uuid":"0","errorCode":0})"}},
        json{{"send", R"({"type":"request","msg":"segmentMetadata","uuid":"m","args":{"segmentId":5}})"}},
    });
    orvtest::WsPeer peer(peerOptions({{"steps", steps}}));
    NvrControl channel;
    // Receiving from an empty queue throws, which is why the loops below ask hasMessages() first.
    // Before connecting, nothing can have arrived.
    EXPECT_THROW(channel.receiveMsg(), std::logic_error);
    connectTo(channel);
    std::vector<std::shared_ptr<NvrControlBaseMsg>> got;
    // The result is not checked here; the count asserted after the loops decides.
    orvtest::waitFor(
        [&] {
            while (channel.hasMessages()) got.push_back(channel.receiveMsg());
            return got.size() >= 2;
        },
        20s);
    // Gives a surplus message time to show up, so that the exact count below means something.
    std::this_thread::sleep_for(200ms);
    while (channel.hasMessages()) got.push_back(channel.receiveMsg());
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(NvrControlMsgType::Response, got[0]->getType());
    EXPECT_EQ(NvrControlMsgName::Connection, got[0]->getName());
    EXPECT_EQ(NvrControlMsgType::Request, got[1]->getType());
    EXPECT_EQ("m", got[1]->getUuid());
    EXPECT_EQ(5, got[1]->getArgs()["segmentId"]);
}

TEST_F(NvrControlTest, ATransferCutOffByALostConnectionIsNotResumedOnTheNextOne) {
    // One script per connection: the first receives something and then drops the link, the second
    // has no steps and stays open for the marker.
    orvtest::WsPeer peer(peerOptions(
        {{"connections", json::array({json::array({json{{"recv", true}}, json{{"drop", true}}}), json::array()})}}));
    NvrControl channel;
    connectTo(channel);
    // Far more than one message, so the drop comes while chunks are still waiting.
    const size_t size = 20 * 1024 * 1024;
    orvtest::writeFile(dir.file("big"), randomBytes(size, 9));
    channel.sendFile(dir.file("big"), static_cast<uint32_t>(size));
    ASSERT_TRUE(orvtest::waitFor([&] { return !channel.connected.load(); }, 20s));
    // Checked before connecting again: the loss itself must clear the transfer, not the next
    // connection.
    EXPECT_TRUE(orvtest::waitFor([&] { return channel.txMessages.emptyTransfers(); }, 5s));
    connectTo(channel);
    // Bounds the wait on the new connection, where otherwise no frame is expected at all.
    channel.sendMsg(marker("second"));
    const auto frames = framesUntil(peer, "\"second\"");
    for (const auto& f : frames) {
        // The record spans both connections, and chunks on the first are legitimate, so only those
        // numbered 2 count as failures.
        EXPECT_FALSE(f.conn == 2 && f.binary) << "chunk on the new connection";
    }
}

}  // namespace
