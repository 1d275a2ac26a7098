/*
 * Runs the recordings of one muxer channel across several threads: the caller starts and stops,
 * the loop opens the first file and creates the kit's channel, and the kit's thread asks for
 * further files and reports finished ones. startRecording() only stores its parameters and wakes
 * the loop; stopRecording() tears down the kit side itself, waits for the last report and then
 * releases the loop. stopMutex orders creation against teardown, fileMutex guards descriptors and
 * names, and callbackMutex guards the callback.
 */
#include "ClipChannel.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "Log.h"
#include "ThreadName.h"

ClipChannel::ClipChannel(int32_t muxChannel, int32_t fileFormat, int64_t segmentSeconds,
                         std::shared_ptr<CaptureControl> encoders)
    : muxChannel(muxChannel), encoders(std::move(encoders)) {
    channelAttributes.muxChnId = muxChannel;
    channelAttributes.mediaFileFormat = fileFormat == 0 ? MEDIA_FILE_FORMAT_TS : MEDIA_FILE_FORMAT_MP4;
    // Seconds become milliseconds: 15 gives 15000.
    channelAttributes.maxFileDuration = segmentSeconds * 1000;
    channelAttributes.writeMode = 2;
    // Started last, because the loop uses the attributes set above.
    thread = std::thread(&ClipChannel::__loop, this);
}

ClipChannel::~ClipChannel() {
    alive = false;
    if (recording) {
        stopRecording();
    } else {
        // Taking startMutex closes the gap between the loop's check of alive and its sleep.
        // Without it the notification could fall into that gap and the join below would hang.
        std::lock_guard<std::mutex> lock(startMutex);
        startCondition.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(stopMutex);
        stopCondition.notify_all();
    }
    if (thread.joinable()) thread.join();
    std::lock_guard<std::mutex> lock(fileMutex);
    if (fd >= 0) ::close(fd);
    if (nextFd >= 0) ::close(nextFd);
    fd = nextFd = -1;
}

// Pads the counter to six digits: prefix "clip" and counter 3 give "clip_000003.ts". Larger
// counters just make the name longer, and 24 bytes hold any int32_t.
std::string ClipChannel::__name(int32_t n) const {
    char digits[24];
    std::snprintf(digits, sizeof(digits), "%06d", n);
    const char* ext = channelAttributes.mediaFileFormat == MEDIA_FILE_FORMAT_TS ? ".ts" : ".mp4";
    return prefix + "_" + digits + ext;
}

// Call with fileMutex held. The first file of a recording is also its own finished name, so a
// recording of a single file reports that file. From the second file on, the finished name is the
// previous file and the new one is marked pending.
int ClipChannel::__getNextFd() {
    const std::string name = __name(counter);
    if (counter > counterStart) {
        nextFilePending = true;
        finishedFileName = currentFileName;
    } else {
        finishedFileName = name;
    }
    currentFileName = name;
    LOG_INFO("Current filename: " + name);
    // Truncated: a name used before (the clip index comes round again) must not
    // keep the tail of older footage.
    const int f = ::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (f < 0) {
        LOG_WARNING("Could not create video file to save clip");
        throw std::runtime_error("Could not create video file to save clip");
    }
    ++counter;
    return f;
}

void ClipChannel::startRecording(const std::string& newPrefix, FinishedCallback cb, void* context) {
    if (recording) {
        LOG_ERROR("Already recording and asked to start...");
        return;
    }
    LOG_WARNING("Starting recording with prefix: " + newPrefix);
    {
        std::lock_guard<std::mutex> lock(callbackMutex);
        callback = cb;
        callbackContext = context;
    }
    {
        std::lock_guard<std::mutex> lock(fileMutex);
        prefix = newPrefix;
    }
    // The callback and prefix are in place before recording turns true, because the loop uses the
    // prefix as soon as it wakes. Setting the flag under startMutex keeps the wake-up from being
    // lost.
    std::lock_guard<std::mutex> lock(startMutex);
    recording = true;
    startCondition.notify_all();
}

void ClipChannel::detachCallback(void* context) {
    std::lock_guard<std::mutex> lock(callbackMutex);
    // A context that no longer matches changes nothing, so one owner leaving cannot cut off the
    // callback of another.
    if (callbackContext == context) {
        callback = nullptr;
        callbackContext = nullptr;
    }
}

