/*
 * Carries out one firmware update as a state machine on a thread of its own: probe the URL,
 * download the bundle, compare its MD5, unpack it, compare a marker file with a setting, then
 * install what the manifest lists. Each step either moves to the next state or records a final
 * code, which ends the thread's loop. Callers follow the states through a queue guarded by
 * stateMutex. Installed items get names ending in ".tmp" and are remembered in updatedFiles. The
 * destructor waits for the thread, then writes that list to a record after success or deletes the
 * listed items otherwise.
 */
#include "Updater.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "BundleArchive.h"
#include "DevicePaths.h"
#include "Log.h"
#include "LogText.h"
#include "PersistenceManager.h"
#include "SystemError.h"
#include "ThreadName.h"

namespace {

// Guards instance, which the constructor sets and the destructor clears, so two updates never work
// on the same paths at once.
std::mutex instanceMutex;
Updater* instance = nullptr;

const std::string kManifestPrefix = "The manifest was malformed. Reason: ";

using orv::systemError;

// Owns a descriptor and closes it when the scope ends, also when an exception leaves it. A
// negative number means that nothing is held.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same number twice, and the second close could hit an unrelated file
    // opened in between.
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    // Hands the descriptor to the caller, who must close it; the destructor then does nothing.
    // __copyFile uses this to see the result of close.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Feeds the file to OpenSSL in 1024-byte blocks, so memory use does not grow with the file.
// Returns lower-case hexadecimal text, two characters per digest byte: 32 for MD5, 64 for SHA-256.
// Every failure throws, so a caller never gets the digest of a partly read file.
std::string digestOfFile(const std::string& path, const EVP_MD* type) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rbe"), &std::fclose);
    if (!file) throw std::runtime_error("Error opening file \"" + path + "\" reason: " + systemError(errno));
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), type, nullptr) != 1) {
        throw std::runtime_error("Error reading the file " + path);
    }
    unsigned char block[1024];
    for (;;) {
        size_t n = std::fread(block, 1, sizeof(block), file.get());
        if (n > 0 && EVP_DigestUpdate(ctx.get(), block, n) != 1) {
            throw std::runtime_error("Error reading the file " + path);
        }
        // A short read means either the end of the file or an error; the ferror test after the
        // loop tells them apart.
        if (n < sizeof(block)) break;
    }
    if (std::ferror(file.get())) throw std::runtime_error("Error reading the file " + path);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) throw std::runtime_error("Error reading the file " + path);
    static const char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // The high half of the byte goes first: 0xa7 becomes "a7".
        text.push_back(hex[digest[i] >> 4]);
        text.push_back(hex[digest[i] & 0x0f]);
    }
    return text;
}

// Applies fn to every entry below dirFd (symbolic links are never followed), depth first.
template <typename Fn>
void walkTree(int dirFd, const std::string& path, Fn&& fn) {
    // On success the stream takes over dirFd and closedir closes it. On failure the descriptor is
    // still ours and must be closed here.
    DIR* dir = ::fdopendir(dirFd);
    if (dir == nullptr) {
        ::close(dirFd);
        return;
    }
    while (dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const std::string child = path + "/" + name;
        if (S_ISDIR(st.st_mode)) {
            // O_NOFOLLOW is needed again here, because the entry could have been swapped for a
            // link since fstatat looked at it.
            int fd = ::openat(::dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) walkTree(fd, child, fn);
        }
        // Called after the folder's own content was walked, so that a removal finds the folder
        // already empty, as AT_REMOVEDIR demands.
        fn(::dirfd(dir), name, st);
    }
    ::closedir(dir);
}

}  // namespace

