/*
 * Starts helper programs for the tests and reads back what they saw. HttpsPeer and WsPeer write a
 * script into a temporary folder, launch a Python peer through PeerProcess and take the port from
 * its ready line. After that, WebSocket commands travel as JSON lines over the child's standard
 * input, while results come back through a record file that is read again on each query.
 * PeerProcess owns the child, its two descriptors and the thread that drains its output; stop()
 * ends all of them and may be called repeatedly, which the destructors rely on.
 */
#include "TestKit.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include <openssl/evp.h>

#include "Process.h"
#include "orv_test_config.h"

namespace orvtest {

namespace {

using Clock = std::chrono::steady_clock;

std::string kitDir() { return testSourceDir() + "/kit"; }

// Setting the descriptor to -1 makes a second call harmless and keeps a reused number from being
// closed by mistake.
void closeFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Decodes one padded base64 string. "YQ==" gives n = 3 from the decoder, and the two padding signs
// bring that down to 1, leaving "a". Malformed input throws.
std::string base64Decode(const std::string& in) {
    if (in.empty()) return {};
    std::string out(in.size() / 4 * 3 + 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]), reinterpret_cast<const unsigned char*>(in.data()),
                            static_cast<int>(in.size()));
    if (n < 0) throw std::runtime_error("bad base64 in peer record");
    size_t len = static_cast<size_t>(n);
    // EVP_DecodeBlock counts the padding as zero bytes.
    if (in.size() >= 1 && in[in.size() - 1] == '=') --len;
    if (in.size() >= 2 && in[in.size() - 2] == '=') --len;
    out.resize(len);
    return out;
}

// The complete JSON lines of a record file; a line still being written is left out.
std::vector<nlohmann::json> readRecord(const std::string& path) {
    std::vector<nlohmann::json> out;
    std::string data = readFile(path);
    size_t start = 0;
    // Whatever follows the last newline is ignored, so "A\nB\nC" yields A and B, and C appears in
    // a later call once its newline is written. A complete line that is not valid JSON throws.
    while (true) {
        size_t end = data.find('\n', start);
        if (end == std::string::npos) break;
        std::string line = data.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        out.push_back(nlohmann::json::parse(line));
    }
    return out;
}

// Anything but an object gives an empty map; a header value that is not a string throws.
std::map<std::string, std::string> headerMap(const nlohmann::json& j) {
    std::map<std::string, std::string> out;
    if (j.is_object()) {
        for (auto it = j.begin(); it != j.end(); ++it) out[it.key()] = it.value().get<std::string>();
    }
    return out;
}

// cert "server" -> <testca>/server.pem and .key; a value with a '/' is a path prefix.
std::pair<std::string, std::string> certFiles(const std::string& cert) {
    std::string prefix = cert.find('/') == std::string::npos ? testCaDir() + "/" + cert : cert;
    return {prefix + ".pem", prefix + ".key"};
}

// Accepts lines such as "READY 40123" and returns 40123. If the number is missing or unreadable,
// port is 0 and the range check throws with the line in the message.
int portFromReady(const std::string& line) {
    std::istringstream in(line);
    std::string word;
    int port = 0;
    in >> word >> port;
    if (word != "READY" || port <= 0 || port > 65535) throw std::runtime_error("peer said: " + line);
    return port;
}

}  // namespace

// Runs make-test-ca on the first call in each test process, and later calls only return the
// folder. If the script fails, the exception leaves the once flag unset, so the next call tries
// again.
std::string testCaDir() {
    static std::once_flag once;
    static std::string dir = std::string(ORV_TEST_BINARY_DIR) + "/testca";
    std::call_once(once, [] {
        orv::ProcessOptions opt;
        opt.timeout = std::chrono::seconds(180);
        orv::ProcessResult r = orv::runProcess({kitDir() + "/make-test-ca", dir}, opt);
        if (!r.ok()) throw std::runtime_error("make-test-ca failed: " + r.errorOutput);
    });
    return dir;
}

