/*
 * Sets up both ends of one loopback negotiation. The Harness stores the signature setting, gives
 * WpaSupplicant paths inside its own temporary folder, and start() builds an EdgeNegotiator
 * sharing that supplicant. EdgePeer launches the Python script, and its port is what a test passes
 * to start(). What happened is then read back by polling the negotiator or from files the child
 * programs leave: the recorded request, the network list and the pid file.
 */
#include "EdgeHarness.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

#include "DevicePaths.h"
#include "PersistenceManager.h"

namespace edgetest {

const char* const kSignature = "Zq7#p";

EdgePeer::EdgePeer(const std::string& mode, const std::string& reply, size_t splitAt)
    : recordPath_(dir_.file("request.bin")) {
    std::vector<std::string> argv{orvtest::systemPython(), orvtest::testSourceDir() + "/edge/edge_peer.py",
                                  "--mode", mode, "--record", recordPath_};
    if (!reply.empty()) {
        argv.push_back("--reply-hex");
        // Passed as hex because a reply can hold NUL bytes, and a NUL would end a command-line
        // argument early.
        argv.push_back(hex(reply));
    }
    if (splitAt != 0) {
        argv.push_back("--split-at");
        argv.push_back(std::to_string(splitAt));
    }
    process_ = std::make_unique<orvtest::PeerProcess>(argv, "READY ");
    // "READY " is six characters long, so "READY 40123" yields port 40123; std::stoi throws if no
    // number follows.
    port_ = static_cast<uint16_t>(std::stoi(process_->readyLine().substr(6)));
}

std::optional<std::string> EdgePeer::request() const {
    struct stat st {};
    // No file gives nullopt, while an empty file gives an empty string, so a test can tell
    // "nothing recorded yet" from "a request of zero bytes".
    if (::stat(recordPath_.c_str(), &st) != 0) return std::nullopt;
    return orvtest::readFile(recordPath_);
}

bool EdgePeer::waitRequest(std::chrono::milliseconds limit) const {
    return orvtest::waitFor([&] { return request().has_value(); }, limit);
}

Harness::Harness(const std::string& scenario)
    : fifoEnv_("ORV_WPA_FIFO", dir_.file("wifi_connect_fifo")),
      scenarioEnv_("ORV_WPA_SCENARIO", scenario),
      onStopEnv_("ORV_WPA_ON_STOP", "0") {
    PersistenceManager::getInstance().set("edge_signature", kSignature);
    WpaSupplicant::Paths paths;
    // Must be the same file as ORV_WPA_FIFO above, or the two ends would use different pipes.
    paths.fifoPath = dir_.file("wifi_connect_fifo");
    paths.configPath = dir_.file("wpa_supplicant.conf");
    paths.pidPath = pidPath();
    paths.program = orv::systemProgram("wpa_supplicant");
    supplicant = std::make_shared<WpaSupplicant>(paths);
}

std::unique_ptr<EdgeNegotiator> Harness::start(uint16_t port, const std::string& edgeMac,
                                               std::chrono::milliseconds receiveTimeout) {
    EdgeNegotiator::Options options;
    options.port = port;
    options.receiveTimeout = receiveTimeout;
    return std::make_unique<EdgeNegotiator>(edgeMac, "aa:bb", "cc:dd", "subscriber-token", supplicant, options);
}

bool Harness::awaitResult(EdgeNegotiator& negotiator, EdgeNegotiationResult& out, std::chrono::milliseconds limit) {
    return orvtest::waitFor([&] { return negotiator.getNegotiationResult(out); }, limit);
}

std::vector<std::string> Harness::networks() const {
    std::vector<std::string> out;
    std::istringstream in(orvtest::readFile(dir_.file("run/wpa_supplicant.wlan0.networks")));
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

bool Harness::supplicantStarted() const { return supplicantPid() > 0; }

int Harness::supplicantPid() const {
    std::string text = orvtest::readFile(pidPath());
    if (text.empty()) return -1;
    return std::atoi(text.c_str());
}

bool processAlive(int pid) {
    if (pid <= 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all;
    if (!std::getline(stat, all)) return false;
    // The name in parentheses may itself contain ")", so the last one counts: in "42 (a) b) S 1"
    // it is at index 8 and the state letter at 10.
    size_t close = all.rfind(')');
    return close != std::string::npos && close + 2 < all.size() && all[close + 2] != 'Z';
}

}  // namespace edgetest
