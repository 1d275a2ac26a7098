// Where a viewer's stream starts: the streamer on the host media kit (a key frame every
// second) and clients that let key frames pass between SETUP and PLAY, or between PAUSE
// and PLAY. Each start must be a key frame with its parameter sets, or players decode
// garbage until the next one.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <lodepng.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "AudioEncoder.h"
#include "DeviceManager.h"
#include "PersistenceManager.h"
#include "RtspStreamer.hpp"
#include "RtspTestSupport.h"
#include "TestSupport.h"
#include "VideoEncoder.h"
#include "mediakit_test.h"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Longer than the encoder's key-frame interval (one second): a key frame always passes.
constexpr auto kLateBy = 2s;

void writePng(const std::string& path, unsigned width, unsigned height) {
    std::vector<unsigned char> rgba(width * height * 4, 128);
    ASSERT_EQ(0u, lodepng::encode(path, rgba, width, height));
}

// The H.265 NAL unit type an RTP payload carries (that of the unit a fragment belongs to).
int nalType(const uint8_t* payload, size_t size) {
    if (size < 3) return -1;
    const int type = (payload[0] >> 1) & 0x3F;
    return type == 49 ? (payload[2] & 0x3F) : type;
}

bool isIrap(int type) { return type >= 16 && type <= 21; }

// Relays one player's connection to the server and holds each PLAY back for kLateBy.
class LatePlayProxy {
public:
    explicit LatePlayProxy(int serverPort) : serverPort_(serverPort) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && ::listen(listener_, 4) == 0 &&
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~LatePlayProxy() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    int port() const { return port_; }
    int heldPlays() const { return heldPlays_.load(); }

private:
    void run() {
        pollfd accept{listener_, POLLIN, 0};
        while (!stop_ && ::poll(&accept, 1, 100) <= 0) {
        }
        if (stop_) return;
        const int player = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(serverPort_));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (player >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) relay(player, server);
        if (player >= 0) ::close(player);
        ::close(server);
    }
    void relay(int player, int server) {
        std::vector<char> buffer(65536);
        while (!stop_) {
            pollfd fds[2] = {{player, POLLIN, 0}, {server, POLLIN, 0}};
            if (::poll(fds, 2, 100) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t n = ::recv(fds[i].fd, buffer.data(), buffer.size(), 0);
                if (n <= 0) return;
                // Players send one request at a time and wait for its answer.
                if (i == 0 && n >= 5 && std::string(buffer.data(), 5) == "PLAY ") {
                    ++heldPlays_;
                    std::this_thread::sleep_for(kLateBy);
                }
                const int to = i == 0 ? server : player;
                for (ssize_t done = 0; done < n;) {
                    const ssize_t w = ::send(to, buffer.data() + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
                    if (w <= 0) return;
                    done += w;
                }
            }
        }
    }

    const int serverPort_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> heldPlays_{0};
    std::thread thread_;
};

class StreamerStartTest : public ::testing::Test {
protected:
    void SetUp() override {
        mediakit_test::reset();
        writePng(vendor_.file("datetime-bg_sd.png"), 160, 32);
        writePng(vendor_.file("logo-ovl_sd.png"), 64, 32);
        ASSERT_EQ(0, ::symlink("/usr/share/fonts/truetype/roboto/unhinted/RobotoTTF/Roboto-Regular.ttf",
                               vendor_.file("Roboto-Regular.ttf").c_str()));
        video_ = std::make_shared<VideoEncoder>(
            json{{"video_input", 0},
                 {"video_virtual_channel", 0},
                 {"video_quality", "sd"},
                 {"main_stream", {{"encoder_channel", 0}, {"encoder_output_quality", "sd"}, {"encoder_output_fps", 20}}}},
            false, false);
        audio_ = std::make_shared<AudioEncoder>(json::parse(R"({"audio_device": 0, "audio_channel": 0,
            "audio_sample_rate": 8000, "audio_num_channels": 1, "audio_agc_enable": true,
            "main_stream": {"encoder_channel": 0, "encoder_output_format": "g711a"}})"));
        port_ = orvtest::freeTcpPort();
        streamer_ = std::make_unique<RtspStreamer>("ch0", "127.0.0.1", port_, video_, 0, audio_, 0, vendor_.path());
        ASSERT_TRUE(orvtest::waitFor([&] { return streamer_->isStreamingStarted(); }, 60s));
    }
    void TearDown() override {
        streamer_.reset();
        audio_.reset();
        video_.reset();
        EXPECT_EQ(0, DeviceManager::systemUserCount());
        mediakit_test::reset();
    }

    std::string url() const { return "rtsp://127.0.0.1:" + std::to_string(port_) + "/ch0"; }
    std::string request(const std::string& method, const std::string& suffix, int cseq,
                        const std::string& headers = "") const {
        return method + " " + url() + suffix + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + headers + "\r\n";
    }
    std::string ask(rtsptest::RawClient& c, const std::string& text) {
        c.send(text);
        return c.reply(20000);
    }