const std::map<int, std::string> Updater::resultTexts = {
    {UPDATE_OK, "Update OK"},
    {URL_NOT_FOUND, "URL Not found"},
    {ERROR_DOWNLOADING, "Error downloading file"},
    {MD5_DIFFERS, "MD5 hash differs"},
    {ERROR_DECOMPRESSING, "Error decompressing the bundle file"},
    {INTERNAL_ERROR, "Internal error in updater module"},
    {SIGNATURE_CHECK_FAILED, "Signature file check failed"},
    {SIGNATURE_NOT_FOUND, "Signature file not found in update bundle"},
    {STOPPED_EXTERNALLY, "Update stopped externally"},
};

// Both the table and the fallback text are static because a reference to them is returned. A
// number outside the table gives "Unknown".
const std::string& Updater::getStateName(int state) {
    static const std::map<int, std::string> names = {
        {CHECKING_URL, "Checking URL"},
        {DOWNLOADING_BUNDLE, "Downloading bundle"},
        {CHECKING_MD5, "Checking MD5"},
        {UNCOMPRESSING_FILES, "Uncompressing files"},
        {CHECKING_SIGNATURE, "Checking signature"},
        {COPYING_FILES, "Copyting files"},
        {FINISHED, "Finished"},
    };
    static const std::string unknown = "Unknown";
    auto it = names.find(state);
    return it == names.end() ? unknown : it->second;
}

Updater::Locations Updater::Locations::device() {
    Locations l;
    l.bundleFile = orv::devicePath("/tmp/updatebundle.zip");
    l.unpackDir = orv::devicePath("/tmp/updatebundle");
    l.updatedFilesRecord = orv::devicePath("/mnt/UDISK/.updated_files");
    // Kept apart from the other paths: the manifest's destinations are prefixed with it only when
    // a file is touched, while the record keeps them without it.
    l.installRoot = orv::deviceRoot();
    l.unzipProgram = orv::systemProgram("unzip");
    return l;
}

Updater::Updater(const UpdateRequest& request) : Updater(request, Locations::device()) {}

Updater::Updater(const UpdateRequest& order, const Locations& where) : request(order), locations(where) {
    signaturePath = locations.unpackDir + "/" + "dovrsign.txt";
    bundleManifestPath = locations.unpackDir + "/" + "manifest.json";
    std::lock_guard<std::mutex> lock(instanceMutex);
    // Thrown before the curl handle is created, so there is nothing to release on this way out.
    if (instance != nullptr) throw std::runtime_error("Tried to create more than one Updater");
    multi = curl_multi_init();
    if (multi == nullptr) throw std::runtime_error("Unable to start curl library");
    // Both requests are abortable by stop(); the handle brings the transfer rules.
    try {
        curl.setHeaderCallback(&Updater::__headerCallback, this);
        curl.setProgressCallback(&Updater::__progressCallback, this);
        instance = this;
        // Started last, because the thread uses the members at once. The shared future lets
        // waitForStateChange call get() more than once.
        task = std::async(std::launch::async, &Updater::__run, this).share();
    } catch (...) {
        // The destructor does not run for a constructor that throws, so the registration and the
        // multi handle are undone by hand.
        instance = nullptr;
        curl_multi_cleanup(multi);
        throw;
    }
}

Updater::~Updater() {
    try {
        if (task.valid()) {
            // Asking for the stop before waiting keeps the wait from lasting through all the
            // remaining steps.
            stop();
            task.wait();
        }
    } catch (const std::exception& e) {
        LOG_ERROR_AS("~Updater", std::string("Error waiting for the update to end: ") + orv::logSafe(e.what()));
    }
    // Only valid once the thread has ended, since __perform works on this handle.
    curl_multi_cleanup(multi);
    try {
        // Still open only if the download step was left by an exception.
        if (bundle != nullptr) std::fclose(bundle);
        __removeDirectory(locations.unpackDir);
        // Has its own try block so that a bundle that cannot be deleted costs a warning only, and
        // the record or the removal below still takes place.
        try {
            __deleteBundleFile();
        } catch (const std::exception& e) {
            LOG_WARNING_AS("~Updater", orv::logSafe(e.what()));
        }
        // Set only after the copying step ran to its end with no stop requested; every other
        // outcome takes back the installed files.
        if (succeeded) {
            __writeUpdatedFilesRecord();
        } else {
            __removeUpdatedFiles();
        }
    } catch (const std::exception& e) {
        LOG_ERROR_AS("~Updater", std::string("Error cleaning up after the update: ") + orv::logSafe(e.what()));
    } catch (...) {
        LOG_ERROR_AS("~Updater", "Error cleaning up after the update");
    }
    // The slot is freed last, so a new Updater cannot start while this one is still deleting files
    // on the same paths.
    std::lock_guard<std::mutex> lock(instanceMutex);
    if (instance == this) instance = nullptr;
}

