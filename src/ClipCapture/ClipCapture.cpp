/*
 * Records video segments while the system is alarmed and, once an event arrives, queues the
 * segments of that clip for upload. A thread in operator() runs a state machine about every 100
 * ms, from Idle through PreBuffering to Recording and back, with NoSpace for a full card. The
 * recorder reports each file to __recordingFinished, which checks it, lists it in finishedSegments
 * under finishedMutex and then raises segmentFinished for a later tick to act on. File names carry
 * clipIndex, which moves on when a clip ends and is stored, so that a restart continues after it.
 */
#include "ClipCapture.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <stdexcept>

#include "DevicePaths.h"
#include "Log.h"
#include "PersistenceManager.h"
#include "Process.h"
#include "ThreadName.h"

namespace {

// 20 MiB: a recording starts only when more than this is free.
constexpr uint64_t kMinFreeBytes = 20971520;
// The muxer writes without telling us when a write fails. A card with less free than
// the largest write it makes may have refused one: a segment finished while that low
// (or seen that low while it was written) is taken as cut short.
constexpr uint64_t kMinWritableBytes = 1024 * 1024;
constexpr uint32_t kClipRounds = 100;  // 10 to the power of the two digits in the names
constexpr int64_t kTickMs = 100;
constexpr int64_t kKeepPreBufferSeconds = 10;
constexpr int64_t kRecordAfterEventMs = 10000;
const char* const kSegmentPrefix = "clip_segment_";

// A missing or empty setting counts as off; any text but "0" counts as on, even "false".
bool flagOn(const std::string& value) { return !value.empty() && value != "0"; }

// Turns the stored index of the last clip into the next one: "41" gives 42 and "99" wraps to 0.
// Missing, non-numeric or out-of-range text gives 0, so the result stays below kClipRounds.
uint32_t indexAfter(const std::string& text) {
    if (text.empty()) {
        LOG_WARNING("Clip round index environment variable not found. Setting to zero.");
        return 0;
    }
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
        // strtoll sets ERANGE only beyond 64 bits. For text without digits, or a value that merely
        // exceeds 32 bits, errno may still be 0 and the log would report success as the reason.
        if (errno == 0) errno = end == text.c_str() ? EINVAL : ERANGE;
        LOG_ERROR("Error converting environment variable \"" + text + "\" to integer: " + std::strerror(errno) +
                  "\nSetting to zero.");
        return 0;
    }
    // The addition is unsigned because INT32_MAX + 1 would overflow a signed int; here 2147483647
    // gives 2147483648 % 100 = 48.
    return static_cast<uint32_t>(static_cast<int32_t>(value) + 1u) % kClipRounds;
}

// Free bytes of the card, without a log line: the finished-segment check runs on the
// kit's thread and the ticks call it often.
bool freeBytes(const std::string& dir, uint64_t& bytes) {
    struct statvfs st {};
    if (::statvfs(dir.c_str(), &st) != 0) return false;
    // f_bavail counts the blocks open to ordinary users, in units of f_frsize; widening both first
    // keeps the product from overflowing 32 bits.
    bytes = uint64_t(st.f_frsize) * uint64_t(st.f_bavail);
    return true;
}

// The fixed width keeps prefixes apart: index 1 gives "01", whereas a plain "1" would also match
// the files of index 10.
std::string twoDigits(uint32_t n) {
    char buf[16];
    std::snprintf(buf, sizeof(buf), "%02u", n);
    return buf;
}

}  // namespace

// Wall time can jump when the date is set, so it goes into segment descriptors and the date check,
// while intervals are measured with monoNs.
int64_t ClipClock::wallNs() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int64_t ClipClock::monoNs() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

ClipCapture::ClipCapture(std::shared_ptr<RecordingChannelProvider> recorder, int32_t fileFormat,
                         int64_t segmentSeconds, int64_t clipSeconds)
    : ClipCapture(std::move(recorder), fileFormat, segmentSeconds, clipSeconds, Options()) {}

