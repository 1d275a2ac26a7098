/*
 * Owns one IPv4 TCP socket, used in the order create, bind, listen, accept; close sets fd to -1,
 * so a repeated close or the destructor does nothing more.
 */
#include "SocketHandle.h"

#include <sys/socket.h>
#include <unistd.h>

#include "SockOps.h"

SocketHandle::~SocketHandle() { close(); }

int SocketHandle::create() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return fd;
}

bool SocketHandle::bind(const std::string& ip, uint16_t port) { return SockOps::bindAddress(fd, ip, port); }

bool SocketHandle::listen(int backlog) { return ::listen(fd, backlog) == 0; }

int SocketHandle::accept() { return ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); }

void SocketHandle::close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
}