std::string base64(const std::string& in) {
    // Four characters for each started group of three bytes, plus one for the zero that
    // EVP_EncodeBlock appends. Four input bytes give 4 * 2 + 1 = 9, and the resize then drops the
    // zero to leave 8.
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                  reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// Decides between object and array by shape: if each element is a two-element array starting with
// a string, the pairs become members, otherwise the elements are kept as an array. A single
// element that does not fit turns the whole list into an array. An empty list gives an empty
// object, and for a repeated key the last value wins.
nlohmann::json jsonFromList(std::initializer_list<nlohmann::json> list) {
    bool object = true;
    for (const auto& e : list) {
        if (!e.is_array() || e.size() != 2 || !e[0].is_string()) object = false;
    }
    nlohmann::json out = object ? nlohmann::json::object() : nlohmann::json::array();
    for (const auto& e : list) {
        if (object) {
            out[e[0].get<std::string>()] = e[1];
        } else {
            out.push_back(e);
        }
    }
    return out;
}

// ---------------------------------------------------------------------------

PeerProcess::PeerProcess(const std::vector<std::string>& argv, const std::string& readyPrefix,
                         std::chrono::milliseconds readyTimeout) {
    if (argv.empty()) throw std::invalid_argument("PeerProcess: empty argv");
    int in[2];
    int out[2];
    // A socket for standard input: writing to a peer that is gone gives EPIPE, not SIGPIPE.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) throw std::runtime_error("socketpair failed");
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        throw std::runtime_error("pipe failed");
    }
    // Built before the fork, because allocating memory in the child could hang on a lock that
    // another thread held. The pointers refer to the strings in argv, and execv needs the null at
    // the end.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid < 0) {
        // Saved first, since the close calls may change errno.
        int e = errno;
        ::close(in[0]);
        ::close(in[1]);
        ::close(out[0]);
        ::close(out[1]);
        throw std::runtime_error(std::string("fork failed: ") + std::strerror(e));
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        ::dup2(in[1], 0);
        ::dup2(out[1], 1);
        // Descriptors of the test (listening sockets, files) must not live on in the peer.
        ::syscall(SYS_close_range, 3U, ~0U, 0U);
        // The signal mask survives both fork and exec. Clearing it lets the SIGTERM from stop()
        // reach a peer that was started from a thread with blocked signals.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    // The parent then gives up the child's ends. With its own copy of the write end still open, it
    // would never see end of file on the child's output.
    pid_ = pid;
    ::close(in[1]);
    ::close(out[1]);
    stdinFd_ = in[0];
    stdoutFd_ = out[0];

    // An empty prefix means there is nothing to wait for, and readyLine_ stays empty.
    if (!readyPrefix.empty()) {
        std::string buffer;
        // One deadline for the whole wait, so a program that keeps printing other lines cannot
        // extend it.
        auto deadline = Clock::now() + readyTimeout;
        bool ready = false;
        while (!ready) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) break;
            pollfd p{stdoutFd_, POLLIN, 0};
            int n = ::poll(&p, 1, static_cast<int>(left));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            char chunk[512];
            ssize_t got = ::read(stdoutFd_, chunk, sizeof(chunk));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;  // the program ended before it was ready
            buffer.append(chunk, static_cast<size_t>(got));
            size_t nl;
            // A read may hold several lines or only part of one, so the incomplete rest stays in
            // the buffer for the next round. Lines before the ready line are dropped.
            while ((nl = buffer.find('\n')) != std::string::npos) {
                std::string line = buffer.substr(0, nl);
                buffer.erase(0, nl + 1);
                if (line.compare(0, readyPrefix.size(), readyPrefix) == 0) {
                    readyLine_ = line;
                    ready = true;
                    break;
                }
            }
        }
        if (!ready) {
            // The destructor does not run when the constructor throws, so the child has to be
            // ended and the descriptors closed here.
            int status = stop();
            std::ostringstream msg;
            msg << "peer " << argv[0] << " was not ready";
            // A program ended by a signal has no exit code, so the message then goes without one.
            if (WIFEXITED(status)) msg << " (exited with " << WEXITSTATUS(status) << ")";
            throw std::runtime_error(msg.str());
        }
    }
    // Started only after the ready wait, so that two readers never compete for the same pipe.
    drainThread_ = std::thread([this] { drain(); });
}

PeerProcess::~PeerProcess() { stop(); }

// Copies the peer's output to standard error. Without a reader the pipe would fill up and block
// the peer in its next write. It takes no lock, which lets stop() join it while holding the mutex.
void PeerProcess::drain() {
    char chunk[4096];
    while (!stopping_) {
        pollfd p{stdoutFd_, POLLIN, 0};
        // The 100 ms limit bounds how long a quiet peer keeps this thread from noticing stopping_.
        int n = ::poll(&p, 1, 100);
        if (n <= 0) continue;
        ssize_t got = ::read(stdoutFd_, chunk, sizeof(chunk));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        ssize_t done = ::write(2, chunk, static_cast<size_t>(got));
        (void)done;
    }
}

// Checking also collects the child if it has ended. The status is kept for stop(), and reaped_
// prevents any later wait or kill on a pid the system may have given to another process.
bool PeerProcess::running() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (reaped_ || pid_ < 0) return false;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        reaped_ = true;
        waitStatus_ = status;
        return false;
    }
    return true;
}

