// The NVR client as the recorder service meets it: the link (answered with code 0,
// code 5 or not at all), the index, segment description and segment content
// requests over segment files with chosen times, and the low-space stop on a small
// tmpfs. Recording goes to a stand-in channel; the real muxer has its own test.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NvrManagerRig.h"

namespace {

using namespace nvrtest;

class NvrManagerTest : public NvrManagerFixture {};

TEST_F(NvrManagerTest, AcceptedLinkServesRequestsAndRecordingRunsOnMuxChannelOne) {
    orvtest::WsPeer peer(acceptingPeer());
    start();
    waitServing(peer);
    const json answer = ask(peer, request("index", "i1", {{"startDate", date(kT0)}, {"endDate", date(kT0)},
                                                          {"maxEntries", 1}, {"offset", 0}}));
    EXPECT_EQ(0, answer["errorCode"]);
    EXPECT_EQ(1u, connectionRequests(peer));
    EXPECT_EQ(1, fake->muxChannel);
    EXPECT_EQ(0, fake->fileFormat);
    EXPECT_EQ(30, fake->segmentSeconds);
    EXPECT_TRUE(fake->channel->recording);
    const std::string prefix = fake->channel->prefix;
    // rfind with position 0 looks only at the start of the string, so a result of 0 means the
    // prefix begins with the segment directory and "/s".
    EXPECT_EQ(0u, prefix.rfind(segments + "/s", 0)) << prefix;
    EXPECT_EQ('_', prefix.back());
    // The prefix has the form directory, "/s", start time in seconds, "_". Skipping the
    // directory's length plus 2 lands on the first digit, and stol stops by itself at the
    // underscore.
    const long started = std::stol(prefix.substr(segments.size() + 2));
    EXPECT_LE(std::labs(started - static_cast<long>(std::time(nullptr))), 60);
    // Destroying the manager has to stop the recording before reset returns, since the next line
    // checks it without waiting.
    manager.reset();
    EXPECT_FALSE(fake->channel->recording);
}

// Refused (code 5) or unanswered: the camera keeps announcing itself about once a
// second and serves nothing meanwhile.
TEST_F(NvrManagerTest, RefusedOrUnansweredLinkRepeatsTheConnectionRequestAndServesNothing) {
    // The message name still says connection_OK; only the code 5 makes this a refusal, so the
    // client has to go by the code.
    const json refused = {{"type", "response"}, {"msg", "connection_OK"}, {"uuid", "0"}, {"errorCode", 5}};
    // The first peer refuses the first two connection requests and then falls silent, the second
    // has no steps at all. Both must lead to the same behaviour.
    const json scripts[] = {
        peerOptions({{"steps", json::array({json{{"recv", true}}, json{{"send", refused.dump()}},
                                            json{{"recv", true}}, json{{"send", refused.dump()}}})}}),
        peerOptions({})};
    for (const auto& script : scripts) {
        SCOPED_TRACE(script.dump());
        orvtest::WsPeer peer(script);
        start();
        // Once the first announcement has arrived the socket is open, so the index request below
        // does reach a client whose link is not accepted.
        ASSERT_TRUE(orvtest::waitFor([&] { return peer.received().size() >= 1; }, 30s));
        peer.send(request("index", "never", {{"startDate", date(kT0)}, {"endDate", date(kT0)},
                                             {"maxEntries", 1}, {"offset", 0}})
                      .dump());
        EXPECT_TRUE(orvtest::waitFor([&] { return peer.received().size() >= 3; }, 10s));
        // Every message received is a connection request, so nothing else slipped out, neither an
        // answer nor an error for the index request.
        EXPECT_EQ(peer.received().size(), connectionRequests(peer));
        EXPECT_GE(connectionRequests(peer), 3u);
        EXPECT_TRUE(responses(peer, "never").empty());
        // The peer lives only for this round of the loop, so the manager goes first; the next
        // round's start() then begins with a new client.
        manager.reset();
    }
}

TEST_F(NvrManagerTest, IndexAnswersTheRangeInPagesAndRefusesBadArguments) {
    // 1001 segments 30 s apart: ids kT0, kT0 + 30, ...
    for (int i = 0; i < 1001; ++i) segmentFile(segments + "/s_" + std::to_string(i) + ".ts", 0, kT0 + 30 + 30 * i);
    orvtest::WsPeer peer(acceptingPeer());
    start();
    waitServing(peer);
    // A null leaves its key out of the request altogether, which is how the "noStart" and
    // "noOffset" rows are made. Any other value goes in with the type it has, so a row can also
    // send a number for a date or a text for a count.
    const auto index = [&](const std::string& uuid, const json& start, const json& end, const json& maxEntries,
                           const json& offset) {
        json args = json::object();
        if (!start.is_null()) args["startDate"] = start;
        if (!end.is_null()) args["endDate"] = end;
        if (!maxEntries.is_null()) args["maxEntries"] = maxEntries;
        if (!offset.is_null()) args["offset"] = offset;
        return ask(peer, request("index", uuid, args));
    };
    // The files run from i = 0 to 1000 and an id is the file time less 30 s, so the last id is kT0
    // + 30 * 1000 and this range holds all 1001 segments.
    const std::string all0 = date(kT0), allEnd = date(kT0 + 30 * 1000);
    struct Row {
        const char* uuid;
        json start, end, maxEntries, offset;
        int code;
        const char* error;
        size_t returned, total;
        time_t firstId;
    };
    // Both ends of the range count: kT0 + 30 to kT0 + 90 finds 30, 60 and 90, while 31 to 89 finds
    // only 60. A page never exceeds 1000 entries, and maxEntries 0 asks for that maximum. An
    // offset equal to the total (1001) is a valid empty page, one more is an error. Where nothing
    // is returned, firstId is not looked at.
    const Row rows[] = {
        {"range", date(kT0 + 30), date(kT0 + 90), 10, 0, 0, "", 3, 3, kT0 + 30},
        {"inner", date(kT0 + 31), date(kT0 + 89), 10, 0, 0, "", 1, 1, kT0 + 60},
        {"page", all0, allEnd, 5, 10, 0, "", 5, 1001, kT0 + 300},
        {"max0", all0, allEnd, 0, 0, 0, "", 1000, 1001, kT0},
        {"max1001", all0, allEnd, 1001, 0, 0, "", 1000, 1001, kT0},
        {"tail", all0, allEnd, 0, 1000, 0, "", 1, 1001, kT0 + 30000},
        {"offEq", all0, allEnd, 10, 1001, 0, "", 0, 1001, 0},
        {"offOver", all0, allEnd, 10, 1002, 1, "Invalid offset value", 0, 0, 0},
        {"offNeg", all0, allEnd, 10, -1, 1, "Invalid offset value", 0, 0, 0},
        {"backwards", date(kT0 + 90), date(kT0 + 30), 10, 0, 1, "Invalid datetime range", 0, 0, 0},
        {"empty", date(kT0 - 3600), date(kT0 - 1), 10, 0, 0, "", 0, 0, 0},
        {"noStart", nullptr, allEnd, 10, 0, 1, "startDate argument not found or with invalid type", 0, 0, 0},
        {"endNum", all0, 5, 10, 0, 1, "endDate argument not found or with invalid type", 0, 0, 0},
        {"maxText", all0, allEnd, "10", 0, 1, "maxEntries argument not found or with invalid type", 0, 0, 0},
        {"noOffset", all0, allEnd, 10, nullptr, 1, "offset argument not found or with invalid type", 0, 0, 0},
        {"badDate", "2024-13-01", allEnd, 10, 0, 1, "Invalid startDate value, expected YYYY-MM-DDTHH:MM:SS", 0, 0,
         0},
        {"trailing", all0, allEnd + "Z", 10, 0, 1, "Invalid endDate value, expected YYYY-MM-DDTHH:MM:SS", 0, 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.uuid);
        const json a = index(row.uuid, row.start, row.end, row.maxEntries, row.offset);
        EXPECT_EQ("index", a["msg"]);
        EXPECT_EQ(row.code, a["errorCode"]);
        if (row.code != 0) {
            // value() gives an empty string when the key is absent, so an error answer without a
            // description fails the comparison instead of throwing.
            EXPECT_EQ(row.error, a.value("errorDescription", ""));
            EXPECT_FALSE(a.contains("args"));
            continue;
        }
        const json& args = a["args"];
        EXPECT_EQ(30, args["segmentDuration"]);
        // In the answer maxEntries is the number of ids returned, not the number asked for: "max0"
        // sends 0 and reads back 1000, "tail" sends 0 and reads back 1. totalEntries counts the
        // whole range regardless of the page.
        EXPECT_EQ(row.returned, args["maxEntries"].get<size_t>());
        EXPECT_EQ(row.total, args["totalEntries"].get<size_t>());
        EXPECT_EQ(row.offset, args["offset"]);
        // This has to be an ASSERT, because the checks below index into the list.
        ASSERT_EQ(row.returned, args["segmentId"].size());
        if (row.returned > 0) {
            EXPECT_EQ(row.firstId, args["segmentId"][0].get<time_t>());
        }
        // The ids come in ascending order with none left out, each 30 s after the one before.
        // Starting at 1 leaves lists of zero or one id unchecked.
        for (size_t i = 1; i < args["segmentId"].size(); ++i)
            EXPECT_EQ(args["segmentId"][i - 1].get<time_t>() + 30, args["segmentId"][i].get<time_t>());
    }
    const json noArgs = ask(peer, request("index", "noArgs"));
    EXPECT_EQ("Arguments in message not found", noArgs["errorDescription"]);
}

// An id is the file's finishing time less the 30 s segment length, so the file finished at kT0 +
// 30 is asked for as kT0.
TEST_F(NvrManagerTest, MetadataAndDataDescribeAndSendTheSegment) {
    segmentFile(segments + "/s1_000000.ts", 250000, kT0 + 30);
    segmentFile(segments + "/s1_000001.ts", 0, kT0 + 60);
    // Finished in the same second as the first: both stay reachable.
    segmentFile(segments + "/s1_000002.ts", 1000, kT0 + 30);
    orvtest::WsPeer peer(acceptingPeer());
    start();
    waitServing(peer);

    json a = ask(peer, request("segmentMetadata", "m1", {{"segmentId", kT0}}));
    EXPECT_EQ(0, a["errorCode"]);
    // 250000 bytes in chunks of 102400 make two full chunks and a last one of 45200, hence 3.
    EXPECT_EQ((json{{"segmentId", kT0}, {"segmentName", "s1_000000.ts"}, {"segmentDuration", 30},
                    {"sizeInBytes", 250000}, {"chunkSizeInBytes", 102400}, {"totalChunks", 3}}),
              a["args"]);
    // An empty file is still a known segment: it is answered without an error and has no chunks,
    // not one empty chunk.
    a = ask(peer, request("segmentMetadata", "m2", {{"segmentId", kT0 + 30}}));
    EXPECT_EQ(0, a["args"]["totalChunks"]);
    EXPECT_EQ(0, a["args"]["sizeInBytes"]);
    // The third file would also get kT0, which is taken, so it is found under the next free
    // second, kT0 + 1.
    a = ask(peer, request("segmentMetadata", "m3", {{"segmentId", kT0 + 1}}));
    EXPECT_EQ("s1_000002.ts", a["args"]["segmentName"]);
    EXPECT_EQ(1000, a["args"]["sizeInBytes"]);
    // A number written as text is refused for its type and never looked up, so its error differs
    // from that of an unknown id.
    a = ask(peer, request("segmentMetadata", "m4", {{"segmentId", "1"}}));
    EXPECT_EQ("SegmentId argument not found or with invalid type", a["errorDescription"]);
    a = ask(peer, request("segmentMetadata", "m5", {{"segmentId", 12345}}));
    EXPECT_EQ(1, a["errorCode"]);
    EXPECT_EQ("Segment not found", a["errorDescription"]);

    // Unknown id: the error and no chunk.
    a = ask(peer, request("segmentData", "d0", {{"segmentId", 12345}}));
    EXPECT_EQ(1, a["errorCode"]);
    EXPECT_EQ("Segment not found", a["errorDescription"]);
    for (const auto& f : peer.frames()) EXPECT_FALSE(f.binary);

    // Known id: the answer first, then the chunks, the bytes intact.
    const json args = {{"segmentId", kT0}};
    a = ask(peer, request("segmentData", "d1", args));
    EXPECT_EQ(0, a["errorCode"]);
    EXPECT_EQ(args, a["args"]);
    std::vector<orvtest::WsFrame> frames;
    ASSERT_TRUE(orvtest::waitFor(
        [&] {
            // The last snapshot stays in the outer variable, and the order of its text and binary
            // frames is what the loop below checks.
            frames = peer.frames();
            size_t binary = 0;
            for (const auto& f : frames) binary += f.binary ? 1 : 0;
            return binary >= 3;
        },
        20s));
    bool answered = false;  // a chunk must never come before the answer
    std::string joined;
    std::vector<uint32_t> indexes;
    for (size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].binary) {
            const Chunk c = chunkOf(frames[i]);
            indexes.push_back(c.index);
            joined += c.payload;
            EXPECT_TRUE(answered) << "chunk " << c.index << " before the answer";
        } else if (frames[i].data.find("\"d1\"") != std::string::npos) {
            answered = true;
        }
    }
    EXPECT_EQ((std::vector<uint32_t>{0, 1, 2}), indexes);
    // EXPECT_EQ would print both strings on a mismatch, here 250000 bytes each; comparing first
    // keeps a failure readable.
    EXPECT_TRUE(joined == orvtest::readFile(segments + "/s1_000000.ts"));

    // A segment gone from the disk since it was indexed: refused, nothing sent.
    ASSERT_EQ(0, ::unlink((segments + "/s1_000002.ts").c_str()));
    a = ask(peer, request("segmentData", "d2", {{"segmentId", kT0 + 1}}));
    EXPECT_EQ(1, a["errorCode"]);
    EXPECT_EQ("Segment could not be read", a["errorDescription"]);
    // That nothing arrives cannot be waited for, so a stray chunk gets 300 ms to show up. The
    // count must then still be the three chunks of "d1".
    std::this_thread::sleep_for(300ms);
    size_t binary = 0;
    for (const auto& f : peer.frames()) binary += f.binary ? 1 : 0;
    EXPECT_EQ(3u, binary);
}

