/*
 * Sends queued clip segments to the server over HTTPS, one at a time from the front of the queue.
 * The thread body copies the head, __attempt() posts it as a form of JSON metadata and the file,
 * and the outcome decides what follows: a sent or refused segment loses its file and its entry,
 * anything else stays at the head for another try after a pause. The mutex guards the queue and is
 * not held during a transfer. stop() ends pauses, transfers and loops, leaving unsent files on
 * disk.
 */
#include "ClipUpload.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "CurlHandle.h"
#include "Log.h"
#include "LogText.h"
#include "PersistenceManager.h"
#include "ThreadName.h"

namespace {

const char* const kTokenKey = "token_service_key";

// A failing stat() also gives false, whatever the reason, so the upload loop treats such a path
// like a missing file.
bool regularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A failure is only logged; the callers drop the queue entry regardless.
void removeFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0)
        LOG_ERROR("Error removing file \"" + path + "\", reason: " + std::strerror(errno));
}

}  // namespace

ClipUpload::ClipUpload() : ClipUpload(Limits()) {}

// The server address is read once, here, whereas __attempt() reads the token anew each time.
ClipUpload::ClipUpload(const Limits& limits)
    : serverAddr(PersistenceManager::getInstance().get("server_addr")), limits(limits) {}

const std::string& ClipUpload::eventName(int32_t event) {
    static const std::map<int32_t, std::string> names = {{None, "none"}, {Motion, "motion"}, {Sound, "sound"}};
    // at() throws std::out_of_range for an event that is not in the map.
    return names.at(event);
}

// Dates go from nanoseconds to milliseconds and durations from milliseconds to seconds. A
// clipDuration of 42500 is sent as 42.5 and puts endDate 42500 after startDate. Keys whose source
// field is 0 are left out, so the receiver must not expect eventDate, event, endDate or
// clipDuration in every request.
nlohmann::json ClipUpload::__buildMetadata(const SegmentDescriptor& d) {
    nlohmann::json j = nlohmann::json::object();
    j["cameraMac"] = d.cameraMac;
    j["startDate"] = d.startDate / 1000000;
    if (d.eventSegment != 0) j["eventDate"] = d.eventDate / 1000000;
    j["segmentDuration"] = double(d.segmentDuration) / 1000.0;
    j["index"] = d.index;
    if (d.event != 0) j["event"] = eventName(d.event);
    if (d.clipDuration != 0) {
        j["endDate"] = (d.startDate + d.clipDuration * 1000000) / 1000000;
        j["clipDuration"] = double(d.clipDuration) / 1000.0;
    }
    return j;
}

void ClipUpload::stop() {
    {
        // Changing the flag under pauseMutex keeps it from slipping between a pause's check and
        // its sleep, which would cost the full pause.
        std::lock_guard<std::mutex> lock(pauseMutex);
        running = false;
    }
    pauseCondition.notify_all();
}

// Returns true after the full time and false as soon as the upload is stopping, so callers can use
// it as their loop condition.
bool ClipUpload::__pause(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(pauseMutex);
    pauseCondition.wait_for(lock, d, [this] { return !running.load(); });
    return running;
}

// libcurl passes one header line per call, without a terminating zero, and aborts the transfer
// unless the full byte count is returned. From "HTTP/1.1 200 OK" the second field gives 200. When
// several status lines arrive, such as a 100 before the 200, the last one counts.
size_t ClipUpload::__headerCallback(char* bytes, size_t size, size_t count, void* userData) {
    auto* self = static_cast<ClipUpload*>(userData);
    const size_t n = size * count;
    const std::string line(bytes, n);
    if (line.compare(0, 4, "HTTP") == 0) {
        std::istringstream fields(line);
        std::string first, second;
        if (!(fields >> first)) {
            LOG_WARNING("Header malformed");
        } else if (fields >> second) {
            int32_t code = 0;
            for (char c : second) {
                // Stopping above 100000 bounds the result at 1000009, so a long run of digits
                // cannot overflow the int32_t.
                if (c < '0' || c > '9' || code > 100000) break;
                code = code * 10 + (c - '0');
            }
            self->responseCode = code;
        }
    }
    return n;
}

// A non-zero result makes libcurl abort, so perform() fails and __attempt() returns Retry; the
// segment keeps its file and its place in the queue.
int ClipUpload::__progressCallback(void* userData, int64_t, int64_t, int64_t, int64_t) {
    // Stopping the clip manager must not wait for a transfer to end.
    return static_cast<ClipUpload*>(userData)->running ? 0 : 1;
}

