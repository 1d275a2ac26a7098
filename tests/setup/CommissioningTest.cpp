// The commissioning request against the kit's HTTPS peer (test CA trusted inside the
// sandbox): outcome per answer, the exact request the server sees, its time bound, the
// certificate checks, and no secret in the log.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "Commissioning.h"
#include "CurlHandle.h"
#include "PersistenceManager.h"
#include "TestKit.h"
#include "TestSupport.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The header test compares against a literal Base64 form of user and password, so a change to
// either needs a new literal there. The secrets are distinctive so that a search of the log cannot
// hit them by accident.
const char* const kUser = "comusr";
const char* const kPass = "secret!";
const char* const kKey = "K3yK3yK3yK3yK3yK3y20";
const char* const kToken = "tok-123";
const char* const kMac = "02:00:00:AA:BB:01";

// Gives each test a fresh environment with all three credentials set and, when the test ends,
// searches its log for secrets. The members are built before the constructor body stores the
// credentials, and they still exist while the destructor body reads the log, so both steps must
// stay in those bodies.
class CommissioningTest : public ::testing::Test {
protected:
    CommissioningTest() {
        auto& s = PersistenceManager::getInstance();
        s.set("commissioning_user", kUser);
        s.set("commissioning_pass", kPass);
        s.set("token_service_key", kKey);
    }
    ~CommissioningTest() override {
        for (const char* secret : {kPass, kKey, kToken}) {
            EXPECT_FALSE(log.contains(secret)) << "secret in the log: " << secret;
        }
        // The user name is not a secret of its own, but nothing logs it either.
        EXPECT_FALSE(log.contains(std::string(kUser) + ":"));
    }

    // Adds the method and path of the commissioning request to the given answer fields, so a
    // request with another method or path does not match the route.
    static json route(json fields) {
        fields["method"] = "POST";
        fields["path"] = "/cameracommissioning/";
        return fields;
    }
    // The result is read as soon as send returns, so the outcome must be stored by then. A handle
    // is expected even when the request fails or is never sent. The peer is addressed as
    // localhost, the name its certificate is checked against.
    int32_t send(const orvtest::HttpsPeer& peer) {
        std::atomic<int32_t> result{-1};
        auto handle = Commissioning::send("localhost:" + std::to_string(peer.port()), kMac, kToken, result);
        EXPECT_NE(handle, nullptr);
        return result.load();
    }

    orvtest::ScopedBootEnv env;
    orvtest::LogCapture log;
    orv::CurlGlobal curlGlobal;
};

TEST_F(CommissioningTest, OutcomeOfEachAnswer) {
    // This peer answers 201 to everything, so a followed redirect would count as a success and
    // also appear in its request list.
    orvtest::HttpsPeer other({{"routes", json::array()}, {"default", {{"status", 201}}}});
    struct Row {
        const char* name;
        json route;
        int32_t result;
    };
    // Of the plain answers only 201 and 304 count as success; 200 does not. In the last row the
    // 201 has already arrived when the connection ends after 10 of 100 body bytes, so the status
    // alone does not decide.
    const Row table[] = {
        {"201", route({{"status", 201}, {"body", "{}"}}), Commissioning::kSuccess},
        {"304", route({{"status", 304}}), Commissioning::kSuccess},
        {"200", route({{"status", 200}, {"body", "ok"}}), Commissioning::kError},
        {"401", route({{"status", 401}}), Commissioning::kError},
        {"redirect to another host",
         route({{"status", 301}, {"headers", {{"Location", "https://127.0.0.1:" + std::to_string(other.port()) +
                                                               "/cameracommissioning/"}}}}),
         Commissioning::kError},
        {"connection dropped", route({{"drop", true}}), Commissioning::kError},
        {"201 cut off in the body", route({{"status", 201}, {"body", std::string(100, 'x')}, {"drop_after_bytes", 10}}),
         Commissioning::kError},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        // A new peer for each row keeps the request count to that row alone.
        orvtest::HttpsPeer peer({{"routes", json::array({row.route})}});
        EXPECT_EQ(send(peer), row.result);
        EXPECT_EQ(peer.requests().size(), 1u) << "one request, never a second";
    }
    EXPECT_TRUE(other.requests().empty()) << "a redirect was followed";
    EXPECT_TRUE(log.contains("HTTP header found: HTTP/1.1 201"));
    EXPECT_TRUE(log.contains("Error posting to commissioning service: "));
}

