/*
 * Runs NightShift, which chooses day or night and sets two GPIO pins and a PWM channel to match,
 * over a temporary device tree. At night pin 235 is "1" and 236 is "0", by day the other way
 * round. In auto mode its loop asks a LightSensor for the level, and the fake one here counts
 * those reads so that tests can tell when rounds have passed. Settings are stored before the
 * object is built. The duty calculation and the sensor that reads the image processor are tested
 * by themselves.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <memory>

#include "HostSysfs.h"
#include "IspLightSensor.h"
#include "mediakit.h"
#include "mediakit_test.h"
#include "NightShift.h"
#include "PersistenceManager.h"
#include "PwmChannel.h"
#include "TestSupport.h"

namespace {

class FakeSensor : public LightSensor {
public:
    // Atomic because the test changes the level while the loop's thread reads it.
    std::atomic<int32_t> level{1000};
    std::atomic<int> reads{0};
    int32_t getLightValue() override {
        // Counted before the level is returned, so a new count says that a round has begun, not
        // that it has finished.
        ++reads;
        return level.load();
    }
};

struct Rig {
    orvtest::TempDir dir;
    orvtest::ScopedBootEnv env;
    NightShift::Paths paths;
    FakeSensor* sensor = nullptr;
    // Declared last and so destroyed first: the loop ends and the pins are released while the
    // directory still exists.
    std::unique_ptr<NightShift> ns;
    Rig() {
        paths.gpioDir = dir.file("sys/class/gpio");
        paths.pwmChipDir = dir.file("sys/class/pwm/pwmchip0");
        hostsysfs::makeClasses(paths.gpioDir, paths.pwmChipDir);
    }
    void set(const std::string& k, const std::string& v) { PersistenceManager::getInstance().set(k, v); }
    void start(int32_t level = 1000) {
        auto s = std::make_unique<FakeSensor>();
        // Set before the sensor is handed over, as the loop may read it straight away.
        s->level = level;
        // NightShift owns the sensor from here on. This pointer is good only as long as ns is
        // alive.
        sensor = s.get();
        ns = std::make_unique<NightShift>(paths, std::move(s));
    }
    std::string gpio(unsigned pin) const {
        return orvtest::readFile(paths.gpioDir + "/gpio" + std::to_string(pin) + "/value");
    }
    std::string duty() const { return orvtest::readFile(paths.pwmChipDir + "/pwm8/duty_cycle"); }
    // Waits until a whole round has run on the current level: the read after the
    // change may be followed by its switch, the one after that proves it is done.
    void rounds(int n = 3) {
        // Counts from the moment of the call: at 5 reads it waits for 8. Change the level first,
        // or the reads waited for may still return the old one.
        int target = sensor->reads.load() + n;
        ASSERT_TRUE(orvtest::waitFor([&] { return sensor->reads.load() >= target; }, std::chrono::seconds(10)));
    }
    std::vector<std::string> writes() const {
        std::vector<std::string> out;
        for (const auto& w : hostsysfs::journal(dir.path() + "/"))
            out.push_back(w.path.substr(dir.path().size() + 1) + "=" + w.text);
        return out;
    }
};

TEST(NightShiftDuty, ValueTable) {
    struct Row {
        double duty;
        unsigned long value;
    };
    const Row rows[] = {{0, 1000000},   {0.5, 500000}, {1, 0},         {0.8, 200000},       {1.7, 0},
                        {-3, 1000000},  {0.25, 750000}, {0.0000001, 1000000}, {std::nan(""), 1000000}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.duty);
        EXPECT_EQ(PwmChannel::dutyValue(1000000, r.duty), r.value);
    }
}

// Below 350 it turns to night, above 420 to day, and anything from 350 to 420 keeps the present
// state. That is why 350 is day after 421 but night after 349.
TEST(NightShift, HysteresisTable) {
    Rig rig;
    rig.set("night_mode_auto", "1");
    rig.start(1000);
    struct Row {
        int32_t level;
        bool night;
    };
    // -1 (no level) compares as the largest unsigned value: day.
    const Row rows[] = {{1000, false}, {421, false}, {350, false}, {349, true}, {350, true}, {420, true},
                        {-1, false},   {0, true},    {420, true},  {421, false}, {-1, false}, {349, true},
                        {-2, false}};
    // The rows share one running object and each starts from the state the last one left, so their
    // order matters.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.level);
        rig.sensor->level = r.level;
        rig.rounds();
        EXPECT_EQ(rig.ns->isNight(), r.night);
        EXPECT_EQ(rig.gpio(235), r.night ? "1" : "0");
        EXPECT_EQ(rig.gpio(236), r.night ? "0" : "1");
        // With no pwm_level stored the night light is at half, 500000; by day it is off, which is
        // the full period.
        EXPECT_EQ(rig.duty(), r.night ? "500000" : "1000000");
        EXPECT_TRUE(rig.ns->isLightWindowFilled());
    }
}

TEST(NightShift, ConstructionSequenceStartPulseAndRelease) {
    Rig rig;
    rig.set("night_mode_auto", "1");
    rig.start(1000);
    // Waits until the loop has asked for a level, so the object is not destroyed before its
    // start-up writes are done.
    rig.rounds(1);
    EXPECT_THROW(
        {
            try {
                NightShift second(rig.paths, std::make_unique<FakeSensor>());
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Night Shift can only be created once!");
                throw;
            }
        },
        std::runtime_error);
    rig.ns.reset();
    // Each switch clears one pin before it sets the other, so the pulse does not drive both at
    // once. Release goes in the reverse order of set-up. The list also shows that a level of 1000
    // causes no more writes, since it is day already.
    const std::vector<std::string> expected = {
        "sys/class/gpio/export=235",          "sys/class/gpio/gpio235/direction=out",
        "sys/class/gpio/export=236",          "sys/class/gpio/gpio236/direction=out",
        "sys/class/pwm/pwmchip0/export=8",    "sys/class/pwm/pwmchip0/pwm8/period=1000000",
        "sys/class/pwm/pwmchip0/pwm8/duty_cycle=1000000", "sys/class/pwm/pwmchip0/pwm8/enable=1",
        // start pulse: night pair, then day pair
        "sys/class/gpio/gpio236/value=0",     "sys/class/gpio/gpio235/value=1",
        "sys/class/gpio/gpio235/value=0",     "sys/class/gpio/gpio236/value=1",
        // released by the destructor (the refused second one touched nothing)
        "sys/class/pwm/pwmchip0/pwm8/enable=0", "sys/class/pwm/pwmchip0/unexport=8",
        "sys/class/gpio/unexport=236",        "sys/class/gpio/unexport=235"};
    EXPECT_EQ(rig.writes(), expected);
    EXPECT_NE(::access((rig.paths.gpioDir + "/gpio235").c_str(), F_OK), 0);
    EXPECT_NE(::access((rig.paths.pwmChipDir + "/pwm8").c_str(), F_OK), 0);
}

TEST(NightShift, ManualModeAndSwitchingAutoModeOff) {
    {
        Rig rig;
        rig.set("night_mode_active", "1");
        rig.set("pwm_level", "0.8");
        rig.start(1000);
        EXPECT_FALSE(rig.ns->isAutoMode());
        // The checks below read the night flag and the pin without waiting, so they count on both
        // being set by the time the duty changes.
        ASSERT_TRUE(orvtest::waitFor([&] { return rig.duty() == "200000"; }, std::chrono::seconds(10)));
        EXPECT_TRUE(rig.ns->isNight());
        EXPECT_EQ(rig.gpio(235), "1");
        EXPECT_EQ(rig.sensor->reads.load(), 0);  // manual mode never asks for the level
    }
    {
        Rig rig;
        rig.set("night_mode_auto", "1");
        rig.set("night_mode_active", "0");
        // A level of 100 means night in auto mode, even though the stored manual state is day.
        rig.start(100);
        ASSERT_TRUE(orvtest::waitFor([&] { return rig.ns->isNight(); }, std::chrono::seconds(10)));
        rig.ns->setAutoMode(false);
        // The level is still 100, so the return to day can come only from the stored manual
        // setting.
        ASSERT_TRUE(orvtest::waitFor([&] { return !rig.ns->isNight() && rig.duty() == "1000000"; },
                                     std::chrono::seconds(10)));
        EXPECT_EQ(rig.gpio(236), "1");
        rig.ns->setAutoMode(true);
        // Turning auto mode on empties the window, so samples from before the manual period have
        // no say. Rounds at level 100 then bring the night back.
        EXPECT_FALSE(rig.ns->isLightWindowFilled());
        EXPECT_EQ(rig.ns->getLightWindowIndex(), 0);
        rig.rounds();
        EXPECT_TRUE(rig.ns->isNight());
    }
}

// Zero and negative numbers are valid but give no light, so the default is used without a warning.
// Text, not-a-number, trailing characters and a number too large for a double also give the
// default, with a warning. 1.7 is clamped to full light, which is a duty value of 0.
TEST(NightShift, LightLevelSettingTable) {
    struct Row {
        const char* pwmLevel;
        const char* nightDuty;
        bool warned;
    };
    // Malformed values fall back to the default light level instead of failing the start.
    const Row rows[] = {{"0.8", "200000", false}, {"1.7", "0", false},      {"0", "500000", false},
                        {"-3", "500000", false},  {"abc", "500000", true},  {"nan", "500000", true},
                        {"0.3x", "500000", true}, {"1e999", "500000", true}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.pwmLevel);
        // Declared before the rig so that it outlives the loop's thread.
        orvtest::LogCapture log;
        Rig rig;
        rig.set("night_mode_auto", "1");
        rig.set("pwm_level", r.pwmLevel);
        // Malformed in each row, to show that it is reported and does not stop the start either.
        rig.set("high_level", "x1");
        rig.start(0);
        EXPECT_TRUE(orvtest::waitFor([&] { return rig.ns->isNight() && rig.duty() == r.nightDuty; },
                                     std::chrono::seconds(10)))
            << rig.duty();
        EXPECT_EQ(log.contains("Invalid pwm_level setting"), r.warned);
        EXPECT_TRUE(log.contains("Invalid high_level setting"));
    }
}

TEST(NightShift, PinsLeftExportedAreTakenOver) {
    Rig rig;
    for (const char* pin : {"gpio235", "gpio236"}) {
        orvtest::makeDirs(rig.paths.gpioDir + "/" + pin);
        orvtest::writeFile(rig.paths.gpioDir + "/" + pin + "/direction", "in");
        orvtest::writeFile(rig.paths.gpioDir + "/" + pin + "/value", "0");
    }
    // Auto mode is not set, so the stored state alone asks for night, and pin 235 has to change
    // from the "0" left in it.
    rig.set("night_mode_active", "1");
    ASSERT_NO_THROW(rig.start());
    ASSERT_TRUE(orvtest::waitFor([&] { return rig.ns->isNight() && rig.gpio(235) == "1"; }, std::chrono::seconds(10)));
}

TEST(NightShift, FailedConstructionReleasesWhatWasSetUp) {
    orvtest::TempDir dir;
    orvtest::ScopedBootEnv env;
    NightShift::Paths paths;
    paths.gpioDir = dir.file("gpio");
    paths.pwmChipDir = dir.file("pwmchip0");
    hostsysfs::makeClasses(paths.gpioDir, paths.pwmChipDir);
    ::unlink((paths.pwmChipDir + "/export").c_str());  // no PWM chip
    try {
        // Both pins are set up before the PWM channel, so when the channel fails there are two
        // exports to undo.
        NightShift ns(paths, std::make_unique<FakeSensor>());
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Error exorting PWM: Error opening file: No such file or directory");
    }
    EXPECT_NE(::access((paths.gpioDir + "/gpio235").c_str(), F_OK), 0);
    EXPECT_NE(::access((paths.gpioDir + "/gpio236").c_str(), F_OK), 0);
    // The failed one does not count as existing.
    hostsysfs::makeClasses(paths.gpioDir, paths.pwmChipDir);
    NightShift ok(paths, std::make_unique<FakeSensor>());
}

TEST(NightShift, RoundErrorIsLoggedOnceAndTheLoopGoesOn) {
    orvtest::LogCapture log;
    Rig rig;
    rig.set("night_mode_auto", "1");
    rig.start(1000);
    rig.rounds();
    // The value file vanishes: switching to night fails, round after round.
    ::unlink((rig.paths.gpioDir + "/gpio236/value").c_str());
    // The switch to night writes pin 236 first, so it fails before pin 235 is touched.
    rig.sensor->level = 10;
    rig.rounds(4);
    // Sampled between rounds: a round counts its read before its failed switch is undone.
    EXPECT_TRUE(orvtest::waitFor([&] { return !rig.ns->isNight(); }, std::chrono::seconds(1)));
    size_t errors = 0;
    for (const auto& l : log.lines()) errors += l.find("Catched exception in Night Shift loop: Error setting/clearing GPIO: "
                                                      "Error opening file: No such file or directory") != std::string::npos;
    // At least four rounds have run and failed in the same way, but the repeats are not logged.
    EXPECT_EQ(errors, 1u);
    // Once the file is back the next round switches.
    orvtest::writeFile(rig.paths.gpioDir + "/gpio236/value", "1");
    rig.rounds();
    // Works because the failed switch was undone: had the night flag stayed set, the loop would
    // have seen nothing left to do.
    EXPECT_TRUE(rig.ns->isNight());
    EXPECT_EQ(rig.gpio(236), "0");
}

TEST(IspLightSensor, ReadsTheRunningProcessorsLevel) {
    // The simulated processor is shared by the whole process, so it is reset here and again at the
    // end.
    mediakit_test::reset();
    IspLightSensor sensor;
    mediakit_test::setLightValue(377);
    // Not started: the processor has no context yet.
    EXPECT_EQ(sensor.getLightValue(), -1);
    MPP_SYS_CONF_S conf{};
    conf.nAlignWidth = 32;
    ASSERT_EQ(AW_MPI_SYS_SetConf(&conf), 0);
    ASSERT_EQ(AW_MPI_SYS_Init(), 0);
    ASSERT_EQ(ispKitInit(), 0);
    ASSERT_EQ(ispKitRun(0), 0);
    EXPECT_EQ(sensor.getLightValue(), 377);
    mediakit_test::setLightValue(12);
    // The second value shows that the sensor asks each time and does not keep the first answer.
    EXPECT_EQ(sensor.getLightValue(), 12);
    ASSERT_EQ(ispKitStop(0), 0);
    EXPECT_EQ(sensor.getLightValue(), -1);
    mediakit_test::reset();
}

}  // namespace
