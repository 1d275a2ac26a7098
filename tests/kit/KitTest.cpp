// The test kit seen from inside the sandbox, where the test CA is the system CA bundle.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/statfs.h>
#include <sys/vfs.h>

#include <linux/magic.h>

#include <thread>

#include "KitClients.h"
#include "TestKit.h"

using namespace std::chrono_literals;
using nlohmann::json;
using orvtest::HttpsPeer;
using orvtest::WsPeer;

namespace {

// A path that cannot be examined counts as not tmpfs, so a missing folder fails the test too.
bool isTmpfs(const char* path) {
    struct statfs s {};
    return ::statfs(path, &s) == 0 && s.f_type == TMPFS_MAGIC;
}

}  // namespace

// if_nametoindex gives 0 for an interface that does not exist, hence the comparisons with 0.
TEST(Sandbox, HasPrivateInterfacesAndFolders) {
    EXPECT_NE(if_nametoindex("lo"), 0u);
    EXPECT_NE(if_nametoindex("wlan0"), 0u);
    EXPECT_NE(if_nametoindex("eth0"), 0u);
    EXPECT_TRUE(isTmpfs("/tmp"));
    EXPECT_TRUE(isTmpfs("/mnt"));
    // The system bundle is the test CA and nothing else.
    EXPECT_EQ(orvtest::readFile("/etc/ssl/certs/ca-certificates.crt"),
              orvtest::readFile(orvtest::testCaDir() + "/ca.pem"));
}

// Reaches the same peer by host name and by address, since each form is checked against a
// different entry of the certificate.
TEST(HttpsPeer, VerifiedCurlReachesIt) {
    HttpsPeer peer({{"routes", {{{"method", "GET"}, {"path", "/hello"}, {"status", 200}, {"body", "hi there"}}}}});
    auto r = kittest::httpRequest(peer.url("/hello"));
    ASSERT_EQ(r.code, CURLE_OK) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hi there");
    // Also by address: the certificate carries 127.0.0.1.
    auto byIp = kittest::httpRequest("https://127.0.0.1:" + std::to_string(peer.port()) + "/hello");
    EXPECT_EQ(byIp.code, CURLE_OK) << byIp.error;
}

// The two certificates fail for different reasons: "other-server" does not chain to the test CA,
// while "wronghost" does and fails on the host name. Together they show that both libcurl checks
// are on. Status stays 0 because no HTTP response is read.
TEST(HttpsPeer, RefusedCertificatesFailVerification) {
    for (const char* cert : {"other-server", "wronghost"}) {
        SCOPED_TRACE(cert);
        HttpsPeer peer({{"routes", json::array()}}, cert);
        auto r = kittest::httpRequest(peer.url("/"));
        EXPECT_EQ(r.code, CURLE_PEER_FAILED_VERIFICATION) << r.error;
        EXPECT_EQ(r.status, 0);
    }
}

// One peer serves the whole table, and routes with "times" are used up along the way, so the order
// of the rows matters. The first POST /once takes the 201 route, the second falls to the catch-all
// with 418, and the third gets the default 404. The catch-all has to be spent by then, and it
// stands last so that it does not take requests meant for the routes above it.
TEST(HttpsPeer, AnswersFromScript) {
    std::string big(100000, 'z');
    orvtest::TempDir files;
    orvtest::writeFile(files.file("blob"), big);
    json script = {
        {"routes",
         {{{"method", "POST"}, {"path", "/once"}, {"status", 201}, {"body", "made"}, {"times", 1}},
          {{"method", "GET"}, {"path", "/files/*"}, {"body_file", files.file("blob")}},
          {{"path", "/slow"}, {"body", "0123456789"}, {"chunk_bytes", 3}, {"chunk_delay_ms", 50}},
          {{"path", "/chunked"}, {"body", "abcdefgh"}, {"chunk_bytes", 2}, {"chunked", true}},
          {{"path", "/late"}, {"status", 202}, {"delay_ms", 300}, {"headers", {{"X-Kit", "yes"}}}},
          {{"path", "/drop"}, {"drop", true}},
          {{"path", "/json"}, {"body", {{"token", "t1"}}}},
          {{"path", "/cut"}, {"body", "0123456789"}, {"drop_after_bytes", 4}},
          {{"method", "*"}, {"path", "*"}, {"status", 418}, {"body", "teapot"}, {"times", 1}}}},
        {"default", {{"status", 404}, {"body", "none"}}}};
    HttpsPeer peer(script);

    // Each row is one request and its expected outcome. /drop ends without any response, hence
    // status 0. /cut delivers 4 of its 10 bytes, so the status and "0123" arrive but libcurl
    // reports a partial file.
    struct Row {
        const char* method;
        const char* path;
        CURLcode code;
        long status;
        std::string body;
    } rows[] = {
        {"POST", "/once", CURLE_OK, 201, "made"},
        {"POST", "/once", CURLE_OK, 418, "teapot"},  // route used up: next match is the catch-all
        {"POST", "/once", CURLE_OK, 404, "none"},    // ... then the default
        {"GET", "/files/a.bin?x=1", CURLE_OK, 200, big},
        {"GET", "/slow", CURLE_OK, 200, "0123456789"},
        {"GET", "/chunked", CURLE_OK, 200, "abcdefgh"},
        {"GET", "/late", CURLE_OK, 202, ""},
        {"GET", "/drop", CURLE_GOT_NOTHING, 0, ""},
        {"GET", "/json", CURLE_OK, 200, "{\"token\": \"t1\"}"},
        {"GET", "/cut", CURLE_PARTIAL_FILE, 200, "0123"},
        {"HEAD", "/files/a.bin", CURLE_OK, 200, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.method) + " " + row.path);
        // The body "x" is passed for each row, but httpRequest only sends it for the POST ones.
        auto r = kittest::httpRequest(peer.url(row.path), row.method, "x");
        EXPECT_EQ(r.code, row.code) << r.error;
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.body, row.body);
        if (std::string(row.path) == "/late") {
            // Names are looked up in lower case, as onHeader stores them. A missing header gives
            // an empty string and fails the comparison.
            EXPECT_EQ(r.headers["x-kit"], "yes");
        }
        if (std::string(row.path) == "/chunked") {
            EXPECT_EQ(r.headers["transfer-encoding"], "chunked");
        }
        if (std::string(row.path) == "/json") {
            EXPECT_EQ(r.headers["content-type"], "application/json");
        }
        if (std::string(row.method) == "HEAD") {
            // A HEAD answer announces the full 100000 bytes although its body is empty.
            EXPECT_EQ(r.headers["content-length"], std::to_string(big.size()));
        }
    }
}

