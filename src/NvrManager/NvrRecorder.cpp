/*
 * Keeps an index of recorded segment files, keyed by the second each began, and drives the channel
 * that writes them. The constructor fills the index from the folder, and later the channel reports
 * finished files to __onSegmentFinished; both paths go through __addFile, so ids follow one rule.
 * Reports arrive on the channel's thread, so indexMutex guards the map in the queries and
 * insertions. The channel is held weakly and has to be locked before use, and the destructor
 * detaches the callback before the index goes away.
 */
#include "NvrRecorder.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <tuple>

#include "DevicePaths.h"
#include "Log.h"
#include "LogText.h"

namespace {

// Upper bound of one listing page; larger results are fetched by raising the offset.
constexpr int64_t kMaxEntries = 1000;

// Creates the parents in turn by cutting the path at successive slashes. The search starts at pos
// + 1, so a leading slash gives no empty part: "/mnt/UDISK/nvr/" yields "/mnt", "/mnt/UDISK",
// "/mnt/UDISK/nvr" and finally the whole string.
void makeDirectories(const std::string& path) {
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty()) continue;
        // EEXIST is the normal result for parents already present and for the last round of a path
        // that ends in a slash.
        if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
            throw std::runtime_error("Unable to create folder " + partial + ": " + std::strerror(errno));
        }
    }
}

std::string fileName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string NvrRecorder::defaultDirectory() { return orv::devicePath("/mnt/UDISK/nvr/"); }

NvrRecorder::NvrRecorder(std::shared_ptr<RecordingChannelProvider> recorder, int32_t option, int64_t segmentSeconds,
                         const std::string& directory)
    : segmentLength(std::chrono::seconds(segmentSeconds)),
      dir(directory.empty() || directory.back() == '/' ? directory : directory + "/"),
      clipRecorder(std::move(recorder)) {
    makeDirectories(dir);
    // Without a provider the channel stays empty, and starting or stopping then only moves the
    // recording flag.
    if (clipRecorder) channel = clipRecorder->createRecordingChannel(1, option, segmentSeconds);

    // Oldest first, so that when two files share a second the later one moves on.
    std::vector<std::tuple<time_t, std::string>> found;
    // A folder that cannot be opened leaves the index empty instead of failing the construction.
    if (DIR* d = ::opendir(dir.c_str())) {
        while (struct dirent* entry = ::readdir(d)) {
            const std::string path = dir + entry->d_name;
            struct stat st {};
            // The regular-file test also drops "." and "..", which readdir returns as well.
            if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) found.emplace_back(st.st_mtime, path);
        }
        ::closedir(d);
    }
    // Equal times are ordered by path, so colliding files are taken in the same order at the next
    // start.
    std::sort(found.begin(), found.end());
    for (const auto& file : found) __addFile(std::get<1>(file));
}

NvrRecorder::~NvrRecorder() {
    if (auto ch = channel.lock()) {
        // `ch` keeps the channel alive across both calls, even if its owner lets go of it
        // meanwhile.
        if (recording) ch->stopRecording();
        // No report may reach this recorder once it is gone.
        ch->detachCallback(this);
    }
    recording = false;
    channel.reset();
    clipRecorder.reset();
    std::lock_guard<std::mutex> lock(indexMutex);
    index.clear();
}

// Derives the id from the modification time, taken as the end of the segment, minus the configured
// length: with 30 s segments, a file last written at 1700000030 gets id 1700000000.
void NvrRecorder::__addFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        throw std::runtime_error("Unable to read the status of " + path + ": " + std::strerror(errno));
    }
    const int64_t start = static_cast<int64_t>(st.st_mtime) -
                          std::chrono::duration_cast<std::chrono::seconds>(segmentLength).count();
    // Ids are 32-bit, so a begin outside that range leaves the file out of the index without an
    // error.
    if (start < std::numeric_limits<int32_t>::min() || start > std::numeric_limits<int32_t>::max()) return;
    const uint32_t size = st.st_size > std::numeric_limits<uint32_t>::max()
                              ? std::numeric_limits<uint32_t>::max()
                              : static_cast<uint32_t>(st.st_size);
    // Taken only after the stat call, so disk access does not hold up the queries.
    std::lock_guard<std::mutex> lock(indexMutex);
    // A file seen again keeps its entry.
    for (auto& entry : index) {
        // The map is keyed by id, so a path has to be searched linearly. Only the size is
        // refreshed; the id already given out stays valid.
        if (entry.second.path == path) {
            entry.second.size = size;
            return;
        }
    }
    // Two segments begun in the same second both stay reachable: the later one takes
    // the next free second.
    int64_t id = start;
    while (id <= std::numeric_limits<int32_t>::max() && index.count(static_cast<int32_t>(id)) != 0) ++id;
    // The counter is 64-bit, so stepping past the largest 32-bit id does not overflow and can be
    // detected here.
    if (id > std::numeric_limits<int32_t>::max()) return;
    index[static_cast<int32_t>(id)] = Segment{path, static_cast<int32_t>(id), size};
}

