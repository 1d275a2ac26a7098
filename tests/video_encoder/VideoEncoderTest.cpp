// The video encoder against the host media kit: captures and capture modes,
// channel start and stop, real H.265 streams, quality updates while streaming
// and the failures that must neither hang nor spin.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "DeviceManager.h"
#include "TestSupport.h"
#include "VideoEncoder.h"
#include "mediakit_test.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The host encodes in software: on a loaded machine pictures come slowly.
constexpr auto kPictureWait = 120s;

// Builds the encoder's document from the two output qualities. An empty secondary quality leaves
// the stream out and gives a one-channel encoder. The fps argument reaches the main stream alone;
// the secondary stays at 20.
json document(const std::string& main, const std::string& secondary, int mainChannel = 0, int secondaryChannel = 1,
              int fps = 20) {
    json d = {{"video_input", 0},
              {"video_virtual_channel", 0},
              {"video_quality", "fhd"},
              {"main_stream",
               {{"encoder_channel", mainChannel}, {"encoder_output_quality", main}, {"encoder_output_fps", fps}}}};
    if (!secondary.empty()) {
        d["secondary_stream"] = {
            {"encoder_channel", secondaryChannel}, {"encoder_output_quality", secondary}, {"encoder_output_fps", 20}};
    }
    return d;
}

