/*
 * Runs the authentication manager against a local HTTPS peer and checks its settings loop, its
 * shutdown and its token requests. The manager's own thread polls the settings until it has both
 * MAC and server address, while the tests issue the token requests directly from their own thread.
 * Most request tests therefore wait for the settings first, then send, then compare the stored
 * token with what the peer received. The captured log is shared evidence: tests look for messages
 * in it, and after each test it is searched for secrets.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "AuthenticationManager.h"
#include "PersistenceManager.h"
#include "TestKit.h"
#include "TestSupport.h"

// Reaches the token requests, which nothing in the daemon calls yet.
struct AuthenticationManagerTestAccess {
    static void getToken(AuthenticationManager& m) { m.__getToken(); }
    static void refreshToken(AuthenticationManager& m) { m.__refreshToken(); }
    // The manager's thread runs alongside the test, so its fields are read under the same mutexes
    // the manager has for them.
    static std::string jwt(AuthenticationManager& m) {
        std::lock_guard<std::mutex> lock(m.tokenMutex);
        return m.jwt;
    }
    static int64_t expiry(AuthenticationManager& m) {
        std::lock_guard<std::mutex> lock(m.tokenMutex);
        return m.expiry;
    }
    // True only when both values have arrived; a MAC without a server still counts as waiting.
    static bool configured(AuthenticationManager& m) {
        std::lock_guard<std::mutex> lock(m.addrMutex);
        return !m.mac.empty() && !m.serverAddr.empty();
    }
};

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Access = AuthenticationManagerTestAccess;
using Clock = std::chrono::steady_clock;

const char* const kMac = "AA:BB:CC:00:11:22";
// The request tests expect this exact text in the x-auth-token header, and TearDown expects never
// to find it in the log.
const char* const kKey = "Tk9x2Lw8Qz4Rv7Ym3Hn5";

// Counts lines, not occurrences: a line holding the text twice adds one.
size_t countLines(const orvtest::LogCapture& log, const std::string& needle) {
    size_t n = 0;
    for (const auto& l : log.lines()) n += l.find(needle) != std::string::npos;
    return n;
}

// Linux lists each thread of the process under /proc/self/task, with its name in comm. The kernel
// keeps at most 15 characters of a name, so a longer one would never match here.
bool threadNamed(const std::string& name) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string comm = orvtest::readFile(entry.path().string() + "/comm");
        while (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (comm == name) return true;
    }
    return false;
}

class AuthTest : public ::testing::Test {
protected:
    static PersistenceManager& settings() { return PersistenceManager::getInstance(); }

    // A manager whose thread has read the settings, talking to the peer.
    std::unique_ptr<AuthenticationManager> readyManager(const orvtest::HttpsPeer& peer) {
        // The settings are written before the manager is created, so its thread can find them on
        // the first read.
        settings().set("dovrak_mac", kMac);
        settings().set("server_addr", "localhost:" + std::to_string(peer.port()));
        settings().set("token_service_key", kKey);
        auto manager = std::make_unique<AuthenticationManager>();
        // An ASSERT cannot be used in a function that returns a value. After a timeout the test
        // still gets its manager and goes on, already marked as failed.
        EXPECT_TRUE(orvtest::waitFor([&] { return Access::configured(*manager); }, 10s));
        return manager;
    }

    // Applies to every test of the fixture. The tokens served by the peers all begin with
    // "secret-token", so one search covers them. Managers are locals of the tests and are gone by
    // now, which means their shutdown messages are searched too.
    void TearDown() override {
        const std::string text = log.text();
        EXPECT_EQ(text.find(kKey), std::string::npos) << "token-service key in the log";
        EXPECT_EQ(text.find("secret-token"), std::string::npos) << "a token in the log";
    }

    orvtest::LogCapture log;
    orvtest::ScopedBootEnv env;
};

TEST_F(AuthTest, WaitsForMacAndServerThenFallsSilent) {
    const std::string waiting = "Server address or MAC is empty... Sleeping for one second.";
    settings().set("dovrak_mac", kMac);
    AuthenticationManager manager;
    // Three lines show that the message is repeated for as long as the address is missing, not
    // logged once.
    ASSERT_TRUE(orvtest::waitFor([&] { return countLines(log, waiting) >= 3; }, 10s));
    EXPECT_TRUE(log.contains("Starting authentication manager loop!"));
    EXPECT_TRUE(threadNamed("AuthManager"));
    EXPECT_FALSE(Access::configured(manager));
    settings().set("server_addr", "localhost");
    ASSERT_TRUE(orvtest::waitFor([&] { return Access::configured(manager); }, 10s));
    // Counted only after the settings were taken over. The 2.5 s that follow would hold at least
    // two more one-second rounds if the thread were still waiting.
    const size_t warned = countLines(log, waiting);
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(countLines(log, waiting), warned);
}

TEST_F(AuthTest, DestructorReturnsWithinItsBound) {
    // Once while it waits for the settings (one-second sleeps), once while it idles.
    for (bool configured : {false, true}) {
        SCOPED_TRACE(configured);
        settings().set("dovrak_mac", configured ? kMac : "");
        settings().set("server_addr", configured ? "localhost" : "");
        auto manager = std::make_unique<AuthenticationManager>();
        if (configured) {
            ASSERT_TRUE(orvtest::waitFor([&] { return Access::configured(*manager); }, 10s));
        } else {
            // Ends roughly 0.3 s into the second one-second sleep, so the destructor meets a
            // sleeping thread. The 1.5 s bound leaves room for one whole sleep but not for two.
            std::this_thread::sleep_for(1300ms);
        }
        const auto start = Clock::now();
        manager.reset();
        EXPECT_LT(Clock::now() - start, 1500ms);
    }
    EXPECT_EQ(countLines(log, "Destroying authentication manager"), 2u);
    EXPECT_EQ(countLines(log, "Authentication manager destroyed!"), 2u);
}

TEST_F(AuthTest, SettingsErrorIsLoggedAndTheThreadGoesOn) {
    // With no descriptor left the settings tool cannot run: the read raises.
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer itself needs descriptors while none are left";
#endif
    // Created while descriptors can still be opened, so that only the later reads of the settings
    // fail.
    AuthenticationManager manager;
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    // Only the soft limit drops. Descriptors 0 to 2 are normally in use, so no new one can be
    // opened, while those already open keep working. The hard limit stays, which lets the old
    // value be restored.
    tight.rlim_cur = 3;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::this_thread::sleep_for(2500ms);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_TRUE(log.contains("Catched exception with: Error getting environment variable: "));
    // With the limit back, the same manager must still pick up its settings, which proves that its
    // thread survived the exception.
    settings().set("dovrak_mac", kMac);
    settings().set("server_addr", "localhost");
    EXPECT_TRUE(orvtest::waitFor([&] { return Access::configured(manager); }, 10s));
}

TEST_F(AuthTest, GetAndRefreshSendTheSpecifiedRequests) {
    // The first reply gives expires_in as text and the second as a number; both forms must be
    // accepted.
    orvtest::HttpsPeer peer(json{{"routes",
                              {{{"method", "POST"}, {"path", "/auth/token/"}, {"status", 200},
                                {"body", R"({"jwt":"secret-token-1","expires_in":"3600"})"}},
                               {{"method", "POST"}, {"path", "/auth/refreshToken/"}, {"status", 200},
                                {"body", R"({"jwt":"secret-token-2","expires_in":7200})"}}}}});
    auto manager = readyManager(peer);
    Access::getToken(*manager);
    EXPECT_EQ(Access::jwt(*manager), "secret-token-1");
    // The number from the reply is stored as it stands, without adding the current time.
    EXPECT_EQ(Access::expiry(*manager), 3600);
    Access::refreshToken(*manager);
    EXPECT_EQ(Access::jwt(*manager), "secret-token-2");
    EXPECT_EQ(Access::expiry(*manager), 7200);

    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto& get = requests[0];
    EXPECT_EQ(get.method, "POST");
    EXPECT_EQ(get.path, "/auth/token/");
    EXPECT_EQ(get.header("accept"), "*/*");
    EXPECT_EQ(get.header("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(get.header("x-auth-token"), kKey);
    // The colons of the MAC arrive as they are, not percent-encoded, although the content type is
    // that of a form.
    EXPECT_EQ(get.body, std::string("mac=") + kMac);
    const auto& refresh = requests[1];
    EXPECT_EQ(refresh.method, "POST");
    EXPECT_EQ(refresh.path, "/auth/refreshToken/");
    EXPECT_EQ(refresh.header("accept"), "*/*");
    EXPECT_EQ(refresh.header("x-auth-token"), kKey);
    // The refresh must carry the token obtained by the first request, so the order of the two
    // calls matters.
    EXPECT_EQ(refresh.header("authorization"), "Bearer secret-token-1");
    EXPECT_EQ(refresh.header("content-length"), "0");
    EXPECT_TRUE(refresh.body.empty());

    EXPECT_TRUE(log.contains("JWT Obtained: Expire epoch: 3600"));
    EXPECT_TRUE(log.contains("JWT Refreshed: Expire epoch: 7200"));
}

TEST_F(AuthTest, OnlyAGoodReplyReplacesTheToken) {
    struct Row {
        const char* name;
        json route;         // how the peer answers
        bool stored;        // the reply replaces the token
        int64_t expiry;     // when stored
        const char* logged; // a log line it must leave
    };
    auto body = [](const std::string& b) { return json{{"status", 200}, {"body", b}}; };
    // The expected log texts show that the jwt is taken out of a reply before it is logged:
    // {"jwt":5,"expires_in":10} appears as {"expires_in":10}. The fraction row shows truncation,
    // 900.7 becoming 900.
    const std::vector<Row> rows = {
        {"number", body(R"({"jwt":"secret-token-a","expires_in":3600})"), true, 3600, "JWT Obtained: "},
        {"text", body(R"({"jwt":"secret-token-b","expires_in":"1800"})"), true, 1800, "JWT Obtained: "},
        {"fraction", body(R"({"jwt":"secret-token-c","expires_in":900.7})"), true, 900, "JWT Obtained: "},
        {"no jwt", body(R"({"expires_in":10,"note":"n1"})"), false, 0, R"(Received JSON is malformed: {"expires_in":10,"note":"n1"})"},
        {"jwt not text", body(R"({"jwt":5,"expires_in":10})"), false, 0, R"(Received JSON is malformed: {"expires_in":10})"},
        {"no expiry", body(R"({"jwt":"secret-token-d"})"), false, 0, "Received JSON is malformed: {}"},
        {"expiry not numeric", body(R"({"jwt":"secret-token-e","expires_in":"soon"})"), false, 0,
         "Error parsing response from authentication service (get). Data received: "},
        {"not JSON", body("secret-token-f <html>"), false, 0,
         "Error parsing response from authentication service (get). Data received: "},
        {"array", body("[1,2]"), false, 0, "Received JSON is malformed: [1,2]"},
        {"connection dropped", json{{"drop", true}}, false, 0, ""},
    };
    json routes = json::array();
    for (const auto& row : rows) {
        json r = row.route;
        r["method"] = "POST";
        r["path"] = "/auth/token/";
        // All rows use the same path. Each route answers once, so the peer works through them in
        // row order and each call below meets its own row.
        r["times"] = 1;
        routes.push_back(r);
    }
    orvtest::HttpsPeer peer(json{{"routes", routes}});
    auto manager = readyManager(peer);
    // These carry over from row to row. After the three good replies they stay at "secret-token-c"
    // and 900, so every later row checks that a bad reply leaves the old token and expiry
    // untouched.
    std::string token;
    int64_t expiry = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Access::getToken(*manager);
        if (row.stored) {
            token = json::parse(row.route["body"].get<std::string>())["jwt"];
            expiry = row.expiry;
        }
        EXPECT_EQ(Access::jwt(*manager), token);
        EXPECT_EQ(Access::expiry(*manager), expiry);
        if (*row.logged) {
            EXPECT_TRUE(log.contains(row.logged));
        }
    }
    // One request per row, the dropped connection included: a failed call is not repeated.
    EXPECT_EQ(peer.requests().size(), rows.size());
}

