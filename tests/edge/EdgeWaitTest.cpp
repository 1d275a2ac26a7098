// The longest wait of the exchange: a supplicant that never reports the link.
#include <gtest/gtest.h>

#include <chrono>

#include "EdgeHarness.h"
#include "EdgeNegotiator.h"
#include "WpaSupplicant.h"

namespace {

using namespace std::chrono_literals;
using edgetest::Harness;
using Clock = std::chrono::steady_clock;

bool pidFileGone(const Harness& h) { return !h.supplicantStarted(); }

// 301 checks 100 ms apart, then the task ends on its own with nothing usable.
TEST(EdgeWaitTest, NoLinkReportEndsTheTaskAfterItsChecks) {
    Harness h("");
    auto begin = Clock::now();
    auto negotiator = h.start(static_cast<uint16_t>(orvtest::freeTcpPort()));
    EdgeNegotiationResult result;
    ASSERT_TRUE(Harness::awaitResult(*negotiator, result, 120s));
    EXPECT_GE(Clock::now() - begin, 29s);
    EXPECT_FALSE(result.valid);
    EXPECT_FALSE(h.log.contains("Negotiating with: "));
    EXPECT_FALSE(h.log.contains("Catched exception"));
    EXPECT_TRUE(h.log.contains("Stopping Edge Negotiator loop"));
    EXPECT_FALSE(h.supplicant->isRunning());
    EXPECT_TRUE(orvtest::waitFor([&] { return pidFileGone(h); }, 10s));
}

// Destroyed while it waits for the link: the destructor returns once the checks are
// over (about 30 s), with the supplicant stopped.
TEST(EdgeWaitTest, DestructionDuringTheLinkWait) {
    Harness h("");
    auto negotiator = h.start(static_cast<uint16_t>(orvtest::freeTcpPort()));
    ASSERT_TRUE(orvtest::waitFor([&] { return h.supplicantStarted(); }, 30s));
    auto begin = Clock::now();
    negotiator.reset();
    EXPECT_LT(Clock::now() - begin, 30s + 5s + 10s + 25s);
    EXPECT_TRUE(h.log.contains("Stopping Edge Negotiator loop"));
    EXPECT_FALSE(h.supplicant->isRunning());
    EXPECT_TRUE(orvtest::waitFor([&] { return pidFileGone(h); }, 10s));
}

}  // namespace
