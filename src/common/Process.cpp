#include "Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace orv {
namespace {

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

pid_t waitChild(pid_t pid, int* status) {
    for (;;) {
        pid_t r = ::waitpid(pid, status, 0);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

}  // namespace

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

    // The child starts with default signal handling and an empty mask, whatever the daemon set.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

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

    size_t inputSent = 0;
    if (in.fd[1] >= 0) ::fcntl(in.fd[1], F_SETFL, O_NONBLOCK);
    const int64_t deadline = options.timeout.count() > 0 ? nowMs() + options.timeout.count() : 0;
    char buf[4096];
    while (out.fd[0] >= 0 || err.fd[0] >= 0 || in.fd[1] >= 0) {
        pollfd fds[3];
        int n = 0;
        int outIdx = -1, errIdx = -1, inIdx = -1;
        if (out.fd[0] >= 0) { outIdx = n; fds[n++] = {out.fd[0], POLLIN, 0}; }
        if (err.fd[0] >= 0) { errIdx = n; fds[n++] = {err.fd[0], POLLIN, 0}; }
        if (in.fd[1] >= 0) { inIdx = n; fds[n++] = {in.fd[1], POLLOUT, 0}; }
        int wait = -1;
        if (deadline) {
            int64_t left = deadline - nowMs();
            if (left <= 0) {
                ::kill(pid, SIGKILL);
                result.timedOut = true;
                break;
            }
            wait = static_cast<int>(left);
        }
        int pr = ::poll(fds, static_cast<nfds_t>(n), wait);
        if (pr < 0) {
            if (errno == EINTR) continue;
            result.error = errno;
            ::kill(pid, SIGKILL);
            break;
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
    in.closeEnd(1);

    int status = 0;
    if (waitChild(pid, &status) < 0) {
        result.error = errno;
        return result;
    }
    if (WIFEXITED(status)) {
        result.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.termSignal = WTERMSIG(status);
    }
    return result;
}

}  // namespace orv
