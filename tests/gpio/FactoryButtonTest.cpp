/*
 * Runs the factory button watcher thread against a temporary directory laid out like the GPIO
 * class, with a shell script as the reset that leaves one line per run in a marker file. Readings
 * reach the watcher either through a named pipe, which lets a test count them exactly, or through
 * a plain file read in real time. Starting and stopping act on one watcher for the whole process,
 * so a test that starts it also stops it before its directory is removed.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "FactoryButton.h"
#include "HostSysfs.h"
#include "TestSupport.h"

namespace {

struct Button {
    orvtest::TempDir dir;
    FactoryButtonPaths paths;
    // Built from dir, so dir has to stay declared above it.
    std::string marker = dir.file("reset-ran");
    // Stays -1 when the value is a plain file, and goes back to -1 once closed.
    int writer = -1;

    // fifo: the value file is a named pipe the test feeds one reading at a time.
    explicit Button(bool fifo) {
        paths.gpioDir = dir.file("sys/class/gpio");
        paths.resetScript = dir.file("factory_reset.sh");
        hostsysfs::makeClasses(paths.gpioDir, dir.file("sys/class/pwm/pwmchip0"));
        // The script appends instead of overwriting, so a second reset would show as a second
        // line.
        orvtest::writeFile(paths.resetScript, "#!/bin/sh\necho ran >> '" + marker + "'\n");
        ::chmod(paths.resetScript.c_str(), 0755);
        // The pipe has to be in place before the watcher starts, so that it is what the watcher
        // opens as the pin's value.
        if (fifo) {
            // Made as if an earlier run had left the pin exported.
            std::string pin = paths.gpioDir + "/gpio144";
            orvtest::makeDirs(pin);
            orvtest::writeFile(pin + "/direction", "in");
            orvtest::writeFile(pin + "/active_low", "0");
            ::mkfifo((pin + "/value").c_str(), 0600);
            // Opened for both reading and writing, a pipe on Linux does not wait for the other
            // side. The open write end also keeps the watcher's read waiting between readings
            // instead of reporting end of file.
            writer = ::open((pin + "/value").c_str(), O_RDWR | O_CLOEXEC);
        }
    }
    ~Button() {
        if (writer >= 0) ::close(writer);
    }
    // One reading of the watcher: write it, wait until the watcher has taken it.
    void reading(char c) {
        ASSERT_EQ(::write(writer, &c, 1), 1);
        ASSERT_TRUE(orvtest::waitFor(
            [&] {
                // FIONREAD gives the bytes still unread in the pipe. Zero means the watcher has
                // taken the byte, not that it has acted on it yet.
                int pending = 0;
                return ::ioctl(writer, FIONREAD, &pending) == 0 && pending == 0;
            },
            std::chrono::seconds(10)));
    }
    void readings(char c, int n) {
        for (int i = 0; i < n; ++i) reading(c);
    }
    int resets() const {
        std::string text = orvtest::readFile(marker);
        int n = 0;
        for (char ch : text) n += ch == '\n';
        return n;
    }
    void stop() {
        if (writer >= 0) ::close(writer);  // the watcher's read returns at once from now on
        // Keeps the destructor from closing the same descriptor number again.
        writer = -1;
        factory_button_stop();
    }
};

// Two runs of 20 pressed readings, each followed by a release, must not reset. They add up to 40,
// so a count that survived the release would have passed 21 in the second run.
TEST(FactoryButton, ResetOnTheTwentyFirstPressedReadingOnly) {
    orvtest::LogCapture log;
    Button b(true);
    factory_button_start(b.paths);
    b.readings('1', 20);
    b.reading('0');  // also proves the 20th reading has been handled
    EXPECT_EQ(b.resets(), 0);
    b.readings('1', 20);
    b.reading('0');
    EXPECT_EQ(b.resets(), 0);
    b.readings('1', 21);
    ASSERT_TRUE(orvtest::waitFor([&] { return b.resets() == 1; }, std::chrono::seconds(10)));
    // After the reset the watcher reads no more.
    ASSERT_EQ(::write(b.writer, "1111", 4), 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    int pending = 0;
    ::ioctl(b.writer, FIONREAD, &pending);
    // Four unread bytes after 400 ms show that the watcher has stopped reading, as it would have
    // taken some of them at its usual pace.
    EXPECT_EQ(pending, 4);
    EXPECT_EQ(orvtest::readFile(b.paths.gpioDir + "/gpio144/active_low"), "1");
    auto t0 = std::chrono::steady_clock::now();
    b.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(b.resets(), 1);
    EXPECT_TRUE(log.contains("[Information] Starting factory button check daemon thread"));
    EXPECT_TRUE(log.contains("[Information] Ending factory button check daemon thread"));
    EXPECT_FALSE(log.contains("[Error]")) << log.text();
}

TEST(FactoryButton, HeldButtonResetsAfterAboutTwoSeconds) {
    Button b(false);
    factory_button_start(b.paths);
    // The press is written only after the pin's set-up is seen to be done.
    ASSERT_TRUE(orvtest::waitFor(
        [&] { return orvtest::readFile(b.paths.gpioDir + "/gpio144/active_low") == "1"; }, std::chrono::seconds(10)));
    auto pressed = std::chrono::steady_clock::now();
    orvtest::writeFile(b.paths.gpioDir + "/gpio144/value", "1\n");  // only the first byte counts
    ASSERT_TRUE(orvtest::waitFor([&] { return b.resets() == 1; }, std::chrono::seconds(30)));
    // The clock starts just before the press. The reset needs 21 readings, which have 20 gaps of
    // about 100 ms, so at least 2000 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - pressed, std::chrono::milliseconds(2000));
    b.stop();
    EXPECT_EQ(b.resets(), 1);
    // The four writes are export, direction, active_low and unexport, in that order. The last one
    // comes from stopping.
    auto w = hostsysfs::journal(b.dir.path() + "/");
    ASSERT_EQ(w.size(), 4u);
    EXPECT_EQ(w[0].text, "144");
    EXPECT_EQ(w[1].text, "in");
    EXPECT_EQ(w[2].text, "1");
    EXPECT_EQ(w[3].path, b.paths.gpioDir + "/unexport");
    EXPECT_EQ(::access((b.paths.gpioDir + "/gpio144").c_str(), F_OK), -1);
}

TEST(FactoryButton, StartTwiceStopWithoutStartAndSetUpFailure) {
    orvtest::LogCapture log;
    factory_button_stop();
    EXPECT_TRUE(log.contains("[Error] Factory button daemon not started."));

    orvtest::TempDir dir;
    // The missing directory makes opening the export file fail inside the thread, not in the start
    // call.
    FactoryButtonPaths paths{dir.file("no/gpio"), dir.file("reset.sh")};
    factory_button_start(paths);
    factory_button_start(paths);
    EXPECT_TRUE(log.contains("[Error] Tried to start factory button daemon more than once."));
    // The set-up error ends the watcher only; stopping still works.
    ASSERT_TRUE(orvtest::waitFor([&] { return log.contains("Catched exception in factory button thread"); },
                                 std::chrono::seconds(10)));
    EXPECT_TRUE(log.contains("Error opening export file: No such file or directory"));
    factory_button_stop();
    EXPECT_TRUE(log.contains("[Error] Error opening export file: No such file or directory"));
}

}  // namespace
