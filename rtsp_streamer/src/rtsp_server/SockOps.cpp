/*
 * Thin wrappers over the system calls for IPv4 sockets. They keep no state and own no descriptor;
 * the caller does, and of these functions only closeSocket ends one. The option setters return
 * nothing, whereas the functions that bind or read addresses show failure in their result.
 */
#include "SockOps.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace SockOps {

bool bindAddress(int fd, const std::string& ip, uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // inet_pton, not inet_addr: a bad text must fail instead of meaning 255.255.255.255.
    if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) return false;
    return ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
}

void setNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL, 0);
    // F_SETFL replaces the whole set of status flags, so the present ones are read first and kept.
    // If they cannot be read, nothing is set.
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

static void setIntOption(int fd, int level, int name, int value) {
    ::setsockopt(fd, level, name, &value, sizeof(value));
}

void setReuseAddress(int fd) { setIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1); }
void setReusePort(int fd) { setIntOption(fd, SOL_SOCKET, SO_REUSEPORT, 1); }
void setKeepAlive(int fd) { setIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1); }
void setSendBufferSize(int fd, int bytes) { setIntOption(fd, SOL_SOCKET, SO_SNDBUF, bytes); }

std::string localIp(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    char text[INET_ADDRSTRLEN] = {0};
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET ||
        ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof(text)) == nullptr)
        return "127.0.0.1";
    return text;
}

bool peerIsOwnAddress(int fd) {
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t localLen = sizeof(local);
    socklen_t peerLen = sizeof(peer);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 || local.sin_family != AF_INET)
        return false;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0 || peer.sin_family != AF_INET)
        return false;
    // Both values are in network byte order, so they compare without conversion. Ports play no
    // part.
    return local.sin_addr.s_addr == peer.sin_addr.s_addr;
}

int peerAddress(int fd, sockaddr_in& address) {
    socklen_t len = sizeof(address);
    int r = ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &len);
    // A peer of another family counts as a failure although getpeername succeeded, so errno does
    // not explain this -1.
    if (r == 0 && address.sin_family != AF_INET) return -1;
    return r;
}

void closeSocket(int fd) { ::close(fd); }

}  // namespace SockOps
