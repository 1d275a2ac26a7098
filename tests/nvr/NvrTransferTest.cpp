// Segment transfers as the recorder service sees them through the real channel: every
// "segmentData" answer ahead of its file's first chunk, at most four transfers pending
// while the service does not read, and a step that keeps failing logged at a paced rate.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "NvrManagerRig.h"

namespace {

using namespace nvrtest;

class NvrTransferTest : public NvrManagerFixture {
protected:
    struct Segment {
        time_t id;
        std::string data;
    };
    // A segment file with the given id and size; its bytes differ from every other's.
    Segment addSegment(const std::string& name, time_t id, size_t size) {
        const std::string path = segments + "/" + name;
        segmentFile(path, size, id + 30);
        return Segment{id, orvtest::readFile(path)};
    }
    static size_t binaryFrames(const std::vector<orvtest::WsFrame>& frames) {
        size_t n = 0;
        for (const auto& f : frames) n += f.binary ? 1 : 0;
        return n;
    }
    // The answer among the frames with this uuid, or null.
    static json answerIn(const orvtest::WsFrame& frame, const std::string& uuid) {
        if (frame.binary) return nullptr;
        const json j = json::parse(frame.data, nullptr, false);
        if (j.is_object() && j.value("type", "") == "response" && j.value("uuid", "") == uuid) return j;
        return nullptr;
    }
};

// The service thread must never get a chunk out before the answer that announces it:
// fifty requests, each answered and then sent, one transfer after another.
TEST_F(NvrTransferTest, EachAnswerComesBeforeItsFilesFirstChunk) {
    constexpr int kRequests = 50;
    std::vector<Segment> files;
    size_t chunks = 0;
    for (int i = 0; i < kRequests; ++i) {
        // Every third file takes two chunks.
        const size_t size = i % 3 == 0 ? 150000 : 1000 + static_cast<size_t>(i);
        files.push_back(addSegment("s_" + std::to_string(i) + ".ts", kT0 + 30 * i, size));
        chunks += NvrControl::chunksFor(size);
    }
    orvtest::WsPeer peer(acceptingPeer());
    start();
    waitServing(peer);
    for (int i = 0; i < kRequests; ++i) {
        ASSERT_TRUE(peer.send(request("segmentData", "d" + std::to_string(i), {{"segmentId", files[i].id}}).dump()));
    }
    std::vector<orvtest::WsFrame> frames;
    const auto answers = [](const std::vector<orvtest::WsFrame>& fs) {
        size_t n = 0;
        for (const auto& f : fs) {
            if (f.binary) continue;
            const json j = json::parse(f.data, nullptr, false);
            if (j.is_object() && j.value("type", "") == "response" && j.value("uuid", "").rfind('d', 0) == 0) ++n;
        }
        return n;
    };
    ASSERT_TRUE(orvtest::waitFor(
        [&] {
            frames = peer.frames();
            return binaryFrames(frames) >= chunks && answers(frames) >= kRequests;
        },
        60s))
        << binaryFrames(frames) << " of " << chunks << " chunks, " << answers(frames) << " answers";
    std::map<int, size_t> answerAt;
    std::vector<std::pair<int, size_t>> firstChunks;  // file, position
    int current = -1;
    uint32_t expectedIndex = 0;
    std::string received;
    for (size_t pos = 0; pos < frames.size(); ++pos) {
        const auto& f = frames[pos];
        if (!f.binary) {
            for (int i = 0; i < kRequests; ++i) {
                const json a = answerIn(f, "d" + std::to_string(i));
                if (a.is_null()) continue;
                EXPECT_EQ(0, a["errorCode"]) << a.dump();
                answerAt.emplace(i, pos);
            }
            continue;
        }
        const Chunk c = chunkOf(f);
        if (c.index == 0) {
            // A new transfer: which file starts with these bytes?
            if (current >= 0) {
                EXPECT_TRUE(files[current].data == received) << "file " << current << " cut short";
            }
            current = -1;
            for (int i = 0; i < kRequests; ++i)
                if (files[i].data.compare(0, c.payload.size(), c.payload) == 0) current = i;
            ASSERT_GE(current, 0) << "chunk of no known file at frame " << pos;
            firstChunks.emplace_back(current, pos);
            received.clear();
            expectedIndex = 0;
        }
        ASSERT_GE(current, 0);
        EXPECT_EQ(expectedIndex, c.index);
        ++expectedIndex;
        received += c.payload;
    }
    if (current >= 0) {
        EXPECT_TRUE(files[current].data == received);
    }
    ASSERT_EQ(static_cast<size_t>(kRequests), answerAt.size());
    ASSERT_EQ(static_cast<size_t>(kRequests), firstChunks.size());
    for (size_t k = 0; k < firstChunks.size(); ++k) {
        const int file = firstChunks[k].first;
        EXPECT_EQ(static_cast<int>(k), file) << "transfers out of order";
        EXPECT_LT(answerAt[file], firstChunks[k].second) << "chunk 0 of file " << file << " before its answer";
    }
}

// While the service reads nothing, a large file holds the head of the queue: four
// transfers are taken and the rest refused. Once the service reads again, every
// accepted file arrives whole, and a new request is taken again.
TEST_F(NvrTransferTest, AtMostFourTransfersPendAndTheRestAreRefused) {
    // About twice what the socket buffers and the peer's own queue swallow.
    const Segment big = addSegment("big.ts", kT0, 12 * 1024 * 1024);
    std::vector<Segment> small;
    for (int i = 1; i <= 8; ++i) small.push_back(addSegment("small_" + std::to_string(i) + ".ts", kT0 + 30 * i, 2000));
    json steps = json::array({json{{"recv", true}}, json{{"send", connectionOk().dump()}}});
    steps.push_back(json{{"send", request("segmentData", "t0", {{"segmentId", big.id}}).dump()}});
    for (int i = 1; i <= 7; ++i)
        steps.push_back(
            json{{"send", request("segmentData", "t" + std::to_string(i), {{"segmentId", small[i - 1].id}}).dump()}});
    // Reads nothing more until every request has been handled (one each 100 ms).
    steps.push_back(json{{"sleep_ms", 4000}});
    orvtest::WsPeer peer(peerOptions({{"steps", steps}}));
    start();

    // The answers by uuid and the files as their chunks arrived, from one read of the
    // peer's record (it holds every chunk, so each look is kept to one read).
    std::map<std::string, json> answers;
    std::vector<std::string> files;
    const auto look = [&] {
        answers.clear();
        files.clear();
        for (const auto& f : peer.frames()) {
            if (f.binary) {
                const Chunk c = chunkOf(f);
                if (c.index == 0) files.emplace_back();
                if (!files.empty()) files.back() += c.payload;
                continue;
            }
            const json j = json::parse(f.data, nullptr, false);
            if (j.is_object() && j.value("type", "") == "response") answers.emplace(j.value("uuid", ""), j);
        }
    };
    const auto waitLook = [&](const std::function<bool()>& done) {
        return orvtest::waitFor(
            [&] {
                look();
                if (done()) return true;
                std::this_thread::sleep_for(200ms);
                return false;
            },
            60s);
    };
    ASSERT_TRUE(waitLook([&] { return answers.size() >= 8 && files.size() >= 4 && files[0].size() == big.data.size(); }));
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        const json& a = answers["t" + std::to_string(i)];
        EXPECT_EQ("segmentData", a["msg"]);
        if (i < 4) {
            EXPECT_EQ(0, a["errorCode"]);
        } else {
            EXPECT_EQ(1, a["errorCode"]);
            EXPECT_EQ("Too many segment transfers pending", a.value("errorDescription", ""));
        }
    }
    // The four accepted files, whole and in order: the big one, then small 1 to 3.
    ASSERT_EQ(4u, files.size());
    EXPECT_TRUE(files[0] == big.data);
    for (int i = 1; i < 4; ++i) EXPECT_TRUE(files[i] == small[i - 1].data) << i;

