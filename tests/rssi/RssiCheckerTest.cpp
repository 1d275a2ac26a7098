/*
 * Checks how the text of a signal file becomes three whole numbers and how a background thread
 * keeps them up to date. One table of texts serves twice: directly against the parser, then
 * through a file that a running checker reads again and again. A checker works from its
 * construction to its destruction, reading at once, repeating after its period and handing out the
 * values stored last. Two kinds of failure are kept apart: text that does not convert stores
 * zeros, while a file that cannot be opened or read leaves the last values in place.
 */
#include <gtest/gtest.h>
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>

#include "DevicePaths.h"
#include "RssiChecker.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;
using Values = RssiChecker::Values;

struct Row {
    const char* name;
    std::string text;
    std::optional<Values> values;  // none: a conversion error, stored as zeros
};

// Rounding goes to the nearest number, halves away from zero: -61.5 gives -62, 2.49 gives 2 and
// -2.5 gives -3. The range applies to the rounded number, so 2147483647.4 still fits and
// 2147483648 does not. std::stod accepts "nan" and "inf", so the parser has to refuse them itself,
// whereas "1e999" already makes std::stod throw.
std::vector<Row> parseRows() {
    return {
        {"three lines and more", "a:-61\nb:72\nc:100\nd:1\n", Values{-61, 72, 100}},
        {"halves away from zero", "a:-61.5\nb:61.5\nc:0.5\n", Values{-62, 62, 1}},
        {"below a half", "a:-0.4\nb:2.49\nc:-2.5", Values{0, 2, -3}},
        {"blank after the colon", "name: -52\nb:\t1\nc:  2\n", Values{-52, 1, 2}},
        {"value ends at the next colon", "a:-61:x\nb:7:8\nc:9:", Values{-61, 7, 9}},
        {"units after the number", "rssi:-61dBm\nq:72%\ns:100 \n", Values{-61, 72, 100}},
        {"largest level", "a:2147483647.4\nb:-2147483648\nc:0", Values{2147483647, -2147483648, 0}},
        {"two lines", "a:-61\nb:72\n", std::nullopt},
        {"two lines without line end", "a:-61\nb:72", std::nullopt},
        {"empty", "", std::nullopt},
        {"not a number", "a:abc\nb:1\nc:2\n", std::nullopt},
        {"no colon", "a -61\nb:1\nc:2\n", std::nullopt},
        {"no value text", "a:\nb:1\nc:2\n", std::nullopt},
        {"empty third line", "a:1\nb:2\n\nd:4\n", std::nullopt},
        {"not a number", "a:nan\nb:1\nc:2\n", std::nullopt},
        {"infinite", "a:1\nb:inf\nc:2\n", std::nullopt},
        {"too large for the level", "a:1\nb:2\nc:2147483648\n", std::nullopt},
        {"too large for a double", "a:1e999\nb:1\nc:2\n", std::nullopt},
    };
}

TEST(RssiCheckerParse, Table) {
    for (const auto& row : parseRows()) {
        SCOPED_TRACE(row.name);
        if (row.values) {
            EXPECT_EQ(RssiChecker::parse(row.text), *row.values);
        } else {
            // Caught by hand because the text of the exception counts too: the checker's warning
            // "Error converting value: stod" ends with it.
            try {
                RssiChecker::parse(row.text);
                ADD_FAILURE() << "parsed";
            } catch (const std::exception& e) {
                EXPECT_EQ(std::string(e.what()), "stod");
            }
        }
    }
}

// The same table through the file and the thread: good readings are stored,
// conversion errors store zeros with the warning.
TEST(RssiChecker, ReadsTheSignalFile) {
    orvtest::TempDir dir;
    orvtest::LogCapture log;
    const std::string file = dir.file("rx_signal");
    for (const auto& row : parseRows()) {
        SCOPED_TRACE(row.name);
        // Start from a non-zero reading so that stored zeros show.
        orvtest::writeFile(file, "a:-1\nb:-1\nc:-1\n");
        // The short period lets the thread notice the rewritten file soon. The first reading must
        // be available as soon as the checker is built, so the next check does not poll.
        RssiChecker checker(file, 20ms);
        EXPECT_EQ(checker.values(), (Values{-1, -1, -1}));
        orvtest::writeFile(file, row.text);
        const Values want = row.values.value_or(Values{0, 0, 0});
        // The thread reads in its own time, so the values are polled instead of being compared
        // once.
        EXPECT_TRUE(orvtest::waitFor([&] { return checker.values() == want; }, 10s));
    }
    // The last checker went out of scope with the loop, so its ending line must be in the log by
    // now as well.
    EXPECT_TRUE(log.contains("[Warning] Error converting value: stod"));
    EXPECT_TRUE(log.contains("[Information] Starting RSSI quality checker loop"));
    EXPECT_TRUE(log.contains("[Information] Ending RSSI quality checker loop"));
}

