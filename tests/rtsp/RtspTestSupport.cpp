/*
 * Drives a streaming server from the client side and feeds it media. Socket bytes go through
 * fill() into one buffer, and extract() sorts them into queued replies and interleaved frames,
 * which the waiting calls take out under a deadline. UDP socket pairs and spawned programs are
 * handled with similar time limits. Synthetic frames and pictures cut from a fixture stream share
 * frameOf() to become MediaFrame objects, and FixtureServer pushes the fixture ones from two paced
 * threads that must end before the server does.
 */
#include "RtspTestSupport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "HevcTrackSource.h"
#include "IoLoopPool.h"
#include "PcmaTrackSource.h"
#include "StreamSession.h"
#include "StreamingServer.h"
#include "TestSupport.h"
#include "orv_test_config.h"

extern char** environ;

namespace rtsptest {

namespace {
// Steady clock, so a change of the system time cannot stretch or cut short a deadline.
int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

// Big-endian bytes 4 to 7 of the RTP header: 00 00 03 E8 gives 1000. The casts come before the
// shifts because a byte of 0x80 or more, promoted to int, would run into the sign bit when shifted
// by 24. The packet must hold the full 12-byte header; its size is not checked here.
uint32_t InterleavedFrame::timestamp() const {
    return (uint32_t(rtp[4]) << 24) | (uint32_t(rtp[5]) << 16) | (uint32_t(rtp[6]) << 8) | rtp[7];
}
uint32_t InterleavedFrame::ssrc() const {
    return (uint32_t(rtp[8]) << 24) | (uint32_t(rtp[9]) << 16) | (uint32_t(rtp[10]) << 8) | rtp[11];
}

RawClient::~RawClient() { close(); }

// Serves one connection per object: fd_ is overwritten here and eof_, once set, stays set. After a
// failed connect the descriptor remains in fd_ until close() or the destructor releases it.
bool RawClient::connect(const std::string& ip, int port, int receiveBuffer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Has to precede the connect, since TCP settles its window scaling in the handshake.
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
}

// Writes without blocking until all bytes are taken, going on after a partial write. It also
// returns false when the socket takes nothing and 20 seconds have passed since the call began.
bool RawClient::send(const std::string& bytes) {
    size_t done = 0;
    const int64_t deadline = nowMs() + 20000;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would end the whole test process.
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        if (nowMs() > deadline) return false;
        // The server may be waiting for us to read its media; keep reading meanwhile.
        if (!fill(10) && eof_) return false;
    }
    return true;
}

// Does at most one poll and one read, so true may mean a time-out, an interruption or data that
// completes no message yet. A failed poll gives false without setting eof_, which is why callers
// test both before giving up.
bool RawClient::fill(int timeoutMs) {
    if (eof_) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, timeoutMs);
    if (r <= 0) return r == 0;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    // Zero is an orderly close and other errors, such as a reset, count as the end too. Only an
    // interrupted or empty read is left for the caller to retry.
    if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
        eof_ = true;
        return false;
    }
    buffer_.append(buf, static_cast<size_t>(n));
    extract();
    return true;
}

// Takes as many whole messages as the buffer holds and leaves an unfinished tail for the next
// read. It relies on the buffer starting at a message boundary, because only the first byte tells
// a frame ('$') from a reply.
void RawClient::extract() {
    for (;;) {
        if (buffer_.empty()) return;
        if (buffer_[0] == '$') {
            if (buffer_.size() < 4) return;
            // The length is big-endian and excludes the 4-byte prefix: 00 AC gives 172, so the
            // frame is taken once 176 bytes are there.
            size_t len = (static_cast<uint8_t>(buffer_[2]) << 8) | static_cast<uint8_t>(buffer_[3]);
            if (buffer_.size() < 4 + len) return;
            InterleavedFrame f;
            f.channel = static_cast<uint8_t>(buffer_[1]);
            f.index = framesSeen_++;
            f.rtp.assign(buffer_.begin() + 4, buffer_.begin() + 4 + static_cast<long>(len));
            frames_.push_back(std::move(f));
            buffer_.erase(0, 4 + len);
            continue;
        }
        size_t end = buffer_.find("\r\n\r\n");
        if (end == std::string::npos) return;
        size_t total = end + 4;
        size_t cl = buffer_.find("Content-Length: ");
        // The header counts only if it lies before the blank line; a match further on belongs to
        // the body or to a later message. The 16 is the length of "Content-Length: ", and stoul
        // stops at the first non-digit.
        if (cl != std::string::npos && cl < end) total += std::stoul(buffer_.substr(cl + 16));
        if (buffer_.size() < total) return;
        // Stamps the reply with the number of frames extracted so far, which preserves the arrival
        // order across the two separate queues.
        replies_.push_back(Reply{buffer_.substr(0, total), framesSeen_});
        buffer_.erase(0, total);
        const std::string& r = replies_.back().text;
        const size_t at = r.find("\r\nSession: ");
        // Keeps only the identifier: "Session: 1234;timeout=60" stores "1234". Replies without the
        // header leave the previous value in place.
        if (at != std::string::npos && at < end) session_ = r.substr(at + 11, r.find_first_of(";\r", at + 11) - (at + 11));
    }
}

