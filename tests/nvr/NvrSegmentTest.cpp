// Real recording: the NVR client over the clip recorder, the encoders and the host
// kit's muxer writes 30 s segments; the service lists one by index, fetches it in
// chunks, and ffprobe reads the reassembled file whole.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "AudioEncoder.h"
#include "ClipRig.h"
#include "ClipRecorder.h"
#include "DeviceManager.h"
#include "NvrFixture.h"
#include "NvrManager.h"
#include "VideoEncoder.h"
#include "mediakit_audio_test.h"
#include "mediakit_test.h"

namespace {

using namespace nvrtest;

// Gives the form the index request expects, in local time. SetUp sets the zone to UTC, so no clock
// change can shift the range.
std::string date(time_t t) {
    char buf[32];
    struct tm tm {};
    localtime_r(&t, &tm);
    std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
    return buf;
}

class NvrSegmentTest : public NvrTest {
protected:
    // localtime_r need not look at TZ again by itself, so tzset has to follow the setenv for
    // date() to use UTC.
    void SetUp() override {
        NvrTest::SetUp();
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        mediakit_test::reset();
        mediakit_test::setAiSourceSine(0, 0, 440, 12000);
    }
    void TearDown() override {
        mediakit_test::reset();
        NvrTest::TearDown();
    }
    // Declared in the fixture, so the fetched copy is still there for ffprobe after the manager
    // has been destroyed.
    orvtest::TempDir dir;
};

TEST_F(NvrSegmentTest, ThirtySecondSegmentIsListedFetchedAndReadWholeByFfprobe) {
    const json ok = {{"type", "response"}, {"msg", "connection_OK"}, {"uuid", "0"}, {"errorCode", 0}};
    orvtest::WsPeer peer(peerOptions({{"steps", json::array({json{{"recv", true}}, json{{"send", ok.dump()}}})}}));
    // Taken before anything records, which makes it a lower bound for every segment's finishing
    // time.
    const time_t before = std::time(nullptr);
    {
        // The encoders, the recorder and the manager live only in this block, so that the user
        // count after it is taken when all of them are gone.
        auto video = std::make_shared<VideoEncoder>(cliptest::videoDocument(), false, false);
        auto audio = std::make_shared<AudioEncoder>(cliptest::audioDocument());
        auto recorder = std::make_shared<ClipRecorder>(video, 1, audio, 1, 0);
        NvrManager manager(recorder, dir.file("nvr"));

        // The only scripted send is the acceptance, so once something was sent the link has been
        // answered and requests may follow.
        ASSERT_TRUE(orvtest::waitFor([&] { return !peer.sent().empty(); }, 30s));
        // The first segment is finished some 30 s after the encoders start.
        std::vector<json> ids;
        json listed;
        // The answer is found by its uuid among everything received so far, so each request needs
        // a uuid of its own; a repeated one would find the old answer. After 20 s without an
        // answer the result is null.
        const auto ask = [&](const json& req) {
            const std::string uuid = req["uuid"];
            peer.send(req.dump());
            json answer;
            EXPECT_TRUE(orvtest::waitFor(
                [&] {
                    for (const auto& text : peer.received()) {
                        // With exceptions turned off, a text that is not JSON gives a discarded
                        // value, which is not an object and is passed over.
                        const json j = json::parse(text, nullptr, false);
                        if (j.is_object() && j.value("uuid", "") == uuid) {
                            answer = j;
                            return true;
                        }
                    }
                    return false;
                },
                20s));
            return answer;
        };
        int round = 0;
        ASSERT_TRUE(orvtest::waitFor(
            [&] {
                // Every poll takes a new uuid, i0, i1 and so on. The range reaches from 120 s
                // before the start to 600 s after it, well past the 150 s this wait may last.
                listed = ask({{"type", "request"}, {"msg", "index"}, {"uuid", "i" + std::to_string(round++)},
                              {"args",
                               {{"startDate", date(before - 120)}, {"endDate", date(before + 600)},
                                {"maxEntries", 0}, {"offset", 0}}}});
                if (listed["args"]["totalEntries"] != 0) return true;
                std::this_thread::sleep_for(2s);
                return false;
            },
            150s))
            << "no segment finished";
        const json& args = listed["args"];
        ASSERT_GE(args["segmentId"].size(), 1u);
        const int64_t id = args["segmentId"][0];
        // An id is the finishing time less 30 s, and no segment can finish before the test began,
        // so before - 30 is the smallest possible id.
        EXPECT_GE(id, before - 30);

        const json meta = ask({{"type", "request"}, {"msg", "segmentMetadata"}, {"uuid", "m"},
                               {"args", {{"segmentId", id}}}});
        ASSERT_EQ(0, meta["errorCode"]);
        const std::string name = meta["args"]["segmentName"];
        const size_t size = meta["args"]["sizeInBytes"];
        const uint32_t total = meta["args"]["totalChunks"];
        EXPECT_EQ(0u, name.rfind("s", 0));
        EXPECT_NE(std::string::npos, name.find(".ts"));
        EXPECT_EQ(NvrControl::chunksFor(size), total);

        const json data = ask({{"type", "request"}, {"msg", "segmentData"}, {"uuid", "d"},
                               {"args", {{"segmentId", id}}}});
        ASSERT_EQ(0, data["errorCode"]);
        std::vector<orvtest::WsFrame> chunks;
        ASSERT_TRUE(orvtest::waitFor(
            [&] {
                // frames() returns the whole record each time, so without the clear every look
                // would add the earlier chunks again.
                chunks.clear();
                for (auto& f : peer.frames())
                    if (f.binary) chunks.push_back(std::move(f));
                return chunks.size() >= total;
            },
            30s));
        std::string joined;
        for (uint32_t i = 0; i < chunks.size(); ++i) {
            const Chunk c = chunkOf(chunks[i]);
            // Chunks must arrive in order, since they are joined as they come: the index has to
            // equal the place in the list.
            EXPECT_EQ(i, c.index);
            joined += c.payload;
        }
        ASSERT_EQ(size, joined.size());
        EXPECT_TRUE(joined == orvtest::readFile(dir.file("nvr") + "/" + name));
        orvtest::writeFile(dir.file("fetched.ts"), joined);
    }
    // With the block left, the count must be back at 0, so none of the destroyed objects still
    // holds a use of the system.
    EXPECT_EQ(0, DeviceManager::systemUserCount());

    // ffprobe reads the fetched copy to its end: H.265 video lasting about 30 s.
    std::string out;
    // Counting packets makes ffprobe read the file through instead of only its headers, and the
    // exit code must be 0.
    ASSERT_EQ(0, orvtest::run({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets",
                               "-show_entries", "stream=codec_name,nb_read_packets:format=duration", "-of",
                               "default=noprint_wrappers=1", dir.file("fetched.ts")},
                              &out))
        << out;
    EXPECT_NE(std::string::npos, out.find("codec_name=hevc")) << out;
    const size_t at = out.find("duration=");
    ASSERT_NE(std::string::npos, at) << out;
    // 9 is the length of "duration=", and atof stops at the end of the number; the 16 further down
    // skips "nb_read_packets=" in the same way.
    const double duration = std::atof(out.c_str() + at + 9);
    EXPECT_GT(duration, 25.0) << out;
    EXPECT_LT(duration, 35.0) << out;
    const size_t packets = out.find("nb_read_packets=");
    ASSERT_NE(std::string::npos, packets) << out;
    // 30 s at 20 pictures a second come to about 600 packets, so 400 leaves room for a shorter
    // segment but not for one with large gaps.
    EXPECT_GT(std::atoi(out.c_str() + packets + 16), 400) << out;  // 20 pictures a second
}

}  // namespace