TEST_F(AuthTest, MissingTokenServiceKeyIsNamedAndNothingIsSent) {
    orvtest::HttpsPeer peer(json{{"routes", json::array()}});
    auto manager = readyManager(peer);
    // Cleared after the manager has started, so the test also shows that the key is looked up for
    // each request and not kept from start-up.
    settings().set("token_service_key", "");
    Access::getToken(*manager);
    Access::refreshToken(*manager);
    EXPECT_TRUE(peer.requests().empty());
    EXPECT_EQ(countLines(log, "token_service_key"), 2u);
    EXPECT_EQ(Access::jwt(*manager), "");
}

TEST_F(AuthTest, UntrustedServerGetsNoRequest) {
    // The peer would answer any path, so an empty request list means that the manager gave up on
    // the connection itself, before sending the key.
    orvtest::HttpsPeer peer(json{{"routes", {{{"method", "POST"}, {"path", "*"}, {"status", 200},
                                          {"body", R"({"jwt":"secret-token-x","expires_in":1})"}}}}},
                            "other-server");
    auto manager = readyManager(peer);
    Access::getToken(*manager);
    EXPECT_TRUE(peer.requests().empty());
    EXPECT_EQ(Access::jwt(*manager), "");
}

TEST_F(AuthTest, AStalledReplyIsGivenUp) {
    orvtest::HttpsPeer peer(json{{"routes", {{{"method", "POST"}, {"path", "/auth/token/"}, {"status", 200},
                                          {"delay_ms", 120000}, {"body", R"({"jwt":"secret-token-s","expires_in":1})"}}}}});
    auto manager = readyManager(peer);
    const auto start = Clock::now();
    Access::getToken(*manager);
    const auto took = Clock::now() - start;
    // The lower bound shows that the call really waited for the stall limit and did not fail at
    // once. The upper bound leaves 30 s for a slow machine.
    EXPECT_GE(took, std::chrono::seconds(AuthenticationManager::kLowSpeedSeconds) - 1s);
    EXPECT_LT(took, std::chrono::seconds(AuthenticationManager::kLowSpeedSeconds) + 30s);
    EXPECT_EQ(Access::jwt(*manager), "");
}

}  // namespace