TEST(HttpsPeer, RecordsRequests) {
    HttpsPeer peer({{"routes", {{{"path", "*"}, {"status", 200}}}}});
    // The explicit length keeps the zero byte from ending the string: the five bytes are a, 0, b,
    // 0xff and a newline. They check that the body survives both the sending and the base64
    // record.
    std::string binary("a\0b\xff\n", 5);
    auto r = kittest::httpRequest(peer.url("/up/load?id=7"), "POST", binary, {"X-Camera: Cam 1", "Content-Type: application/x-test"});
    ASSERT_EQ(r.code, CURLE_OK) << r.error;
    kittest::httpRequest(peer.url("/second"), "GET");

    auto reqs = peer.requests();
    // Stops the test here on a wrong count, since the lines below index into the vector.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/up/load?id=7");
    EXPECT_EQ(reqs[0].body, binary);
    EXPECT_EQ(reqs[0].header("x-camera"), "Cam 1");
    EXPECT_EQ(reqs[0].header("content-type"), "application/x-test");
    // The port is part of the Host header because it is not the HTTPS default.
    EXPECT_EQ(reqs[0].header("host"), "localhost:" + std::to_string(peer.port()));
    EXPECT_EQ(reqs[1].method, "GET");
    EXPECT_EQ(reqs[1].path, "/second");
    EXPECT_TRUE(reqs[1].body.empty());
}

// The password holds a space and a colon on purpose: Basic credentials are split at the first
// colon, so "admin:s3cret pass:1" must still give user "admin" and the whole password.
TEST(WsPeer, LwsClientCompletesHandshakeAndExchangesFrames) {
    WsPeer peer({{"user", "admin"}, {"password", "s3cret pass:1"},
                 {"steps", {{{"recv", true}}, {{"send", "{\"reply\":1}"}}}}});
    kittest::WsClientOptions o;
    o.port = peer.port();
    o.user = "admin";
    o.password = "s3cret pass:1";
    // closeAfter keeps its default of 1, so the client closes as soon as the scripted reply is in.
    o.send = {"{\"cmd\":\"hello\"}"};
    auto out = kittest::wsExchange(o);
    EXPECT_TRUE(out.established) << out.error;
    EXPECT_TRUE(out.closed);
    EXPECT_EQ(out.subprotocol, "pro-camera-control-service");
    EXPECT_EQ(out.received, std::vector<std::string>{"{\"reply\":1}"});

    // The peer is another process and may record the close after wsExchange has returned, so the
    // test waits for that record before comparing.
    EXPECT_TRUE(orvtest::waitFor([&] { return peer.closeCodes().size() == 1; }, 10s));
    EXPECT_EQ(peer.received(), std::vector<std::string>{"{\"cmd\":\"hello\"}"});
    EXPECT_EQ(peer.sent(), std::vector<std::string>{"{\"reply\":1}"});
    auto conns = peer.connections();
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0].status, 101);
    EXPECT_EQ(conns[0].conn, 1);
    EXPECT_EQ(conns[0].path, "/cameracontrol/websocket");
    EXPECT_EQ(conns[0].subprotocol, "pro-camera-control-service");
    EXPECT_EQ(conns[0].user, "admin");
    EXPECT_EQ(peer.closeCodes(), std::vector<int>{1000});
}