// Durations arrive in seconds and are kept in milliseconds, but the channel gets its segment
// length in seconds. An empty clipDir or a null clock in the options selects the default.
ClipCapture::ClipCapture(std::shared_ptr<RecordingChannelProvider> rec, int32_t fileFormat, int64_t segmentSeconds,
                         int64_t clipSeconds, const Options& options)
    : segmentDuration(segmentSeconds * 1000),
      maxClipDuration(clipSeconds * 1000),
      upload(options.uploadLimits),
      clipDir(options.clipDir.empty() ? orv::devicePath("/mnt/UDISK/clips/") : options.clipDir),
      clock(options.clock ? options.clock : std::make_shared<ClipClock>()) {
    // File prefixes are made by plain concatenation, so the directory must end in a slash.
    if (clipDir.back() != '/') clipDir += '/';
    PersistenceManager& settings = PersistenceManager::getInstance();
    cameraMac = settings.get("dovrak_mac");
    systemAlarmed = flagOn(settings.get("system_alarmed"));
    LOG_INFO_AS("ClipCapture", std::string("Current system alarmed: ") + (systemAlarmed ? "ON" : "OFF"));
    alarmActive = flagOn(settings.get("alarm_active"));
    LOG_INFO_AS("ClipCapture", std::string("Current alarm active: ") + (alarmActive ? "ON" : "OFF"));
    clipIndex = indexAfter(settings.get("last_clip_index"));

    // Files of an earlier run: only our own segment files go, and never through a shell.
    std::error_code ec;
    std::filesystem::create_directories(clipDir, ec);
    for (const auto& entry : std::filesystem::directory_iterator(clipDir, ec)) {
        if (entry.is_regular_file(ec) && entry.path().filename().string().rfind(kSegmentPrefix, 0) == 0)
            std::filesystem::remove(entry.path(), ec);
    }

    if (!rec) throw std::runtime_error("Invalid clip recorder trying to be used to create the Clip Capture");
    recorder = std::move(rec);
    channel = recorder->createRecordingChannel(0, fileFormat, segmentSeconds);
    // Started last: if an earlier step threw with the thread already running, destroying the
    // joinable std::thread would terminate the process. std::ref makes it work on this object's
    // upload member instead of a copy.
    if (options.startUploader) uploadThread = std::thread(std::ref(upload));
}

// Nothing here ends operator(), so the thread that runs it must have finished before the object is
// destroyed.
ClipCapture::~ClipCapture() {
    // The channel belongs to the recorder and outlives us: it must not report
    // a file to this object once it is gone.
    if (auto ch = channel.lock()) {
        ch->detachCallback(this);
        if (ch->isRecording()) ch->stopRecording();
    }
    // The uploader is told to stop before the join, which waits until its thread has returned.
    upload.stop();
    if (uploadThread.joinable()) uploadThread.join();
}

// Reads both clocks together, so that an Instant can serve for intervals (mono) and for timestamps
// (wall).
ClipCapture::Instant ClipCapture::__now() const { return Instant{clock->monoNs(), clock->wallNs()}; }