TEST_F(CommissioningTest, RequestAsTheServerSeesIt) {
    orvtest::HttpsPeer peer({{"routes", json::array({route({{"status", 201}})})}});
    ASSERT_EQ(send(peer), Commissioning::kSuccess);
    auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/cameracommissioning/");
    // The body is compared as text, so the order of the keys and the absence of spaces matter as
    // well as the values.
    EXPECT_EQ(r.body, std::string(R"({"Device":{"ActivateDevice":true,"MacAddress":")") + kMac +
                          R"("},"SubscriberId":")" + kToken + "\"}");
    EXPECT_EQ(r.header("authorization"), "Basic " + std::string("Y24vgQFmGaDcW8YxnEP="));  // comusr:secret!
    EXPECT_EQ(r.header("x-auth-token"), kKey);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("accept"), "*/*");
    EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
    // Our three lines go out in their order.
    std::vector<std::string> ours;
    // Headers added by the HTTP library may stand in between, so only the three names are picked
    // out before their order is compared.
    for (const auto& name : r.headerOrder) {
        if (name == "accept" || name == "content-type" || name == "x-auth-token") ours.push_back(name);
    }
    EXPECT_EQ(ours, (std::vector<std::string>{"accept", "content-type", "x-auth-token"}));
    EXPECT_TRUE(log.contains("URL: https://localhost:" + std::to_string(peer.port()) + "/cameracommissioning/"));
}

TEST_F(CommissioningTest, BodyEscapesTheToken) {
    // Quote, backslash and line break must leave as escapes, otherwise a token containing them
    // would break the JSON or change its structure.
    EXPECT_EQ(Commissioning::body("AA", "a\"b\\c\n"),
              R"({"Device":{"ActivateDevice":true,"MacAddress":"AA"},"SubscriberId":"a\"b\\c\n"})");
}

TEST_F(CommissioningTest, CertificateChecks) {
    for (const char* cert : {"wronghost", "other-server"}) {
        SCOPED_TRACE(cert);
        orvtest::HttpsPeer peer({{"routes", json::array({route({{"status", 201}})})}}, cert);
        EXPECT_EQ(send(peer), Commissioning::kError);
        // The credentials travel in the request headers, so the connection has to fail during the
        // handshake, before any request is written.
        EXPECT_TRUE(peer.requests().empty()) << "the request crossed an unverified connection";
    }
}

TEST_F(CommissioningTest, UnsetCredentialFailsWithoutSending) {
    for (const char* key : {"commissioning_user", "commissioning_pass", "token_service_key"}) {
        SCOPED_TRACE(key);
        auto& s = PersistenceManager::getInstance();
        // All three are set again in each round, since the previous round left one empty; only the
        // key under test is then cleared, and the log line must name it.
        s.set("commissioning_user", kUser);
        s.set("commissioning_pass", kPass);
        s.set("token_service_key", kKey);
        s.set(key, "");
        orvtest::HttpsPeer peer({{"routes", json::array({route({{"status", 201}})})}});
        EXPECT_EQ(send(peer), Commissioning::kError);
        EXPECT_TRUE(peer.requests().empty());
        EXPECT_TRUE(log.contains(std::string("Commissioning credential not provisioned: ") + key));
    }
}

// A server that accepts and never answers: the request ends at about 30 s.
TEST_F(CommissioningTest, StalledServerEndsAtTheBound) {
    // The answer would come after 40 s, beyond the 36 s allowed below, so a request without its
    // own time limit fails the test even though it would receive a 201.
    orvtest::HttpsPeer peer({{"routes", json::array({route({{"status", 201}, {"delay_ms", 40000}})})}});
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(send(peer), Commissioning::kError);
    auto took = std::chrono::steady_clock::now() - start;
    // The lower limit shows that the request really waited, rather than failing at once for
    // another reason.
    EXPECT_GE(took, 29s);
    EXPECT_LE(took, 36s);
    // 28 is libcurl's code for an operation that timed out.
    EXPECT_TRUE(log.contains("Timeout was reached (28)")) << log.text();
}

}  // namespace
