// The server against real players: ffprobe, ffmpeg and GStreamer, over TCP and UDP,
// fed by the file test server from fixtures made by ffmpeg.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "RtspTestSupport.h"
#include "TestSupport.h"

using namespace std::chrono_literals;
using rtsptest::ChildProcess;

namespace {

// Plays streams from the file server, run as a child process, with ffprobe, ffmpeg and GStreamer,
// and judges the result by exit codes, probe output, progress files and error logs. The media
// fixtures are made once per suite in the shared directory dir_, while SetUp starts a new server
// on a new port for each fixture test and lets the body run once the server has printed "ready".
// TearDown sends SIGTERM and expects exit code 0, so a server that crashed during a test fails it
// even if the players were content. A derived fixture changes ip_ and extraArgs_ before the base
// SetUp turns them into the command line.
class RtspPeersTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new orvtest::TempDir();
        // A failed assertion returns from this function with dir_ already set, so
        // TearDownTestSuite still has the directory to delete.
        ASSERT_TRUE(rtsptest::makeFixtures(dir_->path()));
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    void SetUp() override {
        port_ = orvtest::freeTcpPort();
        std::vector<std::string> argv{rtsptest::fileserverPath(), "--port", std::to_string(port_), "--bind", ip_,
                                      "--video", dir_->file("video.h265"), "--audio", dir_->file("audio.alaw")};
        // Extra options go after the common ones, so a derived fixture can add flags without
        // rebuilding the command line.
        argv.insert(argv.end(), extraArgs_.begin(), extraArgs_.end());
        server_ = std::make_unique<ChildProcess>(argv, dir_->file("server.out"), dir_->file("server.err"));
        // Players started before the server listens would be refused, hence the wait for "ready"
        // in its output file. If the word does not come within 60 s, the server's error log
        // becomes the failure message.
        ASSERT_TRUE(orvtest::waitFor(
            [&] { return orvtest::readFile(dir_->file("server.out")).find("ready") != std::string::npos; }, 60s))
            << orvtest::readFile(dir_->file("server.err"));
    }
    void TearDown() override {
        server_->signal(SIGTERM);
        EXPECT_EQ(server_->wait(60000), 0) << orvtest::readFile(dir_->file("server.err"));
    }

    std::string url() const { return "rtsp://" + ip_ + ":" + std::to_string(port_) + "/ch0"; }

    // Returns what ffprobe printed and ignores its exit status: a failed probe shows up as text
    // that lacks the expected codec lines. The timeout command ends a probe that hangs after 60 s.
    std::string probe(const std::string& transport) {
        std::string out;
        orvtest::run({"timeout", "60", "ffprobe", "-v", "error", "-rtsp_transport", transport, "-show_entries",
                      "stream=codec_name,width,height,sample_rate", url()},
                     &out);
        return out;
    }

    // Static because the suite-level functions that create and delete it have no test object to
    // work on.
    static orvtest::TempDir* dir_;
    std::string ip_ = "127.0.0.1";
    std::vector<std::string> extraArgs_;
    int port_ = 0;
    std::unique_ptr<ChildProcess> server_;
};

// The server on 127.0.0.2, so that players (which connect from 127.0.0.1) are not taken
// for the camera's own peer, with a session time-out of 3 s.
class RtspPeersKeepAliveTest : public RtspPeersTest {
protected:
    // Both members must be set before the base SetUp runs, since that is where they are copied
    // into the server's arguments. url() reads ip_ later, so players follow the changed address by
    // themselves.
    void SetUp() override {
        ip_ = "127.0.0.2";
        extraArgs_ = {"--session-timeout", "3"};
        RtspPeersTest::SetUp();
    }
};

orvtest::TempDir* RtspPeersTest::dir_ = nullptr;

// The frame count of the last progress report ffmpeg wrote.
int framesDecoded(const std::string& progressFile) {
    std::string text = orvtest::readFile(progressFile);
    // ffmpeg appends a new block of key=value lines at each report, so the search runs from the
    // end. After "frame=12 ... frame=25" the result is 25.
    size_t at = text.rfind("frame=");
    // With no report yet, -1 lies below the thresholds the callers wait for, so they simply keep
    // waiting.
    if (at == std::string::npos) return -1;
    // The offset 6 is the length of "frame=". atoi skips blanks in front of the number and stops
    // at the line end.
    return std::atoi(text.c_str() + at + 6);
}

}  // namespace

TEST_F(RtspPeersTest, FfprobeSeesBothTracksOverTcpAndUdp) {
    for (const std::string transport : {"tcp", "udp"}) {
        SCOPED_TRACE(transport);
        std::string out = probe(transport);
        // The three fields have to stand on consecutive lines. For audio, ffprobe has no width or
        // height to print, so sample_rate directly follows codec_name.
        EXPECT_NE(out.find("codec_name=hevc\nwidth=640\nheight=360"), std::string::npos) << out;
        EXPECT_NE(out.find("codec_name=pcm_alaw\nsample_rate=8000"), std::string::npos) << out;
    }
}

