/*
 * Tests LED blinking on two levels. LedBlinker is stepped by hand with a writer that records each
 * level, so tick patterns can be compared exactly without waiting. LedManager runs its own thread
 * over a temporary GPIO tree, so its tests wait for files to reach a state and then read the
 * journal of writes. A pattern holds the ticks on, the ticks off, the tick at which it ends and
 * the level it ends with, where an end of zero or less means that it never ends.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HostSysfs.h"
#include "LedBlinker.h"
#include "LedManager.h"
#include "TestSupport.h"

namespace {

// Runs a pattern for a number of ticks; returns the level after applying ("A") and
// after each tick, and every level written, in order.
struct Trace {
    std::string levels;  // one character per tick after the apply: '1' on, '0' off
    std::string writes;  // every write, in order
};

// Without a blinker a fresh one is used; passing one lets the caller look at its state afterwards.
// The levels string has one character more than there are ticks, while writes grows only when the
// blinker calls the writer, so a needless write shows up.
Trace runPattern(LedPattern pattern, int ticks, LedBlinker* blinker = nullptr) {
    LedBlinker local;
    LedBlinker& b = blinker ? *blinker : local;
    Trace t;
    auto writer = [&](bool on) { t.writes += on ? '1' : '0'; };
    b.apply(pattern, writer);
    t.levels += b.isOn() ? '1' : '0';
    for (int i = 0; i < ticks; ++i) {
        b.step(writer);
        t.levels += b.isOn() ? '1' : '0';
    }
    return t;
}

TEST(LedPatterns, TickTable) {
    struct Row {
        const char* name;
        LedPattern pattern;
        int ticks;
        std::string levels;  // index 0: right after the apply
        std::string writes;
    };
    // For the 3/3 blink the level changes at ticks 3, 6, 9 and 12, which with the first write
    // gives "10101". In the pattern ending at tick 5, the LED is on again at tick 4, is forced off
    // at 5, stays off for its two ticks and comes back on at 7.
    const std::vector<Row> rows = {
        {"steady on", {1, 0, 0, 1}, 6, "1111111", "1"},
        {"steady off", {0, 1, 0, 0}, 6, "0000000", "0"},
        {"slow blink 3/3", {3, 3, 0, 0}, 12, "1110001110001", "10101"},
        {"medium blink 5/5", {5, 5, 0, 0}, 12, "1111100000111", "101"},
        {"fast blink 1/1", {1, 1, 0, 0}, 6, "1010101", "1010101"},
        {"off, on after 30 ticks", {0, 1, 30, 1}, 33,
         std::string(30, '0') + "1111", "01"},
        {"blink with an end at tick 5, then blinks on", {2, 2, 5, 0}, 9, "1100100110", "101010"},
        {"end state on for a steady off", {0, 0, 3, 1}, 5, "000111", "01"},
        {"negative duration never ends", {2, 1, -4, 1}, 6, "1101101", "10101"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Trace t = runPattern(r.pattern, r.ticks);
        EXPECT_EQ(t.levels, r.levels);
        // Levels alone would not tell one write from seven: steady on must write once and then
        // leave the file alone.
        EXPECT_EQ(t.writes, r.writes);
    }
}

TEST(LedPatterns, FailedWriteStoresThePatternButKeepsLevelAndCounter) {
    LedBlinker b;
    // Two steps into a 3/3 blink the LED is still on and the counter is 2.
    runPattern({3, 3, 0, 0}, 2, &b);
    EXPECT_EQ(b.counter(), 2);
    // The pattern is stored before the write is tried, while level and counter change only after
    // it succeeds. The blinker therefore still reports the LED as on, which is what the hardware
    // last got.
    EXPECT_THROW(b.apply({0, 1, 0, 0}, [](bool) { throw std::runtime_error("Error opening LED file: x"); }),
                 std::runtime_error);
    EXPECT_EQ(b.pattern().onTicks, 0);
    EXPECT_EQ(b.pattern().offTicks, 1);
    EXPECT_TRUE(b.isOn());
    EXPECT_EQ(b.counter(), 2);
}

struct Sysfs {
    orvtest::TempDir dir;
    std::string gpio = dir.file("sys/class/gpio");
    std::string pwm = dir.file("sys/class/pwm/pwmchip0");
    Sysfs() { hostsysfs::makeClasses(gpio, pwm); }
    std::string value(unsigned pin) const { return orvtest::readFile(gpio + "/gpio" + std::to_string(pin) + "/value"); }
    bool exported(unsigned pin) const { return ::access((gpio + "/gpio" + std::to_string(pin)).c_str(), F_OK) == 0; }
    // Paths are cut down to the part below the temporary directory so they can be compared with
    // fixed text. A write that failed gets " !" at its end and so never equals an expected entry.
    std::vector<std::string> writes() const {
        std::vector<std::string> out;
        for (const auto& w : hostsysfs::journal(dir.path() + "/"))
            out.push_back(w.path.substr(dir.path().size() + 1) + "=" + w.text + (w.error ? " !" : ""));
        return out;
    }
};

TEST(LedManager, DrivesBothGpiosAndUnexportsOnDestruction) {
    Sysfs fs;
    {
        LedManager leds(fs.gpio);
        // The inner try checks the message and throws again, so that the outer check can test the
        // type.
        EXPECT_THROW(
            {
                try {
                    LedManager second(fs.gpio);
                } catch (const std::runtime_error& e) {
                    EXPECT_STREQ(e.what(), "Tried to create more than one LED Manager");
                    throw;
                }
            },
            std::runtime_error);
        ASSERT_TRUE(orvtest::waitFor([&] { return fs.exported(145) && fs.exported(237); }, std::chrono::seconds(10)));
        // The direction of pin 237 is the last write of the set-up, which runs in the manager's
        // thread. Once it reads "out", both LEDs can be used.
        ASSERT_TRUE(orvtest::waitFor(
            [&] { return orvtest::readFile(fs.gpio + "/gpio237/direction") == "out"; }, std::chrono::seconds(10)));
        leds.turnOn(0);
        leds.turnOff(1);
        // No wait is needed here: the write is made inside the turnOn call.
        EXPECT_EQ(fs.value(145), "1");
        EXPECT_EQ(fs.value(237), "0");
        leds.setPattern(2, {1, 1, 0, 0});   // no such LED: nothing happens
        leds.setPattern(-1, {1, 1, 0, 0});
        leds.setPattern(1, {1, 1, 0, 0});
        // The fast blink toggles on every tick.
        EXPECT_TRUE(orvtest::waitFor([&] { return fs.value(237) == "0"; }, std::chrono::seconds(10)));
        // Setting the pattern writes "1" at once, so seeing "0" and then "1" again takes ticks of
        // the thread.
        EXPECT_TRUE(orvtest::waitFor([&] { return fs.value(237) == "1"; }, std::chrono::seconds(10)));
        EXPECT_TRUE(leds.isThreadRunning());
    }
    // Checked right after the scope ends, so the destructor must have released the pins before it
    // returned.
    EXPECT_FALSE(fs.exported(145));
    EXPECT_FALSE(fs.exported(237));
    auto w = fs.writes();
    // Four set-up writes and two unexports are certain. The number of blink writes between them
    // depends on timing, so only the head and the tail are compared.
    ASSERT_GE(w.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(w.begin(), w.begin() + 4),
              (std::vector<std::string>{"sys/class/gpio/export=145", "sys/class/gpio/gpio145/direction=out",
                                        "sys/class/gpio/export=237", "sys/class/gpio/gpio237/direction=out"}));
    EXPECT_EQ(std::vector<std::string>(w.end() - 2, w.end()),
              (std::vector<std::string>{"sys/class/gpio/unexport=145", "sys/class/gpio/unexport=237"}));
    // Steady LED 0 was written once only.
    size_t led0 = 0;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    for (const auto& s : w) led0 += s.rfind("sys/class/gpio/gpio145/value=", 0) == 0;
    EXPECT_EQ(led0, 1u);
    // A new manager may be made once the old one is gone.
    LedManager again(fs.gpio);
}

// Pin 145 is there beforehand, as an input, while 237 still has to be exported. Both must end up
// usable.
TEST(LedManager, TakesOverGpiosLeftExportedAndReportsWriteErrors) {
    Sysfs fs;
    orvtest::makeDirs(fs.gpio + "/gpio145");
    orvtest::writeFile(fs.gpio + "/gpio145/direction", "in");
    orvtest::writeFile(fs.gpio + "/gpio145/value", "0");
    LedManager leds(fs.gpio);
    ASSERT_TRUE(orvtest::waitFor([&] { return fs.exported(237); }, std::chrono::seconds(10)));
    ASSERT_TRUE(orvtest::waitFor(
        [&] { return orvtest::readFile(fs.gpio + "/gpio237/direction") == "out"; }, std::chrono::seconds(10)));
    leds.turnOn(0);
    EXPECT_EQ(fs.value(145), "1");
    EXPECT_TRUE(leds.isThreadRunning());
    // A value file that has gone raises to the caller with the open prefix.
    orvtest::TempDir other;
    try {
        std::remove((fs.gpio + "/gpio237/value").c_str());
        // The error reaches whoever called turnOn; it is not left for the thread to report.
        leds.turnOn(1);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Error opening LED file: No such file or directory");
    }
}

// The export file cannot be opened, so the thread gives up, but the constructor does not throw.
// Later calls on the manager fail by themselves for want of a value file.
TEST(LedManager, MissingGpioClassEndsOnlyTheThread) {
    orvtest::TempDir dir;
    LedManager leds(dir.file("no/gpio"));
    EXPECT_TRUE(orvtest::waitFor([&] { return !leds.isThreadRunning(); }, std::chrono::seconds(10)));
    EXPECT_THROW(leds.turnOn(0), std::runtime_error);
}

}  // namespace
