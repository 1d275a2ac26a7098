/*
 * Checks the structure of a zip archive before it is unpacked, and unpacks it with an external
 * unzip program. findUnsafeEntry finds the end-of-directory record from the back of the file,
 * walks the central directory to collect the entries, then walks the local headers in file order
 * to prove that both views agree and leave no bytes unaccounted for. unpack runs the tool and does
 * no such check itself, so findUnsafeEntry has to pass on the same file first. Both return an
 * empty string on success and otherwise the reason as text.
 */
#include "BundleArchive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Process.h"

namespace {

constexpr uint32_t kLocalHeaderSig = 0x04034b50;
constexpr uint32_t kCentralHeaderSig = 0x02014b50;
constexpr uint32_t kEndOfDirectorySig = 0x06054b50;
constexpr size_t kLocalHeaderSize = 30;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kEndOfDirectorySize = 22;
// A bundle is at most a few tens of MiB; a directory larger than this is not one of ours.
constexpr uint64_t kMaxDirectorySize = 16u * 1024 * 1024;
// Unpacking a bundle takes seconds; a tool that runs this long is stuck.
constexpr std::chrono::milliseconds kUnzipTimeLimit{10 * 60 * 1000};

// Zip fields are little-endian and may sit at odd addresses, so they are put together byte by
// byte: 0x34 0x12 gives 0x1234.
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

class ReadOnlyFile {
public:
    explicit ReadOnlyFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~ReadOnlyFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
    bool ok() const { return fd_ >= 0; }
    // A failed fstat gives 0, which findUnsafeEntry then refuses as too short for an archive.
    uint64_t size() const {
        struct stat st {};
        return ::fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    }
    // Reads exactly len bytes or fails: short reads are continued, and reaching the end of the
    // file early counts as a failure. pread leaves the file position alone, so calls may come in
    // any order.
    bool readAt(uint64_t offset, void* buf, size_t len) const {
        auto* p = static_cast<unsigned char*>(buf);
        while (len > 0) {
            ssize_t r = ::pread(fd_, p, len, static_cast<off_t>(offset));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            p += r;
            offset += static_cast<uint64_t>(r);
            len -= static_cast<size_t>(r);
        }
        return true;
    }

private:
    int fd_;
};

// What the directory says about one entry, kept so that the second pass can compare it with the
// local header.
struct Entry {
    std::string name;
    uint64_t localOffset;
    uint64_t compressedSize;
    bool hasDescriptor;
};

// Why a name would leave the folder, or "" when it stays inside.
std::string unsafeName(const std::string& name) {
    if (name.empty()) return "an entry without a name";
    if (name.find('\0') != std::string::npos) return "a NUL byte in an entry name";
    if (name.find('\\') != std::string::npos) return "a back-slash in entry \"" + name + "\"";
    if (name[0] == '/') return "absolute entry \"" + name + "\"";
    size_t start = 0;
    // Compares whole path parts, so "a/../b" is refused while "a/..b" passes. A trailing slash
    // only adds an empty last part.
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        if (name.compare(start, end - start, "..") == 0 && end - start == 2) {
            return "entry \"" + name + "\" climbs out of its folder";
        }
        start = end + 1;
    }
    return std::string();
}

}  // namespace

