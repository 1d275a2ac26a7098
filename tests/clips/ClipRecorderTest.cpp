// The clip recorder over the real video and audio encoders and the host kit's
// muxer: what the group is built from, construction failures, shared encoder
// starts, event routing, and segment files that ffprobe reads with H.265 video
// and AAC audio.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "CaptureFailure.h"
#include "ClipRig.h"
#include "ClipRecorder.h"
#include "DeviceManager.h"
#include "TestSupport.h"
#include "mediakit_audio_test.h"
#include "mediakit_test.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The host encodes in software and CI has two cores: pictures come slowly.
constexpr auto kStartWait = 60s;

using cliptest::audioDocument;
using cliptest::ffprobe;
using cliptest::firstLine;
using cliptest::Reports;
using cliptest::videoDocument;

// An error of any kind from stat reads as absence, which suits its use here: showing that no
// further segment was opened.
bool exists(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

// Matches from the start of the line, so a bare call name counts that call with any arguments,
// while a name with its full argument list pins down one particular call.
size_t count(const std::vector<std::string>& log, const std::string& prefix) {
    return size_t(std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// Holds the recorder and the two encoders that it shares, so a test can build them with the
// streams it needs and release them in a fixed order. TearDown then checks that nothing still
// holds the media system.
class ClipRecorderTest : public ::testing::Test {
protected:
    void SetUp() override {
        mediakit_test::reset();
        mediakit_test::setAiSourceSine(0, 0, 1000, 12000);
    }
    void TearDown() override {
        // The recorder goes first because it uses both encoders. Strong channel pointers taken
        // inside a test are locals and are already gone by now.
        recorder.reset();
        audio.reset();
        video.reset();
        EXPECT_EQ(0, DeviceManager::systemUserCount());
        mediakit_test::reset();
    }
    // The second name sets the video encoder's channel 1, the one most tests record from: "sd"
    // gives 854x480 and "hd" gives 1280x720.
    void makeEncoders(const std::string& main = "sd", const std::string& secondary = "sd") {
        video = std::make_shared<VideoEncoder>(videoDocument(main, secondary), false, false);
        audio = std::make_shared<AudioEncoder>(audioDocument());
    }
    // Waits until the muxer has been asked for at least this many channels since the call log was
    // last cleared. The count adds up over recordings, so a second one is awaited with 2.
    bool started(int times = 1) {
        return orvtest::waitFor(
            [&] { return int(count(mediakit_test::callLog(), "AW_MPI_MUX_CreateChn")) >= times; }, kStartWait);
    }

    orvtest::TempDir dir;
    orvtest::LogCapture log;
    std::shared_ptr<VideoEncoder> video;
    std::shared_ptr<AudioEncoder> audio;
    std::unique_ptr<ClipRecorder> recorder;
    Reports reports;
};

TEST_F(ClipRecorderTest, GroupIsBuiltFromTheTwoSecondaryChannelsAndBoundToThem) {
    // The two streams differ in size on purpose: a group built from the main stream would show
    // 854x480 and fail the check below.
    makeEncoders("sd", "hd");
    // Drops the encoders' own set-up calls, so the counts below cover what the recorder's
    // constructor did.
    mediakit_test::clearCallLog();
    recorder = std::make_unique<ClipRecorder>(video, 1, audio, 1, 0);
    const auto calls = mediakit_test::callLog();
    // group, width, height, fps x 1000, H.265, audio channels, rate, AAC
    EXPECT_EQ(1u, count(calls, "AW_MPI_MUX_CreateGrp(0,1280,720,20000,265,1,8000,37)"));
    // The parameter sets are read from encoder channel 1 and handed to the group. The kit's calls
    // have H264 in their names, but the stream here is H.265.
    EXPECT_EQ(1u, count(calls, "AW_MPI_VENC_GetH264SpsPpsInfo(1)"));
    EXPECT_EQ(1u, count(calls, "AW_MPI_MUX_SetH264SpsPpsInfo(0,"));
    // Each end of a bind is printed as module, device and channel. Both encoders' channel 1 must
    // feed the same mux group 0, or the files would lack picture or sound.
    EXPECT_EQ(1u, count(calls, "AW_MPI_SYS_Bind({8,0,1},{102,0,0})"));
    EXPECT_EQ(1u, count(calls, "AW_MPI_SYS_Bind({23,0,1},{102,0,0})"));
    EXPECT_EQ(1u, count(calls, "AW_MPI_MUX_RegisterCallback(0)"));
    EXPECT_EQ(0u, count(calls, "AW_MPI_MUX_StartGrp"));  // nothing runs before a channel records
    recorder.reset();
    EXPECT_TRUE(log.contains("[Information] Clip recorder destroyed successfully"));
    EXPECT_EQ(1u, count(mediakit_test::callLog(), "AW_MPI_MUX_DestroyGrpEx(0,0)"));
}

TEST_F(ClipRecorderTest, ConstructionFailuresLeaveNoGroupBehind) {
    makeEncoders();
    struct Row {
        std::string what;
        // Kept as a function so that a row's fault is injected and its recorder built when the
        // loop reaches it, not while the table is being filled.
        std::function<void()> make;
        std::string message;
        // Tells whether the message is also written to the log as an error or just carried by the
        // exception.
        bool logged;
        size_t groupCalls;  // the kit was asked for the group
        bool groupCreated;  // and made it, so it must be destroyed again
    };
    const int32_t injected = MPP_DEF_ERR(MOD_ID_MUX, EN_ERR_INJECTED);
    const Row rows[] = {
        {"no video encoder", [&] { ClipRecorder r(nullptr, 1, audio, 1, 0); },
         "Invalid video encoder trying to be used to create the Clip Recorder", true, 0, false},
        {"no audio encoder", [&] { ClipRecorder r(video, 1, nullptr, 1, 0); },
         "Invalid audio encoder trying to be used to create the Clip Recorder", true, 0, false},
        {"no secondary video stream",
         [&] {
             // The old encoder is released first, since a plain assignment would build the new one
             // while the old one still held its channels. The replacement has no secondary stream,
             // which is why the rows after this one use video channel 0.
             video.reset();
             video = std::make_shared<VideoEncoder>(videoDocument("sd", ""), false, false);
             // Clears the log once more, because building the encoder inside the row has added
             // calls of its own.
             mediakit_test::clearCallLog();
             ClipRecorder r(video, 1, audio, 1, 0);
         },
         "Invalid channel", false, 0, false},
        {"bad audio channel", [&] { ClipRecorder r(video, 0, audio, 2, 0); }, "Invalid channel", false, 0, false},
        {"group refused",
         [&] {
             // The injected fault must not outlast its row: the next row needs CreateGrp to
             // succeed in order to reach the callback.
             mediakit_test::injectFault("AW_MPI_MUX_CreateGrp", injected);
             ClipRecorder r(video, 0, audio, 1, 0);
         },
         "Error creating mux group, error code: " + std::to_string(injected), true, 1, false},
        {"callback refused",
         [&] {
             mediakit_test::injectFault("AW_MPI_MUX_RegisterCallback", injected);
             ClipRecorder r(video, 0, audio, 1, 0);
         },
         "Error registering mux group (0) callback. Error code: " + std::to_string(injected), true, 1, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        mediakit_test::clearCallLog();
        try {
            // Returning normally is the failure here, because every row has to throw while its
            // recorder is being constructed.
            row.make();
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(row.message, e.what());
        }
        // The log covers the whole test, so for a row that should not be logged this also requires
        // that no earlier row wrote the same error.
        EXPECT_EQ(row.logged, log.contains("[Error] " + row.message));
        const auto calls = mediakit_test::callLog();
        EXPECT_EQ(row.groupCalls, count(calls, "AW_MPI_MUX_CreateGrp"));
        // The destroy call must match the creation: a refused group has nothing to destroy, while
        // one that was made before the callback failed must be given back, as no destructor runs
        // for a half-built recorder.
        EXPECT_EQ(row.groupCreated ? 1u : 0u, count(calls, "AW_MPI_MUX_DestroyGrpEx(0,0)"));
    }
    // Group 0 is free again.
    recorder = std::make_unique<ClipRecorder>(video, 0, audio, 1, 0);
}

TEST_F(ClipRecorderTest, ChannelIdsAreUniqueAndUnknownEventsAreDropped) {
    makeEncoders();
    recorder = std::make_unique<ClipRecorder>(video, 1, audio, 1, 0);
    // A weak pointer comes back, so holding it does not keep the channel alive; the last check of
    // this test relies on that.
    auto channel = recorder->createChannel(0, 0, 15);
    EXPECT_FALSE(channel.expired());
    try {
        // The refusal must leave the first channel in place, since the event raised for channel 0
        // further down still has to reach it.
        recorder->createChannel(0, 0, 15);
        ADD_FAILURE() << "second channel 0 accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("Channel at that MUX channel0 already created", e.what());
    }
    EXPECT_TRUE(log.contains("[Error] Channel at that MUX channel0 already created"));

    // An event for a channel that does not exist, then one the recorder
    // passes on (a next file wanted while not recording: the kit gets -1).
    ASSERT_TRUE(mediakit_test::raiseMuxEvent(0, 3, MPP_EVENT_RECORD_DONE));
    ASSERT_TRUE(orvtest::waitFor([&] { return log.contains("[Warning] Mux channel 3 not found in map!"); }, 10s));
    ASSERT_TRUE(mediakit_test::raiseMuxEvent(0, 0, MPP_EVENT_NEED_NEXT_FD));
    EXPECT_TRUE(orvtest::waitFor(
        [&] { return count(mediakit_test::callLog(), "AW_MPI_MUX_SwitchFd(0,0,-1,0)") == 1; }, 10s));
    recorder.reset();
    // If anything besides the recorder held a strong reference, the pointer would not have
    // expired.
    EXPECT_TRUE(channel.expired());  // the recorder owned it
}

// Two channels share one pair of encoders. The first start has to set them going, the second must
// not start them again, and they may stop only when no channel records any more.
TEST_F(ClipRecorderTest, EncodersRunFromTheFirstStartToTheLastStop) {
    makeEncoders();
    recorder = std::make_unique<ClipRecorder>(video, 1, audio, 1, 0);
    auto a = recorder->createChannel(0, 0, 15).lock();
    // The second argument chooses the container: 0 gives the .ts file and 1 the .mp4 file named at
    // the end of the test.
    auto b = recorder->createChannel(1, 1, 15).lock();
    mediakit_test::clearCallLog();
    a->startRecording(dir.file("a"), &Reports::finished, &reports);
    // Waiting for the first mux channel before starting the second recording makes the order of
    // the two starts certain.
    ASSERT_TRUE(started(1));
    b->startRecording(dir.file("b"), &Reports::finished, &reports);
    ASSERT_TRUE(started(2));
    // The audio encoder's start is awaited as well, so the two seconds that follow hold both
    // picture and sound.
    ASSERT_TRUE(orvtest::waitFor([&] { return count(mediakit_test::callLog(), "AW_MPI_AENC_StartRecvPcm") >= 1; },
                                 kStartWait));
    std::this_thread::sleep_for(2s);
    a->stopRecording();
    // After the first stop each start has been counted once and no stop at all, because the other
    // channel is still recording.
    auto calls = mediakit_test::callLog();
    EXPECT_EQ(1u, count(calls, "AW_MPI_MUX_StartGrp(0)"));
    EXPECT_EQ(1u, count(calls, "AW_MPI_VENC_StartRecvPicEx(1"));
    EXPECT_EQ(1u, count(calls, "AW_MPI_AENC_StartRecvPcm(1)"));
    EXPECT_EQ(0u, count(calls, "AW_MPI_VENC_StopRecvPic"));
    EXPECT_EQ(0u, count(calls, "AW_MPI_AENC_StopRecvPcm"));
    EXPECT_EQ(0u, count(calls, "AW_MPI_MUX_StopGrp"));
    EXPECT_TRUE(video->isChannelRunning(1));
    b->stopRecording();
    // The log is read again because the earlier copy does not grow; the last stop must have
    // stopped both encoders and the group exactly once.
    calls = mediakit_test::callLog();
    EXPECT_EQ(1u, count(calls, "AW_MPI_VENC_StopRecvPic(1)"));
    EXPECT_EQ(1u, count(calls, "AW_MPI_AENC_StopRecvPcm(1)"));
    EXPECT_EQ(1u, count(calls, "AW_MPI_MUX_StopGrp(0)"));
    EXPECT_FALSE(video->isChannelRunning(1));
    EXPECT_FALSE(audio->isCapturing(1));
    // Each channel's events reached that channel: one file each, MPEG-TS and MP4.
    auto files = reports.get();
    // Sorted because the order of the reports is not what is tested here; what counts is that each
    // channel reported its own file.
    std::sort(files.begin(), files.end());
    EXPECT_EQ((std::vector<std::string>{dir.file("a_000000.ts"), dir.file("b_000000.mp4")}), files);
}

// A recording whose picture and sound captures fail at once on every request: the
// capture loops feeding the clip rest after each failure and warn a few times at most.
TEST_F(ClipRecorderTest, FailingCapturesDuringARecordingAreNotRetriedAtOnce) {
    makeEncoders();
    recorder = std::make_unique<ClipRecorder>(video, 1, audio, 1, 0);
    auto channel = recorder->createChannel(0, 0, 15).lock();
    channel->startRecording(dir.file("f"), &Reports::finished, &reports);
    ASSERT_TRUE(started(1));
    ASSERT_TRUE(orvtest::waitFor([&] { return count(mediakit_test::callLog(), "AW_MPI_AENC_StartRecvPcm") >= 1; },
                                 kStartWait));
    // Both capture calls are made to fail for one second while the clip is being recorded, and the
    // helper measures how often they were requested and how much was logged.
    const auto failing = kittest::failCaptureFor({"AW_MPI_VI_GetFrame", "AW_MPI_AI_GetFrame"}, 1s, log);
    // The lower bound shows that the capture goes on trying. The upper one equals a request every
    // 5 ms over the second, which a loop without a rest would pass at once.
    EXPECT_GE(failing.requests, 2u);
    EXPECT_LE(failing.requests, 200u);
    // A warning for each failure would soon fill more than this, so the limit holds only if
    // repeated warnings are held back.
    EXPECT_LE(failing.logBytes, 4096u);
    EXPECT_TRUE(log.contains("Unable to capture video frame. Error code: -3"));
    EXPECT_TRUE(log.contains("Unable to capture audio frame. Error code: -3"));
    // The recording must still end normally after its captures have failed for a while.
    channel->stopRecording();
}

TEST_F(ClipRecorderTest, ThirtyFiveSecondsGiveThreeSegmentsOfVideoAndAudio) {
    makeEncoders();
    recorder = std::make_unique<ClipRecorder>(video, 1, audio, 1, 0);
    auto channel = recorder->createChannel(0, 0, 15).lock();
    const std::string prefix = dir.file("clip_segment_07");
    channel->startRecording(prefix, &Reports::finished, &reports);
    ASSERT_TRUE(started());
    // 35 seconds with a cut every 15 give 15 + 15 + 5, hence three files with the last one short.
    std::this_thread::sleep_for(35s);
    channel->stopRecording();
    const auto files = reports.get();
    ASSERT_EQ(3u, files.size());
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const std::string name = prefix + "_00000" + std::to_string(i) + ".ts";
        EXPECT_EQ(name, files[i]);
        EXPECT_EQ("mpegts\n", ffprobe({"-show_entries", "format=format_name", "-of", "csv=p=0", name}));
        EXPECT_EQ("hevc,854,480", firstLine(ffprobe({"-select_streams", "v", "-show_entries",
                                                     "stream=codec_name,width,height", "-of", "csv=p=0", name})));
        EXPECT_EQ("aac,8000,1", firstLine(ffprobe({"-select_streams", "a", "-show_entries",
                                                   "stream=codec_name,sample_rate,channels", "-of", "csv=p=0", name})));
        const std::string key = ffprobe({"-select_streams", "v", "-show_entries", "frame=key_frame", "-of", "csv=p=0",
                                         "-read_intervals", "%+#1", name});
        // The interval limits ffprobe to a single packet, so the whole output is one line, and it
        // must mark a key frame for the segment to be playable by itself.
        EXPECT_EQ("1\n", key);
        const double d = std::stod("0" + ffprobe({"-show_entries", "format=duration", "-of", "csv=p=0", name}));
        // Full segments are held close to 15 s, while the last depends on when the stop takes
        // effect and may be 2 s off.
        EXPECT_NEAR(i < 2 ? 15.0 : 5.0, d, i < 2 ? 0.6 : 2.0);
        // Audio runs through the whole segment, not only its start.
        std::string packets = ffprobe({"-select_streams", "a", "-show_entries", "packet=pts_time", "-of", "csv=p=0",
                                       name});
        // Walks the audio packet times, one to a line, counting them and keeping the last; blank
        // lines are skipped so that they neither count nor replace it.
        std::istringstream lines(packets);
        std::string line, last;
        size_t n = 0;
        while (std::getline(lines, line))
            if (!line.empty()) last = line, ++n;
        // An AAC frame holds 1024 samples, so 15 s at 8000 Hz make about 117 frames; 70 % of that
        // is 82, and more than 82 must be present.
        EXPECT_GT(n, size_t(d * 8000 / 1024 * 0.7)) << "too few AAC frames";
        const std::string start = ffprobe({"-show_entries", "format=start_time", "-of", "csv=p=0", name});
        // A transport stream need not start at time 0, so the start time is subtracted first. In a
        // 15 s segment the last audio packet must then lie beyond 13.5 s.
        EXPECT_GT(std::stod("0" + last) - std::stod("0" + start), d - 1.5);
    }
    EXPECT_FALSE(exists(prefix + "_000003.ts"));
}

TEST_F(ClipRecorderTest, DestroyingTheRecorderEndsARunningRecording) {
    makeEncoders();
    recorder = std::make_unique<ClipRecorder>(video, 1, audio, 1, 0);
    // Held weakly, with a strong pointer only for the length of the start call, so the recorder's
    // reset really destroys the channel while it is recording.
    std::weak_ptr<ClipChannel> channel = recorder->createChannel(0, 0, 15);
    channel.lock()->startRecording(dir.file("r"), &Reports::finished, &reports);
    ASSERT_TRUE(started());
    std::this_thread::sleep_for(1s);
    recorder.reset();
    EXPECT_TRUE(channel.expired());
    // The file must still be reported during the destruction, so the object passed as the
    // callback's argument has to outlive the recorder.
    EXPECT_EQ(std::vector<std::string>{dir.file("r_000000.ts")}, reports.get());
    // Without this line the final report came within the stop's wait, so the recording was closed
    // in order and not abandoned.
    EXPECT_FALSE(log.contains("Waited too long for recording to stop!"));
    EXPECT_FALSE(video->isChannelRunning(1));
    EXPECT_FALSE(audio->isCapturing(1));
    const auto calls = mediakit_test::callLog();
    // Both the stop and the destruction of the group are expected once: ending the recording stops
    // it, and the recorder then gives it back.
    EXPECT_EQ(1u, count(calls, "AW_MPI_MUX_StopGrp(0)"));
    EXPECT_EQ(1u, count(calls, "AW_MPI_MUX_DestroyGrpEx(0,0)"));
}

}  // namespace
