// The whole clip chain in real time: the clip manager over the clip recorder,
// the real encoders and the kit's muxer, uploading to the test kit's HTTPS
// peer. A motion event, and a second one, give a clip whose segments ffprobe
// reads and whose metadata tells the same story.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "ClipManager.h"
#include "ClipRig.h"
#include "ClipRecorder.h"
#include "DeviceManager.h"
#include "Multipart.h"
#include "PersistenceManager.h"
#include "TestKit.h"
#include "TestSupport.h"
#include "mediakit_audio_test.h"
#include "mediakit_test.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using cliptest::ffprobe;
using cliptest::firstLine;

// The key is expected in the upload's token header and must not turn up in the log; the address is
// expected in the metadata of both segments.
const char* const kKey = "K7dQ2mX9pL4vR8sT1wZ3";
const char* const kMac = "AA:BB:CC:00:11:22";

// Uses the wall clock because the result is compared with the dates in the metadata, which are
// milliseconds since the epoch; a steady clock has no such origin.
int64_t wallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A folder that cannot be opened yields an empty iteration through the error code instead of an
// exception, so it counts as 0 files.
size_t filesOfClip(const std::string& dir, const std::string& prefix) {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        if (e.path().filename().string().rfind(prefix, 0) == 0) ++n;
    return n;
}