void Updater::stop() {
    // Set before the wakeup, so that __perform finds the flag once it is woken.
    stopRequested = true;
    // Breaks a transfer out of its wait at once; harmless when none runs.
    if (multi != nullptr) curl_multi_wakeup(multi);
}

// Hands out the oldest state not yet seen, so a slow caller still gets every step in order: if two
// steps began since the last call, two calls return them one by one. On a timeout it returns the
// current state again. Once FINISHED has been handed out it no longer waits. The result is written
// only together with FINISHED.
Updater::State Updater::waitForStateChange(int timeoutMs, int& result) {
    std::unique_lock<std::mutex> lock(stateMutex);
    if (unseenStates.empty() && state != FINISHED) {
        const auto deadline = std::chrono::system_clock::now() + std::chrono::milliseconds(timeoutMs);
        stateChanged.wait_until(lock, deadline, [this] { return !unseenStates.empty(); });
    }
    State current = state;
    if (!unseenStates.empty()) {
        current = unseenStates.front();
        unseenStates.pop_front();
    }
    // The code is stored before the move to FINISHED, so the end is never read without it.
    if (current == FINISHED) result = finalResult.load();
    // The zero timeout only asks whether the thread has ended, so get() cannot block while the
    // lock is held. An exception that ended the thread is held back as long as states are queued.
    if (unseenStates.empty() && task.valid() && task.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        // The task's own value is read only once FINISHED is returned, so an earlier step
        // is never paired with the end's code; an error that ended the task is raised.
        const int taskResult = task.get();
        if (current == FINISHED) result = taskResult;
    }
    return current;
}

void Updater::__transitionState(State next) {
    {
        // State and queue change under one lock, so a waiting caller never sees a new state
        // without its queue entry.
        std::lock_guard<std::mutex> lock(stateMutex);
        state = next;
        unseenStates.push_back(next);
    }
    stateChanged.notify_all();
}

// The steps ignore the return value and simply return; the loop in __run then sees finalResult and
// ends.
int Updater::__finish(int result) {
    finalResult = result;
    __transitionState(FINISHED);
    return result;
}

// An exception that escapes a step is kept in the future and comes out of waitForStateChange.
int Updater::__run() {
    orv::setThreadName("Updater");
    for (;;) {
        if (stopRequested) return __finish(STOPPED_EXTERNALLY);
        __doState();
        // A negative value means the update goes on. This is tested before the stop flag is looked
        // at again, so a stop that comes after the last step does not replace its code.
        if (finalResult.load() >= 0) return finalResult.load();
    }
}

// Runs one transfer through curl's multi interface, because curl_multi_poll can be woken by stop()
// from another thread. Returns the transfer's CURLcode, or CURLE_FAILED_INIT when the loop ends
// without one.
int Updater::__perform() {
    if (curl_multi_add_handle(multi, curl.native()) != CURLM_OK) return CURLE_FAILED_INIT;
    CURLcode result = CURLE_FAILED_INIT;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) break;
        bool done = false;
        int left = 0;
        // The outcome of the transfer comes only with its DONE message; the return value of
        // curl_multi_perform speaks for the multi handle alone.
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == curl.native()) {
                result = msg->data.result;
                done = true;
            }
        }
        if (done || running == 0) break;
        // Looked at after the messages, so a transfer that has already completed keeps its own
        // result.
        if (stopRequested) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        // Sleeps until there is network activity, a wakeup or 1000 ms have passed, whichever comes
        // first.
        if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) break;
    }
    // The same easy handle serves both the probe and the download, and must be taken out before it
    // can be added again.
    curl_multi_remove_handle(multi, curl.native());
    return result;
}

