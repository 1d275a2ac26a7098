// Test tool: publishes "ch0" from an H.265 Annex-B file and an 8 kHz A-law file, paced
// in real time and looped, through the RTSP server.
//
//   rtsp_fileserver --port P [--bind IP] [--video F.h265 --audio F.alaw] [--fps N]
//                   [--request-timeout-ms MS] [--idle-timeout-ms MS] [--session-timeout S]
//   rtsp_fileserver --make-fixtures DIR [--fps N] [--size WxH] [--seconds S]
//
// Without --video and --audio it makes the fixtures itself with ffmpeg in a temporary
// folder. It prints "ready rtsp://IP:P/ch0" once it listens and stops on SIGINT or SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HevcTrackSource.h"
#include "IoLoopPool.h"
#include "PcmaTrackSource.h"
#include "Process.h"
#include "StreamSession.h"
#include "StreamingServer.h"

namespace {

// Holds the command line after parsing. The defaults suit a run given only --port, and port starts
// at -1 so that leaving it out fails the range check in parseOptions.
struct Options {
    int port = -1;
    std::string bind = "127.0.0.1";
    std::string video;
    std::string audio;
    std::string makeFixtures;
    int fps = 25;
    std::string size = "640x360";
    int seconds = 6;
    // One A-law byte is one sample, so at 8000 samples/s the default 1024 bytes last 128 ms.
    size_t audioFrameBytes = 1024;
    TcpServerBase::Timeouts timeouts;
};

// Being noreturn, it can end a branch that would otherwise have to produce a value, as in the
// value lambda of parseOptions. Exit status 2 sets bad arguments apart from the 1 and 3 that main
// returns.
[[noreturn]] void usage() {
    std::cerr << "usage: rtsp_fileserver --port P [--bind IP] [--video FILE --audio FILE] [--fps N]\n"
                 "                       [--request-timeout-ms MS] [--idle-timeout-ms MS] [--session-timeout S]\n"
                 "       rtsp_fileserver --make-fixtures DIR [--fps N] [--size WxH] [--seconds S]\n";
    std::exit(2);
}

Options parseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the argument after the current option and moves i onto it, so the loop doesn't
        // read it as an option. An option that ends the line without its value ends in usage().
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (a == "--port") o.port = std::atoi(value().c_str());
        else if (a == "--bind") o.bind = value();
        else if (a == "--video") o.video = value();
        else if (a == "--audio") o.audio = value();
        else if (a == "--make-fixtures") o.makeFixtures = value();
        else if (a == "--fps") o.fps = std::atoi(value().c_str());
        else if (a == "--size") o.size = value();
        else if (a == "--seconds") o.seconds = std::atoi(value().c_str());
        else if (a == "--audio-frame") o.audioFrameBytes = static_cast<size_t>(std::atoi(value().c_str()));
        else if (a == "--request-timeout-ms") o.timeouts.request = std::chrono::milliseconds(std::atoi(value().c_str()));
        else if (a == "--idle-timeout-ms") o.timeouts.idle = std::chrono::milliseconds(std::atoi(value().c_str()));
        else if (a == "--session-timeout") o.timeouts.session = std::chrono::seconds(std::atoi(value().c_str()));
        else usage();
    }
    // atoi yields 0 for text that isn't a number, so these checks reject that too. A negative
    // --audio-frame becomes a huge size_t in the cast and fails the upper bound.
    if (o.fps <= 0 || o.seconds <= 0 || o.audioFrameBytes == 0 || o.audioFrameBytes > 1420) usage();
    if (o.timeouts.request.count() <= 0 || o.timeouts.idle.count() <= 0 || o.timeouts.session.count() <= 0) usage();
    // Making fixtures opens no socket, so a port is demanded only when serving.
    if (o.makeFixtures.empty() && (o.port <= 0 || o.port > 65535)) usage();
    if (o.video.empty() != o.audio.empty()) usage();
    return o;
}

// Runs one command to completion, for at most 120 seconds, and reports its error output on
// failure. argv must not be empty, since argv[0] names the program in that message.
bool run(const std::vector<std::string>& argv) {
    orv::ProcessOptions options;
    options.timeout = std::chrono::milliseconds(120000);
    orv::ProcessResult r = orv::runProcess(argv, options);
    if (!r.ok()) std::cerr << argv[0] << " failed: " << r.errorOutput << "\n";
    return r.ok();
}