// Follows one clip from pre-buffering through two motion events to its uploads, then checks the
// received files against their metadata. The times recorded on the way are the bounds for the
// dates checked at the end.
TEST(ClipEndToEnd, MotionEventGivesUploadedSegmentsWithMatchingMetadata) {
    mediakit_test::reset();
    mediakit_test::setAiSourceSine(0, 0, 440, 12000);
    orvtest::ScopedBootEnv env;
    orvtest::LogCapture log;
    orvtest::TempDir dir;
    const std::string clipDir = dir.path() + "/clips/";

    // Just this one route answers 201; a request with another method or path gets 404.
    orvtest::HttpsPeer peer({{"routes", json::array({{{"method", "POST"}, {"path", "/videoclips/camera"},
                                                       {"status", 201}}})},
                             {"default", {{"status", 404}}}});
    // The settings are in place before the manager is built, because its alarm state is checked
    // straight after construction. A last index of 6 makes the first clip number 7.
    PersistenceManager& settings = PersistenceManager::getInstance();
    settings.set("server_addr", "localhost:" + std::to_string(peer.port()));
    settings.set("token_service_key", kKey);
    settings.set("dovrak_mac", kMac);
    settings.set("system_alarmed", "1");
    settings.set("alarm_active", "0");
    settings.set("last_clip_index", "6");

    auto video = std::make_shared<VideoEncoder>(cliptest::videoDocument(), false, false);
    auto audio = std::make_shared<AudioEncoder>(cliptest::audioDocument());
    auto recorder = std::make_shared<ClipRecorder>(video, 1, audio, 1, 0);

    ClipManager::Options options;
    options.clipDir = clipDir;
    auto manager = std::make_unique<ClipManager>(recorder, options);
    EXPECT_TRUE(manager->isSystemAlarmed());
    EXPECT_FALSE(manager->isAlarmActive());

    // Pre-buffering: the muxer is writing the first segment of clip index 7.
    ASSERT_TRUE(orvtest::waitFor(
        [&] {
            // The audio encoder's start shows in the kit's call log, which tells the test that the
            // stream is really running and not merely asked for.
            for (const auto& l : mediakit_test::callLog())
                if (l.rfind("AW_MPI_AENC_StartRecvPcm(1)", 0) == 0) return true;
            return false;
        },
        60s));
    EXPECT_TRUE(log.contains("Pre-triggering video clips..."));
    std::this_thread::sleep_for(3s);
    // Taken just before the trigger; with the time taken once the alarm is seen active, it
    // brackets the moment that the metadata may give as the event date.
    const int64_t beforeEvent = wallMs();
    manager->triggerEvent(Motion);
    ASSERT_TRUE(orvtest::waitFor([&] { return manager->isAlarmActive(); }, 10s));
    const int64_t afterEvent = wallMs();
    EXPECT_TRUE(log.contains("Going to recording state"));
    // With 3 s buffered before the first event, 8 s here and 10 s after the second event, the clip
    // covers about 21 s. That is past the 15 s cut, so two segments are expected.
    std::this_thread::sleep_for(8s);
    manager->triggerEvent(Motion);  // the clip now ends 10 s after this one

    ASSERT_TRUE(orvtest::waitFor([&] { return log.contains("Incrementing clip round. Current round: 8"); }, 90s));
    // Uploaded files are deleted; pre-buffering goes on with the next index.
    ASSERT_TRUE(orvtest::waitFor(
        [&] { return peer.requests().size() >= 2 && filesOfClip(clipDir, "clip_segment_07") == 0; }, 90s));
    EXPECT_TRUE(log.contains("Recording re-triggered"));
    // The setting keeps the index of the clip just recorded, although the round has already moved
    // on to 8.
    EXPECT_EQ("7", settings.get("last_clip_index"));
    EXPECT_EQ("1", settings.get("alarm_active"));

    // A copy of the list, so the checks below work on a fixed set even if another upload arrives
    // meanwhile.
    const auto requests = peer.requests();
    ASSERT_EQ(2u, requests.size());
    std::vector<json> meta;
    for (size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& r = requests[i];
        EXPECT_EQ(kKey, r.header("x-auth-token"));
        const auto parts = cliptest::parseMultipart(r);
        ASSERT_EQ(2u, parts.size());
        EXPECT_EQ("request", parts[0].name);
        EXPECT_EQ("application/json", parts[0].type);
        meta.push_back(json::parse(parts[0].body));
        EXPECT_EQ(meta.back().dump(), parts[0].body);  // compact, keys sorted
        EXPECT_EQ("file", parts[1].name);
        EXPECT_EQ("clip_segment_07_00000" + std::to_string(i) + ".ts", parts[1].filename);

        // ffprobe needs a file, so the received body is written beside the clip folder, not into
        // it, and what is probed is what the peer got.
        const std::string copy = dir.file(parts[1].filename);
        orvtest::writeFile(copy, parts[1].body);
        EXPECT_EQ("hevc,854,480", firstLine(ffprobe({"-select_streams", "v", "-show_entries",
                                                     "stream=codec_name,width,height", "-of", "csv=p=0", copy})));
        EXPECT_EQ("aac,8000,1", firstLine(ffprobe({"-select_streams", "a", "-show_entries",
                                                   "stream=codec_name,sample_rate,channels", "-of", "csv=p=0", copy})));
        // The leading zero keeps std::stod from throwing when ffprobe prints nothing: an empty
        // answer becomes 0 and 14.9 becomes 014.9, which has the same value.
        const double seconds = std::stod("0" + ffprobe({"-show_entries", "format=duration", "-of", "csv=p=0", copy}));
        // The capture thread measures a segment from the report of the one
        // before; the muxer from its first key frame.
        EXPECT_NEAR(meta.back()["segmentDuration"].get<double>(), seconds, 2.0);
    }

    // One clip: index 0 holds the event, index 1 ends it.
    const json& first = meta[0];
    const json& last = meta[1];
    for (const json& m : meta) {
        EXPECT_EQ(kMac, m["cameraMac"]);
        // The start date belongs to the clip, not to the segment, so both segments carry the same
        // one.
        EXPECT_EQ(first["startDate"], m["startDate"]);
    }
    EXPECT_EQ(0, first["index"]);
    EXPECT_EQ(1, last["index"]);
    EXPECT_EQ("motion", first["event"]);
    ASSERT_TRUE(first.contains("eventDate"));
    // The 200 ms on either side allow for small differences between the moment stamped and the
    // moments measured here.
    EXPECT_GE(first["eventDate"].get<int64_t>(), beforeEvent - 200);
    EXPECT_LE(first["eventDate"].get<int64_t>(), afterEvent + 200);
    // The clip's length is known only at its end, so the first segment must not claim one; in
    // turn, the last segment carries no event.
    EXPECT_FALSE(first.contains("clipDuration"));
    EXPECT_NEAR(15.0, first["segmentDuration"].get<double>(), 1.5);
    EXPECT_FALSE(last.contains("event"));
    EXPECT_FALSE(last.contains("eventDate"));
    ASSERT_TRUE(last.contains("clipDuration"));
    const double clip = last["clipDuration"].get<double>();
    // The product is rounded, not cut off, because a duration such as 21.437 s has no exact binary
    // form and could come out just under 21437 ms.
    EXPECT_EQ(first["startDate"].get<int64_t>() + int64_t(std::llround(clip * 1000)), last["endDate"].get<int64_t>());
    // 3 s of pre-buffering, then 8 s and 10 s after the two events.
    EXPECT_GT(clip, 19.0);
    EXPECT_LT(clip, 45.0);
    // The clip must begin before the event that caused it: of the 3 s of pre-buffering at least
    // 2.5 s have to be in it.
    EXPECT_LE(first["startDate"].get<int64_t>(), beforeEvent - 2500);

    // Released from the user down to what it uses: the manager shares the recorder and the
    // recorder shares the encoders, so each reset drops the last reference and the destructor's
    // log line can be checked.
    manager.reset();
    EXPECT_TRUE(log.contains("Clip manager destroyed successfully"));
    recorder.reset();
    EXPECT_TRUE(log.contains("Clip recorder destroyed successfully"));
    EXPECT_FALSE(log.contains(kKey));
    audio.reset();
    video.reset();
    // No holder of the media system may remain once the encoders are gone; a count above 0 would
    // mean that one of the objects leaked.
    EXPECT_EQ(0, DeviceManager::systemUserCount());
    mediakit_test::reset();
}

}  // namespace
