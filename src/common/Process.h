// Runs system programs from an argument vector: no shell ever sees the arguments.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace orv {

// Time limits of the system programs the daemon runs: the boot-environment tools,
// the time service restart and the reboot program answer within seconds; "sync"
// may have to write out a full clip segment to slow flash.
constexpr std::chrono::seconds kSystemToolTimeLimit{10};
constexpr std::chrono::seconds kSyncTimeLimit{30};

// After a stop request a program still running gets this long before it is killed:
// the usual short run ends normally, a hanging one cannot hold up the stop.
constexpr std::chrono::milliseconds kStopGrace{2000};

struct ProcessResult {
    bool started = false;     // false: the program could not be started (see error)
    int exitStatus = -1;      // exit status when the program exited normally, else -1
    int termSignal = 0;       // signal that ended the program, or 0
    bool timedOut = false;    // killed because it ran past the time limit
    bool stopped = false;     // killed because the daemon was asked to stop
    std::string output;       // everything it wrote on standard output
    std::string errorOutput;  // everything it wrote on standard error (when captured)
    int error = 0;            // errno of a failure to start or wait

    bool ok() const { return started && exitStatus == 0 && !timedOut && !stopped; }
};

struct ProcessOptions {
    bool captureStdout = true;
    bool captureStderr = true;
    std::string input;                            // written to standard input, then closed
    std::chrono::milliseconds timeout{0};         // 0: no limit
    size_t maxOutput = 16 * 1024 * 1024;          // output beyond this is read and dropped
};

// argv[0] is the program path (absolute or found on PATH). The program runs in a
// process group of its own; when it overruns its time limit, or a stop request has
// waited kStopGrace for it, the whole group is killed and a warning is logged. The
// wait ends when the program itself has exited, even if something it left in the
// background still holds its output open. A killed program that has not ended about a
// second later (stuck in uninterruptible I/O) no longer holds up the caller: the result
// has timedOut or stopped set but neither an exit status nor a signal, and the program
// is reaped by a later call once it has ended.
ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options = ProcessOptions());

// The daemon's stop flag (true while running; main's SIGINT/SIGTERM handler clears
// it), watched by every program wait. nullptr: no stop request can come.
void watchProcessStopFlag(const std::atomic<bool>* running);
bool processStopRequested();

}  // namespace orv