// A closed-GOP stream with the parameter sets in front of every key frame, as the
// camera's encoder delivers it, and A-law audio.
bool makeFixtures(const std::string& dir, const Options& o) {
    std::filesystem::create_directories(dir);
    const std::string fps = std::to_string(o.fps);
    const std::string seconds = std::to_string(o.seconds);
    // The audio is made only if the video succeeded. With keyint and min-keyint both equal to the
    // frame rate there is one key frame per second: 25 fps for 6 s gives 150 pictures with 6 key
    // frames, beside 48000 audio bytes.
    return run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                "testsrc=size=" + o.size + ":rate=" + fps, "-t", seconds, "-c:v", "libx265", "-preset", "ultrafast",
                "-x265-params",
                "log-level=error:keyint=" + fps + ":min-keyint=" + fps + ":no-open-gop=1:bframes=0:repeat-headers=1",
                "-pix_fmt", "yuv420p", "-f", "hevc", dir + "/video.h265"}) &&
           run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                "sine=frequency=1000:sample_rate=8000", "-t", seconds, "-c:a", "pcm_alaw", "-ar", "8000", "-ac", "1",
                "-f", "alaw", dir + "/audio.alaw"});
}

// A file that can't be opened gives an empty vector instead of an error; main catches that with
// its size checks.
std::vector<uint8_t> readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Frame {
    std::vector<uint8_t> bytes;
    bool key = false;
};

// Cuts an Annex-B stream into access units: a unit ends before parameter sets, an
// access unit delimiter or prefix SEI, or the first slice of the next picture.
std::vector<Frame> splitAccessUnits(const std::vector<uint8_t>& stream) {
    std::vector<Frame> frames;
    Frame current;
    bool hasSlice = false;
    for (const auto& unit : HevcTrackSource::splitNalUnits(stream.data(), stream.size())) {
        const uint8_t* nal = stream.data() + unit.first;
        // The type is the six bits after the top bit of the first header byte: 0x40 gives 32, a
        // video parameter set.
        const int type = (nal[0] >> 1) & 0x3F;
        const bool vcl = type < 32;
        // The NAL header takes two bytes, so the top bit of the third is the flag marking the
        // first slice of a picture. Further slices of the same picture have it clear and stay in
        // the current unit.
        const bool startsPicture = vcl && unit.second > 2 && (nal[2] & 0x80);
        const bool prefix = (type >= 32 && type <= 35) || type == 39 || (type >= 41 && type <= 44) ||
                            (type >= 48 && type <= 55);
        // Requiring a slice first keeps a run of parameter sets together with the picture that
        // follows; without it each set would become a frame of its own.
        if (hasSlice && (prefix || startsPicture)) {
            frames.push_back(std::move(current));
            current = Frame();
            hasSlice = false;
        }
        static const uint8_t startCode[] = {0, 0, 0, 1};
        // Every unit gets a four-byte start code, whatever length the input used.
        current.bytes.insert(current.bytes.end(), startCode, startCode + 4);
        current.bytes.insert(current.bytes.end(), nal, nal + unit.second);
        if (HevcTrackSource::isKeyFrameNalType(type)) current.key = true;
        if (vcl) hasSlice = true;
    }
    // The last picture has no successor to close it. Trailing units without a slice are dropped.
    if (hasSlice) frames.push_back(std::move(current));
    return frames;
}