void Updater::__doState() {
    State current;
    {
        // The lock covers only this copy. Holding it during the step would block waiting callers
        // for a whole transfer and deadlock in __transitionState, which takes the same mutex.
        std::lock_guard<std::mutex> lock(stateMutex);
        current = state;
    }
    switch (current) {
        case CHECKING_URL: {
            // Both flags are filled in by __headerCallback during the transfer, so they are
            // cleared first.
            headerReceived = false;
            urlFound = false;
            curl.setUrl(request.url);
            // Asks for the headers only (HEAD), so nothing of the bundle is transferred yet.
            curl.setOption(CURLOPT_NOBODY, 1L);
            if (__perform() != CURLE_OK) {
                __finish(stopRequested ? STOPPED_EXTERNALLY : URL_NOT_FOUND);
            } else if (headerReceived && urlFound) {
                // CURLE_OK alone tells only that the exchange worked; a 404 reply can end that way
                // too, so the status line has to agree.
                __transitionState(DOWNLOADING_BUNDLE);
            } else {
                __finish(URL_NOT_FOUND);
            }
            return;
        }
        case DOWNLOADING_BUNDLE: {
            bundle = std::fopen(locations.bundleFile.c_str(), "wbe");
            if (bundle == nullptr) {
                __finish(ERROR_DOWNLOADING);
                return;
            }
            bundleBytes = 0;
            bundleTooLarge = false;
            curl.setUrl(request.url);
            // HTTPGET, not NOBODY 0, is what turns the handle back from HEAD into GET.
            curl.setOption(CURLOPT_HTTPGET, 1L);
            curl.setWriteCallback(&Updater::__writeCallback, this);
            // Ends the transfer early when the server announces a larger size; __writeCallback
            // counts the bytes when none is announced.
            curl.setOption(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(locations.maxBundleBytes));
            const int rc = __perform();
            // Closing flushes the buffered data, so a full disk may show only here. That is why
            // its result counts as much as the transfer's.
            const int closed = std::fclose(bundle);
            bundle = nullptr;
            // Tested first, since a transfer broken off by stop() also returns an error and would
            // be reported as a failed download.
            if (stopRequested) {
                __finish(STOPPED_EXTERNALLY);
            } else if (closed != 0 || rc != CURLE_OK) {
                __finish(ERROR_DOWNLOADING);
            } else {
                __transitionState(CHECKING_MD5);
            }
            return;
        }
        case CHECKING_MD5: {
            std::string digest;
            try {
                digest = __md5OfFile(locations.bundleFile);
            } catch (const std::exception&) {
                // A bundle that cannot be read counts as one that differs.
                __finish(MD5_DIFFERS);
                return;
            }
            if (digest == request.md5) {
                __transitionState(UNCOMPRESSING_FILES);
            } else {
                // Failing to delete the rejected bundle is only logged; the result stays
                // MD5_DIFFERS.
                try {
                    __deleteBundleFile();
                } catch (const std::exception& e) {
                    LOG_WARNING(orv::logSafe(e.what()));
                }
                __finish(MD5_DIFFERS);
            }
            return;
        }
        case UNCOMPRESSING_FILES: {
            // Always a fresh folder: a leftover of an earlier update would make unzip refuse.
            __removeDirectory(locations.unpackDir);
            // Throws when the folder cannot be made. Nothing in this step catches it, so it ends
            // the thread and reaches the caller through the future.
            __createDirectories(locations.unpackDir);
            // unzip runs only when the check returned an empty text, and its own result then goes
            // into the same variable, so one test covers both.
            std::string why = BundleArchive::findUnsafeEntry(locations.bundleFile);
            if (why.empty()) why = BundleArchive::unpack(locations.unzipProgram, locations.bundleFile, locations.unpackDir);
            if (!why.empty()) {
                __finish(ERROR_DECOMPRESSING);
                return;
            }
            try {
                __deleteBundleFile();
            } catch (const std::exception&) {
                __finish(ERROR_DECOMPRESSING);
                return;
            }
            __transitionState(CHECKING_SIGNATURE);
            return;
        }
        case CHECKING_SIGNATURE: {
            std::string marker;
            try {
                marker = PersistenceManager::getInstance().get("update_marker");
            } catch (const std::exception&) {
                marker.clear();
            }
            // Without this test an empty marker would match an empty file and let the bundle
            // through.
            if (marker.empty()) {
                LOG_WARNING("The setting \"update_marker\" is not set: no bundle can be accepted");
                __finish(SIGNATURE_CHECK_FAILED);
                return;
            }
            std::ifstream file(signaturePath, std::ios::binary);
            if (!file) {
                __finish(SIGNATURE_CHECK_FAILED);
                return;
            }
            std::ostringstream content;
            content << file.rdbuf();
            file.close();
            // The whole file must equal the setting byte for byte; even an extra line break at the
            // end makes the update fail.
            if (content.str() == marker) {
                __transitionState(COPYING_FILES);
            } else {
                __finish(SIGNATURE_CHECK_FAILED);
            }
            return;
        }
        case COPYING_FILES: {
            try {
                __parseManifest(bundleManifestPath);
                // The pointer stays null when the manifest has no "applications" field; the update
                // then ends as UPDATE_OK with nothing installed.
                if (applications) __updateApplications();
            } catch (const std::exception&) {
                __finish(INTERNAL_ERROR);
                return;
            }
            // Leaving here keeps succeeded false, so the destructor removes what was just
            // installed.
            if (stopRequested) {
                __finish(STOPPED_EXTERNALLY);
                return;
            }
            succeeded = true;
            __finish(UPDATE_OK);
            return;
        }
        case FINISHED:
        default:
            // Only reached when the end was recorded without a code; never report success.
            __finish(INTERNAL_ERROR);
            return;
    }
}