// Each block builds a new checker after the file is written and judges its first reading, so the
// period of 1 s plays no part.
TEST(RssiChecker, OnlyTheFirst256BytesUpToAZeroByteCount) {
    orvtest::TempDir dir;
    orvtest::LogCapture log;
    const std::string file = dir.file("rx_signal");
    // The third line starts beyond the 256 bytes of one read.
    orvtest::writeFile(file, "a:-40\nb:" + std::string(250, '1') + "\nc:3\n");
    {
        // The first line has 6 bytes, "b:" has 2 and the digits 250, together 258. A read of 256
        // bytes ends inside the second value, so there is no third line and zeros are stored.
        RssiChecker checker(file, 1s);
        EXPECT_EQ(checker.values(), (Values{0, 0, 0}));
    }
    // The length is given because the string constructor would otherwise stop at the zero byte: 14
    // characters plus the literal's own closing zero make 15. The text then counts only up to
    // "b:5", which is two lines.
    orvtest::writeFile(file, std::string("a:-40\nb:5\0c:3\n", 15));
    {
        RssiChecker checker(file, 1s);
        EXPECT_EQ(checker.values(), (Values{0, 0, 0}));
    }
    // The three lines take 14 bytes, so the cut at 256 falls into the run of x, a fourth line that
    // is ignored.
    orvtest::writeFile(file, "a:-40\nb:5\nc:3\n" + std::string(400, 'x'));
    {
        RssiChecker checker(file, 1s);
        EXPECT_EQ(checker.values(), (Values{-40, 5, 3}));
    }
}

TEST(RssiChecker, MissingOrUnreadableFileKeepsTheLastValues) {
    orvtest::TempDir dir;
    orvtest::LogCapture log;
    const std::string file = dir.file("rx_signal");
    // Without the file the first caller still gets zeros at once, after one warning.
    auto t0 = std::chrono::steady_clock::now();
    RssiChecker checker(file, 50ms);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    EXPECT_EQ(checker.values(), (Values{0, 0, 0}));
    EXPECT_TRUE(log.contains("[Warning] Unable to open RSSI quality file: No such file or directory"));

    // A checker that started without its file has to recover by itself once the file appears.
    orvtest::writeFile(file, "a:-70\nb:40\nc:80\n");
    EXPECT_TRUE(orvtest::waitFor([&] { return checker.values() == Values{-70, 40, 80}; }, 10s));

    // Gone again, then unreadable (a folder): the last reading stays.
    ::unlink(file.c_str());
    // A folder can be opened but not read, which leads to the "Unable to read" warning instead of
    // the "Unable to open" one.
    orvtest::makeDirs(file);
    // The values are not meant to change here, so the log line is the sign that the thread has met
    // the folder.
    EXPECT_TRUE(orvtest::waitFor([&] { return log.contains("[Warning] Unable to read RSSI quality: Is a directory"); },
                                 10s));
    EXPECT_EQ(checker.values(), (Values{-70, 40, 80}));
}

TEST(RssiChecker, NamesItsThreadAndStopsPromptly) {
    orvtest::TempDir dir;
    orvtest::writeFile(dir.file("rx_signal"), "a:-61\nb:72\nc:100\n");
    // Linux lists the threads of a process under /proc/self/task, each with its name in comm. The
    // list stays empty when that folder cannot be opened.
    auto threadNames = [] {
        std::vector<std::string> names;
        DIR* d = ::opendir("/proc/self/task");
        while (dirent* e = d ? ::readdir(d) : nullptr) {
            if (e->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            names.push_back(name);
        }
        if (d) ::closedir(d);
        return names;
    };
    // The limit of 4 s checked below is shorter than the 5 s period, so a destructor that waited
    // for the next reading would fail it.
    auto t0 = std::chrono::steady_clock::now();
    {
        RssiChecker checker(dir.file("rx_signal"));  // the 5 s period of the camera
        auto names = threadNames();
        // Looked up without waiting: the thread must already carry its name when the constructor
        // returns.
        EXPECT_NE(std::find(names.begin(), names.end(), "RSSI Checker"), names.end());
        EXPECT_EQ(checker.values(), (Values{-61, 72, 100}));
    }
    // Destruction does not sit out the pause.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
    // With the name gone, the thread has really ended by the time the destructor returns and was
    // not merely told to.
    auto names = threadNames();
    EXPECT_EQ(std::find(names.begin(), names.end(), "RSSI Checker"), names.end());
}

TEST(RssiChecker, ProcessWideCheckerReadsTheDriverFile) {
    const std::string file = orv::devicePath("/proc/net/rtl8188fu/wlan0/rx_signal");
    // Zeros are expected when the file is missing or does not convert, so the test holds with and
    // without the driver.
    Values want{0, 0, 0};
    std::ifstream in(file);
    if (in) {
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        try {
            // Applies the same limit of 256 bytes as one read of the checker.
            want = RssiChecker::parse(text.substr(0, 256));
        } catch (const std::exception&) {
        }
    }
    EXPECT_EQ(RssiChecker::getValues(), want);
    EXPECT_EQ(RssiChecker::getValues(), want);
}

}  // namespace
