// The pan/tilt motor driver "/dev/ssp" as the daemon sees it: four ioctl requests,
// two records and a readiness rule. The camera build maps these calls straight to
// the system calls; the host build routes them to a simulated driver.
#pragma once

#include <poll.h>
#include <stdint.h>

// Request numbers: type byte 0x6D, no size or direction bits.
constexpr unsigned long SSP_GET_POSITION = 0x6D01;
constexpr unsigned long SSP_MOVE = 0x6D02;
constexpr unsigned long SSP_STOP = 0x6D03;
constexpr unsigned long SSP_INIT_POSITION = 0x6D06;

// Direction codes of a move.
constexpr int32_t SSP_DIR_DOWN = 1;
constexpr int32_t SSP_DIR_UP = 2;
constexpr int32_t SSP_DIR_RIGHT = 3;
constexpr int32_t SSP_DIR_LEFT = 4;

// Argument of SSP_GET_POSITION, filled by the driver.
struct SspPosition {
    int32_t x;
    int32_t y;
};

// Argument of SSP_MOVE: nine 32-bit words, host byte order.
struct SspMoveRecord {
    int32_t reserved0;
    int32_t reserved1;
    int32_t direction;  // SSP_DIR_*
    int32_t speed;      // 1 to 10
    int32_t reserved4[4];
    int32_t steps;  // greater than 0
};
static_assert(sizeof(SspMoveRecord) == 36, "move record is 36 bytes");

// open/ioctl/poll/close of the motor device. Same contract as the system calls:
// -1 with errno on failure. A device is ready for a request when poll reports POLLOUT.
int ssp_open(const char* path, int flags);
int ssp_ioctl(int fd, unsigned long request, void* arg);
int ssp_poll(struct pollfd* fds, nfds_t count, int timeoutMs);
int ssp_close(int fd);
