/*
 * Runs the built daemon as a child process, once with SIGTERM and once with SIGINT, and checks
 * that it ends with status 0 and logs its closing line. The log file is shared between runs, so
 * each run notes its length first and looks only at text added after that.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "DevicePaths.h"
#include "TestSupport.h"
#include "orv_test_config.h"

namespace {

// Starts the daemon, lets it run, stops it with the given signal and returns the
// exit status together with what it logged during this run.
int runDaemon(int signal, std::string* logged) {
    const std::string logFile = orv::devicePath("/tmp/log/orvanto.INFO");
    const size_t before = orvtest::readFile(logFile).size();
    pid_t pid = fork();
    if (pid == 0) {
        const std::string exe = std::string(ORV_TEST_BINARY_DIR) + "/src/main/orvanto";
        execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
        // Reached only when execl fails; it ends the child at once, so no second copy of the test
        // program runs on.
        _exit(127);
    }
    EXPECT_TRUE(orvtest::waitFor(
        [&] { return orvtest::readFile(logFile).find("Software version: 0.2.2", before) != std::string::npos; },
        std::chrono::seconds(30)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(pid, signal);
    int status = 0;
    waitpid(pid, &status, 0);
    *logged = orvtest::readFile(logFile).substr(before);
    // A daemon killed by the signal yields -1, so 0 means a normal exit.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Daemon, StopsInOrderOnSigtermAndSigint) {
    for (int sig : {SIGTERM, SIGINT}) {
        std::string logged;
        EXPECT_EQ(runDaemon(sig, &logged), 0) << "signal " << sig;
        EXPECT_NE(logged.find("[Information] Program finished successfully!"), std::string::npos) << logged;
        EXPECT_NE(logged.find("\033[1;32m<main:"), std::string::npos) << "log lines keep the platform format";
    }
}

}  // namespace
