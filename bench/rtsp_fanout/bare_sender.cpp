// The floor of the fan-out benchmark: the least a server can do to put the same RTP
// stream on the wire for the same clients. Every frame of the file is packetised once
// at start; then, per frame and client, the headers are stamped and the whole frame
// goes out in one writev (TCP interleaved) or one sendmmsg (UDP). It answers just
// enough RTSP for the benchmark's client (DESCRIBE, SETUP, PLAY, TEARDOWN) and nothing
// else: no time-outs, no queues, blocking writes. Prints "ready URL" once it listens.
//
//   bare_sender --port P --video F.h265 --audio F.alaw [--fps N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "HevcTrackSource.h"
#include "PcmaTrackSource.h"

namespace {

// Replays a video and an audio file in an endless loop to every playing RTSP client, from a single
// thread. The files are cut and packetised once, before the socket opens. After that the run loop
// alternates between sending whichever frame is due and polling the sockets for new connections
// and requests until the next one is due. Requests only change a client's tracks and flags, which
// the send path reads for each frame. Packet payloads are shared by all clients, while headers are
// rebuilt for each client in scratch buffers, so one client's send must end before the next
// begins.
constexpr size_t kAudioFrame = 1024;

// The packets of one access unit, immutable in use and shared by all clients. The key flag marks
// the frames at which a new client may start.
struct Frame {
    std::shared_ptr<RtpFrame> rtp;
    bool key = false;
};

std::vector<uint8_t> readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Access units as the file test server cuts them.
std::vector<Frame> videoFrames(const std::vector<uint8_t>& stream) {
    std::vector<Frame> frames;
    std::vector<uint8_t> current;
    // Parameter sets ahead of a picture's first slice do not end anything: they collect in the
    // buffer and go out with the picture that follows.
    bool hasSlice = false;
    bool key = false;
    HevcTrackSource source;
    auto finish = [&] {
        MediaFrame f;
        f.data = std::shared_ptr<uint8_t[]>(new uint8_t[current.size()]);
        std::memcpy(f.data.get(), current.data(), current.size());
        f.size = static_cast<uint32_t>(current.size());
        f.type = key ? MediaFrame::KeyFrame : MediaFrame::VideoFrame;
        // A placeholder, since the time that clients see is written into the headers at each send.
        f.timestamp = 1;
        frames.push_back({source.packetise(f), key});
        current.clear();
        hasSlice = key = false;
    };
    for (const auto& unit : HevcTrackSource::splitNalUnits(stream.data(), stream.size())) {
        const uint8_t* nal = stream.data() + unit.first;
        // The type sits in bits 1 to 6 of the first header byte: 0x40 gives 32, a parameter set,
        // and 0x26 gives 19, a key picture slice.
        const int type = (nal[0] >> 1) & 0x3F;
        const bool vcl = type < 32;
        // The top bit after the two-byte header marks the first slice segment of a picture.
        // Further slices of the same picture have it clear and stay in the current unit.
        const bool startsPicture = vcl && unit.second > 2 && (nal[2] & 0x80);
        // These types can only stand before the slices of a picture, so one of them after a slice
        // means that a new access unit begins. A suffix message, type 40, is left out because it
        // belongs to the picture before it.
        const bool prefix = (type >= 32 && type <= 35) || type == 39 || (type >= 41 && type <= 44) ||
                            (type >= 48 && type <= 55);
        if (hasSlice && (prefix || startsPicture)) finish();
        static const uint8_t startCode[] = {0, 0, 0, 1};
        // The split yields units without their start codes, so each gets a four-byte one again,
        // whatever length it had in the file.
        current.insert(current.end(), startCode, startCode + 4);
        current.insert(current.end(), nal, nal + unit.second);
        if (HevcTrackSource::isKeyFrameNalType(type)) key = true;
        if (vcl) hasSlice = true;
    }
    // The last picture has no successor to close it. Trailing units without a slice are dropped.
    if (hasSlice) finish();
    return frames;
}

// Sending state of one client's track. The channel matters only over TCP and the peer address only
// over UDP. Sequence and source number belong to the client, which is why headers cannot be
// shared.
struct Track {
    bool tcp = false;
    uint8_t channel = 0;
    sockaddr_in peer{};
    uint16_t sequence = 0;
    uint32_t ssrc = 0;
    bool setUp = false;
};

// One RTSP connection. Playing follows PLAY and TEARDOWN; started is set by the first key frame
// sent while playing and holds back both tracks until then.
struct Client {
    int fd = -1;
    std::string in;
    Track tracks[2];
    bool playing = false;
    bool started = false;
};

// Returns a header's value, or an empty string when it is absent. Names match case-sensitively,
// and the leading line break keeps a name from matching inside another line. The value ends at the
// next line break, so the caller must leave one after the last header.
std::string header(const std::string& request, const std::string& name) {
    size_t p = request.find("\r\n" + name + ":");
    if (p == std::string::npos) return "";
    // Skips the two line-break characters, the name and the colon: 7 characters for CSeq.
    p += name.size() + 3;
    while (p < request.size() && request[p] == ' ') ++p;
    return request.substr(p, request.find("\r\n", p) - p);
}

class BareSender {
public:
    BareSender(int port, std::vector<Frame> video, std::vector<std::shared_ptr<RtpFrame>> audio, int fps)
        : port_(port), video_(std::move(video)), audio_(std::move(audio)), fps_(fps) {}

