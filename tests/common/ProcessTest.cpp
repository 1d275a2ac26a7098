// System programs under a time limit and a stop request: real programs that sleep
// (/bin/sleep, /bin/sh), run the way the daemon runs its tools.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "Process.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;

// True once the process has ended (gone, or a zombie waiting for its reaper).
bool ended(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Clears the stop flag after `delay` on a thread of its own; watched by runProcess.
class StopRequest {
public:
    explicit StopRequest(std::chrono::milliseconds delay) {
        orv::watchProcessStopFlag(&running);
        thread = std::thread([this, delay] {
            std::this_thread::sleep_for(delay);
            running = false;
        });
    }
    ~StopRequest() {
        thread.join();
        orv::watchProcessStopFlag(nullptr);
    }
    std::atomic<bool> running{true};

private:
    std::thread thread;
};

TEST(Process, ProgramPastItsLimitIsKilledAndLogged) {
    struct Row {
        const char* name;
        bool capture;
    };
    for (const Row& row : {Row{"output captured", true}, Row{"output not captured", false}}) {
        SCOPED_TRACE(row.name);
        orvtest::LogCapture log;
        orv::ProcessOptions options;
        options.captureStdout = row.capture;
        options.captureStderr = row.capture;
        options.timeout = 300ms;
        const orv::ProcessResult r = orv::runProcess({"/bin/sleep", "30"}, options);
        EXPECT_TRUE(r.started);
        EXPECT_TRUE(r.timedOut);
        EXPECT_FALSE(r.stopped);
        EXPECT_EQ(r.termSignal, SIGKILL);
        EXPECT_FALSE(r.ok());
        EXPECT_TRUE(log.contains("/bin/sleep did not finish within 300 ms: killed")) << log.text();
    }
}

// A script that overruns goes together with what it started.
TEST(Process, OverrunKillsTheWholeProgramGroup) {
    orvtest::LogCapture log;
    orv::ProcessOptions options;
    options.timeout = 500ms;
    const orv::ProcessResult r = orv::runProcess({"/bin/sh", "-c", "sleep 30 & echo $!; wait"}, options);
    ASSERT_TRUE(r.timedOut);
    const int child = std::stoi(r.output);
    EXPECT_TRUE(orvtest::waitFor([&] { return ended(child); }, 10s)) << "the script's child still runs";
}

// A program that starts a service and exits is done, even though the service keeps
// the output pipe open (as a time service started by an init script does).
TEST(Process, ProgramThatExitsIsDoneThoughItsBackgroundChildHoldsTheOutput) {
    orv::ProcessOptions options;
    options.timeout = 20s;
    const orv::ProcessResult r = orv::runProcess({"/bin/sh", "-c", "sleep 30 & echo $!"}, options);
    EXPECT_FALSE(r.timedOut);
    EXPECT_TRUE(r.ok());
    const int child = std::stoi(r.output);
    EXPECT_FALSE(ended(child)) << "a program that exited normally must not take its service with it";
    ::kill(child, SIGKILL);
}

TEST(Process, StopRequestEndsTheWait) {
    orvtest::LogCapture log;
    orv::ProcessResult r;
    {
        StopRequest stop(200ms);
        orv::ProcessOptions options;
        options.timeout = 60s;
        r = orv::runProcess({"/bin/sleep", "60"}, options);
        EXPECT_FALSE(stop.running.load());
    }
    EXPECT_TRUE(r.stopped);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.termSignal, SIGKILL);
    EXPECT_TRUE(log.contains("/bin/sleep still running at the stop request: killed")) << log.text();
}

// The usual short run is not cut by a stop request that comes meanwhile.
TEST(Process, ShortProgramStillFinishesAfterAStopRequest) {
    StopRequest stop(0ms);
    while (stop.running.load()) std::this_thread::sleep_for(1ms);
    orv::ProcessOptions options;
    options.timeout = 10s;
    const orv::ProcessResult r = orv::runProcess({"/bin/sh", "-c", "sleep 0.3; echo done"}, options);
    EXPECT_TRUE(r.ok());
    EXPECT_FALSE(r.stopped);
    EXPECT_EQ(r.output, "done\n");
}

}  // namespace
