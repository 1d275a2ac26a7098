/*
 * Checks the persistent key-value settings by writing and reading them through the boot
 * environment tools, and the reading of the hardware MAC address from a sysfs file. Each settings
 * test first sets up its own scoped environment and then uses the one PersistenceManager of the
 * process, so values do not carry over through the instance. Reads report trouble as an empty
 * string, whereas failed writes raise. The parallel test also has the tools write a trace, from
 * which it proves that their runs are strictly one after another.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "DevicePaths.h"
#include "PersistenceManager.h"
#include "TestSupport.h"

namespace {

TEST(PersistenceManager, FirstUseLogsStart) {
    // The capture has to exist before getInstance is called, or the start line would be written
    // unseen.
    orvtest::LogCapture log;
    orvtest::ScopedBootEnv env;
    PersistenceManager& a = PersistenceManager::getInstance();
    PersistenceManager& b = PersistenceManager::getInstance();
    EXPECT_EQ(&a, &b);
    EXPECT_TRUE(log.contains("<PersistenceManager:"));
    EXPECT_TRUE(log.contains("[Information] Starting Persistence Manager"));
}

struct RoundTrip {
    const char* name;
    std::string stored;
    std::string expected;
};

TEST(PersistenceManager, ValuesRoundTripThroughTheTools) {
    orvtest::ScopedBootEnv env;
    auto& pm = PersistenceManager::getInstance();
    // Trailing blanks and line breaks are lost on reading, while inner ones survive; a value of
    // blanks alone therefore reads like an unset key. The dash and shell rows would fail if a
    // value were taken as an option or expanded by a shell.
    const std::vector<RoundTrip> rows = {
        {"plain", "192.168.1.20", "192.168.1.20"},
        {"json", R"({"ethernet":false,"name":"a b  c","q":"\"x\""})",
         R"({"ethernet":false,"name":"a b  c","q":"\"x\""})"},
        {"quotes and line break", "it's \"quoted\"\nsecond line", "it's \"quoted\"\nsecond line"},
        {"multi-line", "ctrl_interface=/var/run\nnetwork={\n\tssid=\"home\"\n}\n",
         "ctrl_interface=/var/run\nnetwork={\n\tssid=\"home\"\n}"},
        {"trailing blanks", "value \t \n\n", "value"},
        {"leading dash", "-5", "-5"},
        {"shell text", "$(reboot); `reboot` | rm -rf / && echo $HOME *", "$(reboot); `reboot` | rm -rf / && echo $HOME *"},
        {"only blanks", "   ", ""},
        {"2 KiB", std::string(2048, 'k'), std::string(2048, 'k')},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // All rows share one key, so remains of the previous value would show up in the next read.
        ASSERT_NO_THROW(pm.set("orv_test_key", row.stored));
        EXPECT_EQ(pm.get("orv_test_key"), row.expected);
    }
}

TEST(PersistenceManager, UnsetAndEmptyReadAsEmpty) {
    orvtest::ScopedBootEnv env;
    auto& pm = PersistenceManager::getInstance();
    EXPECT_EQ(pm.get("never_set_key"), "");
    pm.set("cleared_key", "x");
    EXPECT_EQ(pm.get("cleared_key"), "x");
    pm.set("cleared_key", "");
    EXPECT_EQ(pm.get("cleared_key"), "");
}

TEST(PersistenceManager, FullEnvironmentMakesSetRaise) {
    orvtest::ScopedBootEnv env(0x1000);
    auto& pm = PersistenceManager::getInstance();
    pm.set("small", "fits");
    // At 6011 characters the value cannot fit into the 4096-byte environment. Its recognisable
    // start lets the test search the error text for it.
    const std::string secret = "S3cretValue" + std::string(6000, 'z');
    try {
        pm.set("too_big", secret);
        FAIL() << "set of a value larger than the environment did not raise";
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        EXPECT_EQ(what.rfind("Error setting environment variable: ", 0), 0u) << what;
        EXPECT_EQ(what.find("S3cret"), std::string::npos) << "the value leaked into the error text";
    }
    // The failed write must leave the earlier contents intact and store no part of the new value.
    EXPECT_EQ(pm.get("small"), "fits");
    EXPECT_EQ(pm.get("too_big"), "");
}

TEST(PersistenceManager, BrokenEnvironmentReadsUnsetAndRefusesWrites) {
    // An environment the tools cannot use (here a folder in place of the image): a
    // failed read is "unset", never garbage, and a failed write raises.
    orvtest::ScopedBootEnv env;
    orvtest::writeFile(env.configPath(), env.dir() + " 0x0000 0x4000\n");
    auto& pm = PersistenceManager::getInstance();
    EXPECT_EQ(pm.get("anything"), "");
    EXPECT_THROW(pm.set("anything", "v"), std::runtime_error);
}

TEST(PersistenceManager, ParallelCallsNeverOverlap) {
    orvtest::ScopedBootEnv env;
    orvtest::TempDir traceDir;
    const std::string trace = traceDir.file("trace");
    ::setenv("ORV_FW_ENV_TRACE", trace.c_str(), 1);
    auto& pm = PersistenceManager::getInstance();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 4; ++i) {
                const std::string key = "par_" + std::to_string(t);
                const std::string value = "v" + std::to_string(t) + "_" + std::to_string(i);
                // An exception leaving a thread function would end the whole process, so it is
                // counted as a failure instead.
                try {
                    pm.set(key, value);
                    if (pm.get(key) != value) ++failures;
                } catch (...) {
                    ++failures;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    ::unsetenv("ORV_FW_ENV_TRACE");
    EXPECT_EQ(failures.load(), 0);
    std::istringstream in(orvtest::readFile(trace));
    // open holds the id of the run in progress and is empty between runs; a begin that finds it
    // filled means two runs overlapped.
    std::string word, pid, open;
    int runs = 0;
    while (in >> word >> pid) {
        if (word == "begin") {
            EXPECT_TRUE(open.empty()) << "run " << pid << " began while " << open << " was running";
            open = pid;
            ++runs;
        } else {
            EXPECT_EQ(open, pid);
            open.clear();
        }
    }
    // 8 threads times 4 rounds, each with one run for set and one for get: 64.
    EXPECT_EQ(runs, 8 * 4 * 2);
}

TEST(PersistenceManager, HardwareMacAddressIsUpperCaseWithoutBlanks) {
    const std::string dir = orv::devicePath("/sys/class/net/wlan0");
    orvtest::makeDirs(dir);
    const std::string file = dir + "/address";
    // The file's contents are kept and put back at the end, since later tests may read the same
    // path.
    const std::string saved = orvtest::readFile(file);
    orvtest::writeFile(file, "aa:bb:cc:0d:ee:ff\n");
    EXPECT_EQ(getHardwareMacAddress(), "AA:BB:CC:0D:EE:FF");
    orvtest::writeFile(file, "");
    EXPECT_THROW(
        {
            try {
                getHardwareMacAddress();
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Error reading from sysfs file");
                // The text is checked here and the exception passed on, because EXPECT_THROW sees
                // only the type and needs it to leave the block.
                throw;
            }
        },
        std::runtime_error);
    // Empty contents are treated as a file that was not there before, so the one made here is
    // removed.
    if (saved.empty()) {
        ::unlink(file.c_str());
    } else {
        orvtest::writeFile(file, saved);
    }
}

}  // namespace