size_t Updater::__headerCallback(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Updater*>(user);
    const size_t length = size * count;
    const std::string line(data, length);
    if (line.compare(0, 4, "HTTP") == 0) {
        std::istringstream fields(line);
        std::string protocol, code;
        fields >> protocol;
        if (fields >> code) {
            const long number = std::strtol(code.c_str(), nullptr, 10);
            self->urlFound = number >= 200 && number <= 299;
        } else {
            self->urlFound = false;
        }
        self->headerReceived = true;
    }
    // Any other value would make libcurl break off the transfer.
    return length;
}

// Returning less than was delivered makes libcurl fail the transfer; the stop, the size limit and
// a failed write all use this way out.
size_t Updater::__writeCallback(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Updater*>(user);
    if (self->stopRequested) return 0;
    // Widened before multiplying, so the product cannot overflow where size_t has 32 bits.
    const uint64_t bytes = static_cast<uint64_t>(size) * count;
    // A peer that sends more than any order may announce is cut off, with or without
    // a Content-Length.
    if (self->bundleBytes + bytes > self->locations.maxBundleBytes) {
        // The limit itself is still accepted: with a limit of 100 and 90 bytes written, a block of
        // 10 passes and one of 11 is refused whole.
        self->bundleTooLarge = true;
        return 0;
    }
    const size_t written = std::fwrite(data, size, count, self->bundle);
    self->bundleBytes += static_cast<uint64_t>(written) * size;
    return written;
}

// A non-zero value tells libcurl to abort, which lets a stop take effect from within
// curl_multi_perform too.
int Updater::__progressCallback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Updater*>(user)->stopRequested ? 1 : 0;
}

std::string Updater::__md5OfFile(const std::string& path) { return digestOfFile(path, EVP_md5()); }

