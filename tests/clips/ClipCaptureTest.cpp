// The clip capture's state machine on a manual clock, with a recording
// channel double that cuts a file every 15 s of recording like the muxer.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "ClipCapture.h"
#include "PersistenceManager.h"
#include "TestSupport.h"

// Lets the tests call the state machine's tick themselves, so that apart from the test of the
// thread loop each step happens at a known clock value. queued() returns a copy, and looking at
// the queue takes nothing from it.
class ClipCaptureProbe {
public:
    static void tick(ClipCapture& c) { c.__tick(); }
    static ClipCapture::State state(ClipCapture& c) { return c.state; }
    static std::deque<SegmentDescriptor> queued(ClipCapture& c) { return c.upload.snapshot(); }
    static void stop(ClipCapture& c) { c.running = false; }
};

namespace {

constexpr int64_t kStartWall = 1700000000000LL * 1000000;  // 2023, in ns

// Both times advance together in advanceMs(), but a test can also set the wall time alone to
// imitate a date change. They are atomic because one test changes the date while the capture loop
// runs in another thread.
class ManualClock : public ClipClock {
public:
    int64_t wallNs() const override { return wall; }
    int64_t monoNs() const override { return mono; }
    void advanceMs(int64_t ms) {
        wall += ms * 1000000;
        mono += ms * 1000000;
    }
    std::atomic<int64_t> wall{kStartWall};
    std::atomic<int64_t> mono{5000000000LL};
};

class FakeChannel : public RecordingChannel {
public:
    explicit FakeChannel(std::shared_ptr<ManualClock> c) : clock(std::move(c)) {}
    void startRecording(const std::string& p, FinishedCallback cb, void* ctx) override {
        prefixes.push_back(p);
        prefix = p;
        ++starts;
        callback = cb;
        context = ctx;
        // Numbering starts afresh with each recording, so the first file of any prefix ends in
        // "_000000.ts".
        counter = 0;
        recording = true;
        openFile();
    }
    void stopRecording() override {
        ++stops;
        recording = false;
        // The unfinished file is reported from within stopRecording(), after the flag is cleared.
        // Clearing reportOnStop imitates a muxer that never delivers its last file.
        if (reportOnStop) report();
    }
    bool isRecording() const override { return recording; }
    void detachCallback(void* ctx) override {
        // A context other than the registered one leaves the callback in place.
        if (ctx == context) callback = nullptr;
    }
    // Called before each tick: the muxer cuts at 15 s.
    void pump() {
        // The file's age is taken from the steady clock, so a wall-clock step moves no cut. The
        // finished file has to be reported before openFile() overwrites its name in current.
        if (recording && clock->mono - fileStart >= 15000LL * 1000000) {
            report();
            openFile();
        }
    }
    void openFile() {
        char buf[16];
        std::snprintf(buf, sizeof(buf), "_%06d.ts", counter++);
        current = prefix + buf;
        // Two bytes are enough to make the file non-empty, which sets it apart from a segment that
        // failed to be written.
        orvtest::writeFile(current, "ts");
        fileStart = clock->mono;
    }
    void report() {
        if (callback) callback(current, context);
    }

