// The recorder's clip channel (mux channel 1) is made and records while the clip
// recorder's event-clip channel records too, over the real encoders and the kit's
// muxer; its segments land in the folder under the recorder's prefix.
#include <gtest/gtest.h>
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "AudioEncoder.h"
#include "ClipRig.h"
#include "ClipRecorder.h"
#include "DeviceManager.h"
#include "NvrRecorder.h"
#include "TestSupport.h"
#include "VideoEncoder.h"
#include "mediakit_audio_test.h"
#include "mediakit_test.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Counts the calls written to the kit's log, not the channels still alive. A match at position 0
// is needed, so a line that merely mentions the function further on does not count.
size_t muxChannelsCreated() {
    const auto calls = mediakit_test::callLog();
    return size_t(std::count_if(calls.begin(), calls.end(),
                                [](const std::string& l) { return l.rfind("AW_MPI_MUX_CreateChn", 0) == 0; }));
}

// A folder that is missing or cannot be opened gives an empty list, so callers can poll before it
// exists. The order is whatever readdir returns.
std::vector<std::string> files(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (struct dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') out.push_back(e->d_name);
        ::closedir(d);
    }
    return out;
}

void ignoreFile(const std::string&, void*) {}

TEST(NvrClipChannel, MadeWhileTheOtherChannelRecordsAndWritesPrefixedSegments) {
    orvtest::LogCapture log;
    orvtest::TempDir dir;
    mediakit_test::reset();
    mediakit_test::setAiSourceSine(0, 0, 440, 12000);
    {
        auto video = std::make_shared<VideoEncoder>(cliptest::videoDocument(), false, false);
        auto audio = std::make_shared<AudioEncoder>(cliptest::audioDocument());
        auto recorder = std::make_shared<ClipRecorder>(video, 1, audio, 1, 0);
        auto clips = recorder->createChannel(0, 0, 15).lock();
        ASSERT_TRUE(clips);
        orvtest::makeDirs(dir.file("clips"));
        clips->startRecording(dir.file("clips") + "/c", &ignoreFile, nullptr);
        // The first channel must exist before the recorder starts; otherwise a count of two later
        // would not show that the second was made while the first was recording.
        ASSERT_TRUE(orvtest::waitFor([] { return muxChannelsCreated() >= 1; }, 60s));

        const std::string folder = dir.file("nvr");
        NvrRecorder nvr(recorder, 0, 30, folder);
        nvr.startRecording();
        EXPECT_TRUE(nvr.recording);
        ASSERT_TRUE(orvtest::waitFor([] { return muxChannelsCreated() >= 2; }, 60s));
        ASSERT_TRUE(orvtest::waitFor([&] { return !files(folder).empty(); }, 10s));
        const std::string name = files(folder)[0];
        // Only the first letter and the numbered ending are compared, since the test does not know
        // what stands between them.
        EXPECT_EQ('s', name[0]);
        EXPECT_NE(std::string::npos, name.find("__000000.ts")) << name;
        nvr.stopRecording();
        EXPECT_FALSE(nvr.recording);
        clips->stopRecording();
    }
    // By now the inner block has destroyed the recorders, the channel pointer and both encoders,
    // so none of them may still be counted as a user.
    EXPECT_EQ(0, DeviceManager::systemUserCount());
    mediakit_test::reset();
}

}  // namespace
