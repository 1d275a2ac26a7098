// An owned TCP listening socket.
#pragma once

#include <cstdint>
#include <string>

class SocketHandle {
public:
    SocketHandle() = default;
    ~SocketHandle();
    SocketHandle(const SocketHandle&) = delete;
    SocketHandle& operator=(const SocketHandle&) = delete;

    int create();
    bool bind(const std::string& ip, uint16_t port);
    bool listen(int backlog);
    // The accepted descriptor (non-blocking, close-on-exec) or -1 with errno set.
    int accept();
    void close();

    int fd = -1;
};
