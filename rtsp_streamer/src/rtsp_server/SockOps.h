// Small IPv4 socket helpers shared by the TCP layer and the RTP sender.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace SockOps {

// false when the text is not a dotted IPv4 address or bind fails.
bool bindAddress(int fd, const std::string& ip, uint16_t port);
void setNonBlocking(int fd);
void setReuseAddress(int fd);
void setReusePort(int fd);
void setKeepAlive(int fd);
void setSendBufferSize(int fd, int bytes);
// Address of the socket's own end; "127.0.0.1" when it cannot be read.
std::string localIp(int fd);
// getpeername result; fills address with the peer's IPv4 end.
int peerAddress(int fd, sockaddr_in& address);
// True when the peer of a connected IPv4 socket has the address of its own end, which
// only a program on this machine can have.
bool peerIsOwnAddress(int fd);
void closeSocket(int fd);

}  // namespace SockOps
