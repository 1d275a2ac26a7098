// The host simulation folder as the daemon sees it (this test links the same switch
// as the daemon): the scene on every capture, motion, light, the motor stall, and
// the wpa_supplicant stand-in's Wi-Fi outcomes. Runs with a private device root.
#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "DevicePaths.h"
#include "HostSim.h"
#include "KitTestHelpers.h"
#include "Process.h"
#include "SimulatedSsp.h"
#include "SspDevice.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;

// Files of the simulation folder lie under the private device root, not under the machine's own
// root.
std::string simFile(const std::string& name) { return orv::devicePath("/sim/" + name); }

// The text is written under another name and then renamed over the real one. The simulation may
// look at any moment, and this way it finds the old or the new text, never half of it.
void writeSim(const std::string& name, const std::string& text) {
    orvtest::makeDirs(orv::devicePath("/sim"));
    orvtest::writeFile(simFile(name) + ".tmp", text);
    ASSERT_EQ(::rename((simFile(name) + ".tmp").c_str(), simFile(name).c_str()), 0);
}

// Longer than the folder's 200 ms re-check.
void settle() { std::this_thread::sleep_for(300ms); }

// Each test gets a fresh capture pipe. The folder is removed afterwards, because a motion or light
// file left behind would change the next test's scene.
class HostSimScene : public ::testing::Test {
protected:
    static constexpr int kW = 640, kH = 360;
    void SetUp() override {
        ASSERT_TRUE(orv_host_sim::enabled());
        mediakit_test::reset();
        MPP_SYS_CONF_S conf{};
        conf.nAlignWidth = 32;
        AW_MPI_SYS_SetConf(&conf);
        ASSERT_EQ(0, AW_MPI_SYS_Init());
        kittest::openPipe(0, kW, kH, 20);
    }
    void TearDown() override {
        mediakit_test::reset();
        ::system(("rm -rf " + orv::devicePath("/sim")).c_str());
    }
    // Returns a copy of the brightness plane, 640 * 360 = 230400 bytes. It is copied before the
    // frame is released, since the buffer goes back to the pipe then. The width is a multiple of
    // the 32 set in SetUp, so the rows are taken as one block.
    std::vector<uint8_t> luma() {
        VIDEO_FRAME_INFO_S f{};
        // A check that does not return, because an ASSERT cannot be used in a function with a
        // result.
        EXPECT_EQ(0, AW_MPI_VI_GetFrame(0, 0, &f, 1000));
        std::vector<uint8_t> y(static_cast<uint8_t*>(f.virAddr[0]), static_cast<uint8_t*>(f.virAddr[0]) + kW * kH);
        AW_MPI_VI_ReleaseFrame(0, 0, &f);
        return y;
    }
    // What zbar reads in the picture the capture delivers ("" for nothing).
    std::string decode() {
        // The plane is saved as a binary grey picture and given to the zbarimg program, whose
        // first line of output is the payload. With no code found the output is empty, and so is
        // the result.
        orvtest::TempDir dir;
        const std::vector<uint8_t> y = luma();
        std::string pgm = "P5\n" + std::to_string(kW) + " " + std::to_string(kH) + "\n255\n";
        pgm.append(reinterpret_cast<const char*>(y.data()), y.size());
        orvtest::writeFile(dir.file("frame.pgm"), pgm);
        const orv::ProcessResult r = orv::runProcess({"zbarimg", "-q", "--raw", dir.file("frame.pgm")});
        return r.output.substr(0, r.output.find('\n'));
    }
};

TEST_F(HostSimScene, BlankStillSceneWithoutTheFolder) {
    // The default scene can be tested only if no earlier test left the folder behind.
    ASSERT_NE(access(orv::devicePath("/sim").c_str(), F_OK), 0);
    const std::vector<uint8_t> first = luma();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(luma(), first) << "nothing moves";
    EXPECT_EQ(decode(), "");
}

// Motion is switched off before the still check and the code, so the comparison of two frames 200
// ms apart shows the effect of that file alone.
TEST_F(HostSimScene, MotionAndQrCodeFollowTheFolder) {
    writeSim("motion", "1\n");
    settle();
    const std::vector<uint8_t> a = luma();
    std::this_thread::sleep_for(200ms);
    EXPECT_NE(luma(), a) << "a moving object";
    writeSim("motion", "0");
    settle();
    const std::vector<uint8_t> b = luma();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(luma(), b) << "still again";

    const std::string payload = R"({"network":{"ssid":"TestNet","wpa":false},"token":"tok"})";
    // Made under a temporary name and renamed, so the capture never loads a half-written picture.
    ASSERT_EQ(orvtest::run({"qrencode", "-s", "6", "-o", simFile("qr.png.tmp"), payload}), 0);
    ASSERT_EQ(::rename(simFile("qr.png.tmp").c_str(), simFile("qr.png").c_str()), 0);
    settle();
    EXPECT_EQ(decode(), payload);
    ::unlink(simFile("qr.png").c_str());
    settle();
    EXPECT_EQ(decode(), "");
}