TEST_F(NvrManagerTest, FinishedSegmentsAreIndexedAndLowSpaceStopsRecordingForGood) {
    // The sandbox runs us as root in a mount namespace of our own.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a tmpfs";
    // The mount covers the segment directory, so it has to be in place before start() for the
    // manager to see the small file system.
    ASSERT_EQ(0, ::mount("tmpfs", segments.c_str(), "tmpfs", 0, "size=25m")) << std::strerror(errno);
    orvtest::WsPeer peer(acceptingPeer());
    start();
    waitServing(peer);
    auto& channel = *fake->channel;
    ASSERT_TRUE(orvtest::waitFor([&] { return channel.recording.load(); }, 5s));

    // 25 MiB with 1 MiB used: still room. A file finished at T gets the id T - 30.
    const time_t now = std::time(nullptr);
    segmentFile(segments + "/a.ts", 1024 * 1024, now);
    channel.finish(segments + "/a.ts");
    json a = ask(peer, request("segmentMetadata", "a", {{"segmentId", now - 30}}));
    EXPECT_EQ("a.ts", a["args"]["segmentName"]);
    // A report the recorder cannot read is logged on the channel's thread; nothing ends.
    channel.finish(segments + "/vanished.ts");
    // The log is checked without a wait, so the bad report has to be dealt with before finish()
    // returns.
    EXPECT_TRUE(log.contains("NVR segment not recorded"));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(channel.recording);
    EXPECT_EQ(0, channel.stops);

    // 6 MiB more leaves 18 MiB: at most 20 MiB free stops the recording.
    segmentFile(segments + "/b.ts", 6 * 1024 * 1024, now + 30);
    // The file that brings the free space down to the limit is itself complete and must still be
    // indexed; its id is now + 30 - 30, that is now.
    channel.finish(segments + "/b.ts");
    EXPECT_TRUE(orvtest::waitFor([&] { return !channel.recording.load(); }, 5s));
    // Leaves time for a restart to happen. With one start and one stop afterwards, the recording
    // has stayed off.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(1, channel.starts);
    EXPECT_EQ(1, channel.stops);
    a = ask(peer, request("segmentMetadata", "b", {{"segmentId", now}}));
    EXPECT_EQ("b.ts", a["args"]["segmentName"]);
    manager.reset();
    // Recording had already stopped for lack of space, so destroying the manager must not stop the
    // channel a second time.
    EXPECT_EQ(1, channel.stops);
    ::umount(segments.c_str());
}

}  // namespace