ClipUpload::Outcome ClipUpload::__attempt(const SegmentDescriptor& descriptor) {
    // Declared first so it goes after the handle that reads it, as libcurl wants.
    std::unique_ptr<curl_mime, void (*)(curl_mime*)> form(nullptr, &curl_mime_free);
    orv::CurlHandle curl(orv::CurlHandle::Limits{limits.connectTimeoutSeconds, limits.lowSpeedBytesPerSecond,
                                                 limits.lowSpeedSeconds});
    LOG_INFO("New segment ready to be sent: " + descriptor.filename);
    const std::string metadata = __buildMetadata(descriptor).dump();
    // Read on each attempt, so a token stored later is picked up without a restart.
    const std::string token = PersistenceManager::getInstance().get(kTokenKey);
    if (token.empty()) {
        LOG_WARNING(std::string("The setting ") + kTokenKey + " is not set: clip upload waits for it");
        return Outcome::Retry;
    }
    const std::string url = "https://" + serverAddr + "/videoclips/camera";
    curl.setUrl(url);
    curl.setHeaders({"accept: */*", "Content-Type: multipart/form-data", "X-Auth-Token: " + token});
    form.reset(curl_mime_init(curl.native()));
    if (!form) throw std::runtime_error("Cannot build the request form");
    curl_mimepart* part = curl_mime_addpart(form.get());
    if (!part || curl_mime_name(part, "request") != CURLE_OK ||
        curl_mime_data(part, metadata.c_str(), CURL_ZERO_TERMINATED) != CURLE_OK ||
        curl_mime_type(part, "application/json") != CURLE_OK)
        throw std::runtime_error("Cannot build the request form");
    // libcurl reads the file only during perform(), so it must stay on disk until that returns.
    part = curl_mime_addpart(form.get());
    if (!part || curl_mime_name(part, "file") != CURLE_OK ||
        curl_mime_filedata(part, descriptor.filename.c_str()) != CURLE_OK)
        throw std::runtime_error("Cannot build the request form");
    curl.setOption(CURLOPT_MIMEPOST, form.get());
    curl.setHeaderCallback(&ClipUpload::__headerCallback, this);
    curl.setProgressCallback(&ClipUpload::__progressCallback, this);
    curl.setOption(CURLOPT_UPLOAD_BUFFERSIZE, 16000L);

    // Cleared so that an answer to an earlier attempt cannot be taken for this one; a transfer
    // without a status line leaves 0 and ends in the default case.
    responseCode = 0;
    const CURLcode rc = curl.perform();
    if (rc != CURLE_OK) {
        LOG_WARNING("Error uploading videoclip: " + orv::logSafe(orv::CurlHandle::errorText(rc)) + " (" +
                    std::to_string(int(rc)) + ") - " + "Descriptor: " + metadata + " - " +
                    "Filename: " + descriptor.filename);
        return Outcome::Retry;
    }
    LOG_INFO("Response header code: " + std::to_string(responseCode));
    // Integer division picks the class: 204 gives 2, 503 gives 5, and 301 gives 3, which falls to
    // the default and is retried.
    switch (responseCode / 100) {
        case 2:
            LOG_INFO("Clip segment uploaded successfully. Descriptor: " + metadata + " - " +
                     "Filename: " + descriptor.filename);
            return Outcome::Sent;
        case 5:
            LOG_WARNING("Request response 5XX! Waiting and retrying...");
            return Outcome::Retry;
        case 4:
            // A time-out or a rate limit is passing; the rest is final.
            if (responseCode == 408 || responseCode == 429) {
                LOG_WARNING("Request response " + std::to_string(responseCode) + "! Waiting and retrying...");
                return Outcome::Retry;
            }
            // Answers such as 400 or 404 end here, and the caller then deletes the segment unsent.
            return Outcome::GiveUp;
        default:
            LOG_WARNING("Weird request response. Keeping segment and retrying.");
            return Outcome::Retry;
    }
}

// File and entry go under one lock, so nobody holding the mutex sees an entry whose file was just
// deleted.
void ClipUpload::__listProcessedOne() {
    std::lock_guard<std::mutex> lock(mutex);
    if (queue.empty()) return;
    removeFile(queue.front().filename);
    queue.pop_front();
}

void ClipUpload::__listDiscardOne() {
    std::lock_guard<std::mutex> lock(mutex);
    if (queue.empty()) return;
    const SegmentDescriptor& d = queue.front();
    // Logged before the removal, because d refers to the queue's head and is gone after
    // pop_front().
    LOG_ERROR("Discarding segment with descriptor: " + __buildMetadata(d).dump() + " - Filename: " + d.filename);
    removeFile(d.filename);
    queue.pop_front();
}

void ClipUpload::__dropMissingOne() {
    std::lock_guard<std::mutex> lock(mutex);
    if (queue.empty()) return;
    LOG_ERROR("Segment file \"" + queue.front().filename + "\" is missing; dropping it from the upload queue");
    queue.pop_front();
}

void ClipUpload::operator()() {
    if (!orv::setThreadName("ClipUpload")) LOG_WARNING("Cannot set thread name!");
    LOG_INFO("Starting Clip Upload thread loop");
    while (running) {
        // An empty queue is polled every 100 ms; once something is queued, the inner loop works
        // without this delay until the queue is empty.
        if (!__pause(std::chrono::milliseconds(100))) break;
        while (running) {
            try {
                SegmentDescriptor head;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (queue.empty()) break;
                    head = queue.front();  // only this thread removes the head
                }
                // A file that is gone can never be sent: it must not hold up the clips behind it.
                if (!regularFile(head.filename)) {
                    __dropMissingOne();
                    continue;
                }
                Outcome outcome;
                try {
                    outcome = __attempt(head);
                } catch (const std::exception& e) {
                    LOG_WARNING(std::string("Catched exception uploading segment: ") + orv::logSafe(e.what()));
                    // Failures while building the request count as passing, so the segment is
                    // kept.
                    outcome = Outcome::Retry;
                }
                if (outcome == Outcome::Sent) {
                    __listProcessedOne();
                } else if (outcome == Outcome::GiveUp) {
                    __listDiscardOne();
                } else {
                    // The same head is tried again, so later segments wait behind it and the order
                    // is kept.
                    __pause(limits.retryPause);
                }
            } catch (...) {
                // Catches whatever gets past the inner handler, such as an exception from the
                // queue steps. Leaving the thread body, it would end the whole process.
                LOG_WARNING("JWT Not ready yet");
                __pause(limits.retryPause);
            }
        }
    }
    LOG_INFO("Stopping Clip Upload thread loop");
}