TEST_F(HostSimScene, LightLevel) {
    // The light value is asked for only while the processor runs.
    ASSERT_EQ(0, ispKitInit());
    ASSERT_EQ(0, ispKitRun(0));
    EXPECT_EQ(ispKitGetLightValue(0), 500) << "daylight by default";
    writeSim("light", "42");
    settle();
    EXPECT_EQ(ispKitGetLightValue(0), 42);
    ispKitStop(0);
    ispKitExit();
}

TEST(HostSimMotor, StallHoldsAMoveUntilCleared) {
    const std::string path = "/test/hostsim-ssp";
    SimulatedSsp::Config config;
    // Short enough that a move without the stall would be over well within the 300 ms waited
    // below.
    config.initTime = 50ms;
    auto ssp = SimulatedSsp::attach(path, config);
    writeSim("motor", "stall");
    settle();
    ASSERT_EQ(ssp->handleIoctl(SSP_INIT_POSITION, nullptr), 0);
    std::this_thread::sleep_for(300ms);
    short revents = 0;
    // The return value tells only that the poll worked. Whether the motor is ready is in revents,
    // which stays 0 while the move goes on.
    ASSERT_EQ(ssp->handlePoll(POLLOUT, &revents, 0), 0);
    EXPECT_EQ(revents, 0) << "a stalled motor never ends its move";
    writeSim("motor", "");
    settle();
    // The move ends once the stall is cleared, without a second start command.
    ASSERT_EQ(ssp->handlePoll(POLLOUT, &revents, 500), 0);
    EXPECT_EQ(revents, POLLOUT);
    SimulatedSsp::detach(path);
    ::system(("rm -rf " + orv::devicePath("/sim")).c_str());
}

// The wpa_supplicant stand-in reads "wifi" at each start and writes what the system's
// connection script would into the pipe.
class HostSimWifi : public ::testing::Test {
protected:
    orvtest::TempDir dir;
    std::string fifo = dir.file("fifo");
    int reader = -1;
    void SetUp() override {
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        // Opened without blocking, it does not wait for a writer, and reads return at once when
        // the pipe is empty. It is open before the supplicant starts, so there is a reader for its
        // first report.
        reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        ::setenv("ORV_WPA_FIFO", fifo.c_str(), 1);
        orvtest::writeFile(dir.file("wpa.conf"), "ctrl_interface=/var/wpa_supplicant\n\nnetwork={\n\tssid=\"TestNet\"\n"
                                                 "\tkey_mgmt=NONE\n\tpriority=0\n}\n");
    }
    void TearDown() override {
        // Comes before the pipe is closed, so the supplicant still has a reader for its last
        // report.
        stop();
        ::close(reader);
        ::unsetenv("ORV_WPA_FIFO");
        ::system(("rm -rf " + orv::devicePath("/sim")).c_str());
    }
    // With -B the program goes on in the background, so run returns early and its exit status
    // tells only whether the start was accepted.
    int start() {
        return orvtest::run({orv::systemProgram("wpa_supplicant"), "-d", "-D", "nl80211", "-c", dir.file("wpa.conf"),
                             "-i", "wlan0", "-P", dir.file("wpa.pid"), "-B"});
    }
    void stop() {
        // An empty text means that nothing is running, as after an earlier stop or a refused
        // start, and no signal is sent. Otherwise the removal of the pid file is the sign that the
        // process has finished.
        const std::string pid = orvtest::readFile(dir.file("wpa.pid"));
        if (!pid.empty()) ::kill(std::stoi(pid), SIGTERM);
        orvtest::waitFor([&] { return access(dir.file("wpa.pid").c_str(), F_OK) != 0; }, 5s);
    }
    // Tries again until something arrives and returns "" if the time runs out. One read may hold
    // two reports written close together, so a leftover has to be read away before the next case.
    std::string next(std::chrono::milliseconds timeout) {
        std::string got;
        orvtest::waitFor(
            [&] {
                char buf[256];
                const ssize_t n = ::read(reader, buf, sizeof(buf));
                if (n > 0) got.assign(buf, size_t(n));
                return n > 0;
            },
            timeout);
        return got;
    }
};

TEST_F(HostSimWifi, OutcomesFromTheFolder) {
    writeSim("wifi", "connect 127.0.10.2");
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(next(5s), "1:127.0.10.2");
    // A lost network while it runs: "0" once.
    writeSim("wifi", "lose");
    EXPECT_EQ(next(5s), "0");
    stop();
    next(1s);  // the stop's own "0"

    writeSim("wifi", "fail");
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(next(5s), "0");
    stop();
    // Also takes up whatever the stop wrote, so it is not read as the answer of the next case.
    next(1s);

    writeSim("wifi", "silent");
    ASSERT_EQ(start(), 0);
    // The start was accepted, yet no report comes in 2.5 seconds: neither a connection nor a
    // failure.
    EXPECT_EQ(next(2500ms), "");
    stop();
    next(1s);

    writeSim("wifi", "badconfig");
    EXPECT_NE(start(), 0) << "refuses its configuration like the real one";
    // A refused start must leave no pid file, or stop would signal a process that is not there.
    EXPECT_NE(access(dir.file("wpa.pid").c_str(), F_OK), 0);
}

}  // namespace