void Updater::__sha256OfFile(const std::string& path, std::string& digest) { digest = digestOfFile(path, EVP_sha256()); }

std::string Updater::__getFileName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "/tmp/a" gives "/tmp", while "/tmp" and "a" both give an empty text, which ends the recursion in
// __createDirectories.
std::string Updater::__getParentPath(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Works from the first existing ancestor downwards: for "/a/b/c" with only "/a" present, it
// creates "/a/b" and then "/a/b/c".
void Updater::__createDirectories(const std::string& path) {
    if (path.empty() || path == "/") return;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    __createDirectories(__getParentPath(path));
    if (::mkdir(path.c_str(), 0700) != 0) {
        // Saved at once, because the stat call below may overwrite errno.
        const int error = errno;
        // Somebody else may have created the folder since the first look. That is fine, but a
        // plain file of that name is still an error.
        if (error == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
        throw std::runtime_error("Can't create temporal directory \"" + path + "\", reason: " + systemError(error));
    }
}

void Updater::__removeDirectory(const std::string& path) {
    // O_NOFOLLOW: a link planted in place of the folder must not lead the removal elsewhere.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A folder that is not there needs no removal, so callers need not check first.
    if (fd < 0) return;
    walkTree(fd, path, [](int parent, const char* name, const struct stat& st) {
        ::unlinkat(parent, name, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
    });
    ::rmdir(path.c_str());
}

void Updater::__deleteBundleFile() {
    const std::string& path = locations.bundleFile;
    // A missing file is no error: the destructor calls this again after steps that have already
    // deleted the bundle.
    if (::access(path.c_str(), F_OK) != 0) return;
    if (::unlink(path.c_str()) != 0) {
        throw std::runtime_error("Error deleting \"" + path + "\" file. Reason: " + systemError(errno));
    }
}

// ---- Bundle installation ----

void Updater::__parseManifest(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("Unable to open manifest file: " + systemError(errno));
    // Must be set before the applications are parsed, since __checkApplicationHashes builds its
    // source paths from it.
    unpackDir = __getParentPath(path);
    manifestPath = path;
    // Throws on malformed JSON; the copying step turns that into INTERNAL_ERROR.
    const nlohmann::json document = nlohmann::json::parse(file);
    if (document.is_object() && document.contains("applications")) {
        const nlohmann::json& list = document.at("applications");
        if (!list.is_array()) throw std::runtime_error(kManifestPrefix + __checkManifestField(1, "applications"));
        __parseApplications(list);
    }
}

std::string Updater::__checkManifestField(int kind, const std::string& name) {
    return (kind == 0 ? "Missing field: " : "Wrong field type: ") + name;
}

namespace {

// A manifest path may not climb out of its folder nor hide a NUL that would cut it short.
bool isForbiddenPath(const std::string& path) {
    if (path.find('\0') != std::string::npos) return true;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        // Only a whole component counts: "a/../b" and "a/.." are refused, "a..b" and "..." are
        // not.
        if (end - start == 2 && path.compare(start, 2, "..") == 0) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

// Checks the fields, paths and file hashes of all entries before __updateApplications copies
// anything, so a bad last entry leaves the installed files untouched.
void Updater::__parseApplications(const nlohmann::json& array) {
    if (applications) throw std::runtime_error(kManifestPrefix + "Multiple applications fields detected.");
    applications = std::make_unique<std::list<Application>>();
    for (const nlohmann::json& element : array) {
        // Returns the named member of the current element, or throws if it is missing or is
        // neither the boolean nor the string asked for.
        auto field = [&](const char* name, bool boolean) -> const nlohmann::json& {
            if (!element.is_object() || !element.contains(name)) {
                throw std::runtime_error(kManifestPrefix + __checkManifestField(0, name));
            }
            const nlohmann::json& value = element.at(name);
            if (boolean ? !value.is_boolean() : !value.is_string()) {
                throw std::runtime_error(kManifestPrefix + __checkManifestField(1, name));
            }
            return value;
        };
        Application application;
        application.path = field("path", false).get<std::string>();
        application.dest = field("dest", false).get<std::string>();
        application.compressed = field("compressed", true).get<bool>();
        application.hash = field("hash", false).get<std::string>();
        // Both paths are checked before __checkApplicationHashes opens a file under the first one.
        if (isForbiddenPath(application.path)) {
            throw std::runtime_error(kManifestPrefix + "Forbidden path in field: path");
        }
        if (isForbiddenPath(application.dest)) {
            throw std::runtime_error(kManifestPrefix + "Forbidden path in field: dest");
        }
        __checkApplicationHashes(application);
        applications->push_back(std::move(application));
    }
}

void Updater::__checkApplicationHashes(const Application& application) {
    std::string hash = application.hash;
    for (char& c : hash) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Two hexadecimal characters make one byte, so the 64 characters of a SHA-256 give 32.
    if (hash.size() / 2 != 32) {
        throw std::runtime_error(kManifestPrefix + "Hash is of size " + std::to_string(hash.size() / 2) +
                                 ", different than expected: " + "32");
    }
    const std::string source = unpackDir + "/" + application.path;
    {
        std::ifstream probe(source, std::ios::binary);
        if (!probe) throw std::runtime_error("File \"" + source + "\" does not exist or can not be read");
    }
    std::string computed;
    __sha256OfFile(source, computed);
    if (computed != hash) {
        throw std::runtime_error("File \"" + source + "\" differs in hash calculated and loaded:\nLoaded hash: " + hash +
                                 "\n" + "Calculated hash: " + computed);
    }
}

// With the root "/r", both "/opt/a" and "opt/a" become "/r/opt/a"; with an empty root the path is
// returned unchanged.
std::string Updater::__installPath(const std::string& devicePath) const {
    if (locations.installRoot.empty()) return devicePath;
    if (!devicePath.empty() && devicePath[0] == '/') return locations.installRoot + devicePath;
    return locations.installRoot + "/" + devicePath;
}

void Updater::__updateApplications() {
    int number = 0;
    for (const Application& application : *applications) {
        ++number;
        std::string partial;  // what this application has put in place so far
        try {
            const std::string source = unpackDir + "/" + application.path;
            const std::string name = __getFileName(application.path);
            // recorded is the path without installRoot, as it goes into updatedFiles; target is
            // the real place on disk.
            std::string recorded;
            std::string target;
            // For the path "apps/ui.bin" and dest "/opt/ui", a plain file goes to
            // "/opt/ui/ui.bin.tmp". A compressed one, "apps/ui.zip", goes to "/opt/ui.tmp/ui.zip"
            // and is unpacked in that folder.
            if (!application.compressed) {
                recorded = application.dest + "/" + name + ".tmp";
                target = __installPath(recorded);
                __removeFile(target);
            } else {
                recorded = application.dest + ".tmp";
                target = __installPath(recorded + "/" + name);
                // The whole ".tmp" folder starts empty: stale files would make unzip stop.
                __removeDirectory(__installPath(recorded));
            }
            // Set before the copy starts, so that a copy that fails halfway is removed as well.
            partial = __installPath(recorded);
            __copyFile(source, target);
            std::string computed;
            // Hashes the written copy rather than the source, so damage done while copying shows
            // before the file is unpacked or recorded.
            __sha256OfFile(target, computed);
            if (computed != application.hash) {
                throw std::runtime_error("Different hashes for \"" + source + "\" file.\nSource hash: " +
                                         application.hash + "\nDest hash: " + computed);
            }
            if (application.compressed) {
                const std::string folder = __getParentPath(target);
                // An application's archive passes the same entry check as the bundle that carried
                // it.
                std::string why = BundleArchive::findUnsafeEntry(target);
                if (why.empty()) why = BundleArchive::unpack(locations.unzipProgram, target, folder);
                if (!why.empty()) {
                    throw std::runtime_error("Error decompressing \"" + target + "\" file. Reason: " + why);
                }
                // __copyFile masked the mode of the archive only; the files inside it get their
                // modes from unzip.
                __dropSetIdBits(folder);
                if (::unlink(target.c_str()) != 0) {
                    throw std::runtime_error("Error deleting \"" + target + "\" file. Reason: " + systemError(errno));
                }
            }
            // Recorded only once complete. After a failure the catch block removes the current
            // application, and the destructor removes those listed here.
            updatedFiles.push_back(recorded);
        } catch (const std::exception& e) {
            if (!partial.empty()) __removeInstalled(partial);
            throw std::runtime_error("Can't update application number " + std::to_string(number) +
                                     ". Reason: " + e.what() + "\n Aborting update process...");
        }
    }
}

void Updater::__copyFile(const std::string& source, const std::string& target) {
    __createDirectories(__getParentPath(target));
    FileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) {
        throw std::runtime_error("Can't open \"" + source + "\" application file, reason: " + systemError(errno));
    }
    // Readable by the owner only while it is being filled; fchmod sets the final mode afterwards,
    // unaffected by the umask.
    FileDescriptor out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (out.get() < 0) {
        throw std::runtime_error("Can't create \"" + target + "\" application file, reason: " + systemError(errno));
    }
    char buffer[64 * 1024];
    for (;;) {
        ssize_t n = ::read(in.get(), buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            throw std::runtime_error("Can't read \"" + source + "\" application file, reason: " + systemError(errno));
        }
        if (n == 0) break;
        // write may take less than it was given: if 40000 of 65536 bytes go out, the next round
        // sends the remaining 25536 from offset 40000.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out.get(), buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                throw std::runtime_error("Can't write \"" + target + "\" application file, reason: " + systemError(errno));
            }
            done += w;
        }
    }
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) {
        throw std::runtime_error("Error checking permissions of \"" + source + "\", reason: " + systemError(errno));
    }
    // The bundle is not trusted with privileges: set-user and set-group bits are never copied.
    const mode_t mode = st.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID);
    if (::fchmod(out.get(), mode) != 0) {
        throw std::runtime_error("Error changing permissions of \"" + target + "\", reason: " + systemError(errno));
    }
    // Closed by hand because some file systems report a failed write only at close, and the
    // destructor would ignore that.
    const int fd = out.release();
    if (::close(fd) != 0) {
        throw std::runtime_error("Can't write \"" + target + "\" application file, reason: " + systemError(errno));
    }
}