    std::shared_ptr<ManualClock> clock;
    std::vector<std::string> prefixes;
    std::string prefix, current;
    FinishedCallback callback = nullptr;
    void* context = nullptr;
    int counter = 0;
    int stops = 0;
    // Atomic because the test of the thread loop polls it while that loop may be starting a
    // recording.
    std::atomic<int> starts{0};
    bool recording = false;
    bool reportOnStop = true;
    int64_t fileStart = 0;
};

class FakeRecorder : public RecordingChannelProvider {
public:
    // Hands out a weak pointer while the channel is owned here, so a test can make it expire by
    // resetting the member.
    std::weak_ptr<RecordingChannel> createRecordingChannel(int32_t id, int32_t format, int64_t seconds) override {
        created = {id, format, int32_t(seconds)};
        return channel;
    }
    std::shared_ptr<FakeChannel> channel;
    std::vector<int32_t> created;
};

bool exists(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

class ClipCaptureTest : public ::testing::Test {
protected:
    orvtest::ScopedBootEnv env;
    orvtest::LogCapture log;
    orvtest::TempDir dir;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<FakeRecorder> recorder = std::make_shared<FakeRecorder>();
    // Declared after the log, the directory, the clock and the recorder, so it is destroyed before
    // them and can still stop its channel and reach its files.
    std::unique_ptr<ClipCapture> capture;
    int64_t elapsedMs = 0;  // since make()

    // The stored values are written before the capture is constructed. With armed false,
    // "system_alarmed" is left untouched instead of being set to "0", which the test of unchanged
    // states relies on.
    void make(bool armed = true) {
        PersistenceManager::getInstance().set("dovrak_mac", "AA:BB:CC:00:11:22");
        if (armed) PersistenceManager::getInstance().set("system_alarmed", "1");
        clock = std::make_shared<ManualClock>();
        elapsedMs = 0;
        // Channel and capture have to share one clock object, otherwise the cuts and the measured
        // durations would drift apart.
        recorder->channel = std::make_shared<FakeChannel>(clock);
        ClipCapture::Options o;
        o.clipDir = dir.path();
        o.clock = clock;
        // Without the uploader the descriptors stay in the queue, where the tests can read them.
        o.startUploader = false;
        capture = std::make_unique<ClipCapture>(recorder, 0, 15, 60, o);
    }
    FakeChannel& ch() { return *recorder->channel; }
    // Runs ticks 100 ms apart up to the given time since make().
    void runTo(double seconds) {
        // Adding 0.5 rounds to the nearest millisecond, as a product like 17.9 * 1000 may fall
        // just below 17900. The target counts from make(), not from the last call, and one already
        // passed runs no tick.
        const int64_t until = int64_t(seconds * 1000 + 0.5);
        while (elapsedMs < until) {
            clock->advanceMs(100);
            elapsedMs += 100;
            // The channel goes first, so a file cut at exactly 15.0 s is already reported when the
            // tick for 15.0 s runs.
            ch().pump();
            ClipCaptureProbe::tick(*capture);
        }
    }
    // The clock does not move here, so recording starts at 0 and the cuts fall on 15, 30, 45 s and
    // so on.
    void first() { ClipCaptureProbe::tick(*capture); }  // Idle -> PreBuffering at 0
    std::deque<SegmentDescriptor> queued() { return ClipCaptureProbe::queued(*capture); }
    // n is the file's number within a recording and index the clip's: seg(1, 3) ends in
    // "/clip_segment_03_000001.ts".
    std::string seg(int n, int index = 0) {
        char buf[64];
        std::snprintf(buf, sizeof(buf), "/clip_segment_%02d_%06d.ts", index, n);
        return dir.path() + buf;
    }
    static int64_t ms(int64_t ms) { return kStartWall + ms * 1000000; }
};

// One expected descriptor. startMs is the start of the clip, not of the segment, so it is equal
// for all segments of a clip. clipDuration is 0 except in the last one, which closes the clip.
struct Expect {
    int file;
    uint32_t index;
    int32_t event, eventSegment;
    int64_t startMs, segmentDuration, clipDuration;
};

void checkQueue(const std::deque<SegmentDescriptor>& q, const std::vector<Expect>& want,
                const std::function<std::string(int)>& name, const std::function<int64_t(int64_t)>& at) {
    // A wrong size ends this function before the loop can index past the end of the queue.
    ASSERT_EQ(want.size(), q.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("descriptor " + std::to_string(i));
        EXPECT_EQ(name(want[i].file), q[i].filename);
        EXPECT_EQ(want[i].index, q[i].index);
        EXPECT_EQ(want[i].event, q[i].event);
        EXPECT_EQ(want[i].eventSegment, q[i].eventSegment);
        EXPECT_EQ(at(want[i].startMs), q[i].startDate);
        EXPECT_EQ(want[i].segmentDuration, q[i].segmentDuration);
        EXPECT_EQ(want[i].clipDuration, q[i].clipDuration);
        EXPECT_EQ("AA:BB:CC:00:11:22", q[i].cameraMac);
    }
}

// When the events come and what the clip is made of.
TEST_F(ClipCaptureTest, EventTimingTable) {
    struct Row {
        std::string what;
        std::vector<double> events;  // seconds since arming
        // In the 60 s row the clip that began at 15 s is cut at 75.1 s. The events at 78 and 83 s
        // start a second clip, whose first file is not finished until after 90 s. Stopping at 90
        // therefore still finds one stop and one clip in the queue.
        double end;                  // run until
        std::vector<Expect> want;
        std::vector<int> deleted;
        std::string logLine;
    };
    // A clip ends on the first tick more than 10 s after its last event. For the event at 18 s
    // this is 28.1 s, and with file 0 discarded the clip starts at 15 s: 28.1 - 15 = 13.1 s. For
    // the event at 27 s the end is 37.1 s; file 0 is kept, so the clip lasts 37.1 s and its third
    // file, begun at 30 s, 7.1 s.
    const Row rows[] = {
        {"3 s into the second segment: the pre-buffer goes", {18}, 40,
         {{1, 0, 1, 1, 15000, 13100, 13100}}, {0}, "Discarding oldest segment (pre-buffer)"},
        {"12 s into the second segment: the pre-buffer leads", {27}, 45,
         {{0, 0, 1, 0, 0, 15000, 0}, {1, 1, 1, 1, 0, 15000, 0}, {2, 2, 0, 0, 0, 7100, 37100}}, {},
         "Saving first segment descriptor (pre-buffer)"},
        {"12 s into the first segment: nothing to keep", {12}, 30,
         {{0, 0, 1, 1, 0, 15000, 0}, {1, 1, 0, 0, 0, 7100, 22100}}, {},
         "Saving first segment descriptor (pre-buffer)"},
        {"re-triggered 8 s later", {18, 26}, 45,
         {{1, 0, 1, 1, 15000, 15000, 0}, {2, 1, 0, 0, 15000, 6100, 21100}}, {0}, "Recording re-triggered"},
        {"events every 5 s: cut at 60 s", {18, 23, 28, 33, 38, 43, 48, 53, 58, 63, 68, 73, 78, 83}, 90,
         {{1, 0, 1, 1, 15000, 15000, 0},
          {2, 1, 0, 0, 15000, 15000, 0},
          {3, 2, 0, 0, 15000, 15000, 0},
          {4, 3, 0, 0, 15000, 15000, 0},
          {5, 4, 0, 0, 15000, 100, 60100}},
         {0}, "Going to recording state"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        elapsedMs = 0;
        make();
        first();
        for (double e : row.events) {
            runTo(e - 0.1);  // taken up on the tick at e
            capture->triggerEvent(Motion);
        }
        runTo(row.end);
        // The clip ended and pre-buffering started again under the next index.
        EXPECT_EQ(1, ch().stops);
        ASSERT_EQ(2u, ch().prefixes.size());
        // The first recording uses index 00, as the stored index is either absent or 99, so
        // replacing its last two digits with "01" gives the prefix of the next.
        EXPECT_EQ(ch().prefixes[0].substr(0, ch().prefixes[0].size() - 2) + "01", ch().prefixes[1]);
        checkQueue(queued(), row.want, [&](int n) { return seg(n); }, [](int64_t m) { return ms(m); });
        for (int d : row.deleted) EXPECT_FALSE(exists(seg(d)));
        for (const auto& q : queued()) EXPECT_TRUE(exists(q.filename));
        // Only the segment the event came in has an event date: the first event's.
        for (const auto& q : queued())
            if (q.eventSegment) {
                // The date is that of the tick which took the event up: triggered at 17.9 s, dated
                // 18.0 s. A later re-trigger does not move it.
                EXPECT_EQ(ms(int64_t(row.events[0] * 1000)), q.eventDate);
            }
        EXPECT_EQ("0", PersistenceManager::getInstance().get("last_clip_index"));
        EXPECT_EQ("1", PersistenceManager::getInstance().get("alarm_active"));
        EXPECT_TRUE(log.contains(row.logLine));
        capture.reset();
        // Puts the stored state back so that the next row starts from index 00 again and without
        // an active alarm.
        PersistenceManager::getInstance().set("last_clip_index", "99");
        PersistenceManager::getInstance().set("alarm_active", "0");
    }
}

TEST_F(ClipCaptureTest, ClipIndexFromTheStoredOne) {
    struct Row {
        std::string stored;
        std::string suffix;
        std::string logLine;
    };
    // The index used is the stored one plus one, modulo 100, so 99 wraps to 0. For -5 the sum is
    // -4, which as an unsigned 32-bit number is 4294967292 and leaves 92. Text that is no number
    // and a number out of range both fall back to 0.
    const Row rows[] = {{"99", "clip_segment_00", ""},
                        {"7", "clip_segment_08", ""},
                        {"", "clip_segment_00", "Clip round index environment variable not found. Setting to zero."},
                        {"abc", "clip_segment_00", "Error converting environment variable \"abc\" to integer: "},
                        {"-5", "clip_segment_92", ""},
                        {"99999999999", "clip_segment_00", "Error converting environment variable"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.stored);
        PersistenceManager::getInstance().set("last_clip_index", row.stored);
        make();
        first();
        ASSERT_EQ(1u, ch().prefixes.size());
        EXPECT_EQ(dir.path() + "/" + row.suffix, ch().prefixes[0]);
        if (!row.logLine.empty()) {
            EXPECT_TRUE(log.contains(row.logLine));
        }
        capture.reset();
    }
    // After a clip the index is stored and the next recording uses the next one.
    PersistenceManager::getInstance().set("last_clip_index", "98");
    make();
    first();
    capture->triggerEvent(Motion);
    elapsedMs = 0;
    // The event is taken up at 0.1 s and the clip is over just after 10.1 s, so by 12 s the index
    // 99 has been stored.
    runTo(12);
    EXPECT_EQ("99", PersistenceManager::getInstance().get("last_clip_index"));
    EXPECT_TRUE(log.contains("Incrementing clip round. Current round: 0. Max clip round: 100"));
    runTo(12.1);
    EXPECT_EQ(dir.path() + "/clip_segment_00", ch().prefixes.back());
}

TEST_F(ClipCaptureTest, DisarmingStopsPreBufferingOrLetsTheClipFinish) {
    PersistenceManager::getInstance().set("last_clip_index", "2");
    make();
    first();
    runTo(20);
    ASSERT_TRUE(exists(seg(0, 3)));
    // A file under index 04 next to the recording's own 03. It must survive, which shows that the
    // clean-up goes by the recording's prefix and not by the general name pattern.
    orvtest::writeFile(dir.file("clip_segment_04_000000.ts"), "other index");
    capture->setSystemAlarmed(false);
    EXPECT_EQ("0", PersistenceManager::getInstance().get("system_alarmed"));
    // A single tick has to stop the channel and remove both the finished file 0 and file 1, which
    // was still being written.
    runTo(20.1);
    EXPECT_EQ(ClipCapture::Idle, ClipCaptureProbe::state(*capture));
    EXPECT_EQ(1, ch().stops);
    EXPECT_FALSE(exists(seg(0, 3)));
    EXPECT_FALSE(exists(seg(1, 3)));
    EXPECT_TRUE(exists(dir.file("clip_segment_04_000000.ts")));
    EXPECT_EQ("2", PersistenceManager::getInstance().get("last_clip_index"));  // not advanced
    runTo(25);
    EXPECT_EQ(1u, ch().prefixes.size());  // stays idle

    // Disarming during a clip: the clip ends as usual.
    capture->setSystemAlarmed(true);
    // One tick to leave Idle before the event is given, since an event that arrives while idle is
    // lost.
    runTo(25.1);
    capture->triggerEvent(Motion);
    runTo(26);
    ASSERT_EQ(ClipCapture::Recording, ClipCaptureProbe::state(*capture));
    EXPECT_TRUE(capture->isAlarmActive());
    capture->setSystemAlarmed(false);
    EXPECT_FALSE(capture->isAlarmActive());  // a change of the armed state ends the alarm
    EXPECT_EQ("0", PersistenceManager::getInstance().get("alarm_active"));
    // The event was taken up at 25.2 s, so the clip runs until about 35.3 s: still recording at 30
    // s in spite of the disarming, and idle at 40 s.
    runTo(30);
    EXPECT_EQ(ClipCapture::Recording, ClipCaptureProbe::state(*capture));
    runTo(40);
    EXPECT_EQ(ClipCapture::Idle, ClipCaptureProbe::state(*capture));
    EXPECT_EQ("3", PersistenceManager::getInstance().get("last_clip_index"));
    EXPECT_FALSE(queued().empty());
}

TEST_F(ClipCaptureTest, SettingTheSameArmedStateWritesNothing) {
    make(false);
    EXPECT_FALSE(capture->isSystemAlarmed());
    capture->setSystemAlarmed(false);
    // Still absent and not "0", which is what a real change to disarmed would have stored.
    EXPECT_EQ("", PersistenceManager::getInstance().get("system_alarmed"));
    capture->setSystemAlarmed(true);
    EXPECT_EQ("1", PersistenceManager::getInstance().get("system_alarmed"));
    EXPECT_TRUE(capture->isSystemAlarmed());
}

TEST_F(ClipCaptureTest, EventsWhileIdleAreDropped) {
    make(false);
    capture->triggerEvent(Motion);
    runTo(1);
    capture->setSystemAlarmed(true);
    // Long enough to expose an event that was remembered: it would have begun a clip right after
    // arming, and that clip would be finished and queued by now.
    runTo(30);
    EXPECT_EQ(ClipCapture::PreBuffering, ClipCaptureProbe::state(*capture));
    EXPECT_TRUE(queued().empty());
}

// Durations are measured on the steady clock: a date step does not stretch a clip.
TEST_F(ClipCaptureTest, WallClockStepsDoNotChangeDurations) {
    make();
    first();
    runTo(17.9);
    capture->triggerEvent(Motion);
    runTo(20);
    // The wall time alone is moved, in the middle of the clip. The result has to be the same 13.1
    // s as without the step.
    clock->wall -= int64_t(3600) * 1000000000;  // an hour back
    runTo(40);
    EXPECT_EQ(1, ch().stops);
    auto q = queued();
    ASSERT_EQ(1u, q.size());
    EXPECT_EQ(13100, q[0].clipDuration);
}

TEST_F(ClipCaptureTest, NoFinishedFileAtTheEndQueuesNothingFromAMissingEntry) {
    make();
    first();
    // The cut at 15 s still reports file 0, which is then discarded as pre-buffer. When the clip
    // ends, the file that should make it up has never been reported.
    ch().reportOnStop = false;
    runTo(18);
    capture->triggerEvent(Motion);
    runTo(40);
    EXPECT_EQ(1, ch().stops);
    EXPECT_TRUE(queued().empty());
    EXPECT_TRUE(log.contains("Check what is going on!!!!"));
}

TEST_F(ClipCaptureTest, DestroyingStopsTheRecordingAndDetachesTheReport) {
    make();
    first();
    runTo(5);
    ASSERT_TRUE(ch().recording);
    auto keep = recorder->channel;
    capture.reset();
    EXPECT_FALSE(keep->recording);
    // The context handed over with the callback belongs to the destroyed capture, so a report
    // after this point would reach a dead object.
    EXPECT_EQ(nullptr, keep->callback);
}

TEST_F(ClipCaptureTest, ExpiredChannelIsLoggedEveryTick) {
    make();
    recorder->channel.reset();
    // Ticked directly, because runTo() goes through ch(), which dereferences the pointer that was
    // just reset.
    ClipCaptureProbe::tick(*capture);
    EXPECT_TRUE(log.contains("Clip creator expired! This should not happen"));
}

TEST_F(ClipCaptureTest, StartUpClearsOnlyOldSegmentFiles) {
    orvtest::writeFile(dir.file("clip_segment_05_000001.ts"), "old");
    orvtest::writeFile(dir.file("notes.txt"), "keep");
    make();
    // Checked before any tick, so the old segments must already be removed by the constructor.
    EXPECT_FALSE(exists(dir.file("clip_segment_05_000001.ts")));
    EXPECT_TRUE(exists(dir.file("notes.txt")));
    EXPECT_EQ((std::vector<int32_t>{0, 0, 15}), recorder->created);
}

TEST_F(ClipCaptureTest, WaitsForAValidDateBeforeRecording) {
    make();
    clock->wall = int64_t(1546300800) * 1000000000 + int64_t(86400) * 1000000000 * 100;  // April 2019
    // Runs the real loop instead of single ticks. std::ref makes the thread work on this very
    // object, whose state the test changes and ends below.
    std::thread t(std::ref(*capture));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // The loop has had 1.5 s of real time with an armed system, so the date is what keeps it from
    // starting.
    EXPECT_EQ(0, ch().starts.load());
    clock->wall = kStartWall;
    EXPECT_TRUE(orvtest::waitFor([&] { return ch().starts > 0; }, std::chrono::seconds(10)));
    // The loop has to end before join() can return, and the join must come before the fixture
    // destroys the capture that the thread uses.
    ClipCaptureProbe::stop(*capture);
    t.join();
    EXPECT_TRUE(log.contains("Ending Clip Manager capture thread loop"));
}

// The sandbox runs us as root in a mount namespace of our own.
TEST_F(ClipCaptureTest, LowFreeSpaceKeepsPreBufferingOff) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a tmpfs";
    // Mounted before make(), so that the capture finds 16 MB in its directory. That is too little
    // to record, whereas the 24 MB of the later test are enough.
    ASSERT_EQ(0, ::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=16m")) << std::strerror(errno);
    make();
    first();
    EXPECT_EQ(ClipCapture::NoSpace, ClipCaptureProbe::state(*capture));
    EXPECT_TRUE(ch().prefixes.empty());
    EXPECT_TRUE(log.contains("Space in uSD is not sufficient, clips will not be saved."));
    capture.reset();
    ::umount(dir.path().c_str());
    // With the tmpfs gone the directory lies on its former file system again, and a new capture
    // starts pre-buffering there.
    make();
    first();
    EXPECT_EQ(ClipCapture::PreBuffering, ClipCaptureProbe::state(*capture));
}

// A segment the muxer could not write in full: an empty file, or one written while the
// card was full for a moment (space back by the time it ends). It is logged, removed
// and never queued; the recording stops, and pre-buffering starts again on the next
// tick (the card has room), under the next index when a clip had begun.
TEST_F(ClipCaptureTest, ASegmentNotWrittenInFullIsNeverQueued) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a tmpfs";
    ASSERT_EQ(0, ::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=24m")) << std::strerror(errno);
    struct Row {
        std::string what;
        bool inClip;
        bool cardFull;  // else the file is empty
    };
    const Row rows[] = {
        {"empty while pre-buffering", false, false},
        {"empty in a clip", true, false},
        {"card full for a moment in a clip", true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // With 9 stored, the recording that gets damaged uses index 10.
        PersistenceManager::getInstance().set("last_clip_index", "9");
        make();
        first();
        if (row.inClip) {
            runTo(2.9);
            capture->triggerEvent(Motion);
            runTo(3);
            ASSERT_EQ(ClipCapture::Recording, ClipCaptureProbe::state(*capture));
        }
        if (row.inClip) {
            runTo(7.9);
            // Without this second event the clip would end at 13.1 s, before the cut. Taken up at
            // 8 s, it carries the clip to 18.1 s, so the failure is met while the clip is still
            // going on.
            capture->triggerEvent(Motion);  // the clip goes on past the cut at 15 s
        }
        runTo(8);
        const std::string damaged = ch().current;
        if (row.cardFull) {
            const std::string filler = dir.file("filler");
            {
                FILE* f = std::fopen(filler.c_str(), "w");
                ASSERT_NE(nullptr, f);
                const std::string block(1 << 20, 'f');
                // Writes blocks of 1 MB until one comes up short, which means that the card has no
                // room left.
                while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
                }
                std::fclose(f);
            }
            runTo(8.2);  // a tick sees the card full
            // Space is back long before the cut and the segment itself is not empty, so the
            // failure can be recognised only if the capture remembers what it saw during those two
            // ticks.
            ASSERT_EQ(0, ::unlink(filler.c_str()));
        } else {
            // Empties the file in place. The channel reports it under the same name at the cut.
            orvtest::writeFile(damaged, "");
        }
        runTo(15);  // the cut: the damaged file is reported and the tick acts on it
        EXPECT_TRUE(log.contains("Writing of segment \"" + damaged + "\" failed"));
        EXPECT_FALSE(exists(damaged));
        EXPECT_TRUE(queued().empty());
        EXPECT_EQ(1, ch().stops);
        EXPECT_EQ(ClipCapture::Idle, ClipCaptureProbe::state(*capture));
        runTo(15.1);
        EXPECT_EQ(ClipCapture::PreBuffering, ClipCaptureProbe::state(*capture));
        ASSERT_EQ(2u, ch().prefixes.size());
        // A clip that had begun uses up its index, so 10 is stored and 11 comes next.
        // Pre-buffering alone leaves 9 stored and takes 10 again.
        EXPECT_EQ(dir.path() + (row.inClip ? "/clip_segment_11" : "/clip_segment_10"), ch().prefixes[1]);
        EXPECT_EQ(row.inClip ? "10" : "9", PersistenceManager::getInstance().get("last_clip_index"));
        // The next segment, written in full, is kept as usual.
        const auto failures = [&] {
            size_t n = 0;
            for (const auto& line : log.lines()) n += line.find("Writing of segment") != std::string::npos ? 1 : 0;
            return n;
        };
        // The log still holds the failures of this row and of earlier ones, so the number is
        // compared instead of searching for the text.
        const size_t before = failures();
        // The new recording began at 15.1 s, so its first file is cut on exactly this last tick.
        runTo(30.1);
        EXPECT_EQ(before, failures());
        capture.reset();
        PersistenceManager::getInstance().set("alarm_active", "0");
    }
    ::umount(dir.path().c_str());
}

}  // namespace
