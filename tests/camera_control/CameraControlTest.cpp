/*
 * Drives a CameraControl channel against a scripted websocket peer, a bare TCP listener or no
 * server at all, and checks what comes out. A test writes the settings first, then builds the peer
 * and points server_port at it, and only then connects. Results are read from the channel's flags
 * and queues, from what the peer recorded and from the captured log. Other threads fill these, so
 * the tests poll with waitFor() before they compare. Locals are destroyed in reverse order, so a
 * channel declared after its peer goes before it.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "ChannelFixture.h"

namespace {

using namespace cctest;
using nlohmann::json;

// Either field being empty discards the whole pair: "camuser" with an empty password must arrive
// as "dfltcam" and "dflts!", not as "camuser" with the default password.
TEST_F(ChannelTest, HandshakeCarriesPathSubprotocolAndCredentials) {
    struct Row {
        const char* name;
        std::string user, pass;        // server_user / server_pass
        std::string wantUser, wantPass;  // what the peer must see
    };
    const std::vector<Row> rows = {
        {"own credentials", kUser, kPassword, kUser, kPassword},
        {"password empty: both defaults", kUser, "", kDefaultUser, kDefaultPassword},
        {"user empty: both defaults", "", kPassword, kDefaultUser, kDefaultPassword},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        settings().set("server_user", row.user);
        settings().set("server_pass", row.pass);
        // The peer is told to expect the wanted pair, so a wrong choice already fails in the
        // handshake. Peer and channel are made anew for each row, so seen[0] belongs to this row.
        orvtest::WsPeer peer({{"user", row.wantUser}, {"password", row.wantPass}, {"steps", json::array()}});
        pointAt(peer);
        CameraControl channel;
        connectAndWait(channel);
        // The peer writes down the handshake after answering it.
        ASSERT_TRUE(orvtest::waitFor([&] { return !peer.connections().empty(); }, 10s));
        const auto seen = peer.connections();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].status, 101);
        EXPECT_EQ(seen[0].path, "/cameracontrol/websocket");
        EXPECT_EQ(seen[0].subprotocol, "pro-camera-control-service");
        EXPECT_EQ(seen[0].user, row.wantUser);
        // The peer's header map is looked up in lower case, as HTTP header names do not depend on
        // case.
        const auto auth = seen[0].headers.find("authorization");
        ASSERT_NE(auth, seen[0].headers.end());
        // Basic authentication is base64 over "user:password", for the first row over
        // "camuser:Pw-s3cret!x". The header is searched for the pair rather than compared as a
        // whole.
        EXPECT_NE(auth->second.find("Basic " + base64(row.wantUser + ":" + row.wantPass)), std::string::npos);
        EXPECT_FALSE(channel.connectionError);
    }
    // The log gathers lines over all rows, so this shows that the fallback was reported at least
    // once, not once per row.
    EXPECT_TRUE(log.contains("Server user or password not found. Using default:"));
    EXPECT_TRUE(log.contains(std::string("User:") + kDefaultUser));
}

// With both passwords empty the fallback has nothing to fall back on. The log must name the
// setting that is missing, and the peer, which expects kUser and kPassword, answers 401.
TEST_F(ChannelTest, MissingDefaultCredentialsAreNamedAndRefused) {
    settings().set("server_pass", "");
    settings().set("default_server_pass", "");
    orvtest::WsPeer peer(peerOptions(json::array()));
    pointAt(peer);
    CameraControl channel;
    channel.connect();
    // load() is needed here: the lambda would otherwise deduce the atomic itself as its return
    // type, and an atomic cannot be copied.
    ASSERT_TRUE(orvtest::waitFor([&] { return channel.connectionError.load(); }, 20s));
    EXPECT_FALSE(channel.connected);
    EXPECT_TRUE(log.contains("default_server_pass"));
    // A refused handshake is recorded too, but the channel may see the refusal before the peer has
    // written it down, hence the second wait.
    ASSERT_TRUE(orvtest::waitFor([&] { return !peer.connections().empty(); }, 10s));
    const auto seen = peer.connections();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].status, 401);
}

TEST_F(ChannelTest, FramesTravelWholeAndInOrderBothWays) {
    // 10 * 1024 = 10240 bytes of payload: a frame that is cut short would fail to parse or give
    // back a shorter blob.
    const std::string big(10 * 1024, 'z');
    const json bigArgs = {{"blob", big}};
    const json fromServer[] = {
        {{"type", "request"}, {"msg", "getStatus"}, {"uuid", "s-1"}, {"args", {{"n", 1}}}},
        {{"type", "response"}, {"msg", "connection_OK"}, {"uuid", "s-2"}, {"retry", false}, {"errorCode", 0}},
        {{"type", "request"}, {"msg", "getStatus"}, {"uuid", "s-3"}},
        {{"type", "request"}, {"msg", "setConfig"}, {"uuid", "s-big"}, {"args", bigArgs}},
    };
    json steps = json::array();
    // The four receiving steps stand ahead of the sending ones, so the two directions are checked
    // one after the other.
    for (int i = 0; i < 4; ++i) steps.push_back({{"recv", true}});
    for (const auto& m : fromServer) steps.push_back({{"send", m.dump()}});
    orvtest::WsPeer peer(peerOptions(steps));
    pointAt(peer);
    CameraControl channel;
    connectAndWait(channel);

    channel.sendMsg(request("connection", "c-1"));
    channel.sendMsg(report("eventDetected", "c-2", {{"type", "motion"}}));
    channel.sendMsg(request("getStatus", "c-3", {{"k", "v"}}));
    channel.sendMsg(report("eventDetected", "c-big", bigArgs));
    ASSERT_TRUE(orvtest::waitFor([&] { return peer.received().size() >= 4; }, 20s));
    const auto got = peer.received();
    ASSERT_EQ(got.size(), 4u);
    const char* uuids[] = {"c-1", "c-2", "c-3", "c-big"};
    for (size_t i = 0; i < 4; ++i) {
        // parse() throws on text after the first value, so two messages glued into one frame would
        // fail here as well.
        const json j = json::parse(got[i]);
        EXPECT_EQ(j["uuid"], uuids[i]);
    }
    // The exact text is compared once. nlohmann::json sorts its keys, hence msg, type, uuid, and a
    // request made without arguments has no "args" key at all.
    EXPECT_EQ(got[0], R"({"msg":"connection","type":"request","uuid":"c-1"})");
    EXPECT_EQ(json::parse(got[3])["args"]["blob"].get<std::string>(), big);
    // Once the peer has all four messages, none may remain queued, or it would be sent again with
    // a later one.
    EXPECT_TRUE(channel.txMessages.empty());

    const auto in = takeMessages(channel, 4);
    ASSERT_EQ(in.size(), 4u);
    EXPECT_EQ(in[0]["uuid"], "s-1");
    EXPECT_EQ(in[0]["args"]["n"], 1);
    EXPECT_EQ(in[1]["type"], "response");
    EXPECT_EQ(in[1]["msg"], "connection_OK");
    EXPECT_EQ(in[2]["uuid"], "s-3");
    EXPECT_EQ(in[3]["uuid"], "s-big");
    EXPECT_EQ(in[3]["args"]["blob"].get<std::string>(), big);
}

TEST_F(ChannelTest, BadFramesAreDroppedAndTheChannelStaysUp) {
    // The string inside the arguments is already kMaxMessageBytes long, so the JSON around it
    // pushes the frame over the limit.
    const std::string tooBig = json{{"type", "request"}, {"msg", "setConfig"}, {"uuid", "huge"},
                                    {"args", {{"b", std::string(CameraControl::kMaxMessageBytes, 'x')}}}}
                                   .dump();
    // The first entry holds two requests in one frame, each valid alone. Neither "a" nor "b" may
    // be delivered. The second is well formed but has an unknown name.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {R"({"type":"request","msg":"getStatus","uuid":"a"}{"type":"request","msg":"getStatus","uuid":"b"})",
         "Error parsing incomming message: "},
        {R"({"type":"request","msg":"noSuchThing","uuid":"x"})", "Error parsing incomming message: "},
        {"not json at all", "Error parsing incomming message: "},
        {tooBig, "bytes dropped"},
    };
    // Refusal lines are paced at one a second: spaced wider, each is written in full.
    json steps = json::array();
    // Four frames with 1100 ms after each put the good request about 4.4 s into the script, well
    // inside the 20 s that takeMessages() allows.
    for (const auto& b : bad) {
        steps.push_back({{"send", b.first}});
        steps.push_back({{"sleep_ms", 1100}});
    }
    // A good request closes the script: its arrival shows that the connection survived, and since
    // frames keep their order, anything let through earlier would have come out before it.
    steps.push_back({{"send", R"({"type":"request","msg":"getStatus","uuid":"after"})"}});
    orvtest::WsPeer peer(peerOptions(steps));
    pointAt(peer);
    CameraControl channel;
    connectAndWait(channel);
    const auto in = takeMessages(channel, 1);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0]["uuid"], "after");
    EXPECT_FALSE(channel.hasMessages());
    EXPECT_TRUE(channel.connected);
    const auto lines = log.lines();
    // The two kinds are counted apart: three frames fail in parsing, while the oversized one is
    // dropped for its length.
    size_t parseErrors = 0, dropped = 0;
    for (const auto& l : lines) {
        if (l.find("Error parsing incomming message: ") != std::string::npos) ++parseErrors;
        if (l.find("bytes dropped") != std::string::npos) ++dropped;
    }
    EXPECT_EQ(parseErrors, 3u);
    EXPECT_EQ(dropped, 1u);
}

// Nesting is bounded at the channel itself: a short frame nested 200 deep and one of
// 64 KiB nested 32,000 deep are refused without building them (the deep one would
// otherwise overflow the service thread's stack), while a real message nesting a few
// levels still passes.
TEST_F(ChannelTest, DeeplyNestedFramesAreRefusedAtTheChannel) {
    // depth counts only the array brackets; the message object and "args" add two more levels
    // around them. nested(8) is therefore ten levels deep.
    const auto nested = [](size_t depth) {
        return R"({"type":"request","msg":"setConfig","uuid":"deep-)" + std::to_string(depth) + R"(","args":{"a":)" +
               std::string(depth, '[') + std::string(depth, ']') + "}}";
    };
    const std::string deepest = nested(32000);
    // 32,000 opening and 32,000 closing brackets make 64,000 bytes plus the envelope. The frame
    // must stay within the size limit, or it would be refused for its length and the nesting bound
    // would go untested.
    ASSERT_LE(deepest.size(), CameraControl::kMaxMessageBytes);
    json steps = json::array();
    steps.push_back({{"send", nested(200)}});
    // Refusal lines are paced at one a second: spaced wider, each is written in full.
    steps.push_back({{"sleep_ms", 1100}});
    steps.push_back({{"send", deepest}});
    // No pause is needed from here on: the remaining frames are accepted ones and produce no
    // refusal line.
    steps.push_back({{"send", nested(8)}});
    steps.push_back({{"send", R"({"type":"request","msg":"getStatus","uuid":"after"})"}});
    orvtest::WsPeer peer(peerOptions(steps));
    pointAt(peer);
    CameraControl channel;
    connectAndWait(channel);
    const auto in = takeMessages(channel, 2);
    ASSERT_EQ(in.size(), 2u);
    EXPECT_EQ(in[0]["uuid"], "deep-8");
    EXPECT_EQ(in[1]["uuid"], "after");
    EXPECT_TRUE(channel.connected);
    size_t refused = 0;
    for (const auto& l : log.lines()) {
        // Both texts must be in the same line, so a parse error of some other kind does not count
        // as a nesting refusal.
        if (l.find("Error parsing incomming message: ") != std::string::npos && l.find("nesting") != std::string::npos)
            ++refused;
    }
    EXPECT_EQ(refused, 2u);
}

// The camera's reports wait for a connection; its own requests do not (they belong to
// the connection they were queued for: see ChannelIntegrityTest).
TEST_F(ChannelTest, MessagesQueuedWithoutConnectionGoOutFirstAfterConnecting) {
    orvtest::WsPeer peer(peerOptions(json::array({{{"recv", true}}, {{"recv", true}}})));
    pointAt(peer);
    CameraControl channel;
    channel.sendMsg(report("eventDetected", "early", {{"cause", "motion"}}));
    // With no connection yet, the report is kept in the queue instead of being lost or raising an
    // error.
    EXPECT_FALSE(channel.txMessages.empty());
    connectAndWait(channel);
    // It waits for the next send on the new connection.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(peer.received().empty());
    channel.sendMsg(report("eventDetected", "late", {{"cause", "motion"}}));
    ASSERT_TRUE(orvtest::waitFor([&] { return peer.received().size() >= 2; }, 20s));
    // The later send flushes the queue from the front, so the older report must be written before
    // the one that triggered it.
    const auto got = peer.received();
    EXPECT_EQ(json::parse(got[0])["uuid"], "early");
    EXPECT_EQ(json::parse(got[1])["uuid"], "late");
}

TEST_F(ChannelTest, ReceiveWithNothingQueuedRaises) {
    settings().set("server_port", "1");
    CameraControl channel;
    EXPECT_FALSE(channel.hasMessages());
    try {
        channel.receiveMsg();
        // FAIL() returns from the test and does not throw, so the handler below sees only what the
        // channel raised.
        FAIL() << "no error";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "There are no messages to be received");
    }
}

TEST_F(ChannelTest, OnlyOneChannelAtATime) {
    settings().set("server_port", "1");
    {
        // The inner block ends the life of the first channel before another is made. The second
        // one's constructor throws, so its destructor does not run, and only the first one's
        // destruction may free the place again.
        CameraControl first;
        try {
            CameraControl second;
            FAIL() << "a second channel was created";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Tried to create more than one Camera Control");
        }
    }
    EXPECT_NO_THROW(CameraControl again);
}

TEST_F(ChannelTest, ConnectRaisesWhenTheProtocolNeverComesUp) {
    // This value cannot be used as a port, so the start ends without the protocol. That is the
    // case in which connect() must raise instead of waiting on.
    settings().set("server_port", "not-a-port");
    CameraControl channel;
    const auto start = Clock::now();
    try {
        channel.connect();
        FAIL() << "connect did not raise";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Could not initialize the libwebsocket protocol!");
    }
    const auto waited = Clock::now() - start;
    // The lower bound sits a little under the 600 ms of connect()'s first wait, and the upper one
    // shows that a failed start is not waited for without end.
    EXPECT_GE(waited, 500ms);
    EXPECT_LT(waited, 5s);
}

// The settings tool's trace, through a FIFO this reader holds open: while it is shut,
// every run of the tool waits at its first trace line, as on a processor too busy to
// run the settings tool in time.
class SlowSettingsTool {
public:
    explicit SlowSettingsTool(const std::string& fifo) : fifo_(fifo) {
        if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
        // Opening the read end with O_NONBLOCK returns at once even with no writer; a blocking
        // open would hang here. It is done before the thread starts, so run() finds a valid
        // descriptor.
        fd_ = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        thread_ = std::thread([this] { run(); });
    }
    // The thread is joined before the descriptor is closed, because run() uses and replaces fd_.
    // During a stall the join lasts until that stall is over.
    ~SlowSettingsTool() {
        done_ = true;
        thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    // From now on, the next run of the tool waits this long.
    void stall(std::chrono::milliseconds d) { stallFor_ = d.count(); }
    // Bytes the tool wrote while it was held up.
    size_t heldUp() const { return heldUp_; }

private:
    void run() {
        char buf[512];
        while (!done_) {
            // exchange(0) takes the request and clears it in one step, so one call of stall()
            // holds the tool up once. With the read end closed, a writer's blocking open of the
            // FIFO has to wait.
            if (const long ms = stallFor_.exchange(0); ms > 0) {
                ::close(fd_);
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                // Opening the read end again lets the waiting writer go on.
                fd_ = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                // What a waiting run wrote once it could open the trace.
                std::this_thread::sleep_for(50ms);
                // The read does not block: with nothing written it gives 0 or an error, and
                // heldUp_ stays as it was. One read of up to 512 bytes is enough, as the test only
                // asks for more than zero.
                const ssize_t n = ::read(fd_, buf, sizeof(buf));
                if (n > 0) heldUp_ += static_cast<size_t>(n);
                continue;
            }
            pollfd p{fd_, POLLIN, 0};
            // Draining keeps the pipe from filling up and blocking the tool in normal running.
            // After a writer closes, poll() reports the hang-up at once and read() gives 0, so the
            // short sleep keeps the loop from spinning.
            if (::poll(&p, 1, 1) > 0 && ::read(fd_, buf, sizeof(buf)) <= 0) std::this_thread::sleep_for(1ms);
        }
    }

    std::string fifo_;
    // Not atomic: the constructor sets it before the thread starts, only run() touches it while
    // the thread lives, and the destructor closes it after the join.
    int fd_ = -1;
    std::atomic<bool> done_{false};
    // Milliseconds still to be served; 0 means that no stall is asked for.
    std::atomic<long> stallFor_{0};
    std::atomic<size_t> heldUp_{0};
    std::thread thread_;
};

// The service thread reads its settings when it starts; on a busy camera that takes
// longer than the 600 ms connect() first waits. A start that is only slow is waited
// for and the channel connects; only one that ended without the protocol raises.
TEST_F(ChannelTest, ASlowStartIsWaitedForAndConnects) {
    orvtest::WsPeer peer(peerOptions(json::array()));
    pointAt(peer);
    orvtest::TempDir dir;
    // The FIFO and its reader must exist before the environment names the trace, or a run of the
    // tool would find no reader. Destruction runs the other way round.
    SlowSettingsTool tool(dir.path() + "/trace");
    orvtest::ScopedEnv trace("ORV_FW_ENV_TRACE", dir.path() + "/trace");
    CameraControl channel;
    // 1500 ms is well past the 600 ms of the first wait, so connect() has to tell a slow start
    // from a failed one.
    tool.stall(1500ms);
    // Guards the test itself: had the start finished before the stall took hold, the checks below
    // would prove nothing.
    ASSERT_FALSE(log.contains("Protocol initialized")) << "the start was not held up";
    EXPECT_NO_THROW(connectAndWait(channel));
    EXPECT_GT(tool.heldUp(), 0u) << "no run of the settings tool was held up";
    EXPECT_TRUE(log.contains("Protocol initialized"));
}

TEST_F(ChannelTest, UntrustedOrMisnamedCertificatesAreRefused) {
    for (const char* cert : {"other-server", "wronghost"}) {
        SCOPED_TRACE(cert);
        // Credentials and steps are those of a working peer, so the certificate is the only thing
        // left to refuse.
        json options = peerOptions(json::array());
        options["cert"] = cert;
        orvtest::WsPeer peer(options);
        pointAt(peer);
        CameraControl channel;
        // Queued before connecting, so there is something that could leak if the channel wrote to
        // a peer it should refuse.
        channel.sendMsg(request("getStatus", "never"));
        channel.connect();
        ASSERT_TRUE(orvtest::waitFor([&] { return channel.connectionError.load(); }, 20s));
        EXPECT_FALSE(channel.connected);
        // Unlike a 401, which the peer records, a refused certificate ends the attempt during TLS,
        // before any websocket handshake exists.
        EXPECT_TRUE(peer.connections().empty()) << "a handshake went through";
        EXPECT_TRUE(peer.received().empty());
    }
    EXPECT_TRUE(log.contains("CLIENT_CONNECTION_ERROR: "));
}

TEST_F(ChannelTest, OnlyTlsGoesOnTheWireWithPlainHttp11Alpn) {
    RawListener listener;
    pointAtPort(listener.port());
    CameraControl channel;
    channel.sendMsg(request("getStatus", "secret-payload"));
    channel.connect();
    // The listener answers nothing and closes after a second of silence, so these bytes are what
    // the client sends unprompted.
    const std::string bytes = listener.firstBytes(20s);
    ASSERT_GE(bytes.size(), 5u);
    // A TLS record opens with its content type, 0x16 for a handshake, followed by the major
    // version byte 0x03.
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x16) << "not a TLS handshake record";
    EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0x03);
    // ALPN puts a length byte before each protocol name: 8, then the eight characters of
    // "http/1.1", nine bytes in all.
    EXPECT_NE(bytes.find(std::string("\x08http/1.1", 9)), std::string::npos) << "ALPN http/1.1 not offered";
    EXPECT_EQ(bytes.find("h2;"), std::string::npos);
    for (const char* clear : {"GET ", "Authorization", "cameracontrol", "secret-payload", kUser}) {
        EXPECT_EQ(bytes.find(clear), std::string::npos) << clear;
    }
    // The listener hung up in the middle of the TLS handshake, which the channel must report as a
    // failed connection.
    ASSERT_TRUE(orvtest::waitFor([&] { return channel.connectionError.load(); }, 20s));
}

TEST_F(ChannelTest, CloseConnectionSendsNormalClosure) {
    orvtest::WsPeer peer(peerOptions(json::array()));
    pointAt(peer);
    CameraControl channel;
    connectAndWait(channel);
    channel.closeConnection();
    ASSERT_TRUE(orvtest::waitFor([&] { return !channel.connected.load(); }, 20s));
    ASSERT_TRUE(orvtest::waitFor([&] { return !peer.closeCodes().empty(); }, 20s));
    // 1000 is the websocket code for a normal closure. An end that was asked for must not set
    // connectionError either.
    EXPECT_EQ(peer.closeCodes()[0], 1000);
    EXPECT_FALSE(channel.connectionError);
    EXPECT_TRUE(log.contains("Closing web socket by request"));
    EXPECT_TRUE(log.contains("Client closed the connection"));
}

TEST_F(ChannelTest, LossIsSeenAndAConnectAfterwardsComesBack) {
    orvtest::WsPeer peer(peerOptions(json::array()));
    pointAt(peer);
    CameraControl channel;
    connectAndWait(channel);
    peer.dropAll();
    // The loss has to be seen before connecting again; otherwise connectAndWait() could be
    // satisfied by the old connection's flag.
    ASSERT_TRUE(orvtest::waitFor([&] { return !channel.connected.load(); }, 20s));
    connectAndWait(channel);
    // Two accepted connections show that the channel really dialled again.
    EXPECT_TRUE(orvtest::waitFor([&] { return peer.acceptedCount() == 2u; }, 10s));
    channel.sendMsg(request("getStatus", "again"));
    ASSERT_TRUE(orvtest::waitFor([&] { return !peer.received().empty(); }, 20s));
}

TEST_F(ChannelTest, SendersOnTwoThreadsKeepTheirOwnOrder) {
    orvtest::WsPeer peer(peerOptions(json::array()));
    pointAt(peer);
    CameraControl channel;
    connectAndWait(channel);
    constexpr int kEach = 60;
    // Runs on the extra thread as "m" and on the test's own thread as "x", so sendMsg() is called
    // from both at once. The uuids are m0 to m59 and x0 to x59.
    auto sender = [&](const std::string& who) {
        for (int i = 0; i < kEach; ++i) channel.sendMsg(report("eventDetected", who + std::to_string(i), {{"i", i}}));
    };
    std::thread motion(sender, "m");
    sender("x");
    motion.join();
    ASSERT_TRUE(orvtest::waitFor([&] { return peer.received().size() >= 2 * kEach; }, 30s));
    // The two series may interleave freely, but each has its own counter, so a lost, doubled or
    // swapped message breaks the match in its series.
    int nextM = 0, nextX = 0;
    for (const auto& text : peer.received()) {
        const std::string uuid = json::parse(text)["uuid"];
        if (uuid[0] == 'm') {
            EXPECT_EQ(uuid, "m" + std::to_string(nextM++));
        } else {
            EXPECT_EQ(uuid, "x" + std::to_string(nextX++));
        }
    }
    EXPECT_EQ(nextM, kEach);
    EXPECT_EQ(nextX, kEach);
}

TEST_F(ChannelTest, AnUnanswerableMessageRaisesToTheSender) {
    settings().set("server_port", "1");
    CameraControl channel;
    // The bytes 0xff 0xfe are not valid UTF-8, and nlohmann::json throws when asked to serialize
    // them. The error must reach the caller, with nothing left in the queue.
    EXPECT_ANY_THROW(channel.sendMsg(request("getStatus", "bad", {{"s", std::string("\xff\xfe", 2)}})));
    EXPECT_TRUE(channel.txMessages.empty());
}

TEST_F(ChannelTest, DestructionReturnsPromptlyInEveryPhase) {
    orvtest::WsPeer peer(peerOptions(json::array()));
    pointAt(peer);
    // Phase 0 destroys a channel that never connected, phase 1 one whose attempt has just begun,
    // phase 2 one that is up.
    for (int phase = 0; phase < 3; ++phase) {
        SCOPED_TRACE(phase);
        auto channel = std::make_unique<CameraControl>();
        if (phase == 1) channel->connect();
        if (phase == 2) connectAndWait(*channel);
        const auto start = Clock::now();
        // Destroying through the pointer lets the destructor be timed, and frees the single
        // allowed channel before the next round makes its own.
        channel.reset();
        EXPECT_LT(Clock::now() - start, 5s);
    }
    EXPECT_TRUE(log.contains("Camera control destroyed"));
}

TEST_F(ChannelTest, SilentPeerIsHungUpNearTenSeconds) {
    orvtest::WsPeer peer(peerOptions(json::array({{{"no_pong", true}}})));
    pointAt(peer);
    CameraControl channel;
    connectAndWait(channel);
    const auto up = Clock::now();
    // The wait is much longer than the upper bound below, so a hang-up that comes late still fails
    // with a measured time.
    ASSERT_TRUE(orvtest::waitFor([&] { return !channel.connected.load(); }, 40s));
    const auto after = Clock::now() - up;
    // Measured from the moment the connection was seen up, with room on both sides of ten seconds
    // for timer steps and a loaded machine.
    EXPECT_GE(after, 8s);
    EXPECT_LE(after, 16s);
}

}  // namespace
