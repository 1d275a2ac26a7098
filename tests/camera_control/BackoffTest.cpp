// Reconnection timing of the channel. Slow by nature (the back-off table adds up to
// about 20 s per scenario), so it lives apart from the other channel tests.
#include <algorithm>
#include <thread>

#include "ChannelFixture.h"

namespace {

using namespace cctest;
using nlohmann::json;

// "Not-First time schedule..." must not pass for it.
const char* const kFirst = "[Information] First time schedule...";

size_t countLines(const orvtest::LogCapture& log, const std::string& needle) {
    size_t n = 0;
    for (const auto& l : log.lines()) n += l.find(needle) != std::string::npos;
    return n;
}

// A gap of the back-off table: never shorter than the table delay. The upper bound
// (the delay plus its 50 % jitter) only catches a wait far beyond the table: how long
// the failure takes to show is the machine's business, and a busy machine under a
// thread checker stretches it by seconds.
void expectGap(std::chrono::milliseconds gap, std::chrono::milliseconds delay, size_t index) {
    SCOPED_TRACE("gap " + std::to_string(index) + ": " + std::to_string(gap.count()) + " ms for " +
                 std::to_string(delay.count()) + " ms");
    EXPECT_GE(gap, delay - 50ms);
    EXPECT_LE(gap, delay * 3 / 2 + 5s);
}

std::chrono::milliseconds ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d); }

// Every attempt fails at once (the name does not resolve): the channel walks the whole
// table by itself and only then reports the error.
TEST_F(ChannelTest, FailedAttemptsWalkTheTableThenReportTheError) {
    settings().set("server_addr", "camera-control.invalid");
    settings().set("server_port", "443");
    const std::string attempt = "Connect via info returned with invalid web socket.";
    CameraControl channel;
    channel.connect();
    ASSERT_TRUE(orvtest::waitFor([&] { return log.contains(" schedule..."); }, 5s));
    const bool first = log.contains(kFirst);
    // The first attempt of the process goes at once; a later channel starts the table.
    std::vector<std::chrono::milliseconds> delays = {1000ms, 2000ms, 3000ms, 4000ms, 5000ms, 5000ms};
    if (first) delays.insert(delays.begin(), 0ms);
    std::vector<Clock::time_point> at;
    auto last = Clock::now();
    for (size_t i = 0; i < delays.size(); ++i) {
        ASSERT_TRUE(orvtest::waitFor([&] { return countLines(log, attempt) > i; }, 15s)) << "attempt " << i;
        const auto now = Clock::now();
        expectGap(ms(now - last), delays[i], i);
        last = now;
        if (i + 1 < delays.size()) {
            EXPECT_FALSE(channel.connectionError) << "error reported before the last attempt";
        }
    }
    ASSERT_TRUE(orvtest::waitFor([&] { return channel.connectionError.load(); }, 2s));
    // Nothing more is tried until the control object asks again.
    std::this_thread::sleep_for(6s);
    EXPECT_EQ(countLines(log, attempt), delays.size());
    EXPECT_FALSE(channel.connected);
}

// The server is away (connections refused, reported by the library) and comes back:
// each call of connect waits its turn of the table, and the channel reconnects.
TEST_F(ChannelTest, RefusedAttemptsBackOffAndTheChannelReconnects) {
    orvtest::TempDir dir;
    const std::string hosts = dir.file("hosts");
    // Until the server "comes back", localhost leads to an address nobody listens on.
    orvtest::writeFile(hosts, "127.0.0.2 localhost\n");
    ASSERT_EQ(orvtest::run({"/bin/mount", "--bind", hosts, "/etc/hosts"}), 0);
    orvtest::WsPeer peer(peerOptions(json::array()));
    pointAt(peer);
    CameraControl channel;

    // The channel's own count of retries: capped at 4 before each scheduled attempt.
    const std::chrono::milliseconds table[] = {1000ms, 2000ms, 3000ms, 4000ms, 5000ms};
    unsigned counter = 0;
    for (size_t i = 0; i < 8; ++i) {
        const auto start = Clock::now();
        channel.connect();
        EXPECT_FALSE(channel.connectionError);
        ASSERT_TRUE(orvtest::waitFor([&] { return channel.connectionError.load(); }, 15s)) << "attempt " << i;
        std::chrono::milliseconds delay = 0ms;
        if (i > 0 || !log.contains(kFirst)) {
            counter = std::min(counter, 4u);
            delay = table[counter++];
        }
        expectGap(ms(Clock::now() - start), delay, i);
    }
    EXPECT_EQ(peer.acceptedCount(), 0u);
    EXPECT_TRUE(log.contains("RetryCounter: 5"));

    orvtest::writeFile(hosts, "127.0.0.1 localhost\n");
    const auto start = Clock::now();
    channel.connect();
    ASSERT_TRUE(orvtest::waitFor([&] { return channel.connected.load(); }, 15s));
    expectGap(ms(Clock::now() - start), 5000ms, 8);
    EXPECT_FALSE(channel.connectionError);
    EXPECT_TRUE(orvtest::waitFor([&] { return peer.acceptedCount() == 1u; }, 10s));
    orvtest::run({"/bin/umount", "/etc/hosts"});
}

}  // namespace
