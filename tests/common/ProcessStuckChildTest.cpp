// A program that cannot die when it is killed: a reader held in uninterruptible I/O by
// a FUSE file system that takes the read and never answers it (as a "sync" on a failing
// card is held). The caller's wait must still end soon after the kill. Runs in the
// sandbox: the mount, and the FUSE control file system, stay in its private mount
// namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "Process.h"
#include "TestKit.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr long kFuseSuperMagic = 0x65735546;
constexpr long kFuseCtlSuperMagic = 0x65735543;
const char* const kFuseConnections = "/sys/fs/fuse/connections";

// The state letter of /proc/<pid>/stat ('D': uninterruptible wait), or 0 when gone.
char processState(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return 0;
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : 0;
}

// tests/common/stalled_read_fuse.py mounted on a folder of its own: its file "stalled"
// opens, and every read of it waits in the kernel until the connection is aborted.
class StalledReadMount {
public:
    explicit StalledReadMount(const std::string& mountPoint) : mountPoint_(mountPoint) {
        orvtest::makeDirs(mountPoint_);
        server_ = std::make_unique<orvtest::PeerProcess>(std::vector<std::string>{
            orvtest::systemPython(), orvtest::testSourceDir() + "/common/stalled_read_fuse.py", mountPoint_});
        struct statfs fs {};
        struct stat st {};
        if (::statfs(mountPoint_.c_str(), &fs) != 0 || fs.f_type != kFuseSuperMagic ||
            ::stat(mountPoint_.c_str(), &st) != 0) {
            throw std::runtime_error("no FUSE mount on " + mountPoint_);
        }
        // The control file system names a connection by the kernel's form of its device number.
        abortFile_ = std::string(kFuseConnections) + "/" +
                     std::to_string((static_cast<unsigned long>(major(st.st_dev)) << 20) | minor(st.st_dev)) +
                     "/abort";
        if (::statfs(kFuseConnections, &fs) != 0 || fs.f_type != kFuseCtlSuperMagic) {
            if (::mount("fusectl", kFuseConnections, "fusectl", 0, nullptr) != 0) {
                throw std::runtime_error(std::string("cannot mount the FUSE control file system: ") +
                                         std::strerror(errno));
            }
        }
        if (::access(abortFile_.c_str(), W_OK) != 0) throw std::runtime_error("no " + abortFile_);
    }

    ~StalledReadMount() {
        abort();
        unmount();
        server_->stop();
    }

    std::string file() const { return mountPoint_ + "/stalled"; }

    // Ends every request of the connection with an error: the readers held in it go.
    bool abort() {
        if (aborted_) return true;
        const int fd = ::open(abortFile_.c_str(), O_WRONLY | O_CLOEXEC);
        aborted_ = fd >= 0 && ::write(fd, "1", 1) == 1;
        if (fd >= 0) ::close(fd);
        return aborted_;
    }

    bool unmount() {
        if (unmounted_) return true;
        unmounted_ = ::umount2(mountPoint_.c_str(), MNT_DETACH) == 0;
        return unmounted_;
    }

private:
    std::string mountPoint_;
    std::string abortFile_;
    std::unique_ptr<orvtest::PeerProcess> server_;
    bool aborted_ = false;
    bool unmounted_ = false;
};

// A reader held in the kernel survives its SIGKILL. The caller returns about a second
// after the kill with the reason set, without a status it does not have; once the
// connection is aborted the reader ends, and a later run reaps it by its pid.
TEST(ProcessStuckChild, KilledReaderHeldInTheKernelDoesNotHoldUpTheCaller) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        GTEST_SKIP() << "/dev/fuse is missing (" << std::strerror(errno)
                     << "): no FUSE file system can hold a reader in the kernel here";
    }
    orvtest::TempDir dir;
    StalledReadMount fuse(dir.file("mnt"));

    struct Row {
        const char* name;
        bool stopRequest;
    };
    std::vector<int> readers;
    for (const Row& row : {Row{"time limit", false}, Row{"stop request", true}}) {
        SCOPED_TRACE(row.name);
        orvtest::LogCapture log;
        std::atomic<bool> running{!row.stopRequest};
        orv::watchProcessStopFlag(&running);
        orv::ProcessOptions options;
        options.timeout = row.stopRequest ? 60s : 2s;
        // The one bound this behaviour is about: the kill, then about a second for the
        // program to go; never the time the reader needs, which is for ever.
        const auto limit = row.stopRequest ? std::chrono::milliseconds(orv::kStopGrace) : options.timeout;
        const auto start = Clock::now();
        auto run = std::async(std::launch::async, [&] {
            // $$ is the reader's pid: exec keeps it.
            return orv::runProcess({"/bin/sh", "-c", "echo $$; exec cat \"$1\" >/dev/null", "sh", fuse.file()},
                                   options);
        });
        const bool returned = run.wait_until(start + limit + 1500ms) == std::future_status::ready;
        // Without a timely return only the abort frees the reader, and with it the caller.
        if (!returned) fuse.abort();
        const orv::ProcessResult r = run.get();
        orv::watchProcessStopFlag(nullptr);
        ASSERT_TRUE(returned) << "the caller still waited for its killed program "
                              << std::chrono::duration_cast<std::chrono::milliseconds>(limit + 1500ms).count()
                              << " ms after the start";

        EXPECT_TRUE(r.started);
        EXPECT_EQ(r.timedOut, !row.stopRequest);
        EXPECT_EQ(r.stopped, row.stopRequest);
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(r.exitStatus, -1);
        EXPECT_EQ(r.termSignal, 0) << "the program has not ended: no signal ended it yet";
        const int reader = std::stoi(r.output);
        readers.push_back(reader);
        ASSERT_EQ(processState(reader), 'D') << "the reader was not held in the kernel: the run shows nothing";
        EXPECT_TRUE(log.contains("/bin/sh did not end within 1 s of being killed: left to be reaped later"))
            << log.text();
    }

    ASSERT_TRUE(fuse.abort());
    for (int reader : readers) {
        EXPECT_TRUE(orvtest::waitFor([&] { return processState(reader) == 'Z' || processState(reader) == 0; }, 20s))
            << "reader " << reader << " still runs after the abort";
    }
    EXPECT_TRUE(fuse.unmount()) << std::strerror(errno);

    // The next run reaps them: none is left a zombie, and none is ours to wait for any more.
    EXPECT_TRUE(orv::runProcess({"/bin/true"}).ok());
    for (int reader : readers) {
        int status = 0;
        const pid_t r = ::waitpid(reader, &status, WNOHANG);
        const int waitError = errno;
        EXPECT_EQ(r, -1) << "reader " << reader << " was left unreaped";
        EXPECT_EQ(waitError, ECHILD);
    }
}

}  // namespace