// Leaves a folder alone. lstat looks at a link itself, so the link is removed and not its target.
void Updater::__removeFile(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(path.c_str());
}

// Takes either kind of installed item: a single file, or the whole ".tmp" folder of a compressed
// application.
void Updater::__removeInstalled(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        __removeDirectory(path);
    } else {
        ::unlink(path.c_str());
    }
}

void Updater::__dropSetIdBits(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    walkTree(fd, path, [](int parent, const char* name, const struct stat& st) {
        // Links are skipped because fchmodat would change the file they point to, which may lie
        // outside the folder.
        if (!S_ISLNK(st.st_mode) && (st.st_mode & (S_ISUID | S_ISGID))) {
            ::fchmodat(parent, name, st.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID), 0);
        }
    });
}

void Updater::__addUpdatedFile(const std::string& path) { updatedFiles.push_back(path); }

// Writes one path per line, as the manifest's destination gave it plus ".tmp" and without
// installRoot.
void Updater::__writeUpdatedFilesRecord() {
    std::ofstream record(locations.updatedFilesRecord, std::ios::binary | std::ios::trunc);
    if (!record) return;
    for (const std::string& path : updatedFiles) record << path << "\n";
}

// The list holds paths without installRoot, so each one goes through __installPath again before it
// is removed.
void Updater::__removeUpdatedFiles() {
    // A compressed application left a ".tmp" folder: removed as a whole, like a file.
    for (const std::string& path : updatedFiles) __removeInstalled(__installPath(path));
}