// Holds back recording until the local year is 2020 or later, as clips are stamped with wall time.
// The date is tested about once a second, but running every 100 ms, so a stop request is noticed
// quickly.
void ClipCapture::__waitForValidDate() {
    while (running) {
        const time_t secs = time_t(clock->wallNs() / 1000000000);
        struct tm local {};
        localtime_r(&secs, &local);
        if (local.tm_year + 1900 > 2019) return;
        for (int i = 0; i < 10 && running; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

void ClipCapture::operator()() {
    if (!orv::setThreadName("ClipCapture")) LOG_WARNING("Cannot set thread name!");
    LOG_INFO("Starting Clip Capture thread loop");
    __waitForValidDate();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTickMs);
    while (running) {
        std::this_thread::sleep_until(deadline);
        // Counted from this wake-up and not from the old deadline: a 30 ms tick leaves 70 ms of
        // sleep, while a 250 ms tick is followed by one immediate tick and not by a burst to catch
        // up.
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTickMs);
        if (!running) break;
        __tick();
    }
    LOG_INFO("Ending Clip Manager capture thread loop");
}

void ClipCapture::__tick() {
    // The locked pointer keeps the channel alive for the whole tick.
    auto ch = channel.lock();
    if (!ch) {
        LOG_WARNING("Clip creator expired! This should not happen");
        return;
    }
    // A failing free-space query or settings write costs this tick, not the process.
    try {
        const Instant t = __now();
        // Failures are looked at before the state handlers, because a failed segment raises
        // segmentFinished too and would otherwise pass for an ordinary end of segment.
        if (state == PreBuffering || state == Recording) {
            __watchFreeSpace();
            if (segmentFailed) {
                __handleWriteFailure(*ch);
                return;
            }
        }
        switch (state) {
            case Idle: __handleIdle(*ch, t); break;
            case PreBuffering: __handlePreBuffering(*ch, t); break;
            case Recording: __handleRecording(*ch, t); break;
            case NoSpace: __handleNoSpace(); break;
            default: state = Idle; break;
        }
    } catch (const std::exception& e) {
        LOG_ERROR(std::string("Catched exception in clip capture: ") + e.what());
    }
}

std::string ClipCapture::__prefix() const { return clipDir + kSegmentPrefix + twoDigits(clipIndex); }

void ClipCapture::__handleIdle(RecordingChannel& ch, const Instant& t) {
    if (!systemAlarmed) return;
    if (__getFsFreeSpace() > kMinFreeBytes) {
        // The flags and the free-space minimum are reset before startRecording, since from that
        // call on the callback may set them. UINT64_MAX stands for no reading yet.
        segmentFinished = false;
        segmentFailed = false;
        lowestFree = UINT64_MAX;
        pendingEvent = None;  // events reported while idle are dropped
        ch.startRecording(__prefix(), &ClipCapture::__recordingFinished, this);
        clipStart = currentSegmentStart = t;
        state = PreBuffering;
        LOG_WARNING("Pre-triggering video clips...");
    } else {
        state = NoSpace;
        LOG_WARNING("Space in uSD is not sufficient, clips will not be saved.");
    }
}

// Keeps a rolling pre-buffer: the segment being written plus the latest finished one. Disarming is
// handled first, then a finished segment, then an event, with at most one of them per tick.
void ClipCapture::__handlePreBuffering(RecordingChannel& ch, const Instant& t) {
    if (!systemAlarmed) {
        ch.stopRecording();
        // Stopping may have reported a last file. Its flag is cleared and the files of this round
        // are deleted; clipIndex stays the same, as no clip was made.
        segmentFinished = false;
        __removeRoundSegments();
        state = Idle;
        return;
    }
    if (segmentFinished) {
        segmentFinished = false;
        size_t kept;
        {
            std::lock_guard<std::mutex> lock(finishedMutex);
            kept = finishedSegments.size();
        }
        // The first finished segment leaves one in the list and nothing is removed; the second
        // makes two, and the older file goes.
        if (kept > 1) __removeOldestSegment();
        // The pre-buffer is the segment that just finished: the clip would start with it.
        clipStart = currentSegmentStart;
        currentSegmentStart = t;
        return;
    }
    // An event that arrived in a tick spent on a finished segment is still pending here on the
    // next one.
    const int32_t event = pendingEvent;
    if (event == None) return;
    LOG_INFO("Some event triggered a videoclip");
    const int64_t elapsedSeconds = __elapsedMs(currentSegmentStart, t) / 1000;
    segmentIndex = 0;
    eventTime = t;
    clipEvent = event;
    // Marks the segment now being written as the one that contains the event; the first __queue
    // call of the Recording state consumes it.
    firstSegmentPending = true;
    if (elapsedSeconds >= kKeepPreBufferSeconds) {
        LOG_INFO("Saving first segment descriptor (pre-buffer)");
        std::string path;
        if (__takeOldest(path)) {
            upload.addSegment(SegmentDescriptor(cameraMac, path, clipStart.wall, 0, eventTime.wall, segmentDuration, 0,
                                                clipEvent, 0));
            segmentIndex = 1;
        }
    } else {
        bool any;
        {
            std::lock_guard<std::mutex> lock(finishedMutex);
            any = !finishedSegments.empty();
        }
        if (any) {
            LOG_WARNING("Discarding oldest segment (pre-buffer)");
            clipStart = currentSegmentStart;
            __removeOldestSegment();
        }
    }
    __setAlarmActive(true);
    pendingEvent = None;
    recordingEnd = t;
    // Only the monotonic part is moved, as the end of the recording is compared by mono alone.
    recordingEnd.mono += kRecordAfterEventMs * 1000000;
    LOG_WARNING("Going to recording state");
    state = Recording;
}

// The front is the oldest file because the callback appends at the back. Test and removal share
// one lock, and an empty list returns false with path untouched.
bool ClipCapture::__takeOldest(std::string& path) {
    std::lock_guard<std::mutex> lock(finishedMutex);
    if (finishedSegments.empty()) return false;
    path = finishedSegments.front();
    finishedSegments.pop_front();
    return true;
}

// Only the last segment of a clip carries its total length in clipDurationMs; the earlier ones
// pass 0. segmentIndex advances with every queued segment, so the numbers within a clip have no
// gaps.
void ClipCapture::__queue(const std::string& path, int64_t segmentDurationMs, bool eventSegment, const Instant& t,
                          int64_t clipDurationMs) {
    if (eventSegment)
        upload.addSegment(SegmentDescriptor(cameraMac, path, clipStart.wall, clipEvent, eventTime.wall,
                                            segmentDurationMs, uint32_t(segmentIndex), clipEvent, clipDurationMs));
    else
        upload.addSegment(SegmentDescriptor(cameraMac, path, clipStart.wall, 0, t.wall, segmentDurationMs,
                                            uint32_t(segmentIndex), 0, clipDurationMs));
    ++segmentIndex;
}

void ClipCapture::__handleRecording(RecordingChannel& ch, const Instant& t) {
    const int64_t clipElapsed = __elapsedMs(clipStart, t);
    const int64_t segmentElapsed = __elapsedMs(currentSegmentStart, t);
    // Each new event restarts the 10 s: with events at 0 s and 7 s the recording ends after 17 s,
    // unless maxClipDuration, counted from clipStart, is exceeded first.
    if (pendingEvent != None) {
        pendingEvent = None;
        recordingEnd = t;
        recordingEnd.mono += kRecordAfterEventMs * 1000000;
        LOG_INFO("Recording re-triggered");
    }
    if (segmentFinished) {
        segmentFinished = false;
        // segmentElapsed was computed before this reset and so still measures the segment that has
        // just finished.
        currentSegmentStart = t;
        std::string path;
        if (__takeOldest(path)) {
            const bool eventSegment = firstSegmentPending;
            firstSegmentPending = false;
            __queue(path, segmentElapsed, eventSegment, t, 0);
        }
        return;
    }
    // An overdue segment puts off the end of the clip: the tick returns here until the finished
    // report arrives and restarts the count.
    if (segmentElapsed > segmentDuration) {
        LOG_WARNING("Warning, segment is now longer than expected!!! (" + std::to_string(segmentElapsed) + ")");
        return;
    }
    if (recordingEnd.mono < t.mono || clipElapsed > maxClipDuration) {
        recordingEnd = t;
        ch.stopRecording();
        const int64_t clipLength = __elapsedMs(clipStart, recordingEnd);
        // The last file is expected to be reported before stopRecording returns, because it is
        // taken from the list right below.
        if (!segmentFinished) LOG_ERROR("Check what is going on!!!!");
        std::string path;
        if (__takeOldest(path)) {
            LOG_WARNING("About to add last segment (" + path + ") to list");
            const bool eventSegment = firstSegmentPending;
            firstSegmentPending = false;
            __queue(path, segmentElapsed, eventSegment, t, clipLength);
        } else {
            // Nothing was reported: there is no file to describe.
            LOG_ERROR("No finished segment to end the clip with");
        }
        // One file closes the clip; others still listed are deleted. Swapping the list out keeps
        // the lock short, so the callback does not wait for the disk.
        std::deque<std::string> leftovers;
        {
            std::lock_guard<std::mutex> lock(finishedMutex);
            leftovers.swap(finishedSegments);
        }
        for (const std::string& p : leftovers) {
            if (::unlink(p.c_str()) != 0)
                LOG_WARNING("Cannot remove file \"" + p + "\": " + std::strerror(errno));
        }
        __incrementCurrentClipRound();
        segmentIndex = 0;
        // The stop above raised this flag; left set, it would outlive the clip it belongs to.
        segmentFinished = false;
        segmentFailed = false;  // the last file's, already logged and discarded
        state = Idle;
    }
}

// Lowers lowestFree to the current reading without a lock, as the callback exchanges it on another
// thread. A failed exchange reloads seen, and the loop ends once the stored value is no higher
// than bytes.
void ClipCapture::__watchFreeSpace() {
    uint64_t bytes;
    if (!freeBytes(clipDir, bytes)) return;
    uint64_t seen = lowestFree;
    while (bytes < seen && !lowestFree.compare_exchange_weak(seen, bytes)) {
    }
}

// A segment could not be written: the recording is given up, and with it the clip,
// whose later segments would follow a hole. Idle starts again once the card has room.
void ClipCapture::__handleWriteFailure(RecordingChannel& ch) {
    LOG_WARNING("Clip recording stopped after a failed segment write");
    // The recorder may have stopped by itself after the failure, so it is asked first.
    if (ch.isRecording()) ch.stopRecording();
    std::deque<std::string> leftovers;
    {
        std::lock_guard<std::mutex> lock(finishedMutex);
        leftovers.swap(finishedSegments);
    }
    for (const std::string& p : leftovers) {
        if (::unlink(p.c_str()) != 0) LOG_WARNING("Cannot remove file \"" + p + "\": " + std::strerror(errno));
    }
    if (state == Recording) {
        // Segments of this clip may wait for upload under this index: the next
        // recording must not reuse its names.
        __incrementCurrentClipRound();
    } else {
        __removeRoundSegments();
    }
    segmentIndex = 0;
    segmentFinished = false;
    segmentFailed = false;
    state = Idle;
}

void ClipCapture::__handleNoSpace() {
    if (!systemAlarmed || __getFsFreeSpace() != 0) state = Idle;
}

// context is the object passed to startRecording. The file is listed before segmentFinished is
// raised; the other way round, a tick could see the flag and find the list empty.
void ClipCapture::__recordingFinished(const std::string& fileName, void* context) {
    auto* self = static_cast<ClipCapture*>(context);
    LOG_WARNING("Recording for segment \"" + fileName + "\" finished");
    if (!self->__segmentWritten(fileName)) {
        self->segmentFailed = true;
        self->segmentFinished = true;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(self->finishedMutex);
        self->finishedSegments.push_back(fileName);
    }
    self->segmentFinished = true;
}

// What the camera can see of a write the muxer could not make: an empty file, or a
// card that was (nearly) full while the file was written or when it ended. Such a
// file is removed here, so it can never reach the uploader.
bool ClipCapture::__segmentWritten(const std::string& fileName) {
    struct stat st {};
    const bool found = ::stat(fileName.c_str(), &st) == 0;
    // Takes the minimum seen during this segment and resets it in one step, so the next segment
    // starts with a fresh measurement.
    uint64_t lowest = lowestFree.exchange(UINT64_MAX);
    uint64_t now;
    if (freeBytes(clipDir, now) && now < lowest) lowest = now;
    // A 4 MB file is still refused if free space fell to 800 KiB, below the 1 MiB limit. If no
    // reading succeeded, lowest stays UINT64_MAX and only existence and size decide.
    if (found && st.st_size > 0 && lowest >= kMinWritableBytes) return true;
    LOG_ERROR("Writing of segment \"" + fileName + "\" failed (" + std::to_string(found ? st.st_size : 0) +
              " bytes written, " + (lowest == UINT64_MAX ? std::string("unknown") : std::to_string(lowest)) +
              " bytes free): segment discarded");
    if (found && ::unlink(fileName.c_str()) != 0)
        LOG_WARNING("Cannot remove file \"" + fileName + "\": " + std::strerror(errno));
    return false;
}

// Runs the system's sync program with a time limit, to push changed settings out to storage; its
// result is not used.
void ClipCapture::__sync() {
    orv::ProcessOptions options;
    options.timeout = orv::kSyncTimeLimit;
    orv::runProcess({orv::systemProgram("sync")}, options);
}

// Any change of arming also clears an active alarm. The member changes last, so the state machine
// reacts only after the setting is stored, and a write that throws leaves the old value for
// another try.
void ClipCapture::setSystemAlarmed(bool value) {
    if (value == systemAlarmed) return;
    PersistenceManager::getInstance().set("system_alarmed", value ? "1" : "0");
    if (alarmActive) __setAlarmActive(false);
    __sync();
    systemAlarmed = value;
}

void ClipCapture::__setAlarmActive(bool value) {
    // An unchanged value returns early and spares the settings write and the sync.
    if (value == alarmActive) return;
    LOG_INFO(std::string("Storing alarm active state: ") + (value ? "1" : "0"));
    PersistenceManager::getInstance().set("alarm_active", value ? "1" : "0");
    __sync();
    alarmActive = value;
}

// Unlike freeBytes, logs and throws when the query fails; __tick catches that, and the state stays
// as it was.
uint64_t ClipCapture::__getFsFreeSpace() {
    uint64_t bytes;
    if (!freeBytes(clipDir, bytes)) {
        const std::string text = std::string("Unable to get the sd filesystem statistics. Reason: ") + std::strerror(errno);
        LOG_ERROR(text);
        throw std::runtime_error(text);
    }
    return bytes;
}

// The entry leaves the list even if the unlink fails, so the file is not tried again from here.
void ClipCapture::__removeOldestSegment() {
    std::string path;
    if (!__takeOldest(path)) return;
    if (::unlink(path.c_str()) != 0)
        LOG_ERROR("Error removing file \"" + path + "\", reason: " + std::strerror(errno));
}

void ClipCapture::__removeRoundSegments() {
    {
        std::lock_guard<std::mutex> lock(finishedMutex);
        finishedSegments.clear();
    }
    // Every file of the current index, except those still waiting for upload
    // (an index comes round again every hundred clips).
    const std::string prefix = std::string(kSegmentPrefix) + twoDigits(clipIndex);
    std::error_code ec;
    // If the directory cannot be opened, ec is set and the loop has no entries, so nothing is
    // thrown at this point.
    for (const auto& entry : std::filesystem::directory_iterator(clipDir, ec)) {
        const std::string name = entry.path().filename().string();
        // rfind with position 0 tests only the start of the name, so every segment of this index
        // matches whatever follows the two digits.
        if (!entry.is_regular_file(ec) || name.rfind(prefix, 0) != 0) continue;
        if (upload.isQueued(entry.path().string())) continue;
        std::filesystem::remove(entry.path(), ec);
    }
}

void ClipCapture::__incrementCurrentClipRound() {
    const uint32_t done = clipIndex;
    clipIndex = (clipIndex + 1) % kClipRounds;
    LOG_INFO("Incrementing clip round. Current round: " + std::to_string(clipIndex) +
             ". Max clip round: " + std::to_string(kClipRounds));
    // Stores the index just completed, not the next one, because indexAfter adds one at start-up:
    // after clip 99 the setting is "99" and both this run and a restarted one go on with 0.
    PersistenceManager::getInstance().set("last_clip_index", std::to_string(done));
}