// A reply already queued is returned at once, even after the connection has ended. Otherwise it
// keeps reading with the time that is left, as a single read may bring nothing but frames, which
// stay queued for frame().
std::string RawClient::reply(int timeoutMs, uint64_t* framesBefore) {
    const int64_t deadline = nowMs() + timeoutMs;
    while (replies_.empty()) {
        int64_t left = deadline - nowMs();
        if (left <= 0 || (!fill(static_cast<int>(left)) && eof_)) break;
    }
    if (replies_.empty()) return "";
    std::string r = std::move(replies_.front().text);
    if (framesBefore) *framesBefore = replies_.front().framesBefore;
    replies_.pop_front();
    return r;
}

// Does not take the reply it finds, so reply() can still fetch it. One queued before the call
// gives false immediately, while a connection that closes without a reply counts as silent.
bool RawClient::silent(int timeoutMs) {
    const int64_t deadline = nowMs() + timeoutMs;
    while (replies_.empty() && nowMs() < deadline)
        if (!fill(static_cast<int>(std::max<int64_t>(1, deadline - nowMs()))) && eof_) break;
    return replies_.empty();
}

std::optional<InterleavedFrame> RawClient::frame(int timeoutMs) {
    const int64_t deadline = nowMs() + timeoutMs;
    while (frames_.empty()) {
        int64_t left = deadline - nowMs();
        if (left <= 0 || (!fill(static_cast<int>(left)) && eof_)) break;
    }
    if (frames_.empty()) return std::nullopt;
    InterleavedFrame f = std::move(frames_.front());
    frames_.pop_front();
    return f;
}

// Reads on because the end of the stream is only seen after the data ahead of it. Dropping the
// buffer may cut a message in half, so use this as the last read on a connection.
bool RawClient::closedByServer(int timeoutMs) {
    const int64_t deadline = nowMs() + timeoutMs;
    while (!eof_ && nowMs() < deadline) {
        fill(static_cast<int>(std::max<int64_t>(1, deadline - nowMs())));
        buffer_.clear();  // whatever else arrives does not matter here
        frames_.clear();
    }
    return eof_;
}

// May be called repeatedly, and the destructor does so too. Replies and frames already queued can
// still be taken afterwards.
void RawClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