// Returns false when the input is already closed or the peer is gone. The loop covers sends that
// take only part of the data; empty data returns true without sending.
bool PeerProcess::writeInput(const std::string& data) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stdinFd_ < 0) return false;
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::send(stdinFd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// The peer sees end of file on its standard input, and later writeInput calls return false.
void PeerProcess::closeInput() {
    std::lock_guard<std::mutex> lock(mutex_);
    closeFd(stdinFd_);
}

// Returns the raw wait status, to be read with WIFEXITED and similar macros. A repeated call, or
// one after running() has collected the child, skips the signals and returns the stored status.
int PeerProcess::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pid_ > 0 && !reaped_) {
        // The peer gets end of file as well as SIGTERM, so either one can end it.
        closeFd(stdinFd_);
        ::kill(pid_, SIGTERM);
        auto deadline = Clock::now() + std::chrono::seconds(5);
        while (true) {
            int status = 0;
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            // ECHILD means there is no child left to collect; status is then still 0 and is stored
            // as such.
            if (r == pid_ || (r < 0 && errno == ECHILD)) {
                waitStatus_ = status;
                break;
            }
            if (Clock::now() >= deadline) {
                ::kill(pid_, SIGKILL);
                // SIGKILL cannot be ignored, so this wait may block; only an interrupted call is
                // repeated.
                while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
                }
                waitStatus_ = status;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        reaped_ = true;
    }
    closeFd(stdinFd_);
    // The thread has to finish before stdoutFd_ is closed. Otherwise it could poll a closed
    // descriptor, or one that was reused for something else.
    stopping_ = true;
    if (drainThread_.joinable()) drainThread_.join();
    closeFd(stdoutFd_);
    return waitStatus_;
}

// ---------------------------------------------------------------------------

std::string RecordedRequest::header(const std::string& lowerName) const {
    // The lookup is exact, so the name must be given in lower case. A missing header and an empty
    // one both give an empty string.
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
}

HttpsPeer::HttpsPeer(const nlohmann::json& script, const std::string& cert) {
    auto files = certFiles(cert);
    writeFile(dir_.file("script.json"), script.dump());
    // Created empty before the start, so that requests() has a file to read even when nothing has
    // arrived yet.
    writeFile(dir_.file("record.jsonl"), "");
    process_ = std::make_unique<PeerProcess>(std::vector<std::string>{
        systemPython(), kitDir() + "/https_peer.py", "--port", "0", "--cert", files.first, "--key", files.second,
        "--script", dir_.file("script.json"), "--record", dir_.file("record.jsonl")});
    // The peer was started with port 0, so the system picks a free port and the ready line tells
    // which.
    port_ = portFromReady(process_->readyLine());
}

// Stopping in the destructor body ends the process before the members, the temporary folder among
// them, are destroyed.
HttpsPeer::~HttpsPeer() { stop(); }

std::string HttpsPeer::url(const std::string& path) const {
    return "https://localhost:" + std::to_string(port_) + path;
}

// Rebuilds the list from the record file on each call, in file order, so it also works after
// stop(). Fields missing from a record get empty defaults, and the body is decoded from base64 so
// that binary data survives.
std::vector<RecordedRequest> HttpsPeer::requests() const {
    std::vector<RecordedRequest> out;
    for (const auto& j : readRecord(dir_.file("record.jsonl"))) {
        RecordedRequest r;
        r.method = j.value("method", "");
        r.path = j.value("path", "");
        r.headers = headerMap(j.value("headers", nlohmann::json::object()));
        for (const auto& name : j.value("header_order", nlohmann::json::array())) {
            if (name.is_string()) r.headerOrder.push_back(name.get<std::string>());
        }
        r.body = base64Decode(j.value("body_b64", ""));
        out.push_back(std::move(r));
    }
    return out;
}

void HttpsPeer::stop() {
    if (process_) process_->stop();
}

// ---------------------------------------------------------------------------

WsPeer::WsPeer(const nlohmann::json& options) {
    auto files = certFiles(options.value("cert", "server"));
    // The complete options object serves as the peer's script; the arguments below repeat the
    // settings that the peer takes on its command line.
    writeFile(dir_.file("script.json"), options.dump());
    writeFile(dir_.file("record.jsonl"), "");
    std::vector<std::string> argv{systemPython(),
                                  kitDir() + "/ws_peer.py",
                                  "--port",
                                  std::to_string(options.value("port", 0)),
                                  "--cert",
                                  files.first,
                                  "--key",
                                  files.second,
                                  "--path",
                                  options.value("path", "/cameracontrol/websocket"),
                                  "--subprotocol",
                                  options.value("subprotocol", "pro-camera-control-service"),
                                  "--script",
                                  dir_.file("script.json"),
                                  "--record",
                                  dir_.file("record.jsonl")};
    // Without a "user" entry neither credential argument is passed. A user without a password gets
    // an empty one.
    if (options.contains("user")) {
        argv.insert(argv.end(), {"--user", options.value("user", ""), "--password", options.value("password", "")});
    }
    if (options.contains("ping_interval_s")) {
        // to_string writes six decimals, so 0.5 is passed as "0.500000".
        argv.insert(argv.end(), {"--ping-interval", std::to_string(options.value("ping_interval_s", 0.0))});
    }
    process_ = std::make_unique<PeerProcess>(argv);
    port_ = portFromReady(process_->readyLine());
}

