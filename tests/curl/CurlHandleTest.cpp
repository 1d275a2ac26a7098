/*
 * Runs CurlHandle against HTTPS peers started inside the tests and compares the returned CURLcode
 * with the reply bytes and, for posts, with what the peer recorded. A transfer test builds a
 * handle, sets the URL, registers collect with a std::string as its user pointer, calls perform
 * and only then reads that string, so the string has to outlive the transfer. The option test
 * needs no peer, since setOption reports a refusal at once by throwing CurlError. One CurlGlobal
 * exists from before the first handle until after the last.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "CurlHandle.h"
#include "TestKit.h"

namespace {

using namespace std::chrono_literals;
using orv::CurlHandle;

// libcurl hands over bytes without a terminating zero, so the length is passed on. Returning
// anything but the full count would make libcurl abort the transfer with a write error.
size_t collect(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

class CurlHandleTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { global = new orv::CurlGlobal(); }
    static void TearDownTestSuite() {
        delete global;
        global = nullptr;
    }
    static orv::CurlGlobal* global;
};
orv::CurlGlobal* CurlHandleTest::global = nullptr;

TEST_F(CurlHandleTest, RefusedOptionThrows) {
    CurlHandle h;
    EXPECT_THROW(h.setOption(static_cast<CURLoption>(999999), 1L), orv::CurlError);
    // A known option with a value libcurl rejects must throw just like an unknown option number.
    EXPECT_THROW(h.setOption(CURLOPT_SSLVERSION, 99L), orv::CurlError);
    EXPECT_NO_THROW(h.setOption(CURLOPT_VERBOSE, 0L));
    // The transfer rules cannot be loosened through the handle.
    EXPECT_THROW(h.setOption(CURLOPT_SSL_VERIFYPEER, 0L), orv::CurlError);
    EXPECT_THROW(h.setOption(CURLOPT_SSL_VERIFYHOST, 0L), orv::CurlError);
    EXPECT_THROW(h.setOption(CURLOPT_PROTOCOLS_STR, "http,https"), orv::CurlError);
    EXPECT_THROW(h.setOption(CURLOPT_REDIR_PROTOCOLS_STR, "http"), orv::CurlError);
    EXPECT_THROW(h.setOption(CURLOPT_PROXY, "http://127.0.0.1:1"), orv::CurlError);
}

// A post reaches the peer with its headers and body, and the answer is read back.
TEST_F(CurlHandleTest, PostsAndReadsTheAnswer) {
    orvtest::HttpsPeer peer({{"routes", {{{"method", "POST"}, {"path", "/x"}, {"status", 201}, {"body", "made"}}}}});
    // The explicit length 3 keeps the zero byte inside the third body; without it the string would
    // end after "x". The empty body checks that the request still goes out as a POST.
    for (const std::string& body : {std::string("a=1&b=2"), std::string(), std::string("x\0y", 3)}) {
        CurlHandle h;
        std::string reply, headers;
        h.setUrl(peer.url("/x"));
        h.setHeaders({"X-One: 1", "Content-Type: text/plain"});
        h.setHeaders({"X-Two: 2"});  // replaces the first list
        h.setPostBody(body);
        h.setWriteCallback(&collect, &reply);
        h.setHeaderCallback(&collect, &headers);
        ASSERT_EQ(h.perform(), CURLE_OK);
        EXPECT_EQ(h.responseCode(), 201);
        EXPECT_EQ(reply, "made");
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(headers.rfind("HTTP/1.", 0), 0u) << headers;
        EXPECT_NE(headers.find(" 201 "), std::string::npos) << headers;
        const auto seen = peer.requests().back();
        EXPECT_EQ(seen.method, "POST");
        EXPECT_EQ(seen.body, body);
        EXPECT_EQ(seen.header("x-two"), "2");
        // An empty result means the header was absent, which shows that the second setHeaders call
        // dropped X-One.
        EXPECT_EQ(seen.header("x-one"), "");
    }
}

// What every transfer refuses, whatever the caller sets on top.
TEST_F(CurlHandleTest, RefusesWhatIsNotVerifiedHttps) {
    orvtest::HttpsPeer good({{"routes",
                              {{{"path", "/to-http"}, {"status", 302}, {"headers", {{"Location", "http://127.0.0.1:1/"}}}},
                               {{"path", "/ok"}, {"status", 200}, {"body", "fine"}}}}});
    orvtest::HttpsPeer untrusted({{"routes", {{{"path", "*"}, {"status", 200}}}}}, "other-server");
    orvtest::HttpsPeer wrongName({{"routes", {{{"path", "*"}, {"status", 200}}}}}, "wronghost");
    struct Row {
        const char* what;
        std::string url;
        CURLcode expected;
    };
    const Row rows[] = {
        {"plain http", "http://127.0.0.1:" + std::to_string(good.port()) + "/ok", CURLE_UNSUPPORTED_PROTOCOL},
        {"redirect to http", good.url("/to-http"), CURLE_UNSUPPORTED_PROTOCOL},
        {"untrusted CA", untrusted.url("/"), CURLE_PEER_FAILED_VERIFICATION},
        {"wrong host name", wrongName.url("/"), CURLE_PEER_FAILED_VERIFICATION},
    };
    for (const Row& row : rows) {
        CurlHandle h;
        std::string reply;
        h.setUrl(row.url);
        // Without this the 302 would itself be a successful result and the plain http target would
        // never be tried.
        h.setOption(CURLOPT_FOLLOWLOCATION, 1L);
        h.setWriteCallback(&collect, &reply);
        EXPECT_EQ(h.perform(), row.expected) << row.what;
        EXPECT_EQ(reply, "") << row.what;
    }
}

// A proxy named in the environment is not used: the request goes straight to the peer.
TEST_F(CurlHandleTest, IgnoresProxyFromEnvironment) {
    orvtest::HttpsPeer peer({{"routes", {{{"path", "/ok"}, {"status", 200}, {"body", "fine"}}}}});
    // Going through this proxy address would make the transfer fail, so success proves a direct
    // connection. The last argument overwrites values already in the environment.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) setenv(name, "http://127.0.0.1:1", 1);
    CurlHandle h;
    std::string reply;
    h.setUrl(peer.url("/ok"));
    h.setWriteCallback(&collect, &reply);
    const CURLcode rc = h.perform();
    // Cleared before the result is checked, so later tests don't inherit the proxy.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
    EXPECT_EQ(rc, CURLE_OK);
    EXPECT_EQ(reply, "fine");
}

// A peer that stalls ends the transfer through the low-speed limit; one that is slow to
// answer ends it through a caller's total time-out. Neither hangs the thread.
TEST_F(CurlHandleTest, StalledPeerEndsTheTransfer) {
    // At one byte per 3 seconds the 64 bytes of /slow would take about 192 seconds, far under the
    // limit of 10 bytes per second.
    orvtest::HttpsPeer peer({{"routes",
                              {{{"path", "/slow"}, {"status", 200}, {"body", std::string(64, 'x')},
                                {"chunk_bytes", 1}, {"chunk_delay_ms", 3000}},
                               {{"path", "/late"}, {"status", 200}, {"delay_ms", 5000}}}}});
    CurlHandle::Limits limits;
    limits.lowSpeedBytesPerSecond = 10;
    limits.lowSpeedSeconds = 1;
    {
        CurlHandle h(limits);
        std::string reply;
        h.setUrl(peer.url("/slow"));
        h.setWriteCallback(&collect, &reply);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(h.perform(), CURLE_OPERATION_TIMEDOUT);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    }
    {
        CurlHandle h;
        std::string reply;
        h.setUrl(peer.url("/late"));
        h.setWriteCallback(&collect, &reply);
        h.setTotalTimeout(500ms);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(h.perform(), CURLE_OPERATION_TIMEDOUT);
        // The bound is below the peer's 5 second delay, so it can't be met by waiting for the
        // answer.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    }
}

}  // namespace
