/*
 * Gives tests short-lived resources that undo themselves: temporary folders, changed environment
 * variables and a captured log, each bound to the life of an object. The boot-environment and log
 * helpers keep a temporary folder as a member, so it is removed only after their own destructor
 * bodies have run. The free functions cover files, polling, child programs and ports; child
 * programs, including the one that removes a folder, go through orv::runProcess. Environment
 * changes affect the whole process, so guards on the same variable must be destroyed in reverse
 * order of construction.
 */
#include "TestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Process.h"
#include "log.h"
#include "orv_test_config.h"

namespace orvtest {

TempDir::TempDir() {
    char tmpl[] = "/tmp/orvtest.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() { orv::runProcess({"/bin/rm", "-rf", "--", path_}); }

// Only the pointer to the name is kept for the destructor, so the name must outlive the object; a
// string literal does.
ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv, which may invalidate the pointer that getenv
    // returned.
    if (const char* old = std::getenv(name)) previous_ = std::string(old);
    ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
    if (previous_) {
        ::setenv(name_, previous_->c_str(), 1);
    } else {
        ::unsetenv(name_);
    }
}

std::string hex(const std::string& bytes) {
    static const char d[] = "0123456789abcdef";
    std::string out;
    // The unsigned type keeps both indexes within 0 to 15: byte 0xE9 gives d[14] and d[9], "e9",
    // where a signed char would give a negative index.
    for (unsigned char c : bytes) {
        out.push_back(d[c >> 4]);
        out.push_back(d[c & 15]);
    }
    return out;
}

ScopedBootEnv::ScopedBootEnv(size_t sizeBytes) {
    const char* prev = std::getenv("ORV_FW_ENV_CONFIG");
    if (prev) {
        hadPrevious_ = true;
        previous_ = prev;
    }
    config_ = dir_.file("fw_env.config");
    char size[32];
    snprintf(size, sizeof(size), "0x%zx", sizeBytes);
    // With the default size the line reads "<folder>/env.bin 0x0000 0x4000". Only this config file
    // is written here; env.bin itself is not created.
    writeFile(config_, dir_.file("env.bin") + " 0x0000 " + size + "\n");
    ::setenv("ORV_FW_ENV_CONFIG", config_.c_str(), 1);
}

ScopedBootEnv::~ScopedBootEnv() {
    if (hadPrevious_) {
        ::setenv("ORV_FW_ENV_CONFIG", previous_.c_str(), 1);
    } else {
        ::unsetenv("ORV_FW_ENV_CONFIG");
    }
}

LogCapture::LogCapture() {
    log_init_param_t param{};
    snprintf(param.logDir, sizeof(param.logDir), "%s", dir_.path().c_str());
    file_ = dir_.file("orvtest.INFO");
    if (log_init("orvtest", &param) != 0) throw std::runtime_error("log_init failed");
}

LogCapture::~LogCapture() { log_deinit(); }

std::vector<std::string> LogCapture::lines() const {
    std::vector<std::string> out;
    std::istringstream in(readFile(file_));
    std::string line;
    while (std::getline(in, line)) {
        std::string clean;
        for (size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '\033') {
                size_t j = i + 1;
                if (j < line.size() && line[j] == '[') {
                    ++j;
                    while (j < line.size() && !((line[j] >= 'A' && line[j] <= 'Z') || (line[j] >= 'a' && line[j] <= 'z'))) ++j;
                }
                // The index rests on the letter that ends the sequence and the loop's own
                // increment steps past it, so "\033[32mOK\033[0m" becomes "OK".
                i = j;
                continue;
            }
            clean.push_back(line[i]);
        }
        out.push_back(clean);
    }
    return out;
}

std::string LogCapture::text() const {
    std::string all;
    for (const auto& l : lines()) all += l + "\n";
    return all;
}

bool LogCapture::contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    // A file that cannot be opened yields an empty string and no error, so a log not yet written
    // reads as having no lines.
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    if (!out) throw std::runtime_error("cannot write " + path);
}

void makeDirs(const std::string& path) {
    std::string cur;
    std::istringstream in(path);
    std::string part;
    if (!path.empty() && path[0] == '/') cur = "";
    while (std::getline(in, part, '/')) {
        if (part.empty()) continue;
        cur += "/" + part;
        ::mkdir(cur.c_str(), 0755);
    }
}

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last check after the deadline catches a condition met during the final sleep, and gives
    // a zero timeout one try.
    return cond();
}

std::string testSourceDir() { return ORV_TEST_SOURCE_DIR; }
std::string systemPython() { return "/usr/bin/python3"; }

int run(const std::vector<std::string>& argv, std::string* out) {
    orv::ProcessResult r = orv::runProcess(argv);
    if (out) *out += r.output + r.errorOutput;
    if (!r.started) return -1;
    return r.exitStatus;
}

int freeTcpPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname then reads back.
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace orvtest
