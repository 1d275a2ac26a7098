// The clip uploader against the test kit's HTTPS peer (trusted through the
// sandbox's CA bundle): the exact request, what each answer does to the
// queue and the files, bounded stops, and the key kept out of the log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "ClipUpload.h"
#include "Multipart.h"
#include "PersistenceManager.h"
#include "TestKit.h"
#include "TestSupport.h"

namespace {

// The uploader must send this key in the x-auth-token header but never write it to the log, so the
// tests search the captured log for this exact text.
const char* const kKey = "K7dQ2mX9pL4vR8sT1wZ3";
const char* const kMac = "AA:BB:CC:00:11:22";
// Descriptors take their dates in nanoseconds while the metadata carries milliseconds, hence the
// kT * 1000000 wherever one is built; the product, about 1.7e18, still fits in an int64_t.
constexpr int64_t kT = 1700000000123;  // ms

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

using cliptest::parseMultipart;

// Builds one scripted answer of the peer. Keys in `extra` are merged last, so they add to the
// three basic ones or replace them: route(201, {{"delay_ms", 30000}}) is a 201 with a delay.
nlohmann::json route(int status, nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json r = {{"method", "POST"}, {"path", "/videoclips/camera"}, {"status", status}};
    r.update(extra);
    return r;
}

// A 15 s segment starting at kT. `event` fills both event arguments, so a non-zero value makes it
// the segment the event came in. A non-zero `clipMs` marks the last segment of a clip.
SegmentDescriptor descriptor(const std::string& file, uint32_t index, int32_t event = 0, int64_t clipMs = 0) {
    return SegmentDescriptor(kMac, file, kT * 1000000, event, (kT + 5000) * 1000000, 15000, index, event, clipMs);
}

// Runs the uploader's loop on a thread of its own while the test queues segments and watches the
// peer, the files and the log. A test calls start(), queues its segments, then calls run().
// Members are destroyed in reverse order, so the uploader goes before the peer it talks to, and
// TearDown joins the thread before either, even after a failed ASSERT.
class ClipUploadTest : public ::testing::Test {
protected:
    orvtest::ScopedBootEnv env;
    orvtest::LogCapture log;
    orvtest::TempDir dir;
    std::unique_ptr<orvtest::HttpsPeer> peer;
    std::unique_ptr<ClipUpload> upload;
    std::thread thread;