WsPeer::~WsPeer() { stop(); }

std::string WsPeer::url(const std::string& path) const {
    return "wss://localhost:" + std::to_string(port_) + path;
}

// The other accessors build on this filter, which keeps the order of the record file. An entry
// without an "event" field has the kind "".
std::vector<nlohmann::json> WsPeer::events(const std::string& kind) const {
    std::vector<nlohmann::json> out;
    for (auto& j : readRecord(dir_.file("record.jsonl"))) {
        if (j.value("event", "") == kind) out.push_back(std::move(j));
    }
    return out;
}

std::vector<std::string> WsPeer::received() const {
    std::vector<std::string> out;
    for (const auto& j : events("frame")) {
        // Binary frames carry no "text" and are left out here; frames() returns both kinds.
        if (j.contains("text")) out.push_back(j["text"].get<std::string>());
    }
    return out;
}

std::vector<WsFrame> WsPeer::frames() const {
    std::vector<WsFrame> out;
    for (const auto& j : events("frame")) {
        WsFrame f;
        f.conn = j.value("conn", 0);
        // The presence of "binary_b64" decides the kind of frame.
        if (j.contains("binary_b64")) {
            f.binary = true;
            const std::string b64 = j["binary_b64"].get<std::string>();
            std::string raw(3 * (b64.size() / 4) + 3, '\0');
            const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&raw[0]),
                                          reinterpret_cast<const unsigned char*>(b64.data()),
                                          static_cast<int>(b64.size()));
            if (n < 0) throw std::runtime_error("ws_peer recorded a bad binary frame");
            // The decoder counts the padding as zero bytes.
            size_t size = static_cast<size_t>(n);
            // The size checks keep back() and the index off an empty string. "YWI=" decodes to 3
            // bytes and is cut to 2, giving "ab".
            if (!b64.empty() && b64.back() == '=') --size;
            if (b64.size() > 1 && b64[b64.size() - 2] == '=') --size;
            raw.resize(size);
            f.data = std::move(raw);
        } else {
            f.data = j.value("text", "");
        }
        out.push_back(std::move(f));
    }
    return out;
}

std::vector<std::string> WsPeer::sent() const {
    std::vector<std::string> out;
    for (const auto& j : events("sent")) out.push_back(j.value("text", ""));
    return out;
}

// Refused handshakes are listed too, with a status such as 401, so the size of this list is not
// the number of open connections.
std::vector<WsConnection> WsPeer::connections() const {
    std::vector<WsConnection> out;
    for (const auto& j : events("handshake")) {
        WsConnection c;
        c.conn = j.value("conn", 0);
        c.status = j.value("status", 0);
        c.path = j.value("path", "");
        c.subprotocol = j.value("subprotocol", "");
        c.offered = j.value("offered", std::vector<std::string>{});
        c.user = j.value("user", "");
        c.headers = headerMap(j.value("headers", nlohmann::json::object()));
        out.push_back(std::move(c));
    }
    return out;
}

// Counts handshakes answered with 101 over the whole life of the peer, including connections that
// have closed since.
size_t WsPeer::acceptedCount() const {
    size_t n = 0;
    for (const auto& c : connections()) n += c.status == 101 ? 1 : 0;
    return n;
}

std::vector<int> WsPeer::closeCodes() const {
    std::vector<int> out;
    // A close without a numeric code is reported as 0, which keeps one entry per closed
    // connection.
    for (const auto& j : events("closed")) out.push_back(j["code"].is_number() ? j["code"].get<int>() : 0);
    return out;
}

// Writes one command line, for example {"send":"pushed"}. dump() escapes newlines inside the text,
// so the final newline is the only one and marks the end of the command. True means that the
// command was handed to the peer's input, not that a client has received the frame.
bool WsPeer::send(const std::string& text) {
    return process_ && process_->writeInput(nlohmann::json{{"send", text}}.dump() + "\n");
}

// Uses the same command channel as send(), with a line such as {"close":4000}.
bool WsPeer::closeAll(int code) {
    return process_ && process_->writeInput(nlohmann::json{{"close", code}}.dump() + "\n");
}

bool WsPeer::dropAll() { return process_ && process_->writeInput(nlohmann::json{{"drop", true}}.dump() + "\n"); }

// The process object is kept, so a later send() finds its input closed and returns false.
void WsPeer::stop() {
    if (process_) process_->stop();
}

}  // namespace orvtest