std::string BundleArchive::findUnsafeEntry(const std::string& zipPath) {
    ReadOnlyFile file(zipPath);
    if (!file.ok()) return "cannot open the archive: " + std::string(std::strerror(errno));
    const uint64_t fileSize = file.size();
    if (fileSize < kEndOfDirectorySize) return "not a zip archive";

    // The end-of-directory record sits in the last 22 bytes plus an optional comment.
    const uint64_t tailSize = std::min<uint64_t>(fileSize, kEndOfDirectorySize + 0xFFFF);
    std::vector<unsigned char> tail(tailSize);
    if (!file.readAt(fileSize - tailSize, tail.data(), tail.size())) return "cannot read the archive";
    int64_t eocd = -1;
    // Searches backwards and accepts a signature only when its comment length ends exactly at the
    // end of the file, so the same four bytes inside a comment are not taken by chance. In a
    // 1000-byte file with a 10-byte comment the match is at 968: 968 + 22 + 10 = 1000.
    for (int64_t i = static_cast<int64_t>(tailSize - kEndOfDirectorySize); i >= 0; --i) {
        const unsigned char* p = tail.data() + i;
        if (le32(p) == kEndOfDirectorySig &&
            static_cast<uint64_t>(i) + kEndOfDirectorySize + le16(p + 20) == tailSize) {
            eocd = i;
            break;
        }
    }
    if (eocd < 0) return "not a zip archive";
    const unsigned char* end = tail.data() + eocd;
    // Turns the index in the tail into a file offset. A 100000-byte file has a 65557-byte tail
    // starting at 34443, so index 65535 means offset 99978.
    const uint64_t eocdOffset = fileSize - tailSize + static_cast<uint64_t>(eocd);
    const uint16_t disk = le16(end + 4), cdDisk = le16(end + 6);
    const uint16_t entriesHere = le16(end + 8), entriesTotal = le16(end + 10);
    const uint32_t cdSize = le32(end + 12), cdOffset = le32(end + 16);
    if (disk != 0 || cdDisk != 0 || entriesHere != entriesTotal) return "multi-part archives are not accepted";
    // Zip64 marks a field that is stored elsewhere by filling it with ones, so these values cannot
    // be used as real counts or offsets.
    if (entriesTotal == 0xFFFF || cdSize == 0xFFFFFFFFu || cdOffset == 0xFFFFFFFFu) {
        return "zip64 archives are not accepted";
    }
    // The size is limited before it is used to allocate the buffer. The directory must end right
    // where the end record starts, and the 64-bit sum keeps a large offset from wrapping round to
    // a match.
    if (cdSize > kMaxDirectorySize || static_cast<uint64_t>(cdOffset) + cdSize != eocdOffset) {
        return "the archive's directory is malformed";
    }

    std::vector<unsigned char> dir(cdSize);
    if (cdSize > 0 && !file.readAt(cdOffset, dir.data(), dir.size())) return "cannot read the archive";
    std::vector<Entry> entries;
    entries.reserve(entriesTotal);
    size_t pos = 0;
    for (unsigned i = 0; i < entriesTotal; ++i) {
        // The fixed part must fit before any of its fields are read; the variable part is checked
        // below, once its three lengths are known.
        if (pos + kCentralHeaderSize > dir.size() || le32(&dir[pos]) != kCentralHeaderSig) {
            return "the archive's directory is malformed";
        }
        const unsigned char* h = &dir[pos];
        const uint16_t flags = le16(h + 8);
        const uint32_t compressed = le32(h + 20), uncompressed = le32(h + 24);
        const uint16_t nameLen = le16(h + 28), extraLen = le16(h + 30), commentLen = le16(h + 32);
        const uint32_t external = le32(h + 38), localOffset = le32(h + 42);
        if (pos + kCentralHeaderSize + nameLen + extraLen + commentLen > dir.size()) {
            return "the archive's directory is malformed";
        }
        if (compressed == 0xFFFFFFFFu || uncompressed == 0xFFFFFFFFu || localOffset == 0xFFFFFFFFu) {
            return "zip64 archives are not accepted";
        }
        // Built with an explicit length so that a NUL byte stays in the name and unsafeName can
        // find it.
        std::string name(reinterpret_cast<const char*>(h + kCentralHeaderSize), nameLen);
        std::string why = unsafeName(name);
        if (!why.empty()) return why;
        // The upper half of the external attributes holds the Unix mode when there is one.
        if (((external >> 16) & S_IFMT) == S_IFLNK) return "symbolic link entry \"" + name + "\"";
        entries.push_back({std::move(name), localOffset, compressed, (flags & 0x8) != 0});
        pos += kCentralHeaderSize + nameLen + extraLen + commentLen;
    }
    // The entry count and the directory size have to agree: bytes left over after the last counted
    // entry are refused.
    if (pos != dir.size()) return "the archive's directory is malformed";

    // Every byte before the directory must belong to a listed entry, in order and
    // without gaps, and each local header must name what the directory names.
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.localOffset < b.localOffset; });
    // The offset where the next local header must start. With a 5-byte name, no extra field and
    // 100 data bytes, an entry at 0 moves it to 30 + 5 + 100 = 135. Two entries sharing one offset
    // fail here as well, because the first has already moved it on.
    uint64_t expected = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        if (e.localOffset != expected) return "data outside the listed entries";
        unsigned char lh[kLocalHeaderSize];
        if (!file.readAt(e.localOffset, lh, sizeof(lh)) || le32(lh) != kLocalHeaderSig) {
            return "a local header of the archive is malformed";
        }
        const uint16_t nameLen = le16(lh + 26), extraLen = le16(lh + 28);
        std::string localName(nameLen, '\0');
        if (nameLen > 0 && !file.readAt(e.localOffset + kLocalHeaderSize, &localName[0], nameLen)) {
            return "a local header of the archive is malformed";
        }
        if (localName != e.name) return "local entry \"" + localName + "\" differs from the directory";
        // The lengths come from the local header, whose extra field may differ in size from the
        // one in the directory. The compressed size comes from the directory, as the local one may
        // be zero when a descriptor follows the data.
        expected = e.localOffset + kLocalHeaderSize + nameLen + extraLen + e.compressedSize;
        if (e.hasDescriptor) {
            // The data descriptor: optional signature, CRC and two sizes of 4 or 8 bytes.
            const uint64_t following = i + 1 < entries.size() ? entries[i + 1].localOffset : cdOffset;
            // The four accepted gaps are 4 + 4 + 4 = 12 or 4 + 8 + 8 = 20, each with 4 more for a
            // signature. An overlap becomes 0 and is refused too.
            const uint64_t gap = following >= expected ? following - expected : 0;
            if (gap != 12 && gap != 16 && gap != 20 && gap != 24) return "data outside the listed entries";
            expected = following;
        }
    }
    // Without entries this still requires the directory to start at offset 0, so nothing can
    // precede it.
    if (expected != cdOffset) return "data outside the listed entries";
    return std::string();
}

std::string BundleArchive::unpack(const std::string& unzipProgram, const std::string& zipPath,
                                  const std::string& dir) {
    orv::ProcessOptions options;
    options.timeout = kUnzipTimeLimit;
    options.maxOutput = 64 * 1024;
    // Options first, then the archive, then "-d DIR": the one order both unzip tools parse.
    orv::ProcessResult run = orv::runProcess({unzipProgram, "-q", "-o", zipPath, "-d", dir}, options);
    // The order matters: the exit status means something only for a run that started and ended by
    // itself. A run that hit the limit is reported as late even if a signal ended it.
    if (!run.started) return "cannot run " + unzipProgram + ": " + std::strerror(run.error ? run.error : EIO);
    if (run.timedOut) return "unzip did not finish in time";
    if (run.termSignal != 0) return "unzip was killed by signal " + std::to_string(run.termSignal);
    if (run.exitStatus != 0) {
        std::string text = "unzip exited with status " + std::to_string(run.exitStatus);
        // Error output is preferred and normal output is the fallback. Line ends are trimmed and
        // the text is cut to 512 bytes to keep the message short.
        std::string detail = run.errorOutput.empty() ? run.output : run.errorOutput;
        while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
        if (!detail.empty()) text += ": " + detail.substr(0, 512);
        return text;
    }
    return std::string();
}