    // The peer comes first because its port is part of server_addr, and both settings are stored
    // before the uploader is built. Called again within a test it replaces the peer and the
    // uploader, so the thread must have been joined by then.
    void start(const std::vector<nlohmann::json>& routes, ClipUpload::Limits limits = fastLimits()) {
        nlohmann::json script = nlohmann::json::object();
        script["routes"] = nlohmann::json(routes);
        script["default"] = {{"status", 404}};
        peer = std::make_unique<orvtest::HttpsPeer>(script);
        PersistenceManager::getInstance().set("server_addr", "localhost:" + std::to_string(peer->port()));
        PersistenceManager::getInstance().set("token_service_key", kKey);
        upload = std::make_unique<ClipUpload>(limits);
    }
    // std::ref makes the thread run this very object, not a copy, so that addSegment(), pending()
    // and stop() called from the test act on the running loop. The object must therefore outlive
    // the thread.
    void run() { thread = std::thread(std::ref(*upload)); }
    void TearDown() override { stopThread(); }
    // stop() has to come before join(), which would otherwise wait for a loop that nobody ends. A
    // second call, such as TearDown's after a test's own, finds nothing left to join.
    void stopThread() {
        if (upload) upload->stop();
        if (thread.joinable()) thread.join();
    }
    // Short bounds keep the retry tests quick: a retry follows after 200 ms, and the "slow link"
    // row ends in an error well before its 30 s delay is over.
    static ClipUpload::Limits fastLimits() {
        ClipUpload::Limits l;
        l.retryPause = std::chrono::milliseconds(200);
        l.lowSpeedSeconds = 2;
        return l;
    }
    std::string segment(const std::string& name, size_t bytes = 200000) {
        std::string data(bytes, '\0');
        // The pattern runs through all 256 byte values, NUL included, so a transfer that treats
        // the file as text shows up. Neighbouring bytes differ by 131 modulo 256, while CR to LF
        // would need 253, so the data never holds a CRLF that parseMultipart could take for the
        // start of a delimiter. Names of equal length give the same pattern.
        for (size_t i = 0; i < bytes; ++i) data[i] = char((i * 131 + name.size()) & 0xFF);
        orvtest::writeFile(dir.file(name), data);
        return dir.file(name);
    }
    // Tests look for the file as soon as this returns true, so they rely on the uploader deleting
    // a file before its queue entry goes.
    bool drained() {
        return orvtest::waitFor([&] { return upload->pending() == 0; }, std::chrono::seconds(60));
    }
};

TEST(ClipUploadMetadata, KeysAndValuesFollowTheDescriptor) {
    struct Row {
        SegmentDescriptor d;
        std::string json;
    };
    const std::string mac = std::string("\"cameraMac\":\"") + kMac + "\"";
    const std::string t = std::to_string(kT);
    // The expected strings list their keys alphabetically because nlohmann::json keeps object keys
    // sorted. Dates are cut to whole milliseconds, not rounded: (kT + 7) ms plus 999999 ns still
    // gives kT + 7. Durations go from milliseconds to seconds, so 14900 becomes 14.9.
    const Row rows[] = {
        // pre-buffer segment: event, no event date
        {SegmentDescriptor(kMac, "/f", kT * 1000000, 0, 0, 15000, 0, Motion, 0),
         "{" + mac + ",\"event\":\"motion\",\"index\":0,\"segmentDuration\":15.0,\"startDate\":" + t + "}"},
        // the segment the event came in: both
        {SegmentDescriptor(kMac, "/f", kT * 1000000, Motion, (kT + 7) * 1000000 + 999999, 14900, 1, Motion, 0),
         "{" + mac + ",\"event\":\"motion\",\"eventDate\":" + std::to_string(kT + 7) +
             ",\"index\":1,\"segmentDuration\":14.9,\"startDate\":" + t + "}"},
        // plain middle segment
        {SegmentDescriptor(kMac, "/f", kT * 1000000, 0, 0, 15000, 2, 0, 0),
         "{" + mac + ",\"index\":2,\"segmentDuration\":15.0,\"startDate\":" + t + "}"},
        // last segment: clip duration and end date
        {SegmentDescriptor(kMac, "/f", kT * 1000000, 0, 0, 12300, 3, 0, 42300),
         "{" + mac + ",\"clipDuration\":42.3,\"endDate\":" + std::to_string(kT + 42300) +
             ",\"index\":3,\"segmentDuration\":12.3,\"startDate\":" + t + "}"},
        // a zero duration becomes 1 ms
        {SegmentDescriptor(kMac, "/f", kT * 1000000, 0, 0, 0, 0, Sound, 0),
         "{" + mac + ",\"event\":\"sound\",\"index\":0,\"segmentDuration\":0.001,\"startDate\":" + t + "}"},
    };
    for (const Row& r : rows) EXPECT_EQ(r.json, ClipUpload::__buildMetadata(r.d).dump());
    // No event has the value 3: the lookup throws instead of returning some default name.
    EXPECT_THROW(ClipUpload::eventName(3), std::out_of_range);
}

TEST_F(ClipUploadTest, SendsTheExactFormOldestFirstAndDeletesWhatWasTaken) {
    start({route(201)});
    const std::string a = segment("clip_segment_07_000000.ts"), b = segment("clip_segment_07_000001.ts", 3000000);
    // The bytes are read before the upload starts, since a successful upload deletes the files.
    const std::string dataA = orvtest::readFile(a), dataB = orvtest::readFile(b);
    // Both segments are queued before the thread runs, so the order of the requests depends on the
    // queue alone and not on timing.
    upload->addSegment(descriptor(a, 0, Motion));
    upload->addSegment(descriptor(b, 1, 0, 30000));
    run();
    ASSERT_TRUE(drained());
    EXPECT_FALSE(exists(a));
    EXPECT_FALSE(exists(b));
    auto reqs = peer->requests();
    ASSERT_EQ(2u, reqs.size());
    for (size_t i = 0; i < 2; ++i) {
        const auto& r = reqs[i];
        EXPECT_EQ("POST", r.method);
        EXPECT_EQ("/videoclips/camera", r.path);
        EXPECT_EQ("*/*", r.header("accept"));
        EXPECT_EQ(kKey, r.header("x-auth-token"));
        EXPECT_EQ(0u, r.header("content-type").find("multipart/form-data; boundary=")) << r.header("content-type");
        auto parts = parseMultipart(r);
        ASSERT_EQ(2u, parts.size());
        EXPECT_EQ("request", parts[0].name);
        EXPECT_EQ("application/json", parts[0].type);
        // The descriptors repeat the values queued above. The builder's own output serves as the
        // expectation here because its exact text has a test of its own; this one shows that it
        // reaches the server unchanged.
        EXPECT_EQ(ClipUpload::__buildMetadata(descriptor(i == 0 ? a : b, uint32_t(i), i == 0 ? Motion : 0,
                                                         i == 0 ? 0 : 30000))
                      .dump(),
                  parts[0].body);
        EXPECT_EQ("file", parts[1].name);
        EXPECT_EQ(i == 0 ? "clip_segment_07_000000.ts" : "clip_segment_07_000001.ts", parts[1].filename);
        // EXPECT_TRUE on a comparison, because EXPECT_EQ would print up to 3 MB of binary data on
        // a failure.
        EXPECT_TRUE(parts[1].body == (i == 0 ? dataA : dataB)) << "file bytes differ";
    }
    EXPECT_TRUE(log.contains("Clip segment uploaded successfully. Descriptor: "));
    EXPECT_FALSE(log.contains(kKey));
}

// What each answer (or failure) of the server does with the segment.
TEST_F(ClipUploadTest, AnswersDecideBetweenDeleteAndRetry) {
    struct Row {
        std::string what;
        nlohmann::json first;     // the route answering the first attempt
        bool deletedAtOnce;       // refused for good
        std::string logLine;
    };
    const Row rows[] = {
        {"404 refused", route(404), true, "Discarding segment with descriptor: "},
        {"401 refused", route(401), true, "Discarding segment with descriptor: "},
        {"408 retried", route(408), false, "Request response 408! Waiting and retrying..."},
        {"429 retried", route(429), false, "Request response 429! Waiting and retrying..."},
        {"503 retried", route(503), false, "Request response 5XX! Waiting and retrying..."},
        {"302 retried", route(302), false, "Weird request response. Keeping segment and retrying."},
        {"dropped connection", route(200, {{"drop", true}}), false, "Error uploading videoclip: "},
        {"slow link", route(201, {{"delay_ms", 30000}}), false, "Error uploading videoclip: "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        nlohmann::json first = row.first;
        // The failing route serves one request only; the retry then falls through to the plain 200
        // behind it.
        first["times"] = 1;
        start({first, route(200)});
        const std::string f = segment("seg.ts");
        upload->addSegment(descriptor(f, 0));
        run();
        ASSERT_TRUE(drained());
        auto reqs = peer->requests();
        if (row.deletedAtOnce) {
            EXPECT_EQ(1u, reqs.size());
        } else {
            ASSERT_EQ(2u, reqs.size());  // retried once, then taken
            // A retry must send the file again from its first byte, not from where the failed
            // attempt stopped.
            EXPECT_EQ(parseMultipart(reqs[0])[1].body, parseMultipart(reqs[1])[1].body);
        }
        // The file is gone in every row, either refused for good or taken at the second attempt;
        // the number of requests above tells the two apart.
        EXPECT_FALSE(exists(f));
        EXPECT_TRUE(log.contains(row.logLine));
        // The thread works on *upload by reference, and assigning to a thread that is still
        // joinable ends the process, so it is joined before the next row's start() and run().
        stopThread();
        peer.reset();
    }
    EXPECT_FALSE(log.contains(kKey));
}

TEST_F(ClipUploadTest, FileStaysWhileTheServerFailsAndMissingFilesDoNotBlockTheQueue) {
    start({route(503)});
    const std::string gone = dir.file("gone.ts");
    const std::string kept = segment("kept.ts");
    upload->addSegment(descriptor(gone, 0));
    upload->addSegment(descriptor(kept, 1));
    run();
    // The first segment has no file and can cause no request, so three requests mean that the
    // second one was reached and retried at least twice.
    ASSERT_TRUE(orvtest::waitFor([&] { return peer->requests().size() >= 3; }, std::chrono::seconds(60)));
    EXPECT_TRUE(exists(kept));
    EXPECT_EQ(1u, upload->pending());
    EXPECT_TRUE(log.contains("Segment file \"" + gone + "\" is missing; dropping it from the upload queue"));
    for (const auto& r : peer->requests()) EXPECT_EQ("kept.ts", parseMultipart(r)[1].filename);
}

TEST_F(ClipUploadTest, StopCutsAStalledTransferShort) {
    ClipUpload::Limits limits;  // the real bounds: a stop must not wait for them
    start({route(201, {{"delay_ms", 60000}})}, limits);
    const std::string f = segment("stalled.ts");
    upload->addSegment(descriptor(f, 0));
    run();
    // Waiting for the recorded request makes sure that the stop lands in the middle of a transfer
    // and not before it.
    ASSERT_TRUE(orvtest::waitFor([&] { return peer->requests().size() == 1; }, std::chrono::seconds(30)));
    const auto t0 = std::chrono::steady_clock::now();
    stopThread();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    // A transfer cut short counts as not taken, so the segment stays on disk.
    EXPECT_TRUE(exists(f));
    EXPECT_TRUE(log.contains("Stopping Clip Upload thread loop"));
}

TEST_F(ClipUploadTest, MissingKeyKeepsTheSegment) {
    start({route(201)});
    // start() stores a key, so it can only be emptied afterwards, and before run() so that the
    // first attempt already misses it.
    PersistenceManager::getInstance().set("token_service_key", "");
    const std::string f = segment("nokey.ts");
    upload->addSegment(descriptor(f, 0));
    run();
    ASSERT_TRUE(orvtest::waitFor([&] { return log.contains("token_service_key is not set"); },
                                 std::chrono::seconds(30)));
    EXPECT_TRUE(exists(f));
    EXPECT_EQ(0u, peer->requests().size());
    // The key is set while the loop runs: the same uploader has to read the setting again for a
    // later attempt and then deliver the segment it kept.
    PersistenceManager::getInstance().set("token_service_key", kKey);
    ASSERT_TRUE(drained());
    EXPECT_FALSE(exists(f));
}

}  // namespace
