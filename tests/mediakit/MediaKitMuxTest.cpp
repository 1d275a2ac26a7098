// The host kit's muxer: encoder output bound to a group is cut into files of
// the channel's maximum duration, each starting with a key frame, with the
// next-file and file-done events on a kit thread; ffprobe judges the files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <thread>

#include "KitTestHelpers.h"
#include "TestSupport.h"

using namespace kittest;

namespace {

constexpr int kPipe = 0;
constexpr int kVenc = 1;
constexpr int kGrp = 0;

// The result of run is not looked at, so a failed probe shows up only as output that the callers'
// comparisons do not accept.
std::string ffprobe(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/ffprobe"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    orvtest::run(argv, &out);
    return out;
}

// The streams of a file as "codec,width,height" lines (MPEG-TS lists them once
// under their program too; each is kept once).
std::string streamsOf(const std::string& path) {
    std::istringstream in(ffprobe({"-v", "error", "-show_entries", "stream=codec_name,width,height", "-of",
                                   "csv=p=0", path}));
    std::string line, out;
    std::vector<std::string> seen;
    while (std::getline(in, line)) {
        // The linear search keeps the lines in first-seen order. Two separate streams with the
        // same codec and size would also collapse into one line.
        if (line.empty() || std::find(seen.begin(), seen.end(), line) != seen.end()) continue;
        seen.push_back(line);
        out += line + "\n";
    }
    return out;
}

// Gives seconds. When ffprobe prints no number, stod throws and the result is -1, which fails each
// duration check in these tests.
double fileDuration(const std::string& path) {
    std::string out = ffprobe({"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path});
    try {
        return std::stod(out);
    } catch (...) {
        return -1;
    }
}

// A missing file gives -1 and not 0, so a wait for a size above 0 also covers the time before the
// file exists.
off_t sizeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The count includes the entries "." and ".." and the descriptor opendir itself holds, so three
// open descriptors count as 6. That surplus is the same each time, so only the comparison of two
// counts means anything.
int openDescriptors() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d)) ++n;
        ::closedir(d);
    }
    return n;
}

// What the application side of the tests sees of the group's events.
struct Recorder {
    std::mutex mu;
    std::vector<std::pair<int32_t, int32_t>> events;  // (event, channel id)
    std::vector<int> opened;                          // descriptors handed over, in order
    std::vector<std::string> names;
    std::vector<std::thread::id> threads;
    std::string dir;
    int answer = 1;  // 1: a new file on event 9, 0: -1
    std::atomic<int> done{0};

    // Takes no lock itself: the tests call it before the channel exists, and the callback calls it
    // with mu already held. The descriptor stays open until the test closes it.
    int open(const std::string& name) {
        int fd = ::open((dir + "/" + name).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        opened.push_back(fd);
        names.push_back(name);
        return fd;
    }

    // Runs on the kit's thread with the Recorder passed as cookie; data points to the channel id.
    // The mutex is held across SwitchFd and is not recursive, so an event raised synchronously
    // from that call would deadlock here.
    static ERRORTYPE callback(void* cookie, MPP_CHN_S* chn, int32_t event, void* data) {
        auto* self = static_cast<Recorder*>(cookie);
        const int32_t id = *static_cast<int32_t*>(data);
        std::lock_guard<std::mutex> lk(self->mu);
        self->events.emplace_back(event, id);
        self->threads.push_back(std::this_thread::get_id());
        EXPECT_EQ(MOD_ID_MUX, chn->mModId);
        if (event == MPP_EVENT_NEED_NEXT_FD) {
            int fd = -1;
            // The number of files opened so far names the next one: after seg_0.ts comes seg_1.ts.
            // With answer 0 the descriptor stays -1, which tells the muxer there is no next file.
            if (self->answer) fd = self->open("seg_" + std::to_string(self->opened.size()) + ".ts");
            EXPECT_EQ(0, AW_MPI_MUX_SwitchFd(kGrp, id, fd, id));  // from inside the event
        }
        // Raised last, after the event is stored, so a test that sees the new value and then takes
        // the lock finds the event in the list.
        if (event == MPP_EVENT_RECORD_DONE) ++self->done;
        return 0;
    }

    int count(int32_t event) {
        std::lock_guard<std::mutex> lk(mu);
        int n = 0;
        for (auto& e : events) n += e.first == event;
        return n;
    }
};

// Fixture with a running pipe and encoder. Each test makes the group itself, then the channel, and
// starts the pump only when it needs frames. dir is declared before rec and so outlives it.
struct MuxTest : KitTest {
    orvtest::TempDir dir;
    Recorder rec;
    std::atomic<bool> pumping{false};
    std::thread pump;