UdpPair::UdpPair() {
    // Find an even port whose successor is free too.
    for (int attempt = 0; attempt < 100 && rtp_ < 0; ++attempt) {
        int a = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(a, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        socklen_t len = sizeof(addr);
        ::getsockname(a, reinterpret_cast<sockaddr*>(&addr), &len);
        // The kernel picked this port for the bind to port 0. It is rounded down to even, so 40001
        // leads to trying 40000 and 40001. Either may be in use, in which case both sockets are
        // closed and another round starts; after 100 failures rtp_ stays -1 and the port 0.
        int port = ntohs(addr.sin_port);
        ::close(a);
        port &= ~1;
        a = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int b = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        sockaddr_in addr2 = addr;
        addr2.sin_port = htons(static_cast<uint16_t>(port + 1));
        if (::bind(a, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
            ::bind(b, reinterpret_cast<sockaddr*>(&addr2), sizeof(addr2)) == 0) {
            rtp_ = a;
            rtcp_ = b;
            rtpPort_ = port;
            // Room for bursts that arrive before the test reads them. The system may grant less,
            // and the result is not checked.
            int big = 4 * 1024 * 1024;
            ::setsockopt(rtp_, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
        } else {
            ::close(a);
            ::close(b);
        }
    }
}

UdpPair::~UdpPair() {
    if (rtp_ >= 0) ::close(rtp_);
    if (rtcp_ >= 0) ::close(rtcp_);
}

std::optional<std::vector<uint8_t>> UdpPair::receiveRtp(int timeoutMs, uint16_t* fromPort) {
    pollfd p{rtp_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
    // Larger than any UDP datagram, so no packet is cut. An empty datagram gives an empty vector,
    // not nullopt.
    std::vector<uint8_t> buf(65536);
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    ssize_t n = ::recvfrom(rtp_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    if (fromPort) *fromPort = ntohs(from.sin_port);
    return buf;
}

// Only looks and does not read, so once something has arrived later calls return true as well.
bool UdpPair::rtcpReceivedAnything(int timeoutMs) {
    pollfd p{rtcp_, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) > 0;
}

// argv needs at least the program name, which is looked up in PATH. If the spawn fails pid_ is -1,
// and then running() is false, signal() does nothing and wait() returns -1.
ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& stdoutPath,
                           const std::string& stderrPath) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args;
    // The pointers borrow the strings of argv, which outlive the spawn call; the list must end
    // with a null pointer.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        // Collects the killed child so that it does not remain as a zombie.
        wait(10000);
    }
}

// A zero time-out makes wait() check once; if the child has ended, this also reaps it and stores
// its status.
bool ChildProcess::running() { return pid_ > 0 && wait(0) == -1; }

void ChildProcess::signal(int sig) {
    // After reaping, the system may give the same pid to another process, so no signal is sent
    // then.
    if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

// Checks every 5 ms. A child can be reaped only once, so the status is kept and later calls return
// it: exit code 3 gives 3, death by SIGKILL gives 128 + 9 = 137.
int ChildProcess::wait(int timeoutMs) {
    if (pid_ <= 0) return -1;
    const int64_t deadline = nowMs() + timeoutMs;
    while (!reaped_) {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            break;
        }
        if (nowMs() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
}

namespace {
// bodyBytes excludes the header. Callers pass a non-zero fill, so the body cannot contain a start
// code by accident.
void appendNal(std::vector<uint8_t>& out, std::initializer_list<uint8_t> header, size_t bodyBytes, uint8_t fill) {
    static const uint8_t startCode[] = {0, 0, 0, 1};
    out.insert(out.end(), startCode, startCode + 4);
    out.insert(out.end(), header);
    out.insert(out.end(), bodyBytes, fill);
}

MediaFrame frameOf(const std::vector<uint8_t>& bytes, uint8_t type, uint32_t timestamp) {
    MediaFrame f;
    // The frame gets its own copy, shared by its later holders, so the caller's vector may go
    // away.
    f.data = std::shared_ptr<uint8_t[]>(new uint8_t[bytes.size()]);
    std::memcpy(f.data.get(), bytes.data(), bytes.size());
    f.size = static_cast<uint32_t>(bytes.size());
    f.type = type;
    f.timestamp = timestamp;
    return f;
}
}  // namespace

MediaFrame keyFrame(size_t sliceBytes, uint32_t timestamp) {
    std::vector<uint8_t> b;
    appendNal(b, {0x40, 0x01}, 20, 0x11);  // VPS
    appendNal(b, {0x42, 0x01}, 30, 0x22);  // SPS
    appendNal(b, {0x44, 0x01}, 5, 0x33);   // PPS
    // sliceBytes includes the two header bytes, so it must be at least 2 or the subtraction wraps
    // around. With the default 3000 the whole frame has 26 + 36 + 11 + 3004 = 3077 bytes.
    appendNal(b, {0x28, 0x01}, sliceBytes - 2, 0x55);  // IDR_N_LP
    return frameOf(b, MediaFrame::KeyFrame, timestamp);
}

MediaFrame videoFrame(size_t sliceBytes, uint32_t timestamp) {
    std::vector<uint8_t> b;
    appendNal(b, {0x02, 0x01}, sliceBytes - 2, 0x66);  // TRAIL_R
    return frameOf(b, MediaFrame::VideoFrame, timestamp);
}

MediaFrame audioFrame(size_t bytes, uint32_t timestamp) {
    return frameOf(std::vector<uint8_t>(bytes, 0xD5), MediaFrame::AudioFrame, timestamp);
}

namespace {
std::vector<uint8_t> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct FixtureFrame {
    std::vector<uint8_t> bytes;
    bool key = false;
};

// The fixture's pictures are one slice each, with parameter sets in front of every key
// frame: a picture ends before parameter sets or the next slice.
std::vector<FixtureFrame> fixturePictures(const std::vector<uint8_t>& stream) {
    std::vector<FixtureFrame> frames;
    FixtureFrame current;
    bool hasSlice = false;
    for (const auto& unit : HevcTrackSource::splitNalUnits(stream.data(), stream.size())) {
        const uint8_t* nal = stream.data() + unit.first;
        const int type = (nal[0] >> 1) & 0x3F;
        // Types below 32 are slices, 32 to 34 parameter sets. For VPS, SPS, PPS, IDR, TRAIL the
        // first four form one picture, closed when TRAIL arrives. Other units after a slice stay
        // with the current picture.
        if (hasSlice && (type < 32 || (type >= 32 && type <= 34))) {
            frames.push_back(std::move(current));
            current = FixtureFrame();
            hasSlice = false;
        }
        static const uint8_t startCode[] = {0, 0, 0, 1};
        current.bytes.insert(current.bytes.end(), startCode, startCode + 4);
        current.bytes.insert(current.bytes.end(), nal, nal + unit.second);
        if (HevcTrackSource::isKeyFrameNalType(type)) current.key = true;
        if (type < 32) hasSlice = true;
    }
    // The last picture has no successor to close it; parameter sets at the end without a slice are
    // dropped.
    if (hasSlice) frames.push_back(std::move(current));
    return frames;
}
}  // namespace

FixtureServer::FixtureServer(const std::string& dir, const std::string& ip, const TcpServerBase::Timeouts& timeouts) {
    const std::vector<FixtureFrame> pictures = fixturePictures(readBytes(dir + "/video.h265"));
    const std::vector<uint8_t> sound = readBytes(dir + "/audio.alaw");
    pool_ = std::make_unique<IoLoopPool>(1);
    server_ = StreamingServer::create(*pool_);
    server_->setTimeouts(timeouts);
    // Another process can take the free port before the server binds it, hence the retries.
    for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
        const int port = orvtest::freeTcpPort();
        if (server_->start(ip, static_cast<uint16_t>(port))) port_ = port;
    }
    // Returns before any session or thread exists. The sound must fill at least one 1024-byte
    // block, because the audio loop takes whole blocks without a further check.
    if (port_ == 0 || pictures.empty() || sound.size() < 1024) {
        port_ = 0;
        return;
    }
    auto session = StreamSession::create("ch0");
    session->addSource(0, HevcTrackSource::create());
    session->addSource(1, PcmaTrackSource::create());
    const uint32_t id = server_->addSession(session);
    // The pictures are captured by value, since the constructor's locals are gone while the thread
    // runs.
    video_ = std::thread([this, id, pictures] {
        auto next = std::chrono::steady_clock::now();
        for (size_t i = 0; running_.load(); i = (i + 1) % pictures.size()) {
            std::this_thread::sleep_until(next);
            // Advancing the planned time, not the current one, keeps the average rate even when a
            // push takes long.
            next += std::chrono::milliseconds(40);
            const FixtureFrame& f = pictures[i];
            server_->pushFrame(id, 0,
                               frameOf(f.bytes, f.key ? MediaFrame::KeyFrame : MediaFrame::VideoFrame,
                                       HevcTrackSource::now()));
        }
    });
    audio_ = std::thread([this, id, sound] {
        auto next = std::chrono::steady_clock::now();
        for (size_t offset = 0; running_.load(); offset += 1024) {
            std::this_thread::sleep_until(next);
            next += std::chrono::milliseconds(128);  // 1024 samples of 8 kHz
            // Starts over when no whole block is left: with 2500 bytes the offsets are 0, 1024, 0,
            // and the last 452 bytes are never sent.
            if (offset + 1024 > sound.size()) offset = 0;
            server_->pushFrame(id, 1,
                               frameOf(std::vector<uint8_t>(sound.begin() + static_cast<std::ptrdiff_t>(offset),
                                                            sound.begin() + static_cast<std::ptrdiff_t>(offset + 1024)),
                                       MediaFrame::AudioFrame, PcmaTrackSource::now()));
        }
    });
}

FixtureServer::~FixtureServer() {
    // Both threads use server_, so they are joined before it is released. Each notices the flag
    // after its current sleep, and joinable() covers a constructor that returned early.
    running_ = false;
    if (video_.joinable()) video_.join();
    if (audio_.joinable()) audio_.join();
    server_.reset();
    pool_.reset();
}

// Counts the entries of the process's fd directory, leaving out "." and "..". Returns -1 if the
// directory cannot be opened, for instance because the process is gone.
int openDescriptors(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (!d) return -1;
    int n = 0;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return pid == ::getpid() ? n - 1 : n;  // our own count includes the directory stream
}

std::string fileserverPath() { return std::string(ORV_TEST_BINARY_DIR) + "/tools/rtsp_fileserver/rtsp_fileserver"; }

bool makeFixtures(const std::string& dir) {
    return orvtest::run({fileserverPath(), "--make-fixtures", dir}) == 0;
}

// The third number of tcp_wmem is the automatic maximum. Linux doubles the size a program sets,
// hence twice wmem_max: 212992 counts as 425984 and leaves the 8 MiB floor, 16 MiB raises the
// result to at least 32 MiB. A file that cannot be read changes nothing.
size_t largestSendBuffer() {
    size_t sendBuffer = 8u << 20;
    size_t low = 0, initial = 0, high = 0, coreMax = 0;
    std::ifstream tcp("/proc/sys/net/ipv4/tcp_wmem");
    if (tcp >> low >> initial >> high) sendBuffer = std::max(sendBuffer, high);
    std::ifstream core("/proc/sys/net/core/wmem_max");
    if (core >> coreMax) sendBuffer = std::max(sendBuffer, 2 * coreMax);
    return sendBuffer;
}

}  // namespace rtsptest