void ClipChannel::__loop() {
    LOG_INFO("Starting Clip Creator loop");
    if (!orv::setThreadName("Clip Creator")) LOG_WARNING("Cannot set thread name!");
    while (alive) {
        {
            std::unique_lock<std::mutex> lock(startMutex);
            startCondition.wait(lock, [this] { return recording.load() || !alive.load(); });
        }
        if (!alive) break;
        int first;
        {
            std::lock_guard<std::mutex> lock(fileMutex);
            if (fd >= 0) ::close(fd);  // a file whose last report never came
            fd = -1;
            counter = counterStart;
            nextFilePending = false;
            try {
                first = fd = __getNextFd();
            } catch (const std::exception&) {
                first = -1;
            }
        }
        bool started = false;
        if (first >= 0) {
            std::lock_guard<std::mutex> lock(stopMutex);
            // A stop may have come while the file was being opened. stopRecording() clears
            // recording under the same mutex, so either nothing is created here or the stopper
            // sees muxCreated and destroys the channel.
            if (recording) {
                captureEnded = false;
                const ERRORTYPE r = AW_MPI_MUX_CreateChn(encoders->muxGroup(), muxChannel, &channelAttributes, first);
                if (r != 0) {
                    LOG_ERROR("Error creating MUX Channel (" + std::to_string(muxChannel) +
                              "). Error code: " + std::to_string(r));
                } else {
                    LOG_WARNING("About to start capturing.");
                    muxCreated = true;
                    started = true;
                    // The muxer channel stays until stopRecording, so a failed
                    // start is ended like any recording.
                    try {
                        encoders->startCapture();
                        capturing = true;
                    } catch (const std::exception& e) {
                        LOG_ERROR(std::string("Catched exception starting the capture: ") + e.what());
                    }
                }
            }
        }
        if (!started) {
            // Nothing runs: give the file back and wait for the next start.
            std::lock_guard<std::mutex> lock(fileMutex);
            if (fd >= 0) {
                ::close(fd);
                ::unlink(currentFileName.c_str());
            }
            fd = -1;
            recording = false;
            std::lock_guard<std::mutex> stopLock(stopMutex);
            captureEnded = false;
            continue;
        }
        std::unique_lock<std::mutex> lock(stopMutex);
        // The loop sleeps here for the whole recording; changes of segment are handled in
        // __muxCallback().
        stopCondition.wait(lock, [this] { return captureEnded.load() || !alive.load(); });
        captureEnded = false;
        LOG_WARNING("Ended capturing.");
    }
    LOG_INFO("Ending Clip Creator loop");
}

// With files 0 and 1, the request for a next file makes 0 the finished name and opens 1. The done
// event then reports 0, closes its descriptor, moves nextFd into fd and makes 1 the finished name.
// The done event after the stop reports 1 and leaves fd at -1.
void ClipChannel::__muxCallback(int32_t event, int32_t muxChannelId) {
    if (event == MPP_EVENT_NEED_NEXT_FD) {
        int next = -1;
        if (recording) {
            std::lock_guard<std::mutex> lock(fileMutex);
            try {
                next = nextFd = __getNextFd();
            } catch (const std::exception&) {
                next = -1;  // the muxer goes on in the current file
            }
        }
        AW_MPI_MUX_SwitchFd(encoders->muxGroup(), muxChannel, next, muxChannelId);
        return;
    }
    if (event != MPP_EVENT_RECORD_DONE) return;
    // A report during the recording means the muxer has moved on to the file opened ahead, so that
    // file is kept. After a stop the mark stays set and tells stopRecording() to delete the file.
    if (recording) nextFilePending = false;
    std::string finished;
    {
        std::lock_guard<std::mutex> lock(fileMutex);
        // Copied so that the callback runs without fileMutex.
        finished = finishedFileName;
    }
    {
        std::lock_guard<std::mutex> lock(callbackMutex);
        if (callback) callback(finished, callbackContext);
    }
    {
        std::lock_guard<std::mutex> lock(fileMutex);
        if (fd >= 0) ::close(fd);
        fd = nextFd;
        nextFd = -1;
        finishedFileName = currentFileName;
    }
    if (!recording) {
        LOG_WARNING("Notifying waiting threads to stop");
        std::lock_guard<std::mutex> lock(stopMutex);
        // Set after the callback and the close, so a stopper woken by it finds the last file
        // already reported.
        fileDoneAfterStop = true;
        stopCondition.notify_all();
    }
}

void ClipChannel::stopRecording() {
    if (!recording) {
        LOG_ERROR("Not recording and asked to stop...");
        return;
    }
    LOG_WARNING("About to stop the current recording");
    bool wasCapturing;
    bool hadMuxChannel;
    {
        std::lock_guard<std::mutex> lock(stopMutex);
        // Reset before recording turns false, since from then on a done event may set it; a later
        // reset could erase the very report the wait below needs.
        fileDoneAfterStop = false;
        recording = false;
        wasCapturing = capturing;
        capturing = false;
        hadMuxChannel = muxCreated;
        muxCreated = false;
    }
    if (wasCapturing) encoders->stopCapture();
    // Without a muxer channel no last report can come, so there is nothing to wait for.
    if (hadMuxChannel) {
        AW_MPI_MUX_DestroyChnEx(encoders->muxGroup(), muxChannel, 1);
        LOG_WARNING("About to wait for stopped OK if necessary...");
        std::unique_lock<std::mutex> lock(stopMutex);
        if (fileDoneAfterStop) {
            LOG_WARNING("Wait for stop CV was not necessary");
        } else {
            if (!stopCondition.wait_for(lock, std::chrono::seconds(1), [this] { return fileDoneAfterStop.load(); }))
                LOG_ERROR("Waited too long for recording to stop!");
            LOG_WARNING("Stopped cv waited");
        }
    }
    {
        // The thread goes back to waiting for a start, report or not.
        std::lock_guard<std::mutex> lock(stopMutex);
        captureEnded = true;
        stopCondition.notify_all();
    }
    std::lock_guard<std::mutex> lock(fileMutex);
    if (nextFilePending) {
        nextFilePending = false;
        LOG_INFO("Removing file \"" + currentFileName + "\"");
        // After a last report nextFd has already moved into fd, which the next start or the
        // destructor closes.
        if (nextFd >= 0) ::close(nextFd);
        nextFd = -1;
        if (::unlink(currentFileName.c_str()) != 0)
            LOG_WARNING("Cannot remove file \"" + currentFileName + "\": " + std::strerror(errno));
    }
}
