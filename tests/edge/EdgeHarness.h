// The edge negotiation as a camera meets it on loopback: the host stand-in of
// wpa_supplicant reporting the connection through its named pipe, and the Python edge
// device listening on 127.0.0.1 (the address the stand-in reports).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "EdgeNegotiator.h"
#include "TestKit.h"
#include "TestSupport.h"
#include "WpaSupplicant.h"

namespace edgetest {

// The signature provisioned in each test's private boot environment.
extern const char* const kSignature;

using orvtest::hex;
using orvtest::ScopedEnv;

// tests/edge/edge_peer.py; see the script for the modes.
class EdgePeer {
public:
    EdgePeer(const std::string& mode, const std::string& reply = "", size_t splitAt = 0);
    uint16_t port() const { return port_; }
    // The request bytes the peer received, once it has read them.
    std::optional<std::string> request() const;
    bool waitRequest(std::chrono::milliseconds limit) const;

private:
    orvtest::TempDir dir_;
    std::string recordPath_;
    std::unique_ptr<orvtest::PeerProcess> process_;
    uint16_t port_ = 0;
};

// A private boot environment holding the signature, the captured log, and a supplicant
// whose pipe, configuration and pid file live in a folder of the test's own.
class Harness {
public:
    // scenario: what the supplicant stand-in writes into the pipe once started.
    explicit Harness(const std::string& scenario = "send 1:127.0.0.1");

    std::unique_ptr<EdgeNegotiator> start(uint16_t port, const std::string& edgeMac = "AB12",
                                          std::chrono::milliseconds receiveTimeout = std::chrono::seconds(10));
    // Polls the negotiator as the set-up state does until it hands over its result.
    static bool awaitResult(EdgeNegotiator& negotiator, EdgeNegotiationResult& out,
                            std::chrono::milliseconds limit = std::chrono::seconds(90));
    // What the stand-in's real configuration parser found, one line per network.
    std::vector<std::string> networks() const;
    // The stand-in started and is waiting in the background.
    bool supplicantStarted() const;
    // The pid the stand-in wrote, or -1.
    int supplicantPid() const;
    std::string pidPath() const { return dir_.file("run/wpa_supplicant.wlan0.pid"); }

private:
    orvtest::ScopedBootEnv env_;
    orvtest::TempDir dir_;
    ScopedEnv fifoEnv_;
    ScopedEnv scenarioEnv_;
    ScopedEnv onStopEnv_;

public:
    // Declared last: gone before the log, the folder and the environment it uses.
    orvtest::LogCapture log;
    std::shared_ptr<WpaSupplicant> supplicant;
};

// True while a process with this pid exists and is not a zombie.
bool processAlive(int pid);

}  // namespace edgetest
