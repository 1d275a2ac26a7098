/*
 * Checks the simulated driver on its own, so that the controller tests can rely on its answers.
 * Device attaches a simulator to a private path, opens it and turns each request into 0 or an
 * errno value. The tests follow the order the driver demands: initialise, wait until poll reports
 * it ready, then move or read the position.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>

#include "SimulatedSsp.h"
#include "SspDevice.h"
#include "TestSupport.h"

namespace {

struct Device {
    orvtest::TempDir dir;
    std::string path = dir.file("ssp");
    std::shared_ptr<SimulatedSsp> sim;
    int fd = -1;
    explicit Device(SimulatedSsp::Config c) {
        sim = SimulatedSsp::attach(path, c);
        fd = ssp_open(path.c_str(), O_RDWR);
    }
    // The descriptor is closed before the simulator behind it is detached.
    ~Device() {
        if (fd >= 0) ssp_close(fd);
        SimulatedSsp::detach(path);
    }
    int ioctl(unsigned long req, void* arg) { return ssp_ioctl(fd, req, arg) == 0 ? 0 : errno; }
    int move(int32_t dir, int32_t speed, int32_t steps) {
        // Zeroed as a whole, because a record with a nonzero reserved field is refused with
        // EINVAL.
        SspMoveRecord r{};
        r.direction = dir;
        r.speed = speed;
        r.steps = steps;
        return ioctl(SSP_MOVE, &r);
    }
    bool ready(int timeoutMs = 0) {
        // With the default timeout of 0 this only asks for the present state and does not wait.
        pollfd p{fd, POLLOUT, 0};
        return ssp_poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLOUT);
    }
};

SimulatedSsp::Config slowDriver() {
    SimulatedSsp::Config c;
    // Slow enough to be caught in the act: 100 steps take 100 ms, so the EBUSY checks run while
    // the move is still going on.
    c.stepsPerSecond = 1000;
    c.initTime = std::chrono::milliseconds(50);
    return c;
}

TEST(SimulatedSsp, RefusesRequestsOutOfOrder) {
    Device d(slowDriver());
    ASSERT_GE(d.fd, 0);
    SspPosition pos{};
    EXPECT_EQ(d.ioctl(SSP_GET_POSITION, &pos), EIO);  // before initialisation
    EXPECT_EQ(d.move(SSP_DIR_RIGHT, 9, 10), EIO);
    EXPECT_EQ(d.ioctl(SSP_INIT_POSITION, nullptr), 0);
    EXPECT_FALSE(d.ready());
    EXPECT_EQ(d.ioctl(SSP_INIT_POSITION, nullptr), EBUSY);
    EXPECT_EQ(d.ioctl(SSP_GET_POSITION, &pos), EBUSY);
    EXPECT_TRUE(d.ready(5000));
    EXPECT_EQ(d.ioctl(SSP_GET_POSITION, &pos), 0);
    EXPECT_EQ(pos.x, 0);
    EXPECT_EQ(pos.y, 0);
    // Bad records.
    EXPECT_EQ(d.move(0, 9, 10), EINVAL);
    EXPECT_EQ(d.move(5, 9, 10), EINVAL);
    EXPECT_EQ(d.move(SSP_DIR_RIGHT, 0, 10), EINVAL);
    EXPECT_EQ(d.move(SSP_DIR_RIGHT, 11, 10), EINVAL);
    EXPECT_EQ(d.move(SSP_DIR_RIGHT, 9, 0), EINVAL);
    // After initialisation x is 0, so even one step to the left leaves the range.
    EXPECT_EQ(d.move(SSP_DIR_LEFT, 9, 1), ERANGE);  // beyond the end stop
    SspMoveRecord dirty{};
    dirty.direction = SSP_DIR_UP;
    dirty.speed = 1;
    dirty.steps = 1;
    dirty.reserved4[2] = 7;
    EXPECT_EQ(d.ioctl(SSP_MOVE, &dirty), EINVAL);
    EXPECT_EQ(d.ioctl(0x6D09, nullptr), ENOTTY);
    // A move takes its time at the fixed rate; the position is read once it has ended.
    EXPECT_EQ(d.move(SSP_DIR_RIGHT, 9, 100), 0);
    EXPECT_FALSE(d.ready());
    EXPECT_EQ(d.move(SSP_DIR_UP, 9, 100), EBUSY);
    EXPECT_TRUE(d.ready(5000));
    EXPECT_EQ(d.ioctl(SSP_GET_POSITION, &pos), 0);
    EXPECT_EQ(pos.x, 100);
    EXPECT_EQ(d.sim->requestLog(), (std::vector<std::string>{"6D06", "6D01", "move(3,9,100)", "6D01"}));
    // Each request above that returned an error counts once, two before initialisation, two during
    // it, eight bad ones and one during the move. The request log has the accepted ones only.
    EXPECT_EQ(d.sim->refusals().size(), 13u);
}

TEST(SimulatedSsp, StopEndsTheMoveWhereItIs) {
    Device d(slowDriver());
    d.ioctl(SSP_INIT_POSITION, nullptr);
    ASSERT_TRUE(d.ready(5000));
    d.sim->setHold(true);
    ASSERT_EQ(d.move(SSP_DIR_UP, 3, 1000), 0);
    // Doubles as running time: 50 ms at 1000 steps per second is about 50 steps, so the position
    // after the stop lies between 0 and 1000.
    EXPECT_FALSE(d.ready(50));
    EXPECT_EQ(d.ioctl(SSP_STOP, nullptr), 0);
    EXPECT_TRUE(d.ready());
    SspPosition pos{};
    EXPECT_EQ(d.ioctl(SSP_GET_POSITION, &pos), 0);
    EXPECT_GT(pos.y, 0);
    EXPECT_LT(pos.y, 1000);
    EXPECT_EQ(d.ioctl(SSP_STOP, nullptr), 0);  // stopping an idle device is harmless
}

TEST(SimulatedSsp, InjectedFaultsAndUnknownDescriptors) {
    Device d(slowDriver());
    d.sim->failNext(SSP_INIT_POSITION, EIO, 2);
    EXPECT_EQ(d.ioctl(SSP_INIT_POSITION, nullptr), EIO);
    EXPECT_EQ(d.ioctl(SSP_INIT_POSITION, nullptr), EIO);
    // Succeeds and does not give EBUSY, so the two failed attempts did not start an
    // initialisation.
    EXPECT_EQ(d.ioctl(SSP_INIT_POSITION, nullptr), 0);
    d.sim->failNextPoll(EINVAL);
    pollfd p{d.fd, POLLOUT, 0};
    EXPECT_EQ(ssp_poll(&p, 1, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    // Calls the driver directly, as Device::ioctl would use its own valid descriptor.
    EXPECT_EQ(ssp_ioctl(-5, SSP_STOP, nullptr), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(ssp_open(d.dir.file("none").c_str(), O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(ssp_open(d.path.c_str(), O_RDONLY), -1);
}

}  // namespace
