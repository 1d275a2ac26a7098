#include "Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "Log.h"

extern char** environ;

namespace orv {
namespace {

std::atomic<const std::atomic<bool>*> gRunning{nullptr};

// How often a quiet wait looks at the child and at the stop flag.
constexpr int64_t kWaitSliceMs = 50;

struct Pipe {
    int fd[2] = {-1, -1};
    bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
    void closeEnd(int i) {
        if (fd[i] >= 0) ::close(fd[i]);
        fd[i] = -1;
    }
    ~Pipe() {
        closeEnd(0);
        closeEnd(1);
    }
};

int64_t nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

pid_t waitChild(pid_t pid, int* status, int flags) {
    for (;;) {
        pid_t r = ::waitpid(pid, status, flags);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

// A killed program is given this long to go. One stuck in uninterruptible I/O (a sync
// on a failing card) cannot die until the kernel is done with it, which may be never:
// the caller returns and the pid is reaped on a later run.
constexpr int64_t kReapAfterKillMs = 1000;
constexpr size_t kMaxUnreaped = 16;

std::mutex gUnreapedMutex;
std::vector<pid_t> gUnreaped;  // killed children not yet reaped, oldest first

// Reaps, without waiting, the killed children that have gone since. Each is waited for
// by its own pid: children the daemon started elsewhere are not ours to reap.
void reapUnreaped() {
    std::lock_guard<std::mutex> lock(gUnreapedMutex);
    gUnreaped.erase(std::remove_if(gUnreaped.begin(), gUnreaped.end(),
                                   [](pid_t pid) {
                                       int status = 0;
                                       return waitChild(pid, &status, WNOHANG) != 0;
                                   }),
                    gUnreaped.end());
}

void leaveUnreaped(pid_t pid) {
    std::lock_guard<std::mutex> lock(gUnreapedMutex);
    // Bounded: past the bound the oldest is forgotten and stays a zombie once it goes.
    if (gUnreaped.size() >= kMaxUnreaped) gUnreaped.erase(gUnreaped.begin());
    gUnreaped.push_back(pid);
}

// Waits up to kReapAfterKillMs for a killed child; true when it was reaped. A child
// still there is left for a later run to reap.
bool reapKilled(pid_t pid, int* status, const std::string& program) {
    const int64_t until = nowMs() + kReapAfterKillMs;
    int64_t pause = 1;
    for (;;) {
        const pid_t r = waitChild(pid, status, WNOHANG);
        if (r == pid) return true;
        if (r < 0) return false;
        const int64_t left = until - nowMs();
        if (left <= 0) break;
        ::usleep(static_cast<useconds_t>(std::min(pause, left) * 1000));
        pause = std::min<int64_t>(pause * 2, kWaitSliceMs);
    }
    leaveUnreaped(pid);
    LOG_WARNING(program + " did not end within " + std::to_string(kReapAfterKillMs / 1000) +
                " s of being killed: left to be reaped later");
    return false;
}

std::string limitText(std::chrono::milliseconds limit) {
    const auto ms = limit.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// Reads what is there without waiting; closes the pipe at its end.
void drainNow(Pipe& p, std::string& dest, size_t maxOutput) {
    if (p.fd[0] < 0) return;
    ::fcntl(p.fd[0], F_SETFL, O_NONBLOCK);
    char buf[4096];
    // Bounded: a background program that keeps writing must not keep us here.
    for (int reads = 0; reads < 64;) {
        ssize_t r = ::read(p.fd[0], buf, sizeof(buf));
        if (r > 0) {
            size_t room = maxOutput > dest.size() ? maxOutput - dest.size() : 0;
            dest.append(buf, std::min(room, static_cast<size_t>(r)));
            ++reads;
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        break;
    }
    p.closeEnd(0);
}

}  // namespace

void watchProcessStopFlag(const std::atomic<bool>* running) { gRunning.store(running); }

bool processStopRequested() {
    const std::atomic<bool>* running = gRunning.load();
    return running != nullptr && !running->load();
}

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
    ProcessResult result;
    if (argv.empty() || argv[0].empty()) {
        result.error = EINVAL;
        return result;
    }
    Pipe out, err, in;
    if ((options.captureStdout && !out.open()) || (options.captureStderr && !err.open()) ||
        (!options.input.empty() && !in.open())) {
        result.error = errno;
        return result;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!options.input.empty()) {
        posix_spawn_file_actions_adddup2(&actions, in.fd[0], STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (options.captureStdout) posix_spawn_file_actions_adddup2(&actions, out.fd[1], STDOUT_FILENO);
    if (options.captureStderr) posix_spawn_file_actions_adddup2(&actions, err.fd[1], STDERR_FILENO);

    // The child starts with default signal handling and an empty mask, whatever the
    // daemon set, and leads a process group of its own: a program that overruns is
    // killed together with whatever it started.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    reapUnreaped();
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        result.error = rc;
        return result;
    }
    result.started = true;
    out.closeEnd(1);
    err.closeEnd(1);
    in.closeEnd(0);

    // Until the child is reaped its group id cannot be reused: killing the group is safe.
    auto killGroup = [pid] {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
    };

    size_t inputSent = 0;
    if (in.fd[1] >= 0) ::fcntl(in.fd[1], F_SETFL, O_NONBLOCK);
    const int64_t deadline = options.timeout.count() > 0 ? nowMs() + options.timeout.count() : 0;
    int64_t stopDeadline = 0;
    int64_t idleWait = 1;  // grows while no pipe is left to wake us
    int status = 0;
    bool gone = true;  // false: killed but not ended yet, so there is no status to tell
    char buf[4096];
    for (;;) {
        const pid_t reaped = waitChild(pid, &status, WNOHANG);
        if (reaped == pid) break;
        if (reaped < 0) {
            result.error = errno;
            killGroup();
            reapKilled(pid, &status, argv[0]);
            return result;
        }
        const int64_t now = nowMs();
        if (stopDeadline == 0 && processStopRequested()) stopDeadline = now + kStopGrace.count();
        const bool overran = deadline != 0 && now >= deadline;
        if (overran || (stopDeadline != 0 && now >= stopDeadline)) {
            killGroup();
            if (overran) {
                result.timedOut = true;
                LOG_WARNING(argv[0] + " did not finish within " + limitText(options.timeout) + ": killed");
            } else {
                result.stopped = true;
                LOG_WARNING(argv[0] + " still running at the stop request: killed");
            }
            gone = reapKilled(pid, &status, argv[0]);
            break;
        }

        pollfd fds[3];
        int n = 0;
        int outIdx = -1, errIdx = -1, inIdx = -1;
        if (out.fd[0] >= 0) { outIdx = n; fds[n++] = {out.fd[0], POLLIN, 0}; }
        if (err.fd[0] >= 0) { errIdx = n; fds[n++] = {err.fd[0], POLLIN, 0}; }
        if (in.fd[1] >= 0) { inIdx = n; fds[n++] = {in.fd[1], POLLOUT, 0}; }
        int64_t wait = kWaitSliceMs;
        if (n == 0) {
            // Only the child's exit is left to wait for.
            wait = idleWait;
            idleWait = std::min<int64_t>(idleWait * 2, kWaitSliceMs);
        }
        if (deadline != 0) wait = std::min(wait, deadline - now);
        if (stopDeadline != 0) wait = std::min(wait, stopDeadline - now);
        int pr = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::max<int64_t>(wait, 0)));
        if (pr < 0) {
            if (errno == EINTR) continue;
            result.error = errno;
            killGroup();
            reapKilled(pid, &status, argv[0]);
            return result;
        }
        if (pr == 0) continue;
        auto drain = [&](int idx, Pipe& p, std::string& dest) {
            if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
            ssize_t r = ::read(p.fd[0], buf, sizeof(buf));
            if (r > 0) {
                size_t room = options.maxOutput > dest.size() ? options.maxOutput - dest.size() : 0;
                dest.append(buf, std::min(room, static_cast<size_t>(r)));
            } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                p.closeEnd(0);
            }
        };
        drain(outIdx, out, result.output);
        drain(errIdx, err, result.errorOutput);
        if (inIdx >= 0 && (fds[inIdx].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = ::write(in.fd[1], options.input.data() + inputSent, options.input.size() - inputSent);
            if (w > 0) inputSent += static_cast<size_t>(w);
            if ((w < 0 && errno != EINTR && errno != EAGAIN) || inputSent >= options.input.size()) in.closeEnd(1);
        }
    }
    // The child is gone: what it wrote is in the pipes (a background program of its
    // own may still hold them open, so nothing more is waited for).
    in.closeEnd(1);
    drainNow(out, result.output, options.maxOutput);
    drainNow(err, result.errorOutput, options.maxOutput);

    if (!gone) return result;
    if (WIFEXITED(status)) {
        result.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.termSignal = WTERMSIG(status);
    }
    return result;
}

}  // namespace orv