    void SetUp() override {
        KitTest::SetUp();
        rec.dir = dir.path();
        // The configuration has to be in place before Init, and the system must be up before the
        // pipe and the encoder channel are created.
        MPP_SYS_CONF_S conf{};
        conf.nAlignWidth = 32;
        AW_MPI_SYS_SetConf(&conf);
        ASSERT_EQ(0, AW_MPI_SYS_Init());
        openPipe(kPipe, 320, 180, 20);
        VENC_CHN_ATTR_S a = vencAttr(320, 180);
        ASSERT_EQ(0, AW_MPI_VENC_CreateChn(kVenc, &a));
    }

    void TearDown() override {
        // The pump calls into the kit, so it must end before the reset. This also covers a test
        // left early by a failed ASSERT, where destroying a still joinable thread would terminate
        // the program.
        stopPump();
        KitTest::TearDown();
    }

    MUX_GRP_ATTR_S groupAttr() {
        MUX_GRP_ATTR_S g{};
        g.videoHeight = 180;
        g.videoWidth = 320;
        g.videoFrameRate = 20000;
        g.videoEncodeType = PT_H265;
        return g;
    }

    void makeGroup() {
        MUX_GRP_ATTR_S g = groupAttr();
        ASSERT_EQ(0, AW_MPI_MUX_CreateGrp(kGrp, &g));
        // The kit gets a bare pointer to rec, so rec must stay alive for as long as the group can
        // raise events.
        MPPCallbackInfo cb{&rec, &Recorder::callback};
        ASSERT_EQ(0, AW_MPI_MUX_RegisterCallback(kGrp, &cb));
        // The parameter sets come from the encoder channel made in SetUp and are handed to the
        // group before any channel is created, so they are there when the first file begins.
        VencHeaderData h{};
        ASSERT_EQ(0, AW_MPI_VENC_GetH264SpsPpsInfo(kVenc, &h));
        ASSERT_EQ(0, AW_MPI_MUX_SetH264SpsPpsInfo(kGrp, &h));
        MPP_CHN_S src{MOD_ID_VENC, 0, kVenc}, dst{MOD_ID_MUX, 0, kGrp};
        ASSERT_EQ(0, AW_MPI_SYS_Bind(&src, &dst));
    }

    MUX_CHN_ATTR_S chnAttr(int64_t maxMs, int format = MEDIA_FILE_FORMAT_TS) {
        MUX_CHN_ATTR_S c{};
        c.muxChnId = 0;
        c.mediaFileFormat = format;
        c.maxFileDuration = maxMs;
        c.writeMode = 2;
        return c;
    }

    // Frames from the pipe into the encoder at the pipe's pace, as the
    // video encoder's capture thread does.
    void startPump() {
        ASSERT_EQ(0, AW_MPI_VENC_StartRecvPicEx(kVenc, nullptr));
        pumping = true;
        pump = std::thread([this] {
            while (pumping) {
                VIDEO_FRAME_INFO_S f{};
                // A fetch that fails goes back to the flag check, and the limit of 500 keeps the
                // wait bounded, so stopPump can join. Each frame fetched is released, whether or
                // not the encoder took it.
                if (AW_MPI_VI_GetFrame(kPipe, 0, &f, 500) != 0) continue;
                AW_MPI_VENC_SendFrame(kVenc, &f, 0);
                AW_MPI_VI_ReleaseFrame(kPipe, 0, &f);
            }
        });
    }