void NvrRecorder::startRecording() {
    if (auto ch = channel.lock()) {
        const std::string prefix = dir + "s" + std::to_string(static_cast<long long>(std::time(nullptr))) + "_";
        // `this` comes back as the callback's context, and the destructor uses the same pointer to
        // detach.
        ch->startRecording(prefix, &NvrRecorder::__onSegmentFinished, this);
    }
    recording = true;
}

void NvrRecorder::stopRecording() {
    if (auto ch = channel.lock()) ch->stopRecording();
    recording = false;
}

void NvrRecorder::__onSegmentFinished(const std::string& path, void* context) {
    auto* self = static_cast<NvrRecorder*>(context);
    // On the clip channel's thread: a failure here is reported, it must not end the process.
    try {
        self->__addFile(path);
        // The file is indexed before the space check, so the segment that uses up the space is
        // still listed. The flag is only ever raised here, not lowered.
        if (self->freeSpace() <= kMinFreeBytes) self->lowSpace = true;
    } catch (const std::exception& e) {
        LOG_ERROR(std::string("NVR segment not recorded: ") + orv::logSafe(e.what()));
    }
}

uint64_t NvrRecorder::freeSpace() const {
    struct statvfs st {};
    if (::statvfs(dir.c_str(), &st) != 0) throw std::runtime_error("Unable to get sdcard filesystem statistics");
    // Both factors are widened before multiplying, so 4 GiB or more does not wrap on a 32-bit
    // target.
    return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_bsize);
}

NvrRecorder::SegmentInfo NvrRecorder::getSegmentInfo(int32_t id) {
    std::lock_guard<std::mutex> lock(indexMutex);
    const auto it = index.find(id);
    if (it == index.end()) throw std::runtime_error("Segment not found");
    SegmentInfo info;
    info.name = fileName(it->second.path);
    info.id = it->second.id;
    info.size = it->second.size;
    // The configured length, not a measured one, so it is the same for each segment.
    info.duration = static_cast<int32_t>(std::chrono::duration_cast<std::chrono::seconds>(segmentLength).count());
    return info;
}

std::string NvrRecorder::getSegmentPath(int32_t id) {
    std::lock_guard<std::mutex> lock(indexMutex);
    const auto it = index.find(id);
    if (it == index.end()) throw std::runtime_error("Segment not found");
    // Returned as a copy, so it stays usable after the lock is released.
    return it->second.path;
}

// Pages through an inclusive id range. With ids 100, 130 and 160, the range 100 to 160, offset 1
// and maxEntries 1 give total 3 and the single id 130.
NvrRecorder::SegmentList NvrRecorder::listSegments(int64_t start, int64_t end, int64_t maxEntries, int64_t offset) {
    if (end < start) throw std::runtime_error("Invalid datetime range");
    if (maxEntries <= 0 || maxEntries > kMaxEntries) maxEntries = kMaxEntries;
    std::lock_guard<std::mutex> lock(indexMutex);
    auto first = index.end();
    auto last = index.end();
    // A range wholly outside the 32-bit ids leaves both iterators at the end, giving total 0.
    // Otherwise the bounds are clamped, because plain narrowing could wrap them to unrelated ids.
    if (end >= std::numeric_limits<int32_t>::min() && start <= std::numeric_limits<int32_t>::max()) {
        first = index.lower_bound(static_cast<int32_t>(std::max<int64_t>(start, std::numeric_limits<int32_t>::min())));
        last = index.upper_bound(static_cast<int32_t>(std::min<int64_t>(end, std::numeric_limits<int32_t>::max())));
    }
    SegmentList out;
    out.total = static_cast<size_t>(std::distance(first, last));
    // An offset equal to the total is accepted and gives an empty page. The check must precede the
    // advance, since moving an iterator past the end is undefined.
    if (offset < 0 || static_cast<uint64_t>(offset) > out.total) throw std::runtime_error("Invalid offset value");
    std::advance(first, offset);
    for (; first != last && out.ids.size() < static_cast<size_t>(maxEntries); ++first) out.ids.push_back(first->first);
    return out;
}
