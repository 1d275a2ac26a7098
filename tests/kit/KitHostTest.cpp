// The test kit seen from the host: the sandbox from outside, the peer process holder, and
// the peers refused where the test CA is not trusted.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "KitClients.h"
#include "TestKit.h"
#include "orv_test_config.h"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

std::string sandbox() { return orvtest::testSourceDir() + "/kit/sandbox"; }

}  // namespace

TEST(HostKit, PeersAreNotTrustedOutsideTheSandbox) {
    orvtest::HttpsPeer peer({{"routes", {{{"path", "*"}, {"status", 200}}}}});
    auto r = kittest::httpRequest(peer.url("/"));
    EXPECT_EQ(r.code, CURLE_PEER_FAILED_VERIFICATION) << r.error;

    orvtest::WsPeer ws({{"steps", {{{"echo", true}}}}});
    kittest::WsClientOptions o;
    o.port = ws.port();
    o.send = {"x"};
    auto out = kittest::wsExchange(o);
    EXPECT_FALSE(out.established);
    EXPECT_TRUE(ws.connections().empty());
}

TEST(HostKit, TestCaHasTheCertificates) {
    std::string dir = orvtest::testCaDir();
    for (const char* name : {"ca", "server", "other-ca", "other-server", "wronghost"}) {
        EXPECT_EQ(::access((dir + "/" + name + ".pem").c_str(), R_OK), 0) << name;
    }
    std::string out;
    EXPECT_EQ(orvtest::run({"/usr/bin/openssl", "verify", "-CAfile", dir + "/ca.pem", dir + "/server.pem",
                            dir + "/wronghost.pem"}, &out), 0) << out;
    out.clear();
    EXPECT_NE(orvtest::run({"/usr/bin/openssl", "verify", "-CAfile", dir + "/ca.pem", dir + "/other-server.pem"}, &out), 0);
    out.clear();
    orvtest::run({"/usr/bin/openssl", "x509", "-noout", "-ext", "subjectAltName", "-in", dir + "/server.pem"}, &out);
    EXPECT_NE(out.find("DNS:localhost"), std::string::npos) << out;
    EXPECT_NE(out.find("IP Address:127.0.0.1"), std::string::npos) << out;
}

TEST(HostKit, SandboxIsPrivateAndPassesTheExitStatus) {
    orvtest::TempDir here;  // under /tmp: must stay reachable inside
    std::string marker = "/tmp/kit-sandbox-marker-" + std::to_string(::getpid());
    std::string script =
        "set -e; test -e /sys/class/net/wlan0; test -e /sys/class/net/eth0; "
        "test \"$(cat /sys/class/net/lo/operstate)\" != down || exit 10; "
        "cmp -s /etc/ssl/certs/ca-certificates.crt " + orvtest::testCaDir() + "/ca.pem || exit 11; "
        "test -f " + here.file("in") + " || exit 12; "
        "touch " + marker + " /mnt/kit-marker; echo inside > " + here.file("out") + "; exit 7";
    orvtest::writeFile(here.file("in"), "x");
    std::string out;
    int rc = orvtest::run({sandbox(), "--build", ORV_TEST_BINARY_DIR, "--keep", here.path(), "--", "/bin/sh", "-c", script},
                          &out);
    EXPECT_EQ(rc, 7) << out;
    EXPECT_EQ(orvtest::readFile(here.file("out")), "inside\n");  // writes to kept folders land outside
    EXPECT_NE(::access(marker.c_str(), F_OK), 0);                  // the rest of /tmp was private
    EXPECT_NE(::access("/mnt/kit-marker", F_OK), 0);
    EXPECT_NE(orvtest::readFile("/etc/ssl/certs/ca-certificates.crt"),
              orvtest::readFile(orvtest::testCaDir() + "/ca.pem"));
}

TEST(HostKit, PeerProcessFailsFastAndNeverLeavesAZombie) {
    // A program that ends without the ready line.
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(orvtest::PeerProcess({"/bin/sh", "-c", "echo nope; exit 3"}), std::runtime_error);
    // A program that never gets ready is stopped when the time is up.
    EXPECT_THROW(orvtest::PeerProcess({"/bin/sleep", "60"}, "READY", 500ms), std::runtime_error);
    // A program that ignores SIGTERM and its input is killed after the bounded wait.
    pid_t stubborn;
    {
        orvtest::PeerProcess p({"/bin/sh", "-c", "trap '' TERM; echo READY 1; while :; do sleep 1; done"});
        stubborn = p.pid();
        EXPECT_TRUE(p.running());
        int status = p.stop();
        EXPECT_TRUE(WIFSIGNALED(status));
        EXPECT_FALSE(p.running());
    }
    EXPECT_EQ(::waitpid(stubborn, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

TEST(HostKit, PeersExitWhenTheirInputCloses) {
    // The input watch is what ends a peer whose test died without stopping it.
    std::string ca = orvtest::testCaDir();
    orvtest::TempDir dir;
    orvtest::writeFile(dir.file("script.json"), "{}");
    std::vector<std::vector<std::string>> peers = {
        {orvtest::systemPython(), orvtest::testSourceDir() + "/kit/https_peer.py", "--port", "0", "--cert",
         ca + "/server.pem", "--key", ca + "/server.key"},
        {orvtest::systemPython(), orvtest::testSourceDir() + "/kit/ws_peer.py", "--port", "0", "--cert",
         ca + "/server.pem", "--key", ca + "/server.key", "--script", dir.file("script.json")},
    };
    for (const auto& argv : peers) {
        SCOPED_TRACE(argv[1]);
        orvtest::PeerProcess p(argv);
        EXPECT_TRUE(p.running());
        EXPECT_TRUE(p.writeInput("{}\n"));
        p.closeInput();
        EXPECT_TRUE(orvtest::waitFor([&] { return !p.running(); }, 20s));
        int status = p.stop();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}