TEST_F(RtspPeersTest, GStreamerDecodesNinetyFramesOverTcpAndUdp) {
    for (const std::string transport : {"tcp", "udp"}) {
        SCOPED_TRACE(transport);
        std::string out;
        const auto start = std::chrono::steady_clock::now();
        // identity ends the pipeline after 90 decoded pictures; the time limit only
        // guards against a hang on a loaded machine.
        int rc = orvtest::run({"timeout", "-s", "KILL", "90", "gst-launch-1.0", "-q", "rtspsrc", "location=" + url(),
                               "protocols=" + transport, "!", "rtph265depay", "!", "h265parse", "!", "avdec_h265",
                               "!", "identity", "eos-after=90", "!", "fakesink"},
                              &out);
        // Dividing the millisecond count by 1000.0 keeps the fraction: 1234 ms becomes 1.234 s.
        // The time is recorded and printed, but no limit is asserted on it.
        const auto seconds =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count() /
            1000.0;
        EXPECT_EQ(rc, 0) << out;
        RecordProperty("gst_" + transport + "_seconds_for_90_frames", std::to_string(seconds));
        std::cout << "gst " << transport << ": 90 frames decoded in " << seconds << " s\n";
    }
}

TEST_F(RtspPeersTest, EightClientsOneKilledTheOthersKeepDecodingAndDescriptorsReturn) {
    // Let the server settle, then take its descriptor count as the baseline.
    std::this_thread::sleep_for(300ms);
    // Must be read before the first client connects, because the check near the end asks for
    // exactly this number again.
    const int baseline = rtsptest::openDescriptors(server_->pid());
    ASSERT_GT(baseline, 0);

    std::vector<std::unique_ptr<ChildProcess>> clients;
    for (int i = 0; i < 8; ++i) {
        // Separate progress, output and error files per client let a stall or an error be traced
        // to one of them.
        const std::string progress = dir_->file("progress" + std::to_string(i));
        clients.push_back(std::make_unique<ChildProcess>(
            std::vector<std::string>{"ffmpeg", "-nostdin", "-v", "error", "-stats_period", "0.2", "-progress",
                                     progress, "-rtsp_transport", i % 2 ? "udp" : "tcp", "-i", url(), "-map", "0:v",
                                     "-f", "null", "-"},
            dir_->file("client" + std::to_string(i) + ".out"), dir_->file("client" + std::to_string(i) + ".err")));
    }
    auto progress = [&](int i) { return framesDecoded(dir_->file("progress" + std::to_string(i))); };
    // All eight have to be decoding before two are killed, otherwise the kill could hit a client
    // that is still setting up. Even numbers use TCP and odd ones UDP.
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(orvtest::waitFor([&] { return progress(i) >= 10; }, 90s))
            << "client " << i << ": " << orvtest::readFile(dir_->file("client" + std::to_string(i) + ".err"));

    clients[3]->signal(SIGKILL);  // a UDP client vanishes without a TEARDOWN
    clients[3]->wait(20000);
    clients[0]->signal(SIGKILL);  // and a TCP one
    clients[0]->wait(20000);
    std::vector<int> before(8);
    // Counted after both kills, so the 40 further frames asked for below are progress made without
    // the two lost clients: a client at 55 has to reach 95.
    for (int i = 0; i < 8; ++i) before[i] = progress(i);
    for (int i : {1, 2, 4, 5, 6, 7}) {
        EXPECT_TRUE(orvtest::waitFor([&] { return progress(i) >= before[i] + 40; }, 90s))
            << "client " << i << " stalled at " << progress(i);
        EXPECT_TRUE(clients[i]->running());
    }
    for (auto& c : clients) c->signal(SIGTERM);
    for (auto& c : clients) c->wait(30000);
    // "rror" matches both "Error" and "error". The logs are read after the clients have been
    // waited for.
    for (int i : {1, 2, 4, 5, 6, 7})
        EXPECT_EQ(orvtest::readFile(dir_->file("client" + std::to_string(i) + ".err")).find("rror"),
                  std::string::npos)
            << orvtest::readFile(dir_->file("client" + std::to_string(i) + ".err"));
    clients.clear();

    // Every connection and UDP socket of the clients is gone again.
    EXPECT_TRUE(orvtest::waitFor([&] { return rtsptest::openDescriptors(server_->pid()) == baseline; }, 60s))
        << rtsptest::openDescriptors(server_->pid()) << " descriptors, baseline " << baseline;
    // And the server still serves.
    EXPECT_NE(probe("tcp").find("codec_name=hevc"), std::string::npos);
}

