// Raw RTSP client, child processes and synthetic frames for the RTSP server tests.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "MediaFrame.h"
#include "TcpServerBase.h"

class IoLoopPool;
class StreamingServer;

namespace rtsptest {

struct InterleavedFrame {
    uint8_t channel = 0;
    std::vector<uint8_t> rtp;  // the RTP packet (header + payload)
    // Its place among the interleaved frames of the connection, from 0.
    uint64_t index = 0;

    int payloadType() const { return rtp[1] & 0x7F; }
    bool marker() const { return (rtp[1] & 0x80) != 0; }
    uint16_t sequence() const { return static_cast<uint16_t>((rtp[2] << 8) | rtp[3]); }
    uint32_t timestamp() const;
    uint32_t ssrc() const;
    const uint8_t* payload() const { return rtp.data() + 12; }
    size_t payloadSize() const { return rtp.size() - 12; }
};

// A blocking-free RTSP client over a raw TCP socket: replies and interleaved frames are
// told apart as they arrive.
class RawClient {
public:
    RawClient() = default;
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // receiveBuffer > 0: the socket's receive buffer, set before connecting (a slow reader).
    bool connect(const std::string& ip, int port, int receiveBuffer = 0);
    // false when the server has closed the connection.
    bool send(const std::string& bytes);
    // The next RTSP reply (with its body), or empty on time-out or close. framesBefore,
    // when given, is set to how many interleaved frames the connection carried ahead of
    // it: the order in which the two kinds arrived.
    std::string reply(int timeoutMs = 10000, uint64_t* framesBefore = nullptr);
    // True when no reply arrives within the time (frames may).
    bool silent(int timeoutMs = 400);
    std::optional<InterleavedFrame> frame(int timeoutMs = 10000);
    // Waits until the server closes the connection.
    bool closedByServer(int timeoutMs = 10000);
    void close();
    int fd() const { return fd_; }
    // The session named by the last reply that carried one ("" before any): what a
    // client sends back in its Session header.
    const std::string& session() const { return session_; }

private:
    // Reads what is there within the time; false on close or error.
    bool fill(int timeoutMs);
    // Moves complete interleaved frames and replies out of the buffer.
    void extract();

    int fd_ = -1;
    bool eof_ = false;
    std::string buffer_;
    struct Reply {
        std::string text;
        uint64_t framesBefore = 0;
    };
    std::deque<Reply> replies_;
    std::deque<InterleavedFrame> frames_;
    uint64_t framesSeen_ = 0;
    std::string session_;
};

// A UDP socket on 127.0.0.1 with an even port (and its pair for RTCP).
class UdpPair {
public:
    UdpPair();
    ~UdpPair();
    int rtpPort() const { return rtpPort_; }
    int rtcpPort() const { return rtpPort_ + 1; }
    std::optional<std::vector<uint8_t>> receiveRtp(int timeoutMs, uint16_t* fromPort = nullptr);
    bool rtcpReceivedAnything(int timeoutMs);

private:
    int rtp_ = -1;
    int rtcp_ = -1;
    int rtpPort_ = 0;
};

// A program run in the background, its output in files.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const std::string& stdoutPath, const std::string& stderrPath);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    pid_t pid() const { return pid_; }
    bool running();
    void signal(int sig);
    // Exit status after waiting at most timeoutMs (-1 if still running, 128+sig if killed).
    int wait(int timeoutMs);

private:
    pid_t pid_ = -1;
    int status_ = -1;
    bool reaped_ = false;
};

// Annex-B key frame: VPS, SPS, PPS and one IDR slice (type 20) of sliceBytes bytes.
MediaFrame keyFrame(size_t sliceBytes = 3000, uint32_t timestamp = 1000);
// A plain frame: one TRAIL_R slice.
MediaFrame videoFrame(size_t sliceBytes = 500, uint32_t timestamp = 2000);
MediaFrame audioFrame(size_t bytes = 160, uint32_t timestamp = 3000);

// Our RTSP server in the test process, streaming the fixture files of makeFixtures
// ("ch0", 25 fps, in a loop) as the file test server does in a process of its own.
class FixtureServer {
public:
    FixtureServer(const std::string& dir, const std::string& ip, const TcpServerBase::Timeouts& timeouts);
    ~FixtureServer();
    FixtureServer(const FixtureServer&) = delete;
    FixtureServer& operator=(const FixtureServer&) = delete;
    // 0 when the server could not start.
    int port() const { return port_; }
    StreamingServer& server() { return *server_; }

private:
    std::unique_ptr<IoLoopPool> pool_;
    std::shared_ptr<StreamingServer> server_;
    int port_ = 0;
    std::atomic<bool> running_{true};
    std::thread video_;
    std::thread audio_;
};

// Number of open descriptors of a process.
int openDescriptors(pid_t pid);
std::string fileserverPath();
// Fills dir with video.h265 and audio.alaw made by ffmpeg (through the test tool).
bool makeFixtures(const std::string& dir);

// The most a TCP socket's send buffer can hold here: the system's largest automatic size,
// or twice the largest one a program may set (as the server does), at least 8 MiB.
size_t largestSendBuffer();

}  // namespace rtsptest
