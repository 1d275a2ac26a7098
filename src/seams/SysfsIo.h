// Access to sysfs attribute files (GPIO and PWM classes). The camera build maps
// these calls to the system calls; the host build keeps the classes as plain files
// under the device root and acts out what the kernel does on export, unexport and
// attribute stores, so the daemon's writes really take effect and fail as they would.
#pragma once

#include <sys/types.h>

int sysfs_open(const char* path, int flags);
ssize_t sysfs_write(int fd, const void* data, size_t size);
int sysfs_close(int fd);