// The session time-out the server announces is short, and players that keep their
// sessions alive on their own (requests, receiver reports) play on well past it.
TEST_F(RtspPeersKeepAliveTest, FfmpegAndGStreamerPlayPastTheSessionTimeout) {
    std::vector<std::unique_ptr<ChildProcess>> players;
    for (const std::string transport : {"tcp", "udp"}) {
        const std::string name = "ffmpeg_" + transport;
        // 10 s of output: more than three time-outs.
        players.push_back(std::make_unique<ChildProcess>(
            std::vector<std::string>{"timeout", "-s", "KILL", "60", "ffmpeg", "-nostdin", "-v", "error",
                                     "-rtsp_transport", transport, "-i", url(), "-map", "0:v", "-t", "10", "-f",
                                     "null", "-"},
            dir_->file(name + ".out"), dir_->file(name + ".err")));
        players.push_back(std::make_unique<ChildProcess>(
            std::vector<std::string>{"timeout", "-s", "KILL", "60", "gst-launch-1.0", "-q", "rtspsrc",
                                     "location=" + url(), "protocols=" + transport, "!", "rtph265depay", "!",
                                     "h265parse", "!", "avdec_h265", "!", "identity", "eos-after=250", "!",
                                     "fakesink"},
            dir_->file("gst_" + transport + ".out"), dir_->file("gst_" + transport + ".err")));
    }
    // The order matches the push_back calls above, TCP pair first. ffmpeg therefore has the even
    // indices, which the log check below relies on.
    const char* names[] = {"ffmpeg_tcp", "gst_tcp", "ffmpeg_udp", "gst_udp"};
    for (size_t i = 0; i < players.size(); ++i) {
        const int rc = players[i]->wait(90000);
        const std::string err = orvtest::readFile(dir_->file(std::string(names[i]) + ".err"));
        EXPECT_EQ(rc, 0) << names[i] << ": " << err;
        // ffmpeg reports a lost session or stream as an error line.
        if (i % 2 == 0) {
            EXPECT_EQ(err.find("rror"), std::string::npos) << names[i] << ": " << err;
        }
    }
    // And the announced value is the enforced one.
    rtsptest::RawClient c;
    // This client sends nothing after PLAY, neither requests nor receiver reports, so the time-out
    // has to strike it.
    ASSERT_TRUE(c.connect(ip_, port_));
    const std::string base = url();
    c.send("DESCRIBE " + base + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n");
    // rfind with position 0 tests whether the reply starts with this status line.
    ASSERT_EQ(c.reply().rfind("RTSP/1.0 200 OK", 0), 0u);
    c.send("SETUP " + base + "/track0 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
    ASSERT_EQ(c.reply().rfind("RTSP/1.0 200 OK", 0), 0u);
    c.send("PLAY " + base + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + c.session() + "\r\n\r\n");
    EXPECT_NE(c.reply().find("; timeout=3\r\n"), std::string::npos);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.closedByServer(10000));
    const auto took = std::chrono::steady_clock::now() - start;
    // The clock starts when the PLAY reply has been read, which may be a little after the server
    // began counting, so slightly less than 3 s is accepted. The upper bound leaves room for a
    // late check.
    EXPECT_GE(took, 2500ms);
    EXPECT_LE(took, 5000ms);
}

TEST(RtspFileServer, ListenFailureIsReported) {
    orvtest::TempDir dir;
    ASSERT_TRUE(rtsptest::makeFixtures(dir.path()));
    const int port = orvtest::freeTcpPort();
    ChildProcess first({rtsptest::fileserverPath(), "--port", std::to_string(port), "--video",
                        dir.file("video.h265"), "--audio", dir.file("audio.alaw")},
                       dir.file("a.out"), dir.file("a.err"));
    // The port is surely taken once the first server is ready; starting the second earlier could
    // let it win the port.
    ASSERT_TRUE(orvtest::waitFor(
        [&] { return orvtest::readFile(dir.file("a.out")).find("ready") != std::string::npos; }, 60s));
    ChildProcess second({rtsptest::fileserverPath(), "--port", std::to_string(port), "--video",
                         dir.file("video.h265"), "--audio", dir.file("audio.alaw")},
                        dir.file("b.out"), dir.file("b.err"));
    // A port in use must end the program with exit code 3 and a message on stderr.
    EXPECT_EQ(second.wait(60000), 3);
    EXPECT_NE(orvtest::readFile(dir.file("b.err")).find("cannot listen"), std::string::npos);
    // The failed rival must not have disturbed the first server, which still ends with code 0.
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(60000), 0);
}