size_t countPrefix(const std::vector<std::string>& log, const std::string& prefix) {
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. A prefix ending in "(2" would also match channel 20, so it suits the single-digit
    // channels used here.
    return size_t(
        std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

size_t countLines(const orvtest::LogCapture& logs, const std::string& needle) {
    // Copied once, so both iterators belong to the same list even while the capture thread goes on
    // logging.
    const auto lines = logs.lines();
    return size_t(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
}

// Reads encoded pictures of one channel on a thread of its own until stopped.
class StreamReader {
public:
    StreamReader(VideoEncoder& encoder, int channel) : mEncoder(encoder), mChannel(channel) {
        // The thread starts in the constructor body, after the flag and the counter are
        // initialised, because its loop reads both at once.
        mThread = std::thread([this] {
            while (!mStop) {
                VENC_STREAM_S stream{};
                try {
                    mEncoder.getStream(mChannel, stream);
                } catch (const std::exception&) {
                    // Going round again checks the stop flag and then retries. This lets a reader
                    // outlive a stop, a rebuild and a restart of its channel without being
                    // recreated.
                    continue;  // stopped or no picture within 500 ms
                }
                if (stream.packCount > 0 && stream.packs[0].len0 > 4) ++mPictures;
                // Also reached for pictures that were not counted, so each stream obtained is
                // handed back.
                mEncoder.releaseStream(mChannel, stream);
            }
        });
    }
    // The flag comes first, since the join would otherwise wait for a loop that does not end. A
    // reader blocked in getStream notices it when that call returns or throws.
    ~StreamReader() {
        mStop = true;
        mThread.join();
    }
    int pictures() const { return mPictures; }

private:
    // A reference, so the encoder must outlive the reader. The tests declare the reader after the
    // encoder, and reverse destruction order then joins the thread first.
    VideoEncoder& mEncoder;
    int mChannel;
    std::atomic<bool> mStop{false};
    std::atomic<int> mPictures{0};
    std::thread mThread;
};

class VideoEncoderTest : public ::testing::Test {
protected:
    // Starts from a reset kit and stops at once if media-system users remain, because a leftover
    // count would make the failure appear in the wrong test.
    void SetUp() override {
        mediakit_test::reset();
        ASSERT_EQ(0, DeviceManager::systemUserCount()) << "an earlier test left users behind";
    }
    // Runs after the test body's locals are destroyed, so an encoder declared there has already
    // released its users and pipes. The checks come before the leftovers are drained, otherwise
    // the loop would hide a leak.
    void TearDown() override {
        EXPECT_EQ(0, DeviceManager::systemUserCount());
        for (int pipe = 0; pipe < 4; ++pipe) EXPECT_FALSE(DeviceManager::isVideoChannelHeld(pipe, 0));
        while (DeviceManager::systemUserCount() > 0) DeviceManager::checkDeinitSystem();
        mediakit_test::reset();
    }
    // Empties the log as it reads it, so the next count covers just the calls made after this
    // point.
    static std::vector<std::string> takeLog() {
        auto log = mediakit_test::callLog();
        mediakit_test::clearCallLog();
        return log;
    }
    static void failAndRecover(VideoEncoder& encoder, orvtest::LogCapture& logs);
};

TEST_F(VideoEncoderTest, DefaultDocumentOpensTwoIndependentCaptures) {
    orvtest::LogCapture logs;
    {
        VideoEncoder encoder(document("fhd", "hd"), false, false);
        EXPECT_EQ(VideoEncoder::INDEPENDENT, encoder.getCaptureMode());
        EXPECT_EQ(0, encoder.getVideoCapture(0).getPipe());
        EXPECT_EQ(1, encoder.getVideoCapture(1).getPipe());
        EXPECT_EQ("fhd", encoder.getVideoCapture(0).getQuality());
        EXPECT_EQ("hd", encoder.getVideoCapture(1).getQuality());
        // The capture thread writes this line, possibly after the constructor has returned, so it
        // is waited for before the block ends and the encoder stops.
        EXPECT_TRUE(orvtest::waitFor([&] { return logs.contains("Secondary Capture: 1, 0, hd"); }, 10s));
        const auto log = mediakit_test::callLog();
        // channel, payload, size, source pixel format, rate control, source and destination fps, bit rate, IDR interval
        EXPECT_EQ(1u, countPrefix(log, "AW_MPI_VENC_CreateChn(0,265,1920,1080,35,15,20,20,2611200,0)"));
        EXPECT_EQ(1u, countPrefix(log, "AW_MPI_VENC_CreateChn(1,265,1280,720,35,15,20,20,2611200,0)"));
    }
    // Checked after the block because the list includes lines written by the destructor. In the
    // search lines -1 means no such slot: the first channel finds no match and takes slot 0, the
    // second finds none and takes slot 1.
    for (const char* line : {"Initializing...", "matched: -1, first_available: 0", "Initializing channel 0",
                             "matched: -1, first_available: 1", "Initializing channel 1", "Starting capture thread",
                             "Starting video encoder frame capture loop in INDEPENDENT mode", "Main Capture: 0, 0, fhd",
                             "Stopping video encoder...", "Destroying video encoder channel 0",
                             "Destroying video encoder channel 1", "Ending video capture frame capture loop",
                             "Video encoder stopped successfully"}) {
        EXPECT_TRUE(logs.contains(line)) << line;
    }
    EXPECT_FALSE(logs.contains("Unable to stop encoder capture thread"));
}

TEST_F(VideoEncoderTest, EqualQualitiesShareOneCapture) {
    orvtest::LogCapture logs;
    VideoEncoder encoder(document("hd", "hd"), false, false);
    EXPECT_EQ(VideoEncoder::SHARED, encoder.getCaptureMode());
    EXPECT_EQ(0, encoder.getCaptureSlot(0));
    EXPECT_EQ(0, encoder.getCaptureSlot(1));
    // Comparing addresses shows that both channels use one capture object, not two that happen to
    // have the same quality.
    EXPECT_EQ(&encoder.getVideoCapture(0), &encoder.getVideoCapture(1));
    // The search for channel 1 finds slot 0 already delivering hd, so no free slot is reported and
    // pipe 1 stays unopened.
    EXPECT_TRUE(logs.contains("matched: 0, first_available: -1"));
    EXPECT_FALSE(DeviceManager::isVideoChannelHeld(1, 0));

    // In shared mode one frame feeds the running channels only.
    encoder.startCapturing(1);
    StreamReader reader(encoder, 1);
    ASSERT_TRUE(orvtest::waitFor([&] { return reader.pictures() >= 5; }, kPictureWait));
    // Channel 0 shares the capture but was not started, so it must receive nothing while channel 1
    // gets the same source's frames.
    EXPECT_EQ(0u, mediakit_test::vencCounters(0).received);
    EXPECT_GT(mediakit_test::vencCounters(1).received, 0u);
    encoder.stopCapturing(1);
}

TEST_F(VideoEncoderTest, ChannelsStartAndStopOnceAndStreamH265) {
    orvtest::LogCapture logs;
    VideoEncoder encoder(document("hd", ""), false, false);
    EXPECT_FALSE(encoder.isChannelRunning(0));
    // Drops the calls made during construction, so the count below covers the two starts.
    takeLog();
    encoder.startCapturing(0);
    // A second start on a running channel is harmless: it is logged and makes no further kit call.
    encoder.startCapturing(0);
    EXPECT_EQ(1u, countPrefix(takeLog(), "AW_MPI_VENC_StartRecvPicEx("));
    EXPECT_TRUE(logs.contains("The encoder channel is already running"));
    EXPECT_TRUE(logs.contains("Start capturing encoder channel 0"));
    EXPECT_TRUE(encoder.isChannelRunning(0));

    const VencHeaderData& header = encoder.getHeaderData(0);
    ASSERT_NE(nullptr, header.pBuffer);
    // Asserted before the next line, which reads the byte at index 4.
    ASSERT_GT(header.nLength, 4u);
    // Index 4 is the first byte after the start code. In H.265 the unit type sits in bits 1 to 6,
    // so 0x40 shifted right by one gives 32, the video parameter set.
    EXPECT_EQ(0x40, header.pBuffer[4]) << "starts with a video parameter set";

    int idr = 0, pictures = 0;
    // getStream may time out repeatedly on a slow machine, so the loop is bounded by time as well
    // as by the picture count.
    const auto deadline = std::chrono::steady_clock::now() + kPictureWait;
    while (pictures < 10 && std::chrono::steady_clock::now() < deadline) {
        VENC_STREAM_S stream{};
        try {
            encoder.getStream(0, stream);
        } catch (const std::runtime_error& e) {
            // Just a kit error with a negative code counts as "no picture yet". A different
            // runtime error, such as one for a bad channel, is reported here instead of being
            // silently retried.
            EXPECT_EQ(0u, std::string(e.what()).find("Unable to capture stream. Error code: -")) << e.what();
            continue;
        }
        // The first pack is read on the next line, so there has to be at least one.
        ASSERT_GE(stream.packCount, 1u);
        if (stream.packs[0].naluType == H265_NALU_IDR_W_RADL) ++idr;
        ++pictures;
        encoder.releaseStream(0, stream);
    }
    EXPECT_EQ(10, pictures);
    // A decoder can begin only at such a picture, so at least one of the ten must be an IDR.
    EXPECT_GE(idr, 1);

    encoder.stopCapturing(0);
    encoder.stopCapturing(0);
    EXPECT_TRUE(logs.contains("End capturing encoder channel 0"));
    EXPECT_TRUE(logs.contains("Then encoder channel is already stopped"));
    EXPECT_EQ(1u, countPrefix(takeLog(), "AW_MPI_VENC_StopRecvPic("));

    // With one channel configured, 1 is the first index past the end and -1 lies below the range.
    for (int bad : {1, -1}) {
        try {
            encoder.startCapturing(bad);
            ADD_FAILURE();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ("Invalid channel", e.what());
        }
        EXPECT_THROW(encoder.stopCapturing(bad), std::runtime_error);
        EXPECT_THROW(encoder.getChannelQuality(bad), std::runtime_error);
    }
    VENC_STREAM_S stream{};
    try {
        encoder.getStream(1, stream);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        // getStream refuses the index with a different text from startCapturing, so the two are
        // checked separately.
        EXPECT_STREQ("Channel does not exist", e.what());
    }
    EXPECT_THROW(encoder.getVideoCapture(1), std::runtime_error);
}

TEST_F(VideoEncoderTest, KitChannelNumbersComeFromTheDocument) {
    {
        // Kit channels 2 and 3 differ from the indexes 0 and 1 that the encoder's methods take, so
        // a mix-up of the two shows in the call log.
        VideoEncoder encoder(document("hd", "sd", 2, 3, 15), false, false);
        encoder.startCapturing(0);
        encoder.startCapturing(1);
        VENC_STREAM_S stream{};
        for (int channel : {0, 1}) {
            // Pictures may not be ready yet, so a failed attempt is repeated up to 20 times.
            // Nothing is asserted here: the counts below require a GetStream and a ReleaseStream
            // call for both kit channels.
            for (int tries = 0; tries < 20; ++tries) {
                try {
                    encoder.getStream(channel, stream);
                    encoder.releaseStream(channel, stream);
                    break;
                } catch (const std::runtime_error&) {
                }
            }
        }
        encoder.stopCapturing(0);
        encoder.stopCapturing(1);
    }
    // Taken after the block, so the calls made while the encoder is destroyed are included.
    const auto log = takeLog();
    for (const char* call : {"AW_MPI_VENC_CreateChn", "AW_MPI_VENC_RegisterCallback", "AW_MPI_VENC_StartRecvPicEx",
                             "AW_MPI_VENC_GetStream", "AW_MPI_VENC_ReleaseStream", "AW_MPI_VENC_StopRecvPic",
                             "AW_MPI_VENC_ResetChn", "AW_MPI_VENC_DestroyChn", "AW_MPI_VENC_SendFrame"}) {
        const std::string name(call);
        EXPECT_GE(countPrefix(log, name + "(2"), 1u) << call;
        EXPECT_GE(countPrefix(log, name + "(3"), 1u) << call;
        // The index must not leak into a kit call: a single call with 0 or 1 as its first argument
        // means the document's channel number was not used.
        EXPECT_EQ(0u, countPrefix(log, name + "(0")) << call;
        EXPECT_EQ(0u, countPrefix(log, name + "(1")) << call;
    }
    // Source 20, destination 15 in the attributes and the frame-rate record.
    EXPECT_EQ(1u, countPrefix(log, "AW_MPI_VENC_CreateChn(2,265,1280,720,35,15,20,15,"));
    EXPECT_EQ(1u, countPrefix(log, "AW_MPI_VENC_SetFrameRate(2,{20,15})"));
}

TEST_F(VideoEncoderTest, KitFailuresWhileStartingAreLoggedNotRaised) {
    orvtest::LogCapture logs;
    VideoEncoder encoder(document("hd", ""), false, false);
    mediakit_test::injectFault("AW_MPI_VENC_StartRecvPicEx", -1);
    // Must return normally; an exception here would end the test. Callers learn of the failure
    // from the log and from isChannelRunning.
    encoder.startCapturing(0);
    EXPECT_TRUE(logs.contains("Unable to start video encoder"));
    EXPECT_FALSE(encoder.isChannelRunning(0));

    // A header failure stops the reception again, so the channel can start later.
    mediakit_test::injectFault("AW_MPI_VENC_GetH264SpsPpsInfo", -1);
    encoder.startCapturing(0);
    EXPECT_TRUE(logs.contains("Unable to retrieve encoder header data"));
    EXPECT_FALSE(encoder.isChannelRunning(0));
    // No fault was cleared in between, yet this start succeeds, so an injected fault used this way
    // is spent after one call.
    encoder.startCapturing(0);
    EXPECT_TRUE(encoder.isChannelRunning(0));
    // Still one, from the first attempt. The second got past starting and failed at the header,
    // and the third succeeded.
    EXPECT_EQ(1u, countLines(logs, "Unable to start video encoder"));
    encoder.stopCapturing(0);
}

TEST_F(VideoEncoderTest, DestructorJoinsTheCaptureThreadAfterAFailedStop) {
    orvtest::LogCapture logs;
    {
        VideoEncoder encoder(document("hd", ""), false, false);
        encoder.startCapturing(0);
        // Injected after the start, so it strikes the stop that the destructor performs on the
        // running channel.
        mediakit_test::injectFault("AW_MPI_VENC_StopRecvPic", -1);
    }
    EXPECT_TRUE(logs.contains("Unable to stop video encoder"));
    // The thread has to end although the channel could not be stopped; a destructor that gave up
    // early would leave it running on a destroyed encoder.
    EXPECT_TRUE(logs.contains("Ending video capture frame capture loop"));
    EXPECT_TRUE(logs.contains("Video encoder stopped successfully"));
}

TEST_F(VideoEncoderTest, FlipAndMirrorReachEveryCapture) {
    orvtest::LogCapture logs;
    {
        VideoEncoder encoder(document("fhd", "hd"), false, false);
        takeLog();
        encoder.flip(true);
        auto log = takeLog();
        EXPECT_EQ(1u, countPrefix(log, "AW_MPI_VI_SetVippFlip(0,1)"));
        EXPECT_EQ(1u, countPrefix(log, "AW_MPI_VI_SetVippFlip(1,1)"));
        // Asking for the current state must not reach the kit: no call is logged for either pipe,
        // just the message.
        encoder.flip(true);
        EXPECT_EQ(0u, countPrefix(takeLog(), "AW_MPI_VI_SetVippFlip"));
        EXPECT_TRUE(logs.contains("Flip already in state 1"));
        encoder.mirror(true);
        log = takeLog();
        EXPECT_EQ(1u, countPrefix(log, "AW_MPI_VI_SetVippMirror(0,1)"));
        EXPECT_EQ(1u, countPrefix(log, "AW_MPI_VI_SetVippMirror(1,1)"));
        encoder.mirror(true);
        EXPECT_TRUE(logs.contains("Mirror already in state 1"));
    }
    // One shared capture: pipe 0 only; captures made later get the flag.
    VideoEncoder shared(document("hd", "hd"), true, false);
    takeLog();
    // The encoder was built with its first flag set, so turning flip off is a real change. Had it
    // started as false, this would count as already in that state and make no call.
    shared.flip(false);
    const auto log = takeLog();
    EXPECT_EQ(1u, countPrefix(log, "AW_MPI_VI_SetVippFlip(0,0)"));
    EXPECT_EQ(0u, countPrefix(log, "AW_MPI_VI_SetVippFlip(1"));
}

TEST_F(VideoEncoderTest, UpdateQualityWhileStreamingRebuildsTheChannel) {
    orvtest::LogCapture logs;
    VideoEncoder encoder(document("fhd", "hd"), false, false);
    encoder.startCapturing(0);
    encoder.startCapturing(1);
    mediakit_test::enableVencTap(0, true);
    {
        StreamReader reader0(encoder, 0);
        StreamReader reader1(encoder, 1);
        // Both channels must be streaming first, so that the update really interrupts a running
        // channel.
        ASSERT_TRUE(orvtest::waitFor([&] { return reader0.pictures() >= 3 && reader1.pictures() >= 3; }, kPictureWait));
        mediakit_test::ComposedFrame frame;
        ASSERT_TRUE(mediakit_test::lastComposedFrame(0, frame));
        EXPECT_EQ(1920, frame.width);

        encoder.updateQuality(0, "hd");
        // updateQuality returns when the change is complete, so the new state can be checked
        // without waiting.
        EXPECT_EQ("hd", encoder.getChannelQuality(0));
        EXPECT_EQ(1280, encoder.getChannelConf(0).outputWidth);
        // Channel 0 now wants hd, which channel 1's capture in slot 1 already delivers. It joins
        // that slot instead of opening another, and the mode turns from independent to shared.
        EXPECT_EQ(VideoEncoder::SHARED, encoder.getCaptureMode());
        EXPECT_EQ(1, encoder.getCaptureSlot(0)) << "channel 0 now takes channel 1's capture";
        EXPECT_EQ(1, encoder.getCaptureSlot(1));
        EXPECT_FALSE(DeviceManager::isVideoChannelHeld(0, 0)) << "the fhd capture was released";
        EXPECT_FALSE(encoder.isChannelRunning(0)) << "left created, not receiving";
        EXPECT_TRUE(encoder.isChannelRunning(1));

        // Channel 1 kept streaming through the update; channel 0 restarts at the new size.
        const int before = reader1.pictures();
        encoder.startCapturing(0);
        // The frame was fetched before the update, so both conditions are needed: a later sequence
        // number rules out the old frame, and a width of 1280 rules out late ones in the old size.
        const uint64_t sequence = frame.sequence;
        ASSERT_TRUE(orvtest::waitFor(
            [&] { return mediakit_test::lastComposedFrame(0, frame) && frame.sequence > sequence && frame.width == 1280; },
            kPictureWait));
        EXPECT_EQ(720, frame.height);
        // Counted from after the first resized frame, so pictures encoded before the update do not
        // satisfy the wait. The same reader carries on: it swallowed the errors while the channel
        // was not receiving.
        const int after0 = reader0.pictures();
        ASSERT_TRUE(orvtest::waitFor([&] { return reader0.pictures() >= after0 + 3; }, kPictureWait));
        ASSERT_TRUE(orvtest::waitFor([&] { return reader1.pictures() > before; }, kPictureWait));
        encoder.stopCapturing(0);
        encoder.stopCapturing(1);
    }
    // The lines trace the decision: channel 0 did not share its capture, so it was released and
    // slot 0 became free; slot 1 matched hd, and a match is preferred to a free slot.
    for (const char* line : {"Updating quality to: hd", "Need to process a quality update",
                             "Processing quality update", "is_shared: 0", "matched: 1, first_available: 0",
                             "Starting video encoder frame capture loop in SHARED mode", "Main Capture: 1, 0, hd",
                             "quality update done"}) {
        EXPECT_TRUE(logs.contains(line)) << line;
    }
}

TEST_F(VideoEncoderTest, UpdateCasesMoveChannelsBetweenCaptures) {
    {
        // The current quality: returns at once and logs nothing.
        orvtest::LogCapture logs;
        VideoEncoder encoder(document("fhd", "hd"), false, false);
        encoder.updateQuality(0, "fhd");
        EXPECT_FALSE(logs.contains("Updating quality to"));
        // An index beyond the two channels is raised to the caller, not ignored like an unchanged
        // quality.
        EXPECT_THROW(encoder.updateQuality(2, "hd"), std::runtime_error);
    }
    {
        // A shared pair splits: channel 1 keeps the capture, channel 0 opens pipe 1.
        VideoEncoder encoder(document("hd", "hd"), false, false);
        encoder.updateQuality(0, "sd");
        EXPECT_EQ(VideoEncoder::INDEPENDENT, encoder.getCaptureMode());
        // Slot 0 cannot be reused while channel 1 still takes hd from it, so sd goes to the free
        // slot 1.
        EXPECT_EQ(1, encoder.getCaptureSlot(0));
        EXPECT_EQ(0, encoder.getCaptureSlot(1));
        EXPECT_EQ(1, encoder.getVideoCapture(0).getPipe());
        EXPECT_EQ("sd", encoder.getVideoCapture(0).getQuality());
        EXPECT_EQ(854, encoder.getChannelConf(0).outputWidth);
    }
    {
        // One channel: the capture on pipe 0 is released and opened again on pipe 0.
        VideoEncoder encoder(document("fhd", ""), false, false);
        encoder.updateQuality(0, "sd");
        // The old capture has to be released before the new one opens, because both use pipe 0.
        EXPECT_EQ(0, encoder.getVideoCapture(0).getPipe());
        EXPECT_EQ("sd", encoder.getVideoCapture(0).getQuality());
        // A lone channel counts as independent, since no other channel takes its capture.
        EXPECT_EQ(VideoEncoder::INDEPENDENT, encoder.getCaptureMode());
    }
}

TEST_F(VideoEncoderTest, AFailedUpdateReturnsItsErrorAndTheEncoderRecovers) {
    orvtest::LogCapture logs;
    {
        VideoEncoder encoder(document("fhd", "hd"), false, false);
        failAndRecover(encoder, logs);
    }
    // The device manager keeps counting the media-system user of a failed
    // acquisition (as its steps leave it); take that one back here.
    EXPECT_EQ(1, DeviceManager::systemUserCount());
    DeviceManager::checkDeinitSystem();
}

// Kept out of the test body because a failed ASSERT returns from the current function only: the
// caller still destroys the encoder and takes back the extra user.
void VideoEncoderTest::failAndRecover(VideoEncoder& encoder, orvtest::LogCapture& logs) {
    // The new capture cannot open its pipe.
    mediakit_test::injectFault("AW_MPI_VI_CreateVipp", -5);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(encoder.updateQuality(0, "sd"), std::exception);
    // The requester must get the error promptly; an update that failed without waking its caller
    // would hang here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    // The channel is left with no capture: the fhd one was given up before the sd one failed to
    // open, and it is not restored.
    EXPECT_EQ(-1, encoder.getCaptureSlot(0));
    EXPECT_TRUE(logs.contains("Quality update failed"));

    // An unknown quality fails as well and reaches the requester.
    try {
        encoder.updateQuality(0, "uhd");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        // The exact text is compared, so the original error has to reach the requester, not a
        // general one about a failed update.
        EXPECT_STREQ("Video quality \"uhd\" not found in map!", e.what());
    }

    // The loop lives on; the next update gives the channel a capture again.
    encoder.updateQuality(0, "fhd");
    EXPECT_EQ(0, encoder.getCaptureSlot(0));
    EXPECT_EQ(VideoEncoder::INDEPENDENT, encoder.getCaptureMode());
    encoder.startCapturing(0);
    StreamReader reader(encoder, 0);
    ASSERT_TRUE(orvtest::waitFor([&] { return reader.pictures() >= 3; }, kPictureWait));
    encoder.stopCapturing(0);
}

TEST_F(VideoEncoderTest, ConcurrentUpdatesRunOneAfterTheOther) {
    orvtest::LogCapture logs;
    VideoEncoder encoder(document("fhd", "hd"), false, false);
    std::thread first([&] { encoder.updateQuality(0, "sd"); });
    std::thread second([&] { encoder.updateQuality(1, "fhd"); });
    first.join();
    second.join();
    EXPECT_EQ("sd", encoder.getChannelQuality(0));
    EXPECT_EQ("fhd", encoder.getChannelQuality(1));
    // Two lines mean that both requests were processed, and neither was dropped or replaced by the
    // other.
    EXPECT_EQ(2u, countLines(logs, "quality update done"));
    // The order is not fixed, so the slot numbers are not either. If channel 0 goes first, it
    // reopens slot 0 and channel 1 reopens slot 1. If channel 1 goes first, it joins the fhd
    // capture in slot 0 and channel 0 later moves to slot 1. They differ in both cases.
    EXPECT_NE(encoder.getCaptureSlot(0), encoder.getCaptureSlot(1));
}

TEST_F(VideoEncoderTest, TheCaptureLoopDoesNotSpinOnFailures) {
    orvtest::LogCapture logs;
    VideoEncoder encoder(document("hd", ""), false, false);
    // Waits until the loop is running, so start-up is not part of the measured two seconds.
    ASSERT_TRUE(orvtest::waitFor([&] { return logs.contains("Main Capture: 0, 0, hd"); }, 10s));

    // A kit that fails at once: the loop waits out each failed pass.
    mediakit_test::clearCallLog();
    mediakit_test::injectFault("AW_MPI_VI_GetFrame", -3, 1, -1);
    std::this_thread::sleep_for(2s);
    mediakit_test::clearFaults();
    const auto names = mediakit_test::callNames();
    // Ten calls in two seconds is one per 200 ms on average. A loop that retried at once would go
    // far beyond that.
    EXPECT_LE(std::count(names.begin(), names.end(), "AW_MPI_VI_GetFrame"), 10);
    const size_t immediate = countLines(logs, "Unable to capture video frame. Error code: -3");
    // The lower bound shows that the fault was met at all; without it, a loop that had stopped
    // would pass the upper limits.
    EXPECT_GE(immediate, 1u);
    EXPECT_LE(immediate, 6u);

    // A source that stops delivering: one time-out warning per 500 ms.
    mediakit_test::setViSourceStalled(0, true);
    // The shorter text also matches the earlier -3 lines, so they are the baseline: with 4 of them
    // the wait needs 7, that is, three new warnings, or about 1.5 s at the stated pace.
    ASSERT_TRUE(orvtest::waitFor(
        [&] { return countLines(logs, "Unable to capture video frame. Error code: ") > immediate + 2; }, 10s));
    mediakit_test::setViSourceStalled(0, false);

    // The loop still serves quality updates.
    encoder.updateQuality(0, "sd");
    EXPECT_EQ("sd", encoder.getChannelQuality(0));
}

}  // namespace
