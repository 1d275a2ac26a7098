// "startStream" and "endStream" against the working interface of a private network
// namespace (the test runs in the sandbox, whose veth pair is named wlan0/eth0):
// argument checks in their order, the address lookup before the arguments, the
// state rule, and the values kept even when the request is refused.
#include <gtest/gtest.h>

#include "CameraControlResponseMsg.h"
#include "RequestsRig.h"

using nlohmann::json;
using reqtest::kMac;

namespace {

// The command goes through a shell as one string, so any quoting is up to the caller. Callers that
// depend on the change compare the result with 0; the clean-up calls ignore it.
int ip(const std::string& command) { return orvtest::run({"/bin/sh", "-c", "ip " + command}); }

// The network set-up is shared by the whole suite: wlan0 keeps its address throughout, and a test
// that changes eth0 must put it back, because the others expect it to exist without an address.
class StreamRequestsTest : public reqtest::RequestsTest {
protected:
    static void SetUpTestSuite() {
        // Loopback-range addresses: nothing is ever sent to them from here.
        ASSERT_EQ(0, ip("addr replace 127.0.3.1/32 dev wlan0"));
        // eth0 has to start without an address, because one table row expects the lookup on it to
        // fail with "Cannot assign requested address".
        ip("addr flush dev eth0");
    }
};

// Sends one startStream per row and checks the answer together with the address, port, state and
// held request it leaves behind. The rows fix the order of work: address lookup, presence of the
// arguments, mac, port, then state. A request refused for its state has therefore already stored
// its port, as 9000 in "while streaming".
TEST_F(StreamRequestsTest, StartStreamTable) {
    struct Row {
        const char* name;
        bool ethernet;
        Orvanto::State state;
        json args;  // null: no "args"
        int code;   // -1: no answer now
        std::string description;
        std::string ipAfter;
        // 0 is the preset and means that no port was stored; a number out of range, such as 70000,
        // must not show up here.
        int32_t portAfter;
        Orvanto::State stateAfter;
    };
    const std::string lowerMac = "aa:bb:cc:00:11:22";
    // Text ports behave as with std::stoi: " 8600abc" skips the blank, stops at the "a" and gives
    // 8600, while "abc" and "99999999999" throw, and the exception's text "stoi" becomes the
    // description. "-1" converts and then fails the range check. Rows with two faults fix which
    // one is reported: a foreign mac with a boolean port is answered 7 for the mac, not 1 for the
    // port.
    const std::vector<Row> rows = {
        {"lower-case mac, port text", false, Orvanto::Connected, {{"mac", lowerMac}, {"port", "8554"}}, -1, "",
         "127.0.3.1", 8554, Orvanto::WaitingForStreamOk},
        {"fraction cut", false, Orvanto::Connected, {{"mac", kMac}, {"port", 8554.9}}, -1, "", "127.0.3.1", 8554,
         Orvanto::WaitingForStreamOk},
        {"digits then text", false, Orvanto::Connected, {{"mac", kMac}, {"port", " 8600abc"}}, -1, "", "127.0.3.1",
         8600, Orvanto::WaitingForStreamOk},
        {"port text without digits", false, Orvanto::Connected, {{"mac", kMac}, {"port", "abc"}}, 1, "stoi",
         "127.0.3.1", 0, Orvanto::Connected},
        {"port beyond 32 bits", false, Orvanto::Connected, {{"mac", kMac}, {"port", "99999999999"}}, 1, "stoi",
         "127.0.3.1", 0, Orvanto::Connected},
        {"port boolean", false, Orvanto::Connected, {{"mac", kMac}, {"port", true}}, 1,
         "Port argument not found or with invalid type", "127.0.3.1", 0, Orvanto::Connected},
        {"port missing", false, Orvanto::Connected, {{"mac", kMac}}, 1, "Port argument not found or with invalid type",
         "127.0.3.1", 0, Orvanto::Connected},
        {"port 0", false, Orvanto::Connected, {{"mac", kMac}, {"port", 0}}, 1, "Port argument out of range",
         "127.0.3.1", 0, Orvanto::Connected},
        {"port 70000", false, Orvanto::Connected, {{"mac", kMac}, {"port", 70000}}, 1, "Port argument out of range",
         "127.0.3.1", 0, Orvanto::Connected},
        {"port -1 as text", false, Orvanto::Connected, {{"mac", kMac}, {"port", "-1"}}, 1,
         "Port argument out of range", "127.0.3.1", 0, Orvanto::Connected},
        {"mac a number", false, Orvanto::Connected, {{"mac", 5}, {"port", 8554}}, 1,
         "Mac argument not found or with invalid type", "127.0.3.1", 0, Orvanto::Connected},
        {"mac missing (port wrong too)", false, Orvanto::Connected, {{"port", true}}, 1,
         "Mac argument not found or with invalid type", "127.0.3.1", 0, Orvanto::Connected},
        {"another camera", false, Orvanto::Connected, {{"mac", "AA:BB:CC:00:11:23"}, {"port", true}}, 7,
         "Mac is not the same as in the camera", "127.0.3.1", 0, Orvanto::Connected},
        {"no args", false, Orvanto::Connected, nullptr, 1, "Arguments in message not found", "127.0.3.1", 0,
         Orvanto::Connected},
        {"while streaming", false, Orvanto::Streaming, {{"mac", kMac}, {"port", 9000}}, 7,
         "Received startStream request while not in Connected state. Current state: Streaming", "127.0.3.1", 9000,
         Orvanto::Streaming},
        {"while authenticating", false, Orvanto::Authenticating, {{"mac", kMac}, {"port", "9001"}}, 7,
         "Received startStream request while not in Connected state. Current state: Authenticating", "127.0.3.1",
         9001, Orvanto::Authenticating},
        // The lookup comes first: an interface without address beats every argument error.
        {"eth0 without address", true, Orvanto::Connected, nullptr, 7,
         "Unable to get Ethernet interface: Error getting interface IP for eth0: Cannot assign requested address",
         "10.9.9.9", 0, Orvanto::Connected},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share one control object, so what a request can change is preset before each of
        // them. Otherwise an accepted row would hand its WaitingForStreamOk state, its port and
        // its held request on to the next.
        peer->setState(row.state);
        peer->ethernetMode() = row.ethernet;
        peer->interfaceIp() = "10.9.9.9";
        peer->videoServerPort() = 0;
        peer->pendingStartStream().reset();
        const auto answers = send("startStream", row.args);
        // An accepted startStream is not answered yet: the message is kept in pendingStartStream
        // and the state moves on to WaitingForStreamOk.
        if (row.code < 0) {
            EXPECT_TRUE(answers.empty());
            ASSERT_TRUE(peer->pendingStartStream());
            // The counter still holds the number of the request just sent, so this also proves
            // that the held message is that very request.
            EXPECT_EQ(peer->pendingStartStream()->getUuid(), "u" + std::to_string(uuidCounter));
        } else {
            ASSERT_EQ(answers.size(), 1u);
            EXPECT_EQ(answers[0], answer("startStream", row.code, row.description));
            // A refused request has had its answer, so it must not stay behind as pending.
            EXPECT_FALSE(peer->pendingStartStream());
        }
        EXPECT_EQ(peer->interfaceIp(), row.ipAfter);
        EXPECT_EQ(peer->videoServerPort(), row.portAfter);
        EXPECT_EQ(peer->state(), row.stateAfter);
    }
    // The log capture spans the whole loop; the rows "no args" and "while streaming" produce these
    // two lines. An argument error is logged as a caught exception, a wrong state with the bare
    // description.
    EXPECT_TRUE(log.contains("[Warning] Exception catched analyzing startStream: Arguments in message not found"));
    EXPECT_TRUE(log.contains(
        "[Warning] Received startStream request while not in Connected state. Current state: Streaming"));
}

// With ethernetMode set the address must come from eth0. It ends in .2 and that of wlan0 in .1, so
// a lookup on the wrong interface would show.
TEST_F(StreamRequestsTest, StartStreamOverEthernet) {
    ASSERT_EQ(0, ip("addr replace 127.0.3.2/32 dev eth0"));
    peer->ethernetMode() = true;
    peer->setState(Orvanto::Connected);
    EXPECT_TRUE(send("startStream", {{"mac", kMac}, {"port", 8554}}).empty());
    EXPECT_EQ(peer->interfaceIp(), "127.0.3.2");
    EXPECT_EQ(peer->state(), Orvanto::WaitingForStreamOk);
    // The checks above are EXPECTs, which do not leave the test when they fail, so the flush is
    // still reached and eth0 is bare again for the table test, whichever runs first.
    ip("addr flush dev eth0");
}

TEST_F(StreamRequestsTest, StartStreamWithoutTheInterface) {
    // eth0 gone from the namespace: "No such device".
    ASSERT_EQ(0, ip("link set eth0 down"));
    // Under another name the interface cannot be found, which gives a different error from a
    // missing address. The link goes down first because many kernels refuse to rename an interface
    // that is up.
    ASSERT_EQ(0, ip("link set eth0 name ethgone"));
    peer->ethernetMode() = true;
    peer->setState(Orvanto::Connected);
    // A failed lookup must leave the stored address as it was, so this preset is expected back
    // unchanged.
    peer->interfaceIp() = "0.0.0.0";
    EXPECT_EQ(call("startStream", {{"mac", kMac}, {"port", 8554}}),
              answer("startStream", 7,
                     "Unable to get Ethernet interface: Error getting interface IP for eth0: No such device"));
    EXPECT_EQ(peer->interfaceIp(), "0.0.0.0");
    EXPECT_EQ(peer->state(), Orvanto::Connected);
    EXPECT_TRUE(log.contains(
        "[Warning] Unable to get Ethernet interface: Error getting interface IP for eth0: No such device"));
    // The name has to come back first, because the next command already uses it.
    ip("link set ethgone name eth0");
    ip("link set eth0 up");
}

// The messages go straight to analyze, since send() is for requests. A response that carries one
// of these names is not answered and leaves the state alone.
TEST_F(StreamRequestsTest, WrongKindIsOnlyLogged) {
    peer->setState(Orvanto::Connected);
    for (CameraControlMsgName name : {CameraControlMsgName::StartStream, CameraControlMsgName::EndStream})
        peer->analyze(std::make_shared<CameraControlResponseMsg>(name, false, "u", 0));
    EXPECT_TRUE(peer->cameraControl()->txMessages.empty());
    // The two warnings spell the message names differently, startStream and EndStream, and the
    // texts are matched as they stand.
    EXPECT_TRUE(log.contains("[Warning] Received startStream but it is not a request! Message type: response"));
    EXPECT_TRUE(log.contains("[Warning] Received EndStream but it is not a request! Message type: response"));
    EXPECT_EQ(peer->state(), Orvanto::Connected);
}

// Has one row for each reason to refuse and a last one that passes, the only one to move the
// state, from Streaming to Connected. No tunnel is set up here, so that row also shows that
// endStream works without one.
TEST_F(StreamRequestsTest, EndStreamTable) {
    struct Row {
        const char* name;
        Orvanto::State state;
        json args;
        std::string expected;
        Orvanto::State stateAfter;
    };
    // "AA:BB:CC:00:11:2" is one digit short: a mac that merely begins like the camera's is
    // refused, while letter case makes no difference.
    const std::vector<Row> rows = {
        {"no args", Orvanto::Streaming, nullptr, answer("endStream", 1, "Arguments in message not found"),
         Orvanto::Streaming},
        {"mac a number", Orvanto::Streaming, {{"mac", 1}},
         answer("endStream", 1, "Mac argument not found or with invalid type"), Orvanto::Streaming},
        {"another camera", Orvanto::Streaming, {{"mac", "AA:BB:CC:00:11:2"}},
         answer("endStream", 7, "Mac is not the same as in the camera"), Orvanto::Streaming},
        {"while connected", Orvanto::Connected, {{"mac", kMac}},
         answer("endStream", 7, "Received endStream request while not in Streaming state. Current state: Connected"),
         Orvanto::Connected},
        {"streaming, lower-case mac", Orvanto::Streaming, {{"mac", "aa:bb:cc:00:11:22"}}, answer("endStream", 0),
         Orvanto::Connected},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        peer->setState(row.state);
        // Unlike an accepted startStream, endStream is answered at once in every row, also when it
        // succeeds.
        EXPECT_EQ(call("endStream", row.args), row.expected);
        EXPECT_EQ(peer->state(), row.stateAfter);
    }
    EXPECT_TRUE(log.contains("[Warning] Exception catched analyzing endStream: Arguments in message not found"));
}

TEST_F(StreamRequestsTest, EndStreamStopsTheTunnel) {
    // A tunnel towards a loopback port nobody listens on: it keeps retrying until stopped.
    const std::string rtsp = "127.0.0.1:" + std::to_string(orvtest::freeTcpPort()) + "/ch0";
    const std::string server = "127.0.0.1:" + std::to_string(orvtest::freeTcpPort());
    // The tunnel is placed in the control object by hand, as no stream was really started;
    // endStream has to find it there.
    peer->registerTunnel() = std::make_unique<RegisterTunnel>(rtsp, server);
    peer->setState(Orvanto::Streaming);
    EXPECT_EQ(call("endStream", {{"mac", kMac}}), answer("endStream", 0));
    // The pointer was the tunnel's only owner, so finding it empty means that endStream has
    // destroyed the tunnel although it was still retrying.
    EXPECT_FALSE(peer->registerTunnel());
    EXPECT_EQ(peer->state(), Orvanto::Connected);
}

}  // namespace