// Refused handshakes are recorded with their status but do not count as accepted. The row with an
// empty user makes the client send no Authorization header at all.
TEST(WsPeer, RefusesWrongHandshakes) {
    WsPeer peer({{"user", "admin"}, {"password", "s3cret"}, {"steps", {{{"echo", true}}}}});
    struct Row {
        const char* what;
        std::string path;
        std::string user;
        std::string password;
        int status;
    } rows[] = {
        {"wrong password", "/cameracontrol/websocket", "admin", "nope", 401},
        {"no credentials", "/cameracontrol/websocket", "", "", 401},
        {"wrong path", "/other", "admin", "s3cret", 404},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        kittest::WsClientOptions o;
        o.port = peer.port();
        o.path = row.path;
        o.user = row.user;
        o.password = row.password;
        o.send = {"x"};
        auto out = kittest::wsExchange(o);
        EXPECT_FALSE(out.established);
        EXPECT_FALSE(out.error.empty());
    }
    auto conns = peer.connections();
    ASSERT_EQ(conns.size(), 3u);
    EXPECT_EQ(conns[0].status, 401);
    EXPECT_EQ(conns[1].status, 401);
    EXPECT_EQ(conns[2].status, 404);
    EXPECT_EQ(peer.acceptedCount(), 0u);
    EXPECT_TRUE(peer.received().empty());
}

// The client gives up during the TLS handshake, before any HTTP request, so the peer has no
// handshake to record. This differs from a refused login, which does leave a record.
TEST(WsPeer, RefusedCertificatesFailVerification) {
    for (const char* cert : {"other-server", "wronghost"}) {
        SCOPED_TRACE(cert);
        WsPeer peer({{"cert", cert}, {"steps", {{{"echo", true}}}}});
        kittest::WsClientOptions o;
        o.port = peer.port();
        o.send = {"x"};
        auto out = kittest::wsExchange(o);
        EXPECT_FALSE(out.established);
        EXPECT_FALSE(out.error.empty());
        EXPECT_TRUE(peer.connections().empty());
    }
}

TEST(WsPeer, PushesFramesOnCommandAndPerConnectionScripts) {
    // First connection: the peer greets and closes with 4000; later ones echo.
    WsPeer peer({{"connections", {{{{"send", "first"}}, {{"close", 4000}}}, {{{"echo", true}}}}}});
    kittest::WsClientOptions o;
    o.port = peer.port();
    // The client leaves the closing to the peer here, so that the peer's own code 4000 is the one
    // recorded.
    o.closeAfter = 0;
    auto first = kittest::wsExchange(o);
    EXPECT_TRUE(first.established) << first.error;
    EXPECT_EQ(first.received, std::vector<std::string>{"first"});

    // The options object is reused, so each round sets again the fields that differ from the
    // previous one. With 2 the client stays until both echoes are back.
    o.closeAfter = 2;
    o.send = {"one", "two"};
    auto second = kittest::wsExchange(o);
    EXPECT_TRUE(second.established) << second.error;
    EXPECT_EQ(second.received, (std::vector<std::string>{"one", "two"}));

    // A frame pushed by the test while the client waits.
    o.closeAfter = 1;
    // Without frames of its own there is nothing to echo, so the pushed frame is the only one that
    // can arrive.
    o.send.clear();
    kittest::WsOutcome third;
    // wsExchange blocks until the frame comes, so it needs its own thread. Both o and third are
    // captured by reference and must be left alone until the join.
    std::thread client([&] { third = kittest::wsExchange(o); });
    // The count covers the whole life of the peer: two earlier connections plus this one. Pushing
    // before it is open would find no client to receive the frame.
    bool open = orvtest::waitFor([&] { return peer.acceptedCount() == 3; }, 15s);
    EXPECT_TRUE(peer.send("pushed"));
    // Joined before the ASSERT, because a failed ASSERT returns from the test and destroying a
    // joinable thread terminates the program.
    client.join();
    ASSERT_TRUE(open);
    EXPECT_EQ(third.received, std::vector<std::string>{"pushed"});

    EXPECT_TRUE(orvtest::waitFor([&] { return peer.closeCodes().size() == 3; }, 10s));
    // The first code comes from the peer's script, the other two from the client's normal close.
    EXPECT_EQ(peer.closeCodes(), (std::vector<int>{4000, 1000, 1000}));
    EXPECT_EQ(peer.acceptedCount(), 3u);
}
