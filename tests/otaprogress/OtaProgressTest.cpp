/*
 * Runs the progress program as a child process and checks the records it writes and how it ends. A
 * test writes a phase command at the start of the misc file, spawns the child, then reads
 * fixed-size records from a named pipe that both open. The child must be spawned before the reader
 * is built, because opening the pipe for reading blocks until a writer arrives. Closing the reader
 * is how tests stop a child that would otherwise keep running: its next write raises SIGPIPE. The
 * exit status and captured output are examined after the child has been reaped.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "DevicePaths.h"
#include "TestSupport.h"

extern char** environ;

namespace {

// The program running in the background, its output going to a file.
struct Child {
    // Positive while there is a process to reap. wait() resets it to -1 so the destructor can't
    // signal a number the system may have reused.
    pid_t pid = -1;
    // Raw waitpid status, to be decoded with the W* macros once wait() has returned true.
    int status = 0;
    // Path of the output file, not the text in it.
    std::string out;
    Child(const std::vector<std::string>& argv, const std::string& outFile) : out(outFile) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // File actions run in the order added, so stdout already points at the file when stderr is
        // duplicated from it.
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        std::vector<char*> args;
        // These pointers borrow from argv's strings, which must stay alive until the spawn call
        // returns.
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
    }
    // Waits for the end; false when it is still running after the time.
    bool wait(std::chrono::milliseconds timeout) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            // WNOHANG makes this return 0 while the child still runs, so the loop can check the
            // deadline between 5 ms sleeps.
            pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                pid = -1;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // pid is kept after a timeout, so the caller can wait again or leave the cleanup to the
        // destructor.
        return false;
    }
    // A failed ASSERT returns from the test early; killing and reaping here keeps such a child
    // from outliving it.
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
    }
};

// Reads 7-byte progress records from a named pipe; each must be six characters and a NUL.
struct Reader {
    int fd = -1;
    std::string pending;
    explicit Reader(const std::string& fifo) { fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC); }
    ~Reader() { close(); }
    // Can be called twice, since fd becomes -1. Tests call it early to take away the pipe's reader
    // while the child is still running.
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    // The next record, or "" at the end of the stream.
    std::string next() {
        // A pipe read may return part of a record or several at once. If 10 bytes arrive, 7 form
        // this record and 3 stay in pending for the next call.
        while (pending.size() < 7) {
            char buf[256];
            ssize_t n = ::read(fd, buf, sizeof(buf));
            if (n <= 0) return std::string();
            pending.append(buf, static_cast<size_t>(n));
        }
        std::string rec = pending.substr(0, 7);
        pending.erase(0, 7);
        EXPECT_EQ(rec[6], '\0') << "record without its NUL";
        // Together with the check above, this proves that the NUL at index 6 is the first one, so
        // the text is exactly six characters.
        EXPECT_EQ(rec.find('\0'), 6u);
        return rec.substr(0, 6);
    }
};

// dir comes first because the initialisers of fifo and misc use it. Tests declare the Rig before
// the Child, so the child is gone before the Rig is destroyed.
struct Rig {
    orvtest::TempDir dir;
    std::string fifo = dir.file("ota_progress");
    std::string misc = dir.file("misc");
    Rig() {
        setCommand("");
        ::mkfifo(fifo.c_str(), 0600);
    }
    // Puts the command at offset 0 of a 4096-byte zero-filled image, which it must not exceed.
    // Copying by size keeps NULs inside the command, which one row of the phase table relies on.
    void setCommand(const std::string& command) {
        std::string data(4096, '\0');
        std::memcpy(&data[0], command.data(), command.size());
        // Replaced in one step, so the program never reads a half-written field.
        orvtest::writeFile(misc + ".new", data);
        ::rename((misc + ".new").c_str(), misc.c_str());
    }
    std::vector<std::string> argv(int periodMs) const {
        return {OTAPROGRESS_TEST_BIN, fifo, misc, std::to_string(periodMs)};
    }
};

// Expected text after n steps of 0.005, padded to six characters: 1 gives " 0.005" and 199 gives "
// 0.995".
std::string value(int n) {
    char buf[16];
    snprintf(buf, sizeof(buf), "%6.3f", static_cast<double>(static_cast<float>(n) / 200.0f));
    return buf;
}

bool diedOfSigpipe(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE; }

TEST(OtaProgress, LinksOnlyTheCLibrary) {
    std::string out;
    ASSERT_EQ(orvtest::run({"/usr/bin/ldd", OTAPROGRESS_BIN}, &out), 0) << out;
    std::vector<std::string> libs;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        std::string line = out.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        // A last line without a newline moves pos to the end, which stops the loop.
        pos = end == std::string::npos ? out.size() : end + 1;
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        // The vdso and the dynamic loader appear in the listing of an ordinary dynamically linked
        // program, so they are accepted beside the C library.
        bool known = line.find("linux-vdso.so") != std::string::npos || line.find("libc.so.6") != std::string::npos ||
                     line.find("ld-linux") != std::string::npos;
        EXPECT_TRUE(known) << "unexpected dependency: " << line;
    }
}

TEST(OtaProgress, BootRecoveryFromTheStart) {
    Rig rig;
    // Set before the spawn, so the first record is already at this phase's floor of 0.300 and
    // later ones climb by 0.005.
    rig.setCommand("boot-recovery");
    Child child(rig.argv(30), rig.dir.file("out"));
    Reader reader(rig.fifo);
    EXPECT_EQ(reader.next(), " 0.300");
    EXPECT_EQ(reader.next(), " 0.305");
    EXPECT_EQ(reader.next(), " 0.310");
    reader.close();
    ASSERT_TRUE(child.wait(std::chrono::seconds(20)));
    EXPECT_TRUE(diedOfSigpipe(child.status));
    // SIGPIPE kills without flushing stdio buffers, so finding these messages also shows they had
    // reached the file before the end.
    std::string out = orvtest::readFile(child.out);
    EXPECT_NE(out.find("I am "), std::string::npos);
    EXPECT_NE(out.find("Now the progress status:boot-recovery \n"), std::string::npos);
    EXPECT_NE(out.find("Send message:  0.300\n"), std::string::npos);
}

TEST(OtaProgress, NoPhaseRisesToNinetyNineAndAHalfAndStays) {
    Rig rig;
    Child child(rig.argv(2), rig.dir.file("out"));
    Reader reader(rig.fifo);
    // ASSERT stops at the first wrong step; otherwise one slip could report up to 199 failures.
    for (int n = 1; n <= 199; ++n) ASSERT_EQ(reader.next(), value(n)) << n;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(reader.next(), " 0.995");
    // The reader stays open, and the few records written meanwhile fit in the pipe's buffer, so
    // neither SIGPIPE nor a full pipe disturbs the child.
    EXPECT_FALSE(child.wait(std::chrono::milliseconds(50)));  // it does not end by itself
    reader.close();
    ASSERT_TRUE(child.wait(std::chrono::seconds(20)));
    EXPECT_TRUE(diedOfSigpipe(child.status));
}

// Floors raise the value but don't pull it back: after upgrade_post gives 0.700, switching to
// upgrade_pre still yields 0.705. In the last row 13 letters and 18 NULs fill offsets 0 to 30, so
// the X at offset 31 must not affect the phase.
TEST(OtaProgress, PhaseTable) {
    struct Row {
        const char* name;
        std::vector<std::string> commands;  // command before each record ("" keeps it)
        std::vector<std::string> values;
    };
    // The command changes only after the program has written the value before it, so
    // each change is seen at the next cycle or, when the read was already done, one later.
    const std::vector<Row> rows = {
        {"unknown phase only rises", {"foo", "", ""}, {" 0.005", " 0.010", " 0.015"}},
        {"a lower floor never lowers the value", {"upgrade_post", "upgrade_pre", "", ""},
         {" 0.700", " 0.705", " 0.710", " 0.715"}},
        {"phases in order", {"upgrade_pre", "boot-recovery", "", "upgrade_post"}, {" 0.005", " 0.300", " 0.305", " 0.700"}},
        {"thirty-one characters decide", {std::string("boot-recovery") + std::string(18, '\0') + "X"}, {" 0.300"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh pipe, misc file and child for each row, so progress starts again from zero.
        Rig rig;
        rig.setCommand(row.commands[0]);
        // A slow cycle and a lock-step change: the change is written right after a value
        // is read, well before the next cycle reads the partition.
        Child child(rig.argv(300), rig.dir.file("out"));
        Reader reader(rig.fifo);
        for (size_t i = 0; i < row.values.size(); ++i) {
            EXPECT_EQ(reader.next(), row.values[i]) << i;
            // Sets the command for the following record; an empty entry, or none left, leaves the
            // file as it is.
            if (i + 1 < row.commands.size() && !row.commands[i + 1].empty()) rig.setCommand(row.commands[i + 1]);
        }
        reader.close();
        ASSERT_TRUE(child.wait(std::chrono::seconds(20)));
    }
}

// The end phase must jump from 0.700 straight to 1.000. The pipe stays open for reading
// throughout, so the child can finish with exit code 0 instead of SIGPIPE.
TEST(OtaProgress, EndPhaseReachesOneAndExits) {
    Rig rig;
    rig.setCommand("upgrade_post");
    Child child(rig.argv(300), rig.dir.file("out"));
    Reader reader(rig.fifo);
    EXPECT_EQ(reader.next(), " 0.700");
    rig.setCommand("upgrade_end");
    EXPECT_EQ(reader.next(), " 1.000");
    auto written = std::chrono::steady_clock::now();
    EXPECT_EQ(reader.next(), "");  // the program closes the pipe after one more period
    ASSERT_TRUE(child.wait(std::chrono::seconds(20)));
    EXPECT_TRUE(WIFEXITED(child.status));
    EXPECT_EQ(WEXITSTATUS(child.status), 0);
    // The period is 300 ms, but the clock starts when the record is read, slightly after it was
    // written; 250 ms allows for that lag.
    EXPECT_GE(std::chrono::steady_clock::now() - written, std::chrono::milliseconds(250));
}

TEST(OtaProgress, RegularFileKeepsTheLatestValue) {
    orvtest::TempDir dir;
    std::string misc = dir.file("misc");
    std::string data(96, '\0');
    std::memcpy(&data[0], "upgrade_end", 11);
    orvtest::writeFile(misc, data);
    std::string out = dir.file("ota_progress");
    // The mask can't be read without setting it, so it is set to 0 and put back at once, before
    // the child inherits it.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    Child child({OTAPROGRESS_TEST_BIN, out, misc, "20"}, dir.file("log"));
    ASSERT_TRUE(child.wait(std::chrono::seconds(20)));
    EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0);
    // The explicit length keeps the trailing NUL in the expected string, and equality means the
    // file holds exactly one record.
    EXPECT_EQ(orvtest::readFile(out), std::string(" 1.000\0", 7));
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    // The file is expected to be created with 0644 less the mask: 022 leaves 0644, while 077
    // leaves 0600.
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~static_cast<unsigned>(mask));
}

TEST(OtaProgress, MissingMiscPartitionStillRises) {
    Rig rig;
    ::unlink(rig.misc.c_str());
    // Started after the misc file is removed; the child must report the failed open yet count up
    // as it does with no command.
    Child child(rig.argv(20), rig.dir.file("out"));
    Reader reader(rig.fifo);
    EXPECT_EQ(reader.next(), " 0.005");
    EXPECT_EQ(reader.next(), " 0.010");
    reader.close();
    ASSERT_TRUE(child.wait(std::chrono::seconds(20)));
    EXPECT_NE(orvtest::readFile(child.out).find("Open " + rig.misc + " Failed \n"), std::string::npos);
}

// The output path is a link to an existing file. The program must exit with 1 and leave the
// target's contents unchanged.
TEST(OtaProgress, RefusesToWriteThroughASymlink) {
    orvtest::TempDir dir;
    std::string target = dir.file("precious");
    orvtest::writeFile(target, "keep me");
    std::string link = dir.file("ota_progress");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    std::string misc = dir.file("misc");
    orvtest::writeFile(misc, std::string(96, '\0'));
    Child child({OTAPROGRESS_TEST_BIN, link, misc, "20"}, dir.file("log"));
    ASSERT_TRUE(child.wait(std::chrono::seconds(20)));
    EXPECT_TRUE(WIFEXITED(child.status));
    EXPECT_EQ(WEXITSTATUS(child.status), 1);
    EXPECT_NE(orvtest::readFile(dir.file("log")).find("Open FIFO Failed: "), std::string::npos);
    EXPECT_EQ(orvtest::readFile(target), "keep me");
}

// The production program on the device root's paths, at its real 1.5 s period.
TEST(OtaProgress, ProductionBinaryOnTheDeviceRoot) {
    const std::string fifo = orv::devicePath("/tmp/ota_progress");
    const std::string misc = orv::devicePath("/dev/by-name/misc");
    orvtest::makeDirs(orv::devicePath("/tmp"));
    orvtest::makeDirs(orv::devicePath("/dev/by-name"));
    ::unlink(fifo.c_str());
    // mkfifo fails if the name exists, hence the unlink before it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    orvtest::writeFile(misc, std::string(4096, '\0'));
    orvtest::TempDir dir;
    {
        // The inner scope ends the reader and child before the pipe's name is removed.
        Child child({OTAPROGRESS_BIN}, dir.file("out"));
        Reader reader(fifo);
        EXPECT_EQ(reader.next(), " 0.005");
        EXPECT_EQ(reader.next(), " 0.010");
        EXPECT_EQ(reader.next(), " 0.015");
        reader.close();
        // The child notices the closed pipe at its next write, which can be a full period away.
        ASSERT_TRUE(child.wait(std::chrono::seconds(20)));
        EXPECT_TRUE(diedOfSigpipe(child.status));
    }
    ::unlink(fifo.c_str());
}

}  // namespace
