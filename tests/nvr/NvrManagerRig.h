// The NVR manager over a stand-in recording channel, meeting the kit's websocket peer
// as the recorder service: segment files with chosen times, the requests and the
// answers as the peer saw them.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NvrFixture.h"
#include "NvrManager.h"

namespace nvrtest {

class FakeChannel : public RecordingChannel {
public:
    void startRecording(const std::string& p, FinishedCallback cb, void* context) override {
        std::lock_guard<std::mutex> lock(mu);
        prefix = p;
        callback = cb;
        ctx = context;
        recording = true;
        ++starts;
    }
    void stopRecording() override {
        recording = false;
        ++stops;
    }
    bool isRecording() const override { return recording; }
    void detachCallback(void* context) override {
        std::lock_guard<std::mutex> lock(mu);
        if (ctx == context) callback = nullptr;
    }
    // Reports a finished file, as the channel's thread would.
    void finish(const std::string& path) {
        std::thread([&] {
            std::lock_guard<std::mutex> lock(mu);
            if (callback) callback(path, ctx);
        }).join();
    }

    std::mutex mu;
    std::string prefix;
    FinishedCallback callback = nullptr;
    void* ctx = nullptr;
    std::atomic<bool> recording{false};
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
};

class FakeRecorder : public RecordingChannelProvider {
public:
    std::weak_ptr<RecordingChannel> createRecordingChannel(int32_t mux, int32_t format, int64_t seconds) override {
        muxChannel = mux;
        fileFormat = format;
        segmentSeconds = seconds;
        return channel;
    }
    std::shared_ptr<FakeChannel> channel = std::make_shared<FakeChannel>();
    int32_t muxChannel = -1;
    int32_t fileFormat = -1;
    int64_t segmentSeconds = -1;
};

// 2024-01-01T00:00:00 UTC; the tests run with TZ=UTC so dates and ids agree.
inline constexpr time_t kT0 = 1704067200;

inline std::string date(time_t t) {
    char buf[32];
    struct tm tm {};
    gmtime_r(&t, &tm);
    std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
    return buf;
}

// A segment file finished at `mtime` (so its id is mtime - 30).
inline void segmentFile(const std::string& path, size_t size, time_t mtime) {
    orvtest::writeFile(path, randomBytes(size, static_cast<unsigned>(mtime)));
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0)) << std::strerror(errno);
}

inline json connectionOk() { return json{{"type", "response"}, {"msg", "connection_OK"}, {"uuid", "0"}, {"errorCode", 0}}; }

inline json request(const std::string& name, const std::string& uuid, const json& args = nullptr) {
    json j = {{"type", "request"}, {"msg", name}, {"uuid", uuid}};
    if (!args.is_null()) j["args"] = args;
    return j;
}

class NvrManagerFixture : public NvrTest {
protected:
    void SetUp() override {
        NvrTest::SetUp();
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        segments = dir.file("nvr");
        orvtest::makeDirs(segments);
    }
    void TearDown() override {
        manager.reset();
        NvrTest::TearDown();
    }

    // A peer that accepts the camera at once, then waits for requests.
    static json acceptingPeer() {
        return peerOptions({{"steps", json::array({json{{"recv", true}}, json{{"send", connectionOk().dump()}}})}});
    }
    void start() { manager = std::make_unique<NvrManager>(fake, segments); }

    // Texts the camera sent that parse as a response with this uuid.
    static std::vector<json> responses(orvtest::WsPeer& peer, const std::string& uuid) {
        std::vector<json> out;
        for (const auto& text : peer.received()) {
            const json j = json::parse(text, nullptr, false);
            if (j.is_object() && j.value("type", "") == "response" && j.value("uuid", "") == uuid) out.push_back(j);
        }
        return out;
    }
    // Sends the request once the link serves and returns the one answer to it.
    static json ask(orvtest::WsPeer& peer, const json& req) {
        const std::string uuid = req["uuid"];
        EXPECT_TRUE(peer.send(req.dump()));
        json answer;
        EXPECT_TRUE(orvtest::waitFor(
            [&] {
                auto r = responses(peer, uuid);
                if (r.empty()) return false;
                answer = r[0];
                return true;
            },
            20s))
            << "no answer to " << req.dump();
        return answer;
    }
    static void waitServing(orvtest::WsPeer& peer) {
        ASSERT_TRUE(orvtest::waitFor([&] { return !peer.sent().empty(); }, 30s)) << "camera never announced itself";
    }
    // The connection requests the camera sent so far.
    static size_t connectionRequests(orvtest::WsPeer& peer) {
        size_t n = 0;
        for (const auto& text : peer.received()) {
            if (text.find(R"("msg":"connection")") == std::string::npos) continue;
            EXPECT_EQ(R"({"args":{"mac":"AA:BB:CC:00:11:22"},"msg":"connection","type":"request","uuid":"0"})", text);
            ++n;
        }
        return n;
    }

    orvtest::TempDir dir;
    std::string segments;
    std::shared_ptr<FakeRecorder> fake = std::make_shared<FakeRecorder>();
    std::unique_ptr<NvrManager> manager;
};


}  // namespace nvrtest