// Copies the bytes into a buffer the frame owns, so the caller's data can be looped over again and
// no pushed frame points into it.
MediaFrame toMediaFrame(const uint8_t* data, size_t size, uint8_t type, uint32_t timestamp) {
    MediaFrame f;
    f.data = std::shared_ptr<uint8_t[]>(new uint8_t[size]);
    std::memcpy(f.data.get(), data, size);
    f.size = static_cast<uint32_t>(size);
    f.type = type;
    f.timestamp = timestamp;
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    Options o = parseOptions(argc, argv);
    if (!o.makeFixtures.empty()) return makeFixtures(o.makeFixtures, o) ? 0 : 1;

    std::string tempDir;
    if (o.video.empty()) {
        // mkdtemp replaces the X characters in place, so this has to be a writable array.
        char pattern[] = "/tmp/rtsp_fileserver.XXXXXX";
        if (!::mkdtemp(pattern)) {
            std::perror("mkdtemp");
            return 1;
        }
        tempDir = pattern;
        if (!makeFixtures(tempDir, o)) {
            std::filesystem::remove_all(tempDir);
            return 1;
        }
        o.video = tempDir + "/video.h265";
        o.audio = tempDir + "/audio.alaw";
    }
    // Both files are read fully into memory, which is why the temporary folder can be removed
    // before streaming starts.
    const std::vector<Frame> frames = splitAccessUnits(readAll(o.video));
    const std::vector<uint8_t> audio = readAll(o.audio);
    if (!tempDir.empty()) std::filesystem::remove_all(tempDir);
    // The feeding loops rely on this: the video index is taken modulo frames.size(), and the audio
    // loop needs at least one full frame to read after it wraps.
    if (frames.empty() || audio.size() < o.audioFrameBytes) {
        std::cerr << "rtsp_fileserver: no usable video or audio\n";
        return 1;
    }

    // The loop and feeding threads inherit this mask; only sigwait below sees the signals.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    auto pool = std::make_unique<IoLoopPool>(1);
    auto server = StreamingServer::create(*pool);
    server->setTimeouts(o.timeouts);
    if (!server->start(o.bind, static_cast<uint16_t>(o.port))) {
        std::cerr << "rtsp_fileserver: cannot listen on " << o.bind << ":" << o.port << ": "
                  << std::strerror(server->lastError()) << "\n";
        return 3;
    }
    auto session = StreamSession::create("ch0");
    // Track numbers 0 and 1 are the ones the feeding threads pass to pushFrame.
    session->addSource(0, HevcTrackSource::create());
    session->addSource(1, PcmaTrackSource::create());
    const uint32_t sessionId = server->addSession(session);

    std::atomic<bool> running{true};
    std::thread video([&] {
        const auto period = std::chrono::microseconds(1000000 / o.fps);
        auto next = std::chrono::steady_clock::now();
        for (size_t i = 0; running.load(); i = (i + 1) % frames.size()) {
            // Sleeping until an absolute time keeps the time spent pushing from adding up as
            // drift. At 25 fps the deadlines lie 40000 us apart.
            std::this_thread::sleep_until(next);
            next += period;
            const Frame& f = frames[i];
            // The timestamp is taken at the push, not from the position in the file, so wrapping
            // to the first frame doesn't restart it.
            server->pushFrame(sessionId, 0,
                              toMediaFrame(f.bytes.data(), f.bytes.size(), f.key ? MediaFrame::KeyFrame
                                                                                 : MediaFrame::VideoFrame,
                                           HevcTrackSource::now()));
        }
    });
    std::thread sound([&] {
        const auto period = std::chrono::microseconds(o.audioFrameBytes * 125);  // 8000 samples/s
        auto next = std::chrono::steady_clock::now();
        size_t offset = 0;
        while (running.load()) {
            std::this_thread::sleep_until(next);
            next += period;
            // A tail shorter than one frame is skipped. With 48000 bytes and 1024-byte frames, 46
            // frames are sent, then offset 47104 would end at 48128, so it returns to 0.
            if (offset + o.audioFrameBytes > audio.size()) offset = 0;
            server->pushFrame(sessionId, 1,
                              toMediaFrame(audio.data() + offset, o.audioFrameBytes, MediaFrame::AudioFrame,
                                           PcmaTrackSource::now()));
            offset += o.audioFrameBytes;
        }
    });

    // endl flushes, so a program waiting on a pipe sees the line at once.
    std::cout << "ready rtsp://" << o.bind << ":" << o.port << "/ch0" << std::endl;
    int signal = 0;
    // A stop signal that arrived since the mask was set is still pending and ends this wait
    // immediately.
    sigwait(&stopSignals, &signal);
    // Each thread tests the flag once per round, so it may finish its current sleep and push one
    // more frame. Both must be joined before the server they push into is destroyed, and the pool
    // goes last because the server was created on it.
    running = false;
    video.join();
    sound.join();
    server.reset();
    pool.reset();
    return 0;
}
