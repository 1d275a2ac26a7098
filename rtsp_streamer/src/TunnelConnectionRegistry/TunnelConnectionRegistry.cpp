/*
 * Counts the claims on each port in one process-wide map guarded by sMutex. A Claim adds one when
 * built and gives it back once, on release or destruction; port 0 means it holds nothing.
 */
#include "TunnelConnectionRegistry.h"

#include <map>
#include <mutex>

namespace {
std::mutex sMutex;
// Port -> number of claims (a tunnel that replaces its socket may overlap briefly).
std::map<uint16_t, unsigned> sClaims;
}  // namespace

TunnelConnectionRegistry::Claim::Claim(uint16_t port) : port_(port) {
    if (port_ == 0) return;
    std::lock_guard<std::mutex> lock(sMutex);
    ++sClaims[port_];
}

TunnelConnectionRegistry::Claim::~Claim() { release(); }

// The count stays unchanged; zeroing the source keeps its destructor from giving the claim back
// too.
TunnelConnectionRegistry::Claim::Claim(Claim&& other) noexcept : port_(other.port_) { other.port_ = 0; }

TunnelConnectionRegistry::Claim& TunnelConnectionRegistry::Claim::operator=(Claim&& other) noexcept {
    if (this != &other) {
        release();
        port_ = other.port_;
        other.port_ = 0;
    }
    return *this;
}

void TunnelConnectionRegistry::Claim::release() {
    if (port_ == 0) return;
    std::lock_guard<std::mutex> lock(sMutex);
    auto it = sClaims.find(port_);
    // The entry goes with its last claim, because isClaimed tests presence alone: after one of two
    // releases the count is 1 and the port stays claimed.
    if (it != sClaims.end() && --it->second == 0) sClaims.erase(it);
    port_ = 0;
}

bool TunnelConnectionRegistry::isClaimed(uint16_t port) {
    if (port == 0) return false;
    std::lock_guard<std::mutex> lock(sMutex);
    return sClaims.count(port) != 0;
}
