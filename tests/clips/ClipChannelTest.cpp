// The clip channel over the host kit's muxer: real H.265 from the kit's
// encoder, segment files judged by ffprobe, each reported exactly once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>

#include "ClipChannel.h"
#include "ClipRig.h"
#include "TestSupport.h"
#include "KitTestHelpers.h"
#include "mediakit_test.h"

namespace {

// The fixture joins these ids into one path: frames taken from the pipe go to the encoder channel,
// and a system bind carries the encoded stream on to the mux group. KitCapture and the fixture
// both use them, so the pump feeds exactly the encoder that is bound to the group.
constexpr int kPipe = 0, kVenc = 1, kGrp = 0;

// Starts the group and a frame pump into the encoder, as the encoders handler
// and the video encoder's capture thread do.
class KitCapture : public CaptureControl {
public:
    int32_t muxGroup() const override { return kGrp; }
    void startCapture() override {
        // Counted before anything runs, so a test that sees the count rise knows that the start
        // was requested, not that frames already flow.
        ++starts;
        // The group starts before the encoder, so that it is ready when the first encoded picture
        // reaches it through the bind.
        AW_MPI_MUX_StartGrp(kGrp);
        AW_MPI_VENC_StartRecvPicEx(kVenc, nullptr);
        // Set before the thread exists; set afterwards, the loop could read false on its first
        // check and end without sending a frame.
        pumping = true;
        // Assigning to a thread that is still joinable terminates the program, so a second start
        // needs a stopCapture in between to have joined the first pump.
        pump = std::thread([this] {
            while (pumping) {
                VIDEO_FRAME_INFO_S f{};
                // A failed get leaves no frame to send or release; going back to the loop
                // condition also lets a stop be noticed when no pictures come.
                if (AW_MPI_VI_GetFrame(kPipe, 0, &f, 500) != 0) continue;
                AW_MPI_VENC_SendFrame(kVenc, &f, 0);
                AW_MPI_VI_ReleaseFrame(kPipe, 0, &f);
            }
        });
    }
    void stopCapture() override {
        ++stops;
        // The reverse of the start: the flag is cleared and the pump joined first, so no frame is
        // sent to an encoder that has stopped, and the group stops last.
        pumping = false;
        if (pump.joinable()) pump.join();
        AW_MPI_VENC_StopRecvPic(kVenc);
        AW_MPI_MUX_StopGrp(kGrp);
    }
    // Covers a test that ends without stopCapture, since destroying a joinable thread would
    // terminate the program. It leaves the kit and the stop counter alone.
    ~KitCapture() override {
        pumping = false;
        if (pump.joinable()) pump.join();
    }
    // Atomic because a test polls the counters while the channel may be calling from another
    // thread, and the pump reads its flag on its own thread.
    std::atomic<int> starts{0}, stops{0};
    std::atomic<bool> pumping{false};
    std::thread pump;
};

using cliptest::Reports;

// The exit status is not looked at: a file that ffprobe cannot read shows up as empty or
// unexpected text, which callers turn into a failed expectation.
std::string ffprobe(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/ffprobe"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    orvtest::run(argv, &out);
    return out;
}

// A missing file gives -1, so waiting for a size above 0 waits for both the file and its first
// bytes.
off_t sizeOf(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

// The packet id of a transport stream file's first packet, -1 when it has none.
int firstPid(const std::string& p) {
    // A packet is 188 bytes long and begins with 0x47. The id has 13 bits, the low five of the
    // second byte and all of the third: bytes 0x41 0x00 give (1 << 8) | 0 = 256.
    const std::string bytes = orvtest::readFile(p);
    if (bytes.size() < 188 || uint8_t(bytes[0]) != 0x47) return -1;
    return ((uint8_t(bytes[1]) & 0x1F) << 8) | uint8_t(bytes[2]);
}

bool exists(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

class ClipChannelTest : public ::testing::Test {
protected:
    orvtest::TempDir dir;
    orvtest::LogCapture log;
    std::shared_ptr<KitCapture> capture = std::make_shared<KitCapture>();
    std::unique_ptr<ClipChannel> channel;
    Reports reports;

    // The kit takes a plain function and a cookie, so this is static and gets the channel back
    // from the cookie. Events of other modules are dropped before data is read as an int32_t.
    static ERRORTYPE route(void* cookie, MPP_CHN_S* src, int32_t event, void* data) {
        if (src->mModId == MOD_ID_MUX) static_cast<ClipChannel*>(cookie)->__muxCallback(event, *static_cast<int32_t*>(data));
        return 0;
    }

    // The order matters: configuration precedes system init, both ends of the bind exist before it
    // is made, and the callback comes last because its cookie is the finished channel.
    void SetUp() override {
        mediakit_test::reset();
        MPP_SYS_CONF_S conf{};
        conf.nAlignWidth = 32;
        AW_MPI_SYS_SetConf(&conf);
        ASSERT_EQ(0, AW_MPI_SYS_Init());
        kittest::openPipe(kPipe, 320, 180, 20);
        VENC_CHN_ATTR_S v = kittest::vencAttr(320, 180);
        ASSERT_EQ(0, AW_MPI_VENC_CreateChn(kVenc, &v));
        MUX_GRP_ATTR_S g{};
        g.videoWidth = 320;
        g.videoHeight = 180;
        // The muxer takes the rate in thousandths of a frame, so the pipe's 20 frames per second
        // become 20000.
        g.videoFrameRate = 20000;
        g.videoEncodeType = PT_H265;
        ASSERT_EQ(0, AW_MPI_MUX_CreateGrp(kGrp, &g));
        MPP_CHN_S src{MOD_ID_VENC, 0, kVenc}, dst{MOD_ID_MUX, 0, kGrp};
        ASSERT_EQ(0, AW_MPI_SYS_Bind(&src, &dst));
        channel = std::make_unique<ClipChannel>(0, 0, 15, capture);
        MPPCallbackInfo cb{channel.get(), &route};
        ASSERT_EQ(0, AW_MPI_MUX_RegisterCallback(kGrp, &cb));
    }
    void TearDown() override {
        // The channel goes while the kit, the capture and the reports it points to still exist.
        // After a failed SetUp it may be null, and resetting it is then harmless.
        channel.reset();
        mediakit_test::reset();
    }
};

TEST_F(ClipChannelTest, ThirtyFiveSecondsGiveThreeSegmentsEachReportedOnce) {
    const std::string prefix = dir.path() + "/clip_segment_07";
    channel->startRecording(prefix, &Reports::finished, &reports);
    // The 35 seconds are counted from the start of capture, which leaves 15 + 15 + 5 with a cut
    // every 15 seconds.
    ASSERT_TRUE(orvtest::waitFor([&] { return capture->starts == 1; }, std::chrono::seconds(10)));
    std::this_thread::sleep_for(std::chrono::seconds(35));
    channel->stopRecording();
    const auto files = reports.get();
    ASSERT_EQ(3u, files.size());
    for (int i = 0; i < 3; ++i) {
        const std::string name = prefix + "_00000" + std::to_string(i) + ".ts";
        EXPECT_EQ(name, files[size_t(i)]);
        std::string dur = ffprobe({"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", name});
        std::string key = ffprobe({"-v", "error", "-select_streams", "v", "-show_entries", "frame=key_frame", "-of",
                                   "csv=p=0", "-read_intervals", "%+#1", name});
        EXPECT_EQ('1', key.empty() ? '0' : key[0]) << name;
        const double d = std::stod(dur.empty() ? "0" : dur);
        if (i < 2) {
            EXPECT_NEAR(15.0, d, 0.5) << name;
        } else {
            // The last file ends wherever the stop falls, not at a cut, so its tolerance is wider.
            EXPECT_NEAR(5.0, d, 1.5) << name;
        }
    }
    EXPECT_EQ(1, capture->stops.load());
    EXPECT_FALSE(exists(prefix + "_000003.ts"));
}

TEST_F(ClipChannelTest, StopWithoutTheLastReportReturnsAndTheChannelStillCloses) {
    mediakit_test::setMuxFinalEventDropped(true);
    channel->startRecording(dir.path() + "/x", &Reports::finished, &reports);
    ASSERT_TRUE(orvtest::waitFor([&] { return capture->starts == 1; }, std::chrono::seconds(10)));
    const auto t0 = std::chrono::steady_clock::now();
    channel->stopRecording();
    // With the final event dropped the stop has nothing to wait for, so this bounds how long it
    // may hold its caller.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(3000));
    EXPECT_TRUE(log.contains("Waited too long for recording to stop!"));
    channel->startRecording(dir.path() + "/x", &Reports::finished, &reports);
    EXPECT_TRUE(log.contains("Starting recording with prefix: "));
    ASSERT_TRUE(orvtest::waitFor([&] { return capture->starts == 2; }, std::chrono::seconds(10)));
    // Final events are still being dropped, so the destructor has to end a running recording
    // without the last report.
    channel.reset();  // must return
    SUCCEED();
}

// On a busy machine the muxer may still be finishing the last file when the
// stop's wait has ended and the next recording opens its first file, under the
// descriptor number just closed. The old file's tail must stay in the old file.
TEST_F(ClipChannelTest, AStopThatOutwaitsTheMuxerLeavesTheNextRecordingsFileItsOwn) {
    mediakit_test::setMuxFinalEventDropped(true);
    const std::string a = dir.path() + "/a_000000.ts", b = dir.path() + "/b_000000.ts";
    channel->startRecording(dir.path() + "/a", &Reports::finished, &reports);
    ASSERT_TRUE(orvtest::waitFor([&] { return sizeOf(a) > 0; }, std::chrono::seconds(20)));
    mediakit_test::holdMuxWriters(true);
    // With the writers held, queued commands pile up; ten of them ensure that the first file has a
    // tail still to be written when the stop gives up.
    ASSERT_TRUE(orvtest::waitFor([&] { return mediakit_test::muxQueuedCommands(kGrp) >= 10; },
                                 std::chrono::seconds(20)));
    channel->stopRecording();
    EXPECT_TRUE(log.contains("Waited too long for recording to stop!"));
    channel->startRecording(dir.path() + "/b", &Reports::finished, &reports);
    ASSERT_TRUE(orvtest::waitFor([&] { return capture->starts == 2; }, std::chrono::seconds(10)));
    // Taken while the writers are held, this is the size that the old file must outgrow once its
    // queue is released.
    const off_t heldA = sizeOf(a);
    mediakit_test::holdMuxWriters(false);
    // The new recording's own data comes after the end of the old one.
    ASSERT_TRUE(orvtest::waitFor([&] { return sizeOf(b) > 0; }, std::chrono::seconds(20)));
    // From here final events arrive again, so the second recording is reported and the first one,
    // whose event was lost, is not.
    mediakit_test::setMuxFinalEventDropped(false);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    channel->stopRecording();

    EXPECT_EQ(std::vector<std::string>{b}, reports.get());
    EXPECT_GT(sizeOf(a), heldA) << "what was queued for the old file did not reach it";
    // Ids below 0x20 are set aside for tables, such as 0 for the program association table. A
    // picture packet from the old file's tail would carry a higher one.
    EXPECT_LT(firstPid(b), 0x20) << "the new file does not start with its own tables";
    for (const std::string& f : {a, b}) {
        EXPECT_EQ("hevc", ffprobe({"-v", "error", "-select_streams", "v", "-show_entries", "stream=codec_name", "-of",
                                   "csv=p=0", f}).substr(0, 4))
            << f;
    }
}

TEST_F(ClipChannelTest, FailedMuxChannelStartsNoEncodersAndLeavesNoFile) {
    mediakit_test::injectFault("AW_MPI_MUX_CreateChn", MPP_DEF_ERR(MOD_ID_MUX, EN_ERR_INJECTED));
    channel->startRecording(dir.path() + "/bad", &Reports::finished, &reports);
    // The failure surfaces after startRecording has returned, so the test waits for the channel to
    // drop its recording state by itself.
    ASSERT_TRUE(orvtest::waitFor([&] { return !channel->isRecording(); }, std::chrono::seconds(10)));
    EXPECT_TRUE(log.contains("Error creating MUX Channel (0). Error code: "));
    EXPECT_EQ(0, capture->starts.load());
    EXPECT_FALSE(exists(dir.path() + "/bad_000000.ts"));
    channel->stopRecording();
    EXPECT_TRUE(log.contains("Not recording and asked to stop..."));
    EXPECT_EQ(0, capture->stops.load());
}

TEST_F(ClipChannelTest, SecondStartIsRefusedAndStopBeforeTheCutReportsOneFile) {
    channel->startRecording(dir.path() + "/a", &Reports::finished, &reports);
    channel->startRecording(dir.path() + "/b", &Reports::finished, &reports);
    EXPECT_TRUE(log.contains("Already recording and asked to start..."));
    ASSERT_TRUE(orvtest::waitFor([&] { return capture->starts == 1; }, std::chrono::seconds(10)));
    // Two seconds is well short of the 15 second cut, so the stop alone ends the file, and the
    // refused prefix must not appear in the reports.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    channel->stopRecording();
    EXPECT_EQ(std::vector<std::string>{dir.path() + "/a_000000.ts"}, reports.get());
}

}  // namespace
