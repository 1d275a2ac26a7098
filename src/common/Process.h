// Runs system programs from an argument vector: no shell ever sees the arguments.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace orv {

struct ProcessResult {
    bool started = false;     // false: the program could not be started (see error)
    int exitStatus = -1;      // exit status when the program exited normally, else -1
    int termSignal = 0;       // signal that ended the program, or 0
    bool timedOut = false;    // killed because it ran past the time limit
    std::string output;       // everything it wrote on standard output
    std::string errorOutput;  // everything it wrote on standard error (when captured)
    int error = 0;            // errno of a failure to start or wait

    bool ok() const { return started && exitStatus == 0 && !timedOut; }
};

struct ProcessOptions {
    bool captureStdout = true;
    bool captureStderr = true;
    std::string input;                            // written to standard input, then closed
    std::chrono::milliseconds timeout{0};         // 0: no limit
    size_t maxOutput = 16 * 1024 * 1024;          // output beyond this is read and dropped
};

// argv[0] is the program path (absolute or found on PATH).
ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options = ProcessOptions());

}  // namespace orv