    bool listen() {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(listenFd_, 64) != 0)
            return false;
        udpFd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Port 0 lets the kernel choose a free UDP port on the same loopback address.
        a.sin_port = 0;
        ::bind(udpFd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        return true;
    }

    void run() {
        using Clock = std::chrono::steady_clock;
        // 25 frames per second give 40,000 microseconds.
        const auto videoPeriod = std::chrono::microseconds(1000000 / fps_);
        // A-law carries one byte per sample at 8000 samples a second, so a byte lasts 125
        // microseconds and a frame of 1024 bytes lasts 128 ms.
        const auto audioPeriod = std::chrono::microseconds(kAudioFrame * 125);
        auto nextVideo = Clock::now();
        auto nextAudio = nextVideo;
        size_t v = 0;
        size_t a = 0;
        for (;;) {
            const auto now = Clock::now();
            if (now >= nextVideo) {
                sendAll(0, *video_[v].rtp, video_[v].key, HevcTrackSource::now());
                v = (v + 1) % video_.size();
                // The deadline moves by one period from the old deadline, not from the present
                // time, so a late send does not shift the schedule. Missed frames are sent back to
                // back until it has caught up, and the sockets are not polled meanwhile.
                nextVideo += videoPeriod;
                continue;
            }
            if (now >= nextAudio) {
                sendAll(1, *audio_[a], false, PcmaTrackSource::now());
                a = (a + 1) % audio_.size();
                nextAudio += audioPeriod;
                continue;
            }
            // Both deadlines lie ahead here, so the wait is never negative, which poll would take
            // as no time limit. With 39,100 microseconds left it becomes 40 ms.
            const auto next = std::min(nextVideo, nextAudio);
            // Rounded up: waking early would spin until the frame is due.
            const int wait = static_cast<int>(
                (std::chrono::duration_cast<std::chrono::microseconds>(next - now).count() + 999) / 1000);
            poll(wait);
        }
    }

private:
    // Serves the sockets once, waiting at most the given time. The descriptor list is a snapshot:
    // a client accepted in this call is first read in the next one.
    void poll(int timeoutMs) {
        std::vector<pollfd> fds;
        fds.push_back({listenFd_, POLLIN, 0});
        for (auto& c : clients_) fds.push_back({c->fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), timeoutMs) <= 0) return;
        if (fds[0].revents & POLLIN) {
            int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                auto c = std::make_unique<Client>();
                c->fd = fd;
                clients_.push_back(std::move(c));
            }
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            // Any event leads to a read, not just incoming data, so that a hang-up or socket error
            // shows up in the result of recv.
            if (!fds[i].revents) continue;
            // Looked up by descriptor because dropping a client shifts the ones behind it, and
            // positions in the two lists no longer agree.
            Client* c = find(fds[i].fd);
            if (!c) continue;
            char buf[4096];
            ssize_t n = ::recv(c->fd, buf, sizeof(buf), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN)) {
                drop(c);
                continue;
            }
            if (n > 0) c->in.append(buf, static_cast<size_t>(n));
            handle(*c);
        }
    }

    Client* find(int fd) {
        for (auto& c : clients_)
            if (c->fd == fd) return c.get();
        return nullptr;
    }

    // Closes the connection and frees the client, so the caller must not use the pointer
    // afterwards.
    void drop(Client* c) {
        ::close(c->fd);
        for (auto it = clients_.begin(); it != clients_.end(); ++it)
            if (it->get() == c) {
                clients_.erase(it);
                return;
            }
    }

    void reply(Client& c, const std::string& text) {
        (void)!::send(c.fd, text.data(), text.size(), MSG_NOSIGNAL);
    }

    // Works through all complete messages in the client's buffer. An incomplete one stays there
    // until a later read adds the rest, so requests may arrive split or several at once.
    void handle(Client& c) {
        for (;;) {
            if (!c.in.empty() && c.in[0] == '$') {  // a receiver report over TCP
                if (c.in.size() < 4) return;
                // Four bytes of prefix plus a big-endian 16-bit length: length bytes 0x00 0x1C
                // make 32 bytes to discard.
                const size_t size = 4 + ((static_cast<uint8_t>(c.in[2]) << 8) | static_cast<uint8_t>(c.in[3]));
                if (c.in.size() < size) return;
                c.in.erase(0, size);
                continue;
            }
            const size_t end = c.in.find("\r\n\r\n");
            if (end == std::string::npos) return;
            // Keeps the line break of the last header, which the header lookup needs to find the
            // end of its value.
            const std::string request = c.in.substr(0, end + 2);
            c.in.erase(0, end + 4);
            const std::string method = request.substr(0, request.find(' '));
            const std::string ok = "RTSP/1.0 200 OK\r\nCSeq: " + header(request, "CSeq") + "\r\n";
            if (method == "DESCRIBE") {
                // The payload types 96 and 8 must match those used when sending, and the control
                // names track0 and track1 are what SETUP looks for.
                const std::string sdp =
                    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\nt=0 0\r\na=control:*\r\nm=video 0 RTP/AVP 96\r\n"
                    "a=rtpmap:96 H265/90000\r\na=control:track0\r\nm=audio 0 RTP/AVP 8\r\n"
                    "a=rtpmap:8 PCMA/8000/1\r\na=control:track1\r\n";
                reply(c, ok + "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) +
                             "\r\n\r\n" + sdp);
            } else if (method == "SETUP") {
                // Only the request line is searched. A URL without track1 selects video.
                const int t = request.substr(0, request.find("\r\n")).find("track1") != std::string::npos ? 1 : 0;
                const std::string transport = header(request, "Transport");
                Track& track = c.tracks[t];
                track.ssrc = static_cast<uint32_t>(std::rand());
                track.sequence = static_cast<uint16_t>(std::rand());
                track.setUp = true;
                if (transport.find("interleaved=") != std::string::npos) {
                    track.tcp = true;
                    // The offset 12 is the length of the key with its equals sign, and atoi stops
                    // at the dash: interleaved=2-3 gives channel 2.
                    track.channel = static_cast<uint8_t>(std::atoi(transport.c_str() + transport.find("interleaved=") + 12));
                    reply(c, ok + "Transport: " + transport + "\r\nSession: 1\r\n\r\n");
                } else {
                    const int clientPort = std::atoi(transport.c_str() + transport.find("client_port=") + 12);
                    socklen_t len = sizeof(track.peer);
                    ::getpeername(c.fd, reinterpret_cast<sockaddr*>(&track.peer), &len);
                    // The address comes from the RTSP connection itself and only the port from the
                    // request.
                    track.peer.sin_port = htons(static_cast<uint16_t>(clientPort));
                    reply(c, ok + "Transport: " + transport + ";server_port=5000-5001\r\nSession: 1\r\n\r\n");
                }
            } else if (method == "PLAY") {
                reply(c, ok + "Range: npt=0.000-\r\nSession: 1; timeout=60\r\n\r\n");
                // Takes effect with the next key frame on a first PLAY. The reply has gone out by
                // then, so over TCP it precedes the media.
                c.playing = true;
            } else {
                // Other methods are simply acknowledged. TEARDOWN stops the sending but leaves the
                // connection open and the tracks set up.
                reply(c, ok + "Session: 1\r\n\r\n");
                if (method == "TEARDOWN") c.playing = false;
            }
        }
    }

    // Writes one 16-byte header per packet into the shared buffer: a 4-byte interleaving prefix,
    // then the 12-byte RTP header. The contents last only until the next call.
    void stamp(Track& t, const RtpFrame& f, uint32_t timestamp, int payloadType) {
        const size_t count = f.packets.size();
        headers_.resize(count * 16);
        for (size_t i = 0; i < count; ++i) {
            uint8_t* h = headers_.data() + i * 16;
            // Covers the RTP header and payload but not the prefix: 1400 payload bytes give 1412,
            // sent as 0x05 0x84.
            const size_t length = 12 + f.packets[i].size;
            h[0] = '$';
            h[1] = t.channel;
            h[2] = static_cast<uint8_t>(length >> 8);
            h[3] = static_cast<uint8_t>(length);
            h[4] = 0x80;
            // The marker is the top bit above the payload type: 96 becomes 0xE0 on a marked
            // packet.
            h[5] = static_cast<uint8_t>(payloadType | (f.packets[i].marker ? 0x80 : 0));
            h[6] = static_cast<uint8_t>(t.sequence >> 8);
            h[7] = static_cast<uint8_t>(t.sequence);
            // Wraps from 65535 to 0, as RTP expects, and continues across frames.
            ++t.sequence;
            const uint32_t words[2] = {htonl(timestamp), htonl(t.ssrc)};
            std::memcpy(h + 8, words, 8);
        }
    }

    void sendAll(int channel, const RtpFrame& f, bool key, uint32_t timestamp) {
        const int payloadType = channel == 0 ? 96 : 8;
        const size_t count = f.packets.size();
        for (auto& cp : clients_) {
            Client& c = *cp;
            if (!c.playing) continue;
            // Audio is passed with a false key flag, so sound too waits for the first video key
            // frame.
            if (key) c.started = true;
            Track& t = c.tracks[channel];
            // Skipped before stamping, so frames that are held back use up no sequence numbers and
            // the client sees no gap.
            if (!c.started || !t.setUp) continue;
            stamp(t, f, timestamp, payloadType);
            // Two entries per packet, header then payload, so the shared payload is never copied
            // together with the client's header.
            iov_.resize(2 * count);
            for (size_t i = 0; i < count; ++i) {
                // Over UDP the 4-byte prefix is stepped over, leaving just the 12 RTP header
                // bytes.
                const size_t skip = t.tcp ? 0 : 4;
                iov_[2 * i] = {headers_.data() + i * 16 + skip, 16 - skip};
                iov_[2 * i + 1] = {const_cast<uint8_t*>(f.data(f.packets[i])), f.packets[i].size};
            }
            if (t.tcp) {
                writeAll(c.fd, iov_.data(), iov_.size());
            } else {
                messages_.resize(count);
                for (size_t i = 0; i < count; ++i) {
                    messages_[i] = mmsghdr{};
                    messages_[i].msg_hdr.msg_name = &t.peer;
                    messages_[i].msg_hdr.msg_namelen = sizeof(t.peer);
                    // Points into the entry list, which must not be resized until these messages
                    // are sent.
                    messages_[i].msg_hdr.msg_iov = &iov_[2 * i];
                    messages_[i].msg_hdr.msg_iovlen = 2;
                }
                // The kernel may accept fewer messages than offered, so sending resumes after the
                // last accepted one. An error gives up the rest of this frame for this client.
                for (size_t sent = 0; sent < count;) {
                    int n = ::sendmmsg(udpFd_, messages_.data() + sent, static_cast<unsigned>(count - sent), 0);
                    if (n <= 0) break;
                    sent += static_cast<size_t>(n);
                }
            }
        }
    }

    // Blocking: the floor waits for a slow reader rather than keeping a queue.
    static void writeAll(int fd, iovec* iov, size_t count) {
        while (count > 0) {
            msghdr m{};
            m.msg_iov = iov;
            // Linux refuses more than 1024 entries in one call, so a frame of 600 packets, with
            // 1200 entries, needs at least two.
            m.msg_iovlen = std::min<size_t>(count, 1024);
            ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL);
            if (n < 0) return;
            size_t left = static_cast<size_t>(n);
            // Steps over the entries written in full. With entries of 16 and 1400 bytes and 1000
            // written, the first is skipped and 984 bytes count against the second.
            while (count > 0 && left >= iov->iov_len) {
                left -= iov->iov_len;
                ++iov;
                --count;
            }
            if (count > 0) {
                // The entry is shortened in place, 416 bytes remaining in that example. This
                // spoils the list, which is rebuilt for each client anyway.
                iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + left;
                iov->iov_len -= left;
            }
        }
    }

    int port_;
    std::vector<Frame> video_;
    std::vector<std::shared_ptr<RtpFrame>> audio_;
    int fps_;
    int listenFd_ = -1;
    int udpFd_ = -1;
    // Held by pointer so that a client keeps its address when the list grows or shrinks.
    std::vector<std::unique_ptr<Client>> clients_;
    // This and the two lists below are scratch space, kept as members so that their memory is
    // reused from send to send.
    std::vector<uint8_t> headers_;
    std::vector<iovec> iov_;
    std::vector<mmsghdr> messages_;
};

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    int fps = 25;
    std::string video;
    std::string audio;
    // Options are read in pairs. Unknown names and a last option without a value are passed over.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--port") port = std::atoi(argv[i + 1]);
        else if (a == "--video") video = argv[i + 1];
        else if (a == "--audio") audio = argv[i + 1];
        else if (a == "--fps") fps = std::atoi(argv[i + 1]);
    }
    // atoi returns 0 for text that is no number, so such a port or rate is refused here too.
    if (port <= 0 || video.empty() || audio.empty() || fps <= 0) {
        std::cerr << "usage: bare_sender --port P --video F.h265 --audio F.alaw [--fps N]\n";
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<Frame> frames = videoFrames(readAll(video));
    const std::vector<uint8_t> alaw = readAll(audio);
    std::vector<std::shared_ptr<RtpFrame>> sound;
    PcmaTrackSource pcma;
    // Only whole frames are used: 2500 bytes give two, and the last 452 are left out.
    for (size_t o = 0; o + kAudioFrame <= alaw.size(); o += kAudioFrame) {
        MediaFrame f;
        f.data = std::shared_ptr<uint8_t[]>(new uint8_t[kAudioFrame]);
        std::memcpy(f.data.get(), alaw.data() + o, kAudioFrame);
        f.size = kAudioFrame;
        f.type = MediaFrame::AudioFrame;
        sound.push_back(pcma.packetise(f));
    }
    // The run loop indexes both lists and wraps by their sizes, so neither may be empty.
    if (frames.empty() || sound.empty()) {
        std::cerr << "bare_sender: no usable video or audio\n";
        return 1;
    }
    BareSender sender(port, std::move(frames), std::move(sound), fps);
    if (!sender.listen()) {
        std::perror("bare_sender: listen");
        return 3;
    }
    // Printed only after listen succeeded, and flushed by endl, so whoever waits for this line can
    // connect at once.
    std::cout << "ready rtsp://127.0.0.1:" << port << "/ch0" << std::endl;
    sender.run();
}