    // The queue has emptied: a new request is taken and sent.
    ASSERT_TRUE(peer.send(request("segmentData", "t8", {{"segmentId", small[7].id}}).dump()));
    ASSERT_TRUE(waitLook([&] { return answers.count("t8") && files.size() >= 5; }));
    EXPECT_EQ(0, answers["t8"]["errorCode"]);
    EXPECT_TRUE(files[4] == small[7].data);
}

// A step that fails on every tick (here the connection request cannot be written)
// is logged once, then at most once per interval with the count of quiet failures.
TEST_F(NvrTransferTest, AStepThatKeepsFailingIsLoggedAtAPacedRate) {
    settings().set("dovrak_mac", "\xff\xfe");  // not UTF-8: no request can carry it
    orvtest::WsPeer peer(acceptingPeer());
    start();
    const auto failures = [&] {
        size_t n = 0;
        for (const auto& line : log.lines())
            if (line.find("NVR Manager step failed: ") != std::string::npos) ++n;
        return n;
    };
    ASSERT_TRUE(orvtest::waitFor([&] { return failures() >= 1; }, 30s)) << "the step never failed";
    ASSERT_TRUE(orvtest::waitFor([&] { return log.contains("more failures since the last report"); }, 20s))
        << failures() << " lines";
    // The failures went on every tick meanwhile, but only two lines were written.
    EXPECT_EQ(2u, failures());
    EXPECT_TRUE(peer.received().empty());
}

}  // namespace
