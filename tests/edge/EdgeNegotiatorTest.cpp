#include <gtest/gtest.h>
#include <dirent.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "EdgeHarness.h"
#include "EdgeNegotiator.h"
#include "PersistenceManager.h"
#include "WpaSupplicant.h"

namespace {

using namespace std::chrono_literals;
using edgetest::EdgePeer;
using edgetest::Harness;
using Clock = std::chrono::steady_clock;

// Compared with the log letter for letter, spelling included. If the two drifted apart, the checks
// that this text is absent would pass without testing anything.
const std::string kCatched = "Catched exception negotiating with edge device: ";

bool fileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The supplicant the negotiator started is stopped again: the flag is down and the
// stand-in has gone (it removes its pid file as it ends).
void expectSupplicantStopped(Harness& h) {
    EXPECT_FALSE(h.supplicant->isRunning());
    // The pid file can outlast the flag for a moment, since the process removes it as it ends, so
    // its removal is polled for rather than checked once.
    EXPECT_TRUE(orvtest::waitFor([&] { return !fileExists(h.pidPath()); }, 10s)) << "supplicant stand-in still runs";
}

void expectNothingSecretLogged(const Harness& h, const std::string& psk) {
    // Takes a single snapshot of the log, so call this after the exchange has written its lines.
    std::string text = h.log.text();
    EXPECT_EQ(text.find(edgetest::kSignature), std::string::npos) << "signature in the log";
    // Searching for an empty string succeeds at position 0, so without this guard an empty key
    // would be reported as leaked.
    if (!psk.empty()) {
        EXPECT_EQ(text.find(psk), std::string::npos) << "key in the log";
    }
}

std::vector<std::string> threadNames() {
    std::vector<std::string> names;
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return names;
    while (dirent* e = ::readdir(dir)) {
        // Skips "." and ".."; the other entries are named after thread ids.
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        // A thread that ends between the directory read and this one has no name left to read and
        // is simply left out.
        if (std::getline(comm, name)) names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

// A JSON object text of exactly `size` bytes holding this network.
std::string paddedReply(size_t size) {
    std::string head = R"({"ssid":"Home","psk":"pw-1024-secret","wpa":true,"hidden":false,"pad":")";
    std::string tail = "\"}";
    // The head has 71 bytes and the tail 2, so a size of 1024 gets 951 fill letters. A size below
    // 73 would wrap the unsigned subtraction and make the string constructor throw.
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(EdgeNegotiatorTest, SendsTheExactRequestAndHandsOverTheNetworkOnce) {
    Harness h;
    // The NUL is appended as a character because a string built from a literal stops before the
    // literal's own terminator.
    EdgePeer peer("reply", std::string(R"({"ssid":"Home","psk":"pw-good-secret","wpa":true,"hidden":false})") + '\0');
    auto negotiator = h.start(peer.port(), "AB12");

    EdgeNegotiationResult result;
    ASSERT_TRUE(Harness::awaitResult(*negotiator, result));
    EXPECT_TRUE(result.valid);
    EXPECT_EQ(result.ssid, "Home");
    EXPECT_EQ(result.psk, "pw-good-secret");
    EXPECT_TRUE(result.wpa);
    EXPECT_FALSE(result.hidden);

    ASSERT_TRUE(peer.request().has_value());
    // A comparison of whole byte strings, so key order, the lack of spaces and the closing NUL all
    // count. The "aa:bb" and "cc:dd" that Harness::start passes in come out as mac and hw_mac.
    EXPECT_EQ(*peer.request(), std::string(R"({"hw_mac":"cc:dd","mac":"aa:bb","signature":"Zq7#p"})") + '\0');

    // The edge device's own network: open, hidden, named after the device, priority 0.
    std::vector<std::string> networks = h.networks();
    ASSERT_EQ(networks.size(), 1u);
    EXPECT_EQ(networks[0], "ssid=" + edgetest::hex("LumenhiveAB12") + " priority=0 scan_ssid=1 key_mgmt=NONE psk=none");
    expectSupplicantStopped(h);

    // Handed over once only.
    try {
        // The first hand-over used up the future, so asking again has to raise no_state instead of
        // returning the old network a second time.
        negotiator->getNegotiationResult(result);
        ADD_FAILURE() << "a second hand-over did not raise";
    } catch (const std::future_error& e) {
        EXPECT_EQ(e.code(), std::future_errc::no_state);
    }

    EXPECT_TRUE(h.log.contains("Starting Edge Negotiator loop"));
    EXPECT_TRUE(h.log.contains("Negotiating with: "));
    // The logged request lacks the signature and the logged reply lacks the psk; otherwise both
    // show the same keys as the real messages.
    EXPECT_TRUE(h.log.contains(R"({"hw_mac":"cc:dd","mac":"aa:bb"})"));
    EXPECT_TRUE(h.log.contains(R"(Received: {"hidden":false,"ssid":"Home","wpa":true})"));
    EXPECT_TRUE(h.log.contains("Stopping Edge Negotiator loop"));
    EXPECT_FALSE(h.log.contains(kCatched));
    expectNothingSecretLogged(h, "pw-good-secret");
    negotiator.reset();
}

// The valid flag selects what is compared: the fields of expected when it is true, the log text in
// error when it is false.
struct ReplyCase {
    const char* name;
    std::string reply;        // bytes the edge device sends
    size_t splitAt;           // sent in two TCP segments, 0.5 s apart, when not 0
    bool valid;
    // Initialised in the order valid, ssid, psk, wpa, hidden.
    EdgeNegotiationResult expected;
    std::string error;        // logged after the "Catched exception" prefix (a prefix of it)
};

std::vector<ReplyCase> replyCases() {
    // Built by count, because converting the literal "\0" to a std::string would give an empty
    // string and the rows would lose their terminator.
    const std::string nul(1, '\0');
    const std::string good = R"({"ssid":"Home","psk":"pw-row-secret","wpa":true,"hidden":false})";
    // Cut after 1024 bytes, this text stops inside the "pad" string, so the parser sees an
    // unterminated string even though the full text is valid JSON.
    const std::string over = paddedReply(1500);
    // The SSID limit is 32 bytes, not 32 letters: 17 letters of two bytes make 34 bytes and must
    // be refused, though a count of letters would let them through.
    std::string accents17;  // 17 letters of two UTF-8 bytes each
    for (int i = 0; i < 17; ++i) accents17 += "\xc3\xa9";
    // The rows pin the limits from both sides: an SSID of 32 bytes passes while 0 and 33 fail, and
    // a text of exactly 1024 bytes passes without a NUL while a longer one is cut. The row with
    // two faults fixes that the ssid is checked before wpa, since only the first fault is
    // reported.
    return {
        {"good network", good + nul, 0, true, {true, "Home", "pw-row-secret", true, false}, ""},
        {"hidden network", R"({"ssid":"Attic","psk":"pw-row-secret","wpa":true,"hidden":true})" + nul, 0, true,
         {true, "Attic", "pw-row-secret", true, true}, ""},
        {"open network", R"({"ssid":"Cafe","psk":"","wpa":false,"hidden":false})" + nul, 0, true,
         {true, "Cafe", "", false, false}, ""},
        {"other keys and bytes after the NUL ignored",
         R"({"x":[1,{"psk":2}],"ssid":"Home","psk":"pw-row-secret","wpa":true,"hidden":false,"v":2})" + nul +
             "trailing garbage",
         0, true, {true, "Home", "pw-row-secret", true, false}, ""},
        {"no NUL, connection left open", good, 0, true, {true, "Home", "pw-row-secret", true, false}, ""},
        {"split into two segments", good + nul, 20, true, {true, "Home", "pw-row-secret", true, false}, ""},
        {"exactly 1024 bytes without NUL", paddedReply(1024), 0, true,
         {true, "Home", "pw-1024-secret", true, false}, ""},
        {"over-long: only the first 1024 bytes are read", over + nul, 0, false, {}, "[json.exception.parse_error.101]"},
        {"not JSON", "hello edge" + nul, 0, false, {}, "[json.exception.parse_error.101]"},
        {"key inside a malformed text", "{\"ssid\":\"Home\",\"psk\":\"pw-row-secret\n\"}" + nul, 0, false, {},
         "[json.exception.parse_error.101]"},
        {"not an object", "[\"Home\",\"pw-row-secret\",true,false]" + nul, 0, false, {},
         "SSID Key not found or with wrong type!"},
        {"a JSON string", "\"Home\"" + nul, 0, false, {}, "SSID Key not found or with wrong type!"},
        {"ssid missing", R"({"psk":"pw-row-secret","wpa":true,"hidden":false})" + nul, 0, false, {},
         "SSID Key not found or with wrong type!"},
        {"ssid a number", R"({"ssid":7,"psk":"pw-row-secret","wpa":true,"hidden":false})" + nul, 0, false, {},
         "SSID Key not found or with wrong type!"},
        {"ssid missing comes before a wrong wpa", R"({"psk":"pw-row-secret","wpa":"yes","hidden":false})" + nul, 0,
         false, {}, "SSID Key not found or with wrong type!"},
        {"psk missing", R"({"ssid":"Home","wpa":true,"hidden":false})" + nul, 0, false, {},
         "PSK Key not found or with wrong type!"},
        {"psk null", R"({"ssid":"Home","psk":null,"wpa":true,"hidden":false})" + nul, 0, false, {},
         "PSK Key not found or with wrong type!"},
        {"wpa missing", R"({"ssid":"Home","psk":"pw-row-secret","hidden":false})" + nul, 0, false, {},
         "WPA Key not found or with wrong type!"},
        {"wpa a string", R"({"ssid":"Home","psk":"pw-row-secret","wpa":"true","hidden":false})" + nul, 0, false, {},
         "WPA Key not found or with wrong type!"},
        {"hidden missing", R"({"ssid":"Home","psk":"pw-row-secret","wpa":true})" + nul, 0, false, {},
         "Hidden Key not found or with wrong type!"},
        {"hidden a number", R"({"ssid":"Home","psk":"pw-row-secret","wpa":true,"hidden":1})" + nul, 0, false, {},
         "Hidden Key not found or with wrong type!"},
        {"empty ssid", R"({"ssid":"","psk":"pw-row-secret","wpa":true,"hidden":false})" + nul, 0, false, {},
         "SSID value has invalid length!"},
        {"ssid of 33 bytes", R"({"ssid":")" + std::string(33, 's') + R"(","psk":"pw-row-secret","wpa":true,"hidden":false})" + nul,
         0, false, {}, "SSID value has invalid length!"},
        {"ssid of 32 bytes", R"({"ssid":")" + std::string(32, 's') + R"(","psk":"pw-row-secret","wpa":true,"hidden":false})" + nul,
         0, true, {true, std::string(32, 's'), "pw-row-secret", true, false}, ""},
        {"ssid of 17 two-byte letters (34 bytes)",
         R"({"ssid":")" + accents17 + R"(","psk":"pw-row-secret","wpa":true,"hidden":false})" + nul,
         0, false, {}, "SSID value has invalid length!"},
    };
}

// Each row against a fresh edge device and supplicant, as the set-up state meets it.
TEST(EdgeNegotiatorTest, ReplyTable) {
    for (const ReplyCase& c : replyCases()) {
        SCOPED_TRACE(c.name);
        Harness h;
        EdgePeer peer("reply", c.reply, c.splitAt);
        // Declared last, so it is destroyed first at the end of each pass. That frees the single
        // negotiator slot before the next row asks for it.
        auto negotiator = h.start(peer.port());
        EdgeNegotiationResult result;
        ASSERT_TRUE(Harness::awaitResult(*negotiator, result));
        EXPECT_EQ(result.valid, c.valid);
        if (c.valid) {
            EXPECT_EQ(result.ssid, c.expected.ssid);
            EXPECT_EQ(result.psk, c.expected.psk);
            EXPECT_EQ(result.wpa, c.expected.wpa);
            EXPECT_EQ(result.hidden, c.expected.hidden);
            EXPECT_FALSE(h.log.contains(kCatched));
        } else {
            // Fields that were read before the fault must not leak out: in the row "hidden
            // missing" the ssid, psk and wpa are all good, yet the result has to stay blank.
            EXPECT_TRUE(result.ssid.empty() && result.psk.empty() && !result.wpa && !result.hidden);
            // Only the start of the message is compared, as the parser adds details such as the
            // position after its error id.
            EXPECT_TRUE(h.log.contains(kCatched + c.error)) << h.log.text();
        }
        expectSupplicantStopped(h);
        // Both keys are searched for because the padded rows carry a different one. The row with a
        // malformed text matters here: a parser message can quote the text it last read, which in
        // that row includes the key.
        expectNothingSecretLogged(h, "pw-row-secret");
        expectNothingSecretLogged(h, "pw-1024-secret");
    }
}

// Failures of the connection itself and of the peer's answer, each with its log line.
TEST(EdgeNegotiatorTest, PeerFailures) {
    struct Row {
        const char* name;
        std::string mode;  // "" for no listener at all
        std::string error;
    };
    // A connection closed without a reply leaves an empty text to parse, so it ends in the same
    // parser error as a reply that is not JSON.
    const std::vector<Row> rows = {
        {"closed without a reply", "close", "[json.exception.parse_error.101]"},
        {"no reply within the receive time-out", "silent", "Error receiving message: Connection timed out"},
        {"connection refused", "", "Connection refused"},
        {"connect time-out through a full backlog", "backlog", "Connect timeout"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Harness h;
        std::unique_ptr<EdgePeer> peer;
        uint16_t port = 0;
        if (row.mode.empty()) {
            // Nothing listens on a port that was just found free, so the connect is refused at
            // once.
            port = static_cast<uint16_t>(orvtest::freeTcpPort());
        } else {
            peer = std::make_unique<EdgePeer>(row.mode);
            port = peer->port();
        }
        // Two seconds instead of the default ten keep the silent row short.
        auto negotiator = h.start(port, "AB12", 2s);
        auto begin = Clock::now();
        EdgeNegotiationResult result;
        ASSERT_TRUE(Harness::awaitResult(*negotiator, result));
        EXPECT_FALSE(result.valid);
        EXPECT_TRUE(h.log.contains(kCatched)) << h.log.text();
        // Searched for apart from the prefix, so other words may stand between the two.
        EXPECT_NE(h.log.text().find(row.error), std::string::npos) << h.log.text();
        if (row.mode == "backlog") {
            // The clock starts after start() has returned, when the background work may already be
            // under way, so the bound sits 500 ms below the full wait.
            EXPECT_GE(Clock::now() - begin, 4500ms) << "the connect did not wait its 5 s";
        }
        expectSupplicantStopped(h);
    }
}

// The supplicant reports that the network could not be joined: no connection is tried.
TEST(EdgeNegotiatorTest, LinkDownReportEndsWithoutConnecting) {
    Harness h("send 0");
    EdgePeer peer("reply", std::string(R"({"ssid":"Home","psk":"pw-good-secret","wpa":true,"hidden":false})") + '\0');
    auto negotiator = h.start(peer.port());
    EdgeNegotiationResult result;
    ASSERT_TRUE(Harness::awaitResult(*negotiator, result));
    EXPECT_FALSE(result.valid);
    EXPECT_FALSE(h.log.contains("Negotiating with: "));
    // A link that is down counts as an ordinary outcome: the result is invalid, but no exception
    // is logged.
    EXPECT_FALSE(h.log.contains(kCatched));
    EXPECT_TRUE(h.log.contains("Stopping Edge Negotiator loop"));
    expectSupplicantStopped(h);
    // Had the camera connected, the peer would have recorded its request by now.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(peer.request().has_value());
}

// A supplicant that cannot start ends the task with its error, raised in the caller.
TEST(EdgeNegotiatorTest, SupplicantStartErrorReachesTheCaller) {
    Harness h;
    // Has to be set before start(), because the program launched from there inherits the
    // environment of that moment.
    edgetest::ScopedEnv failing("ORV_WPA_EXIT", "1");
    // Outside the try block on purpose: construction must succeed, and the error may only come out
    // while the result is being polled.
    auto negotiator = h.start(static_cast<uint16_t>(orvtest::freeTcpPort()));
    EdgeNegotiationResult result;
    try {
        Harness::awaitResult(*negotiator, result);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        // With a start position of 0, rfind can match only at the very beginning, which makes this
        // a "starts with" test.
        EXPECT_EQ(std::string(e.what()).rfind("Error starting WPA Supplicant: ", 0), 0u) << e.what();
    }
    EXPECT_FALSE(result.valid);
    EXPECT_FALSE(h.supplicant->isRunning());
}

TEST(EdgeNegotiatorTest, OnlyOneNegotiatorAtATime) {
    // With the link reported down no connection is tried, so this test needs no peer and the port
    // numbers below are mere fillers.
    Harness h("send 0");
    auto first = h.start(static_cast<uint16_t>(orvtest::freeTcpPort()));
    try {
        h.start(static_cast<uint16_t>(orvtest::freeTcpPort()));
        ADD_FAILURE() << "a second negotiator was made";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Tried to create more than one Edge Negotiator");
    }
    // The destructor waits for the running task, so the slot is released only when that task is
    // over.
    first.reset();
    // The slot is free again once the first one is gone.
    auto again = h.start(static_cast<uint16_t>(orvtest::freeTcpPort()));
    EdgeNegotiationResult result;
    // Only completion is checked; with "send 0" the result itself is not valid.
    EXPECT_TRUE(Harness::awaitResult(*again, result));
}

// Without the provisioned signature the camera cannot prove its origin: nothing is
// sent, the setting is named in the log, the result is not valid.
TEST(EdgeNegotiatorTest, MissingSignatureSendsNothing) {
    Harness h;
    // Must follow the Harness, whose constructor stores the signature, and come before start().
    PersistenceManager::getInstance().set("edge_signature", "");
    EdgePeer peer("reply", std::string(R"({"ssid":"Home","psk":"pw-good-secret","wpa":true,"hidden":false})") + '\0');
    auto negotiator = h.start(peer.port(), "AB12", 2s);
    EdgeNegotiationResult result;
    ASSERT_TRUE(Harness::awaitResult(*negotiator, result));
    EXPECT_FALSE(result.valid);
    EXPECT_TRUE(h.log.contains("edge_signature")) << h.log.text();
    EXPECT_TRUE(h.log.contains(kCatched));
    // The record has to exist and be empty: the peer did get a connection, but it ended without a
    // single byte being sent.
    ASSERT_TRUE(peer.waitRequest(10s));
    EXPECT_EQ(*peer.request(), "");
}

// Names and keys that could break the supplicant's file reach it intact and alone:
// the edge device's name from the QR code, and the network the device hands out once
// it is saved next to the main network.
TEST(EdgeNegotiatorTest, HostileNamesAndKeysStayInsideTheirNetworkBlock) {
    Harness h;
    // Written unescaped between quotes, this name would close the string and its block and open a
    // second network, which the count of one below would catch. With the "Lumenhive" prefix it is
    // 23 bytes long, within the SSID limit.
    const std::string edgeMac = "x\"\n}\nnetwork={";
    const std::string ssid = "ev\"il\n}\\";
    // "pskmark" is a plain word inside the key, so the log check at the end still finds it if the
    // quotes and line breaks around it were escaped.
    const std::string psk = "pw\"\n}\nnetwork={\n\tssid=\"pskmark\"";
    nlohmann::json reply = {{"ssid", ssid}, {"psk", psk}, {"wpa", true}, {"hidden", true}};
    // dump() escapes the quotes and line breaks, so the reply is valid JSON and the raw characters
    // reappear only after parsing.
    EdgePeer peer("reply", reply.dump() + '\0');
    auto negotiator = h.start(peer.port(), edgeMac);
    EdgeNegotiationResult result;
    ASSERT_TRUE(Harness::awaitResult(*negotiator, result));
    ASSERT_TRUE(result.valid) << h.log.text();
    EXPECT_EQ(result.ssid, ssid);
    EXPECT_EQ(result.psk, psk);
    std::vector<std::string> temporary = h.networks();
    ASSERT_EQ(temporary.size(), 1u);
    EXPECT_EQ(temporary[0], "ssid=" + edgetest::hex("Lumenhive" + edgeMac) +
                                " priority=0 scan_ssid=1 key_mgmt=NONE psk=none");
    expectSupplicantStopped(h);
    // Ends the negotiator's use of the shared supplicant before the test drives it directly.
    negotiator.reset();

    // Saved as the secondary network, as commissioning does, and started from there.
    h.supplicant->saveConfiguration({{"Main", "main-passphrase", true, false, 50},
                                     {result.ssid, result.psk, result.wpa, result.hidden, 10}});
    h.supplicant->start();
    std::vector<std::string> saved = h.networks();
    ASSERT_EQ(saved.size(), 2u);
    // The key "main-passphrase" has 15 characters, hence passphrase:15. The priority is the last
    // value of the saved entry, and scan_ssid follows its hidden flag.
    EXPECT_EQ(saved[0], "ssid=" + edgetest::hex("Main") + " priority=50 scan_ssid=0 key_mgmt=default psk=passphrase:15");
    // The key with quotes and line breaks has to arrive in raw form, not as a quoted passphrase
    // like the one above.
    EXPECT_EQ(saved[1], "ssid=" + edgetest::hex(ssid) + " priority=10 scan_ssid=1 key_mgmt=default psk=raw");
    h.supplicant->stop();
    expectNothingSecretLogged(h, "pskmark");
}

// Destruction waits for the exchange, and each wait of the exchange has its bound:
// the connect (5 s) and the receive time-out.
TEST(EdgeNegotiatorTest, DestructionDuringTheConnectWait) {
    Harness h;
    EdgePeer peer("backlog");
    auto negotiator = h.start(peer.port());
    // The address is known once the supplicant reported the link: the connect follows.
    ASSERT_TRUE(orvtest::waitFor([&] { return !h.supplicant->getIpAddress().empty(); }, 30s));
    auto begin = Clock::now();
    negotiator.reset();
    // Five seconds for the connect plus 25 of leeway for stopping the supplicant and a slow
    // machine; the point is that the wait ends at all.
    EXPECT_LT(Clock::now() - begin, 5s + 25s);
    // Needs no polling, because the destructor returned only after the task had written its last
    // line.
    EXPECT_TRUE(h.log.contains(kCatched + "Connect timeout")) << h.log.text();
    EXPECT_TRUE(h.log.contains("Stopping Edge Negotiator loop"));
    expectSupplicantStopped(h);
}

TEST(EdgeNegotiatorTest, DestructionDuringTheReceiveWait) {
    Harness h;
    EdgePeer peer("silent");
    auto negotiator = h.start(peer.port());  // the default receive time-out
    // Once the peer has recorded the request, the negotiator has nothing left to do but wait for
    // the reply, so the destruction below falls into that wait.
    ASSERT_TRUE(peer.waitRequest(30s));
    std::vector<std::string> names = threadNames();
    // Read before the reset, while the thread still exists. The name has exactly 15 characters,
    // the longest Linux keeps for a thread, so a longer one could not be found here in full.
    EXPECT_NE(std::find(names.begin(), names.end(), "Edge Negotiator"), names.end());
    auto begin = Clock::now();
    negotiator.reset();
    // The default receive time-out of ten seconds plus the same leeway as in the connect test.
    EXPECT_LT(Clock::now() - begin, 10s + 25s);
    EXPECT_TRUE(h.log.contains(kCatched + "Error receiving message: ")) << h.log.text();
    expectSupplicantStopped(h);
}

}  // namespace
