// The local ports from which this process's register tunnel connects to its own RTSP
// server. The server never times out or evicts the tunnel's connection (it waits idle
// for its far end as long as it must) and tells it by its port, never by its address
// alone: every local viewer shares the loopback address. The RTSP server knows nothing
// of the tunnel; whoever publishes the camera's stream hands it isClaimed as its check
// (TcpServerBase::setTunnelPortCheck).
//
// The tunnel binds its socket to a port of its own before it connects and claims that
// port until the socket closes. While the socket holds the port, no other socket of
// this machine can connect from it, so no other client can pass for the tunnel.
#pragma once

#include <cstdint>

class TunnelConnectionRegistry {
public:
    // Holds one claim on a port; released when destroyed or replaced.
    class Claim {
    public:
        Claim() = default;
        explicit Claim(uint16_t port);
        ~Claim();
        Claim(Claim&& other) noexcept;
        Claim& operator=(Claim&& other) noexcept;
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;

        void release();
        uint16_t port() const { return port_; }

    private:
        uint16_t port_ = 0;
    };

    // True while some claim holds the port (0 never is).
    static bool isClaimed(uint16_t port);
};