    orvtest::ScopedBootEnv env_;
    orvtest::TempDir vendor_;
    std::shared_ptr<VideoEncoder> video_;
    std::shared_ptr<AudioEncoder> audio_;
    std::unique_ptr<RtspStreamer> streamer_;
    int port_ = 0;
};

// The transport of the video ("tcp" or "udp").
class StreamerLateStartTest : public StreamerStartTest, public ::testing::WithParamInterface<const char*> {};

// What a client receives first after a PLAY: the NAL types of its first video packets
// and, over TCP, whether any audio came before the first of them.
struct Start {
    std::vector<int> types;
    bool audioFirst = false;
};

// Reads the first packets of video after PLAY: interleaved on c, or from udp.
Start firstVideo(rtsptest::RawClient& c, rtsptest::UdpPair* udp) {
    Start s;
    while (s.types.size() < 4) {
        if (udp) {
            auto packet = udp->receiveRtp(10000);
            if (!packet || packet->size() < 12) break;
            s.types.push_back(nalType(packet->data() + 12, packet->size() - 12));
            continue;
        }
        auto frame = c.frame(10000);
        if (!frame) break;
        if (frame->channel != 0) {
            if (s.types.empty()) s.audioFirst = true;
            continue;
        }
        s.types.push_back(nalType(frame->payload(), frame->payloadSize()));
    }
    return s;
}

void expectKeyFrameStart(const Start& s, const std::string& where) {
    ASSERT_EQ(4u, s.types.size()) << where;
    EXPECT_EQ(32, s.types[0]) << where << ": VPS first";
    EXPECT_EQ(33, s.types[1]) << where << ": then SPS";
    EXPECT_EQ(34, s.types[2]) << where << ": then PPS";
    EXPECT_TRUE(isIrap(s.types[3])) << where << ": then a key picture, not type " << s.types[3];
    EXPECT_FALSE(s.audioFirst) << where << ": audio before the video started";
}

}  // namespace

// SETUP, a wait in which key frames pass, then PLAY: the first video is a key frame with
// its parameter sets; the same after PAUSE, another wait and PLAY again.
TEST_P(StreamerLateStartTest, LatePlayAndResumeStartAtAKeyFrame) {
    const bool udp = std::string(GetParam()) == "udp";
    rtsptest::RawClient c;
    ASSERT_TRUE(c.connect("127.0.0.1", port_));
    ASSERT_NE(ask(c, request("DESCRIBE", "", 1, "Accept: application/sdp\r\n")).find("200 OK"), std::string::npos);
    std::unique_ptr<rtsptest::UdpPair> pair;
    if (udp) {
        pair = std::make_unique<rtsptest::UdpPair>();
        const std::string transport = "Transport: RTP/AVP;unicast;client_port=" + std::to_string(pair->rtpPort()) +
                                      "-" + std::to_string(pair->rtcpPort()) + "\r\n";
        ASSERT_NE(ask(c, request("SETUP", "/track0", 2, transport)).find("server_port="), std::string::npos);
    } else {
        ASSERT_NE(ask(c, request("SETUP", "/track0", 2, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"))
                      .find("interleaved=0-1"),
                  std::string::npos);
    }
    // Audio interleaved in both cases: over TCP its order against the video shows.
    ASSERT_NE(ask(c, request("SETUP", "/track1", 3, "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n"))
                  .find("interleaved=2-3"),
              std::string::npos);
    std::this_thread::sleep_for(kLateBy);
    ASSERT_NE(ask(c, request("PLAY", "", 4, "Session: " + c.session() + "\r\n")).find("200 OK"), std::string::npos);
    expectKeyFrameStart(firstVideo(c, pair.get()), "after a late PLAY");

    ASSERT_NE(ask(c, request("PAUSE", "", 5, "Session: " + c.session() + "\r\n")).find("200 OK"), std::string::npos);
    std::this_thread::sleep_for(kLateBy);
    // What was under way before the pause.
    while (c.frame(200)) {
    }
    if (pair)
        while (pair->receiveRtp(200)) {
        }
    ASSERT_NE(ask(c, request("PLAY", "", 6, "Session: " + c.session() + "\r\n")).find("200 OK"), std::string::npos);
    expectKeyFrameStart(firstVideo(c, pair.get()), "after PAUSE and PLAY");
}

INSTANTIATE_TEST_SUITE_P(Transports, StreamerLateStartTest, ::testing::Values("tcp", "udp"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// A real player whose PLAY comes two seconds after its SETUP decodes five seconds
// without one error line.
TEST_F(StreamerStartTest, FfmpegWithALatePlayDecodesWithoutErrors) {
    LatePlayProxy proxy(port_);
    ASSERT_NE(0, proxy.port());
    std::string out;  // standard output and error
    const int status = orvtest::run({"timeout", "300", "ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp",
                                     "-i", "rtsp://127.0.0.1:" + std::to_string(proxy.port()) + "/ch0", "-t", "5",
                                     "-f", "null", "-"},
                                    &out);
    EXPECT_EQ(0, status);
    EXPECT_EQ("", out);
    EXPECT_EQ(1, proxy.heldPlays());
}