    // Can be called twice: the tests stop the pump themselves and TearDown calls this again, when
    // there is nothing left to join.
    void stopPump() {
        pumping = false;
        if (pump.joinable()) pump.join();
    }
};

TEST_F(MuxTest, CutsFilesAtTheMaximumDurationEachStartingWithAKeyFrame) {
    makeGroup();
    int first = rec.open("seg_0.ts");
    MUX_CHN_ATTR_S c = chnAttr(3000);
    ASSERT_EQ(0, AW_MPI_MUX_CreateChn(kGrp, 0, &c, first));
    ASSERT_EQ(0, AW_MPI_MUX_StartGrp(kGrp));
    startPump();
    // Two cuts, then a stop in the middle of the third file.
    ASSERT_TRUE(orvtest::waitFor([&] { return rec.count(MPP_EVENT_RECORD_DONE) >= 2; }, std::chrono::seconds(60)));
    // Half of the 3000 ms maximum, so the stop falls inside the third file: long enough to pass
    // the 0.5 s check below, too short for a third cut.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    stopPump();
    ASSERT_EQ(0, AW_MPI_MUX_StopGrp(kGrp));
    ASSERT_EQ(0, AW_MPI_MUX_DestroyChnEx(kGrp, 0, 1));
    // DestroyChnEx returns before the file is finished; the third done event tells that it is
    // complete and can be probed.
    ASSERT_TRUE(orvtest::waitFor([&] { return rec.count(MPP_EVENT_RECORD_DONE) == 3; }, std::chrono::seconds(10)));
    ASSERT_EQ(0, AW_MPI_MUX_DestroyGrpEx(kGrp, 0));

    EXPECT_EQ(3, rec.count(MPP_EVENT_RECORD_DONE));
    EXPECT_EQ(2u, mediakit_test::muxCuts());
    // Every event on one kit thread, never the test's own.
    for (auto t : rec.threads) {
        EXPECT_EQ(rec.threads[0], t);
        EXPECT_NE(std::this_thread::get_id(), t);
    }
    ASSERT_EQ(3u, rec.names.size());
    for (size_t i = 0; i < rec.names.size(); ++i) {
        const std::string path = dir.file(rec.names[i]);
        EXPECT_EQ("hevc,320,180\n", streamsOf(path)) << path;
        // The read interval stops after one packet, so the output starts with the key-frame flag
        // of the file's first frame.
        std::string keys = ffprobe({"-v", "error", "-select_streams", "v", "-show_entries", "frame=key_frame", "-of",
                                    "csv=p=0", "-read_intervals", "%+#1", path});
        EXPECT_EQ("1", keys.substr(0, 1)) << path;
        const double d = fileDuration(path);
        // Only the first two files were ended by the duration limit; 0.3 s is six frames at 20
        // fps. The last one ended with the stop, so it has just a lower bound.
        if (i < 2) {
            EXPECT_NEAR(3.0, d, 0.3) << path;
        } else {
            EXPECT_GT(d, 0.5) << path;
        }
    }
    for (int fd : rec.opened) ::close(fd);
}

TEST_F(MuxTest, NoNextFileKeepsWritingTheCurrentOne) {
    rec.answer = 0;
    makeGroup();
    int first = rec.open("only.ts");
    MUX_CHN_ATTR_S c = chnAttr(1500);
    ASSERT_EQ(0, AW_MPI_MUX_CreateChn(kGrp, 0, &c, first));
    ASSERT_EQ(0, AW_MPI_MUX_StartGrp(kGrp));
    startPump();
    ASSERT_TRUE(orvtest::waitFor([&] { return rec.count(MPP_EVENT_NEED_NEXT_FD) >= 1; }, std::chrono::seconds(30)));
    // The request comes near the 1500 ms limit, and another 2500 ms follow. A file longer than 2.0
    // s therefore shows that writing went on past the limit after the refusal.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    stopPump();
    AW_MPI_MUX_StopGrp(kGrp);
    ASSERT_EQ(0, AW_MPI_MUX_DestroyChnEx(kGrp, 0, 1));
    ASSERT_TRUE(orvtest::waitFor([&] { return rec.done == 1; }, std::chrono::seconds(10)));
    EXPECT_EQ(0u, mediakit_test::muxCuts());
    EXPECT_EQ(1u, rec.opened.size());
    EXPECT_GT(fileDuration(dir.file("only.ts")), 2.0);
    for (int fd : rec.opened) ::close(fd);
}

TEST_F(MuxTest, FinalReportCanBeDelayedOrDroppedAndUnknownChannelsAreRaised) {
    makeGroup();
    mediakit_test::setMuxFinalEventDelay(1500);
    int fd = rec.open("late.ts");
    MUX_CHN_ATTR_S c = chnAttr(15000);
    ASSERT_EQ(0, AW_MPI_MUX_CreateChn(kGrp, 0, &c, fd));
    ASSERT_EQ(0, AW_MPI_MUX_StartGrp(kGrp));
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(0, AW_MPI_MUX_DestroyChnEx(kGrp, 0, 1));
    ASSERT_TRUE(orvtest::waitFor([&] { return rec.done == 1; }, std::chrono::seconds(20)));
    // The bound sits 100 ms under the 1500 ms delay, to leave room for timer differences.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1400));

    mediakit_test::setMuxFinalEventDropped(true);
    ASSERT_EQ(0, AW_MPI_MUX_CreateChn(kGrp, 0, &c, fd));
    ASSERT_EQ(0, AW_MPI_MUX_DestroyChnEx(kGrp, 0, 1));
    // Channel 3 was never created. With channel 0's own report dropped, this raised event is the
    // one that brings done to 2, and the last recorded id must be 3.
    ASSERT_TRUE(mediakit_test::raiseMuxEvent(kGrp, 3, MPP_EVENT_RECORD_DONE));
    ASSERT_TRUE(orvtest::waitFor([&] { return rec.done == 2; }, std::chrono::seconds(10)));
    std::lock_guard<std::mutex> lk(rec.mu);
    EXPECT_EQ(3, rec.events.back().second);
    ::close(fd);
}

// A channel ends asynchronously: its owner may close the descriptor, and open
// the next file under the same number, while the muxer still finishes the old
// file. The muxer writes only into its own copy, and closes that copy itself.
TEST_F(MuxTest, TheCallerMayCloseItsDescriptorWhileTheMuxerStillFinishesTheFile) {
    // Taken before the group and the files exist, so the final count matches only if everything
    // opened in between has been closed again.
    const int before = openDescriptors();
    makeGroup();
    const int fd = rec.open("slow.ts");
    MUX_CHN_ATTR_S c = chnAttr(15000);
    ASSERT_EQ(0, AW_MPI_MUX_CreateChn(kGrp, 0, &c, fd));
    ASSERT_EQ(0, AW_MPI_MUX_StartGrp(kGrp));
    startPump();
    // Waiting for the first bytes makes sure the channel is writing before the writers are held.
    ASSERT_TRUE(orvtest::waitFor([&] { return sizeOf(dir.file("slow.ts")) > 0; }, std::chrono::seconds(20)));

    // The writer falls behind: what the encoder delivers now waits in the queue.
    mediakit_test::holdMuxWriters(true);
    ASSERT_TRUE(orvtest::waitFor([&] { return mediakit_test::muxQueuedCommands(kGrp) >= 10; },
                                 std::chrono::seconds(20)));
    ASSERT_EQ(0, AW_MPI_MUX_DestroyChnEx(kGrp, 0, 1));
    ::close(fd);
    // open returns the lowest free number, so it reuses the one just closed. If the muxer still
    // wrote through the caller's number, the queued data would land in other.ts.
    const int other = ::open(dir.file("other.ts").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_EQ(fd, other) << "the next file must take the number the muxer was given";
    // Measured while the writers are held, so any growth after the release comes from the queue.
    const off_t held = sizeOf(dir.file("slow.ts"));
    mediakit_test::holdMuxWriters(false);
    ASSERT_TRUE(orvtest::waitFor([&] { return rec.done == 1; }, std::chrono::seconds(20)));
    stopPump();

    EXPECT_EQ(0, sizeOf(dir.file("other.ts"))) << "the old file's tail went into the next one";
    EXPECT_GT(sizeOf(dir.file("slow.ts")), held) << "what was queued did not reach its own file";
    EXPECT_EQ("hevc,320,180\n", streamsOf(dir.file("slow.ts")));
    EXPECT_GT(fileDuration(dir.file("slow.ts")), 0.0);
    ::close(other);
    ASSERT_EQ(0, AW_MPI_MUX_DestroyGrpEx(kGrp, 1));
    EXPECT_EQ(before, openDescriptors()) << "the muxer kept a descriptor";
}

TEST_F(MuxTest, RefusesBadCallsAndInjectedFaults) {
    MUX_GRP_ATTR_S g = groupAttr();
    // Valid group numbers end one below MUX_MAX_GRPS, so this is the first one out of range.
    EXPECT_NE(0, AW_MPI_MUX_CreateGrp(MUX_MAX_GRPS, &g));
    g.audioEncodeType = 12345;
    EXPECT_NE(0, AW_MPI_MUX_CreateGrp(kGrp, &g));
    // The fault is used up by the next call: the same attributes fail once with the injected code,
    // then makeGroup succeeds.
    mediakit_test::injectFault("AW_MPI_MUX_CreateGrp", MPP_DEF_ERR(MOD_ID_MUX, EN_ERR_INJECTED));
    g = groupAttr();
    EXPECT_EQ(MPP_DEF_ERR(MOD_ID_MUX, EN_ERR_INJECTED), AW_MPI_MUX_CreateGrp(kGrp, &g));
    makeGroup();
    EXPECT_EQ(MPP_DEF_ERR(MOD_ID_MUX, EN_ERR_EXIST), AW_MPI_MUX_CreateGrp(kGrp, &g));
    MUX_CHN_ATTR_S c = chnAttr(15000);
    EXPECT_NE(0, AW_MPI_MUX_CreateChn(kGrp, 0, &c, -1));
    EXPECT_NE(0, AW_MPI_MUX_SwitchFd(kGrp, 0, -1, 0));   // no such channel
    EXPECT_NE(0, AW_MPI_MUX_DestroyChnEx(kGrp, 0, 1));  // no such channel
    int fd = rec.open("x.ts");
    ASSERT_EQ(0, AW_MPI_MUX_CreateChn(kGrp, 0, &c, fd));
    EXPECT_EQ(MPP_DEF_ERR(MOD_ID_MUX, EN_ERR_EXIST), AW_MPI_MUX_CreateChn(kGrp, 0, &c, fd));
    EXPECT_NE(0, AW_MPI_MUX_StopGrp(kGrp));  // not started
    // Destroying the group with a live channel completes its file silently.
    EXPECT_EQ(0, AW_MPI_MUX_DestroyGrpEx(kGrp, 0));
    // The done count stays 0 because this path raises no final event, unlike DestroyChnEx on a
    // channel.
    EXPECT_EQ(0, rec.done.load());
    EXPECT_NE(0, AW_MPI_MUX_StartGrp(kGrp));
    ::close(fd);
}

}  // namespace
