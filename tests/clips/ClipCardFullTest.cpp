// A card that fills up in the middle of a clip, with the real encoders, the kit's
// muxer and uploads to the test kit's HTTPS peer: the segments the muxer could not
// write are logged and never uploaded, and once space returns the next clip is.
// The card is a tmpfs of its own (the sandbox runs us as root in a private mount
// namespace).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ClipManager.h"
#include "ClipRecorder.h"
#include "ClipRig.h"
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

// Writes until the card refuses: nothing is left for anyone else.
void fillCard(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::vector<char> block(1 << 20, 'f');
    for (;;) {
        const ssize_t n = ::write(fd, block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            EXPECT_EQ(ENOSPC, errno);
            break;
        }
    }
    ::close(fd);
}

size_t count(const orvtest::LogCapture& log, const std::string& needle) {
    size_t n = 0;
    for (const auto& line : log.lines()) n += line.find(needle) != std::string::npos ? 1 : 0;
    return n;
}

TEST(ClipCardFull, SegmentsTheMuxerCouldNotWriteAreNeverUploaded) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a tmpfs";
    mediakit_test::reset();
    mediakit_test::setAiSourceSine(0, 0, 440, 12000);
    orvtest::ScopedBootEnv env;
    orvtest::LogCapture log;
    orvtest::TempDir dir;
    const std::string card = dir.path() + "/card";
    orvtest::makeDirs(card);
    // More than the 20 MiB the clip manager wants before it pre-buffers.
    ASSERT_EQ(0, ::mount("tmpfs", card.c_str(), "tmpfs", 0, "size=24m")) << std::strerror(errno);
    const std::string clipDir = card + "/clips/";
    const std::string filler = card + "/filler";

    orvtest::HttpsPeer peer({{"routes", json::array({{{"method", "POST"}, {"path", "/videoclips/camera"},
                                                       {"status", 201}}})},
                             {"default", {{"status", 404}}}});
    PersistenceManager& settings = PersistenceManager::getInstance();
    settings.set("server_addr", "localhost:" + std::to_string(peer.port()));
    settings.set("token_service_key", "K7dQ2mX9pL4vR8sT1wZ3");
    settings.set("dovrak_mac", "AA:BB:CC:00:11:22");
    settings.set("system_alarmed", "1");
    settings.set("alarm_active", "0");
    settings.set("last_clip_index", "6");

    auto video = std::make_shared<VideoEncoder>(cliptest::videoDocument(), false, false);
    auto audio = std::make_shared<AudioEncoder>(cliptest::audioDocument());
    auto recorder = std::make_shared<ClipRecorder>(video, 1, audio, 1, 0);
    ClipManager::Options options;
    options.clipDir = clipDir;
    auto manager = std::make_unique<ClipManager>(recorder, options);

    ASSERT_TRUE(orvtest::waitFor([&] { return log.contains("Pre-triggering video clips..."); }, 60s));
    std::this_thread::sleep_for(3s);
    manager->triggerEvent(Motion);
    ASSERT_TRUE(orvtest::waitFor([&] { return manager->isAlarmActive(); }, 10s));
    std::this_thread::sleep_for(2s);

    // The card fills while the clip's segment is written; events keep the clip going
    // past the muxer's cut at 15 s, where that segment ends cut short.
    fillCard(filler);
    ASSERT_TRUE(orvtest::waitFor(
        [&] {
            manager->triggerEvent(Motion);
            return log.contains("Writing of segment \"" + clipDir + "clip_segment_07_000000.ts\" failed");
        },
        40s));
    ASSERT_TRUE(orvtest::waitFor(
        [&] { return log.contains("Space in uSD is not sufficient, clips will not be saved."); }, 10s));
    EXPECT_TRUE(log.contains("Clip recording stopped after a failed segment write"));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(1u, count(log, "Pre-triggering video clips..."));

    // Space returns: pre-buffering starts again with the next clip index, and the
    // next clip is recorded and uploaded.
    ASSERT_EQ(0, ::unlink(filler.c_str()));
    ASSERT_TRUE(orvtest::waitFor([&] { return count(log, "Pre-triggering video clips...") == 2; }, 10s));
    EXPECT_TRUE(log.contains("Starting recording with prefix: " + clipDir + "clip_segment_08"));
    std::this_thread::sleep_for(3s);
    manager->triggerEvent(Motion);
    ASSERT_TRUE(orvtest::waitFor([&] { return log.contains("Incrementing clip round. Current round: 9"); }, 60s));
    const auto lastUploaded = [&] {
        for (const auto& r : peer.requests()) {
            const auto parts = cliptest::parseMultipart(r);
            if (parts.size() == 2 && json::parse(parts[0].body, nullptr, false).contains("clipDuration") &&
                parts[1].filename.rfind("clip_segment_08_", 0) == 0)
                return true;
        }
        return false;
    };
    ASSERT_TRUE(orvtest::waitFor(lastUploaded, 60s));

    // Nothing empty or cut short went out: every file holds what its metadata says.
    const auto requests = peer.requests();
    ASSERT_FALSE(requests.empty());
    for (size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(i);
        const auto parts = cliptest::parseMultipart(requests[i]);
        ASSERT_EQ(2u, parts.size());
        const json meta = json::parse(parts[0].body);
        EXPECT_EQ(0u, parts[1].filename.rfind("clip_segment_08_", 0)) << parts[1].filename;
        ASSERT_FALSE(parts[1].body.empty()) << "empty segment uploaded: " << meta.dump();
        const std::string copy = dir.file(parts[1].filename);
        orvtest::writeFile(copy, parts[1].body);
        EXPECT_EQ("hevc,854,480", firstLine(ffprobe({"-select_streams", "v", "-show_entries",
                                                     "stream=codec_name,width,height", "-of", "csv=p=0", copy})));
        const double seconds = std::stod("0" + ffprobe({"-show_entries", "format=duration", "-of", "csv=p=0", copy}));
        EXPECT_NEAR(meta["segmentDuration"].get<double>(), seconds, 2.0) << meta.dump();
    }

    manager.reset();
    recorder.reset();
    audio.reset();
    video.reset();
    EXPECT_EQ(0, DeviceManager::systemUserCount());
    mediakit_test::reset();
    ::umount(card.c_str());
}

}  // namespace
