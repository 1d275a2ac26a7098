// The audio half of the host media kit: paced capture, the encoders checked by
// real decoders, and real-time output with its done events.
extern "C" {
#include <libavcodec/avcodec.h>
}

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "AudioTestHelpers.h"
#include "TestSupport.h"
#include "mediakit.h"
#include "mediakit_audio_test.h"
#include "mediakit_test.h"

using namespace audiotest;
using Clock = std::chrono::steady_clock;

namespace {

// The helpers shared by the capture and encoder tests are static, because the state they work on
// sits in the kit and is process-wide rather than in the fixture. That is why the kit is reset
// both before and after a test: a channel left open would make the next create call fail.
class KitAudioTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The reset has to come before the init, since a reset also leaves the system
        // uninitialised.
        mediakit_test::reset();
        ASSERT_EQ(0, AW_MPI_SYS_Init());
    }
    void TearDown() override { mediakit_test::reset(); }

    // Sets up in the order attributes, device, channel. A failed ASSERT only leaves this helper,
    // not the calling test, so the test's next call on the channel fails as well.
    static void openInput(uint32_t rate, int chn = 0) {
        AIO_ATTR_S a{};
        a.enSamplerate = rate;
        a.enBitwidth = 1;
        a.u32ChnCnt = 1;
        ASSERT_EQ(0, AW_MPI_AI_SetPubAttr(0, &a));
        ASSERT_EQ(0, AW_MPI_AI_Enable(0));
        ASSERT_EQ(0, AW_MPI_AI_CreateChn(0, chn));
        ASSERT_EQ(0, AW_MPI_AI_EnableChn(0, chn));
    }

    // Leaves the channel created and already receiving. Tests of the states before that call the
    // kit directly. The AAC header flag is set for every type, and the AAC test expects ADTS
    // headers in its stream.
    static void openEncoder(int chn, PAYLOAD_TYPE_E type, uint32_t rate, uint32_t channels = 1) {
        AENC_CHN_ATTR_S a{};
        a.Type = type;
        a.sampleRate = rate;
        a.channels = channels;
        a.bitsPerSample = 16;
        a.attachAACHeader = 1;
        ASSERT_EQ(0, AW_MPI_AENC_CreateChn(chn, &a));
        ASSERT_EQ(0, AW_MPI_AENC_StartRecvPcm(chn));
    }

    // Hands the kit's result back instead of asserting on it, so the same helper serves the tests
    // that expect a refusal. The length is in bytes: 320 samples give 640.
    static int send(int chn, std::vector<int16_t>& pcm, uint32_t rate, uint64_t ts = 0) {
        AUDIO_FRAME_S f{};
        f.mSamplerate = rate;
        f.mBitwidth = 1;
        f.mpAddr = pcm.data();
        f.mLen = uint32_t(pcm.size() * 2);
        f.mTimeStamp = ts;
        return AW_MPI_AENC_SendFrame(chn, &f, nullptr);
    }

    // Every encoded frame waiting on the channel, concatenated.
    static std::vector<uint8_t> drain(int chn, int timeoutMs = 50) {
        std::vector<uint8_t> all;
        AUDIO_STREAM_S s{};
        // The first failed read ends the loop, so the timeout is also what the call costs once the
        // last frame is out. A channel that has nothing to give yields an empty vector, not a test
        // failure.
        while (AW_MPI_AENC_GetStream(chn, &s, timeoutMs) == 0) {
            // The bytes are copied before the release, because the stream buffer goes back to the
            // kit there.
            all.insert(all.end(), s.pStream, s.pStream + s.mLen);
            EXPECT_EQ(0, AW_MPI_AENC_ReleaseStream(chn, &s));
        }
        return all;
    }

    // Feeds `seconds` of a sine in 320-sample frames and returns the stream.
    static std::vector<uint8_t> encodeSine(int chn, uint32_t rate, double seconds) {
        std::vector<uint8_t> all;
        // Two seconds at 8000 Hz are 16000 samples, or 50 frames. A total that is no multiple of
        // 320 is rounded up to a whole last frame.
        const size_t total = size_t(rate * seconds);
        for (size_t at = 0; at < total; at += 320) {
            // Passing the position keeps the sine continuous from one frame to the next;
            // restarting it each time could put a jump at the frame borders.
            std::vector<int16_t> pcm = sine(rate, 1000, 12000, 320, at);
            // The timestamp is in microseconds: at 8000 Hz the second frame starts at 320 *
            // 1000000 / 8000 = 40000. Multiplying first keeps the integer division from dropping
            // the fraction.
            EXPECT_EQ(0, send(chn, pcm, rate, at * 1000000 / rate));
            std::vector<uint8_t> got = drain(chn, 0);
            all.insert(all.end(), got.begin(), got.end());
        }
        // No end-of-stream step follows, so samples an encoder still holds back are missing from
        // the result. Length checks on it need a tolerance.
        return all;
    }
};

// libavcodec's own G.711 A-law encoder, the reference the kit must match.
std::vector<uint8_t> libavcodecAlaw(const std::vector<int16_t>& in) {
    const AVCodec* c = avcodec_find_encoder(AV_CODEC_ID_PCM_ALAW);
    EXPECT_NE(nullptr, c);
    AVCodecContext* ctx = avcodec_alloc_context3(c);
    ctx->sample_rate = 8000;
    ctx->sample_fmt = AV_SAMPLE_FMT_S16;
    av_channel_layout_default(&ctx->ch_layout, 1);
    EXPECT_EQ(0, avcodec_open2(ctx, c, nullptr));
    AVFrame* f = av_frame_alloc();
    // The PCM encoders take frames of any size, so the whole input goes in as one frame. Sample
    // count, format and layout must be set before av_frame_get_buffer, which sizes the buffer from
    // them.
    f->nb_samples = int(in.size());
    f->format = AV_SAMPLE_FMT_S16;
    av_channel_layout_default(&f->ch_layout, 1);
    EXPECT_EQ(0, av_frame_get_buffer(f, 0));
    std::memcpy(f->data[0], in.data(), in.size() * 2);
    EXPECT_EQ(0, avcodec_send_frame(ctx, f));
    AVPacket* p = av_packet_alloc();
    std::vector<uint8_t> out;
    // One frame is sent and its packets are read until the encoder has no more. PCM coding has no
    // delay, so no flush is needed.
    while (avcodec_receive_packet(ctx, p) == 0) {
        out.insert(out.end(), p->data, p->data + p->size);
        av_packet_unref(p);
    }
    av_packet_free(&p);
    av_frame_free(&f);
    avcodec_free_context(&ctx);
    return out;
}

TEST_F(KitAudioTest, AlawTableMatchesLibavcodecForEveryInput) {
    std::vector<int16_t> every(65536);
    // Index 0 holds -32768, index 32768 holds 0 and index 65535 holds 32767. The single codes
    // checked at the end rely on this mapping.
    for (int i = 0; i < 65536; ++i) every[size_t(i)] = int16_t(i - 32768);
    openEncoder(0, PT_G711A, 8000);
    ASSERT_EQ(0, send(0, every, 8000));
    std::vector<uint8_t> ours = drain(0);
    std::vector<uint8_t> ref = libavcodecAlaw(every);
    // A-law gives one byte per sample. Both sizes are asserted because the loop below indexes the
    // two vectors together.
    ASSERT_EQ(65536u, ours.size());
    ASSERT_EQ(ref.size(), ours.size());
    // Counting the differences gives one failure with a total, where a check per sample could
    // print 65536 of them.
    size_t mismatches = 0;
    for (size_t i = 0; i < ours.size(); ++i) mismatches += ours[i] != ref[i];
    EXPECT_EQ(0u, mismatches);
    // Known codes: silence, both ends of the range.
    EXPECT_EQ(0xD5, ours[32768]);
    // A-law codes have their even bits inverted, which is an XOR with 0x55. Silence is 0x80 ^ 0x55
    // = 0xD5, the positive end 0xFF ^ 0x55 = 0xAA and the negative end 0x7F ^ 0x55 = 0x2A.
    EXPECT_EQ(0xAA, ours[65535]);
    EXPECT_EQ(0x2A, ours[0]);
}

TEST_F(KitAudioTest, CaptureIsPacedAndCarriesItsSource) {
    openInput(8000);
    mediakit_test::setAiSourceSine(0, 0, 1000, 10000);
    std::vector<int16_t> got;
    const auto start = Clock::now();
    AUDIO_FRAME_S f{};
    // The loop is bounded by time, not by samples, so the amount collected measures the pacing. A
    // source that handed out frames without waiting would go far past 8000.
    while (Clock::now() - start < std::chrono::seconds(1)) {
        ASSERT_EQ(0, AW_MPI_AI_GetFrame(0, 0, &f, nullptr, 500));
        EXPECT_EQ(8000u, f.mSamplerate);
        EXPECT_EQ(1u, f.mBitwidth);
        const auto* s = static_cast<const int16_t*>(f.mpAddr);
        got.insert(got.end(), s, s + f.mLen / 2);
        ASSERT_EQ(0, AW_MPI_AI_ReleaseFrame(0, 0, &f, nullptr));
    }
    const size_t frame = size_t(mediakit_test::aiFrameSamples(8000));
    EXPECT_LE(frame, 1024u);
    // Real time: one second is 8000 samples, give or take two frames.
    EXPECT_NEAR(double(got.size()), 8000.0, 2.0 * frame + 1);
    // At 60 dB the error may reach a thousandth of the signal. An amplitude of 10000 has an RMS of
    // about 7071, so rounding passes but an RMS error above 7 does not.
    EXPECT_GT(snrDb(sine(8000, 1000, 10000, got.size()), got), 60.0);

    // Injected samples come next, then silence.
    std::vector<int16_t> ramp(500);
    // The ramp climbs from -1000 to 2493 in steps of 7. No value repeats, so a lost, doubled or
    // swapped sample breaks the comparison.
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = int16_t(i * 7 - 1000);
    mediakit_test::setAiSourceSamples(0, 0, ramp, false);
    got.clear();
    // The last frame may run past 1000 samples, hence the fixed ranges below. The ramp must open
    // the very next frame, so no sine may still be waiting when the source is changed.
    while (got.size() < 1000) {
        ASSERT_EQ(0, AW_MPI_AI_GetFrame(0, 0, &f, nullptr, 500));
        const auto* s = static_cast<const int16_t*>(f.mpAddr);
        got.insert(got.end(), s, s + f.mLen / 2);
        ASSERT_EQ(0, AW_MPI_AI_ReleaseFrame(0, 0, &f, nullptr));
    }
    EXPECT_EQ(ramp, std::vector<int16_t>(got.begin(), got.begin() + 500));
    EXPECT_EQ(std::vector<int16_t>(500, 0), std::vector<int16_t>(got.begin() + 500, got.begin() + 1000));
}

TEST_F(KitAudioTest, CaptureWaitsItsTimeoutWhenNothingComesAndChecksReleases) {
    AUDIO_FRAME_S f{};
    // A channel that does not exist: the whole wait, then an error.
    auto start = Clock::now();
    EXPECT_LT(AW_MPI_AI_GetFrame(0, 0, &f, nullptr, 200), 0);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(190));

    openInput(8000);
    // The channel now exists and is enabled but its source gives nothing, which must cost the
    // reader the same full wait. The limit of 190 ms leaves 10 ms for timer inaccuracy.
    mediakit_test::setAiSourceStalled(0, 0, true);
    start = Clock::now();
    EXPECT_LT(AW_MPI_AI_GetFrame(0, 0, &f, nullptr, 200), 0);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(190));
    mediakit_test::setAiSourceStalled(0, 0, false);

    // A reader that never gives frames back runs dry.
    AUDIO_FRAME_S held[4];
    for (auto& h : held) ASSERT_EQ(0, AW_MPI_AI_GetFrame(0, 0, &h, nullptr, 500));
    EXPECT_LT(AW_MPI_AI_GetFrame(0, 0, &f, nullptr, 100), 0);
    // Releases are matched by frame id. This id belongs to no lent frame, so the call must fail
    // without freeing a slot; the four genuine releases that follow still have to succeed.
    AUDIO_FRAME_S forged = held[0];
    forged.mId += 100;
    EXPECT_LT(AW_MPI_AI_ReleaseFrame(0, 0, &forged, nullptr), 0);
    for (auto& h : held) ASSERT_EQ(0, AW_MPI_AI_ReleaseFrame(0, 0, &h, nullptr));
    EXPECT_LT(AW_MPI_AI_ReleaseFrame(0, 0, &held[0], nullptr), 0);  // twice
    EXPECT_EQ(0, AW_MPI_AI_GetFrame(0, 0, &f, nullptr, 500));
    EXPECT_EQ(0, AW_MPI_AI_ReleaseFrame(0, 0, &f, nullptr));
}

TEST_F(KitAudioTest, AacChannelGivesAnAdtsStreamThatFfprobeReads) {
    orvtest::TempDir dir;
    openEncoder(1, PT_AAC, 8000);
    std::vector<uint8_t> aac = encodeSine(1, 8000, 2.0);
    ASSERT_GT(aac.size(), 100u);
    // Every frame starts with an ADTS sync word.
    EXPECT_EQ(0xFF, aac[0]);
    // The mask keeps the low half of the sync word and the two layer bits, which must be zero. The
    // MPEG version and CRC bits stay free, so 0xF1 and 0xF9 both pass.
    EXPECT_EQ(0xF0, aac[1] & 0xF6);
    writeBytes(dir.file("a.aac"), aac);
    EXPECT_EQ("aac,8000,1", ffprobeAudio(dir.file("a.aac")));
    std::vector<int16_t> decoded = ffmpegDecode({}, dir.file("a.aac"), dir.file("a.raw"));
    // The tolerance is two AAC frames of 1024 samples, room for the encoder's start-up delay and
    // for the tail that is never flushed.
    EXPECT_NEAR(double(decoded.size()), 16000.0, 2048.0);
}

TEST_F(KitAudioTest, Mp3AndPcmChannels) {
    orvtest::TempDir dir;
    openEncoder(2, PT_MP3, 8000);
    std::vector<uint8_t> mp3 = encodeSine(2, 8000, 2.0);
    writeBytes(dir.file("a.mp3"), mp3);
    EXPECT_EQ("mp3,8000,1", ffprobeAudio(dir.file("a.mp3")));

    openEncoder(3, PT_LPCM, 8000);
    // Linear PCM is not coded at all, so the exact bytes sent must come back.
    std::vector<int16_t> pcm = sine(8000, 440, 9000, 320);
    ASSERT_EQ(0, send(3, pcm, 8000));
    EXPECT_EQ(s16Bytes(pcm), drain(3));
}

TEST_F(KitAudioTest, EncoderStateChecks) {
    // Only the type makes this attribute set invalid. Once it is PT_G711A the same struct is good:
    // the next refusal is due to channel number 32 alone, and the real channel is created from it
    // below.
    AENC_CHN_ATTR_S bad{};
    bad.Type = 96;
    bad.sampleRate = 8000;
    bad.channels = 1;
    bad.bitsPerSample = 16;
    EXPECT_LT(AW_MPI_AENC_CreateChn(0, &bad), 0);
    bad.Type = PT_G711A;
    EXPECT_LT(AW_MPI_AENC_CreateChn(32, &bad), 0);
    EXPECT_LT(AW_MPI_AENC_StartRecvPcm(0), 0);  // no channel

    ASSERT_EQ(0, AW_MPI_AENC_CreateChn(0, &bad));
    EXPECT_LT(AW_MPI_AENC_CreateChn(0, &bad), 0);  // twice
    std::vector<int16_t> pcm(320, 100);
    EXPECT_LT(send(0, pcm, 8000), 0);  // not receiving
    ASSERT_EQ(0, AW_MPI_AENC_StartRecvPcm(0));
    EXPECT_LT(AW_MPI_AENC_StartRecvPcm(0), 0);
    EXPECT_LT(send(0, pcm, 16000), 0);  // another rate
    AUDIO_STREAM_S s{};
    auto start = Clock::now();
    // The full wait also shows that the two refused sends left nothing in the queue.
    EXPECT_LT(AW_MPI_AENC_GetStream(0, &s, 200), 0);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(190));
    ASSERT_EQ(0, send(0, pcm, 8000));
    ASSERT_EQ(0, AW_MPI_AENC_GetStream(0, &s, 200));
    EXPECT_EQ(320u, s.mLen);
    AUDIO_STREAM_S forged = s;
    forged.mId += 1;
    EXPECT_LT(AW_MPI_AENC_ReleaseStream(0, &forged), 0);
    EXPECT_EQ(0, AW_MPI_AENC_ReleaseStream(0, &s));
    ASSERT_EQ(0, AW_MPI_AENC_StopRecvPcm(0));
    EXPECT_LT(send(0, pcm, 8000), 0);
    EXPECT_EQ(0, AW_MPI_AENC_ResetChn(0));
    EXPECT_EQ(0, AW_MPI_AENC_DestroyChn(0));
    EXPECT_LT(AW_MPI_AENC_DestroyChn(0), 0);
}

// Written by the kit's output thread and read by the test, with mu guarding the vectors. They grow
// together, so one index describes one event in all four.
struct Reports {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<uint32_t> ids;
    std::vector<int32_t> modules;
    std::vector<int32_t> events;
    std::vector<std::thread::id> threads;
};

// Runs on the kit's thread. The cookie is the Reports object given at registration, and data
// points to the frame that is done, from which the id is taken.
ERRORTYPE onOutputEvent(void* cookie, MPP_CHN_S* chn, int32_t event, void* data) {
    auto* r = static_cast<Reports*>(cookie);
    std::lock_guard<std::mutex> lk(r->mu);
    r->modules.push_back(chn->mModId);
    r->events.push_back(event);
    r->ids.push_back(static_cast<AUDIO_FRAME_S*>(data)->mId);
    r->threads.push_back(std::this_thread::get_id());
    r->cv.notify_all();
    return 0;
}

// Adds a running 16000 Hz output to the base fixture. The inherited TearDown resets the kit before
// the reports member is destroyed, so the output thread cannot call back into a dead object.
class KitOutputTest : public KitAudioTest {
protected:
    void SetUp() override {
        KitAudioTest::SetUp();
        AIO_ATTR_S a{};
        a.enSamplerate = 16000;
        a.enBitwidth = 1;
        a.u32ChnCnt = 1;
        ASSERT_EQ(0, AW_MPI_AO_SetPubAttr(0, &a));
        ASSERT_EQ(0, AW_MPI_AO_EnableChn(0, 0));
        // Registered before the channel starts, so that no frame can finish without a listener.
        MPPCallbackInfo cb{&reports, onOutputEvent};
        ASSERT_EQ(0, AW_MPI_AO_RegisterCallback(0, 0, &cb));
        ASSERT_EQ(0, AW_MPI_AO_StartChn(0, 0));
    }
    int sendOut(std::vector<int16_t>& pcm, uint32_t id) {
        AUDIO_FRAME_S f{};
        f.mSamplerate = 16000;
        f.mBitwidth = 1;
        f.mpAddr = pcm.data();
        f.mLen = uint32_t(pcm.size() * 2);
        f.mId = id;
        return AW_MPI_AO_SendFrame(0, 0, &f);
    }
    size_t reported() {
        std::lock_guard<std::mutex> lk(reports.mu);
        return reports.ids.size();
    }
    Reports reports;
};

TEST_F(KitOutputTest, FramesPlayInRealTimeIntoTheSinkAndAreReportedFromAKitThread) {
    std::vector<int16_t> a = sine(16000, 500, 7000, 1024), b = sine(16000, 700, 7000, 1024, 1024);
    // Each frame lasts 1024 / 16000 s = 64 ms, so both take 128 ms. The last report comes a
    // quarter frame, 16 ms, early, at 112 ms, just above the 110 ms limit below.
    const auto start = Clock::now();
    ASSERT_EQ(0, sendOut(a, 1));
    ASSERT_EQ(0, sendOut(b, 2));
    a.assign(a.size(), 0);  // the kit copied the samples
    {
        std::unique_lock<std::mutex> lk(reports.mu);
        ASSERT_TRUE(reports.cv.wait_for(lk, std::chrono::seconds(5), [&] { return reports.ids.size() == 2; }));
    }
    // Reported once taken by the device, a quarter frame before it has been heard.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(110));
    // Both reports are in and no third frame was sent, so nothing writes to the vectors any more
    // and they can be read without the lock.
    EXPECT_EQ((std::vector<uint32_t>{1, 2}), reports.ids);
    EXPECT_EQ((std::vector<int32_t>{MOD_ID_AO, MOD_ID_AO}), reports.modules);
    EXPECT_EQ((std::vector<int32_t>{MPP_EVENT_RELEASE_AUDIO_BUFFER, MPP_EVENT_RELEASE_AUDIO_BUFFER}), reports.events);
    EXPECT_NE(std::this_thread::get_id(), reports.threads[0]);
    std::vector<int16_t> expect = sine(16000, 500, 7000, 1024);
    std::vector<int16_t> bb = sine(16000, 700, 7000, 1024, 1024);
    expect.insert(expect.end(), bb.begin(), bb.end());
    EXPECT_EQ(expect, mediakit_test::aoSinkSamples(0, 0));
    auto played = mediakit_test::aoPlayedFrames(0, 0);
    ASSERT_EQ(2u, played.size());
    // Back to back: the second frame starts where the first ended, 2 x 64 ms in all.
    EXPECT_EQ(played[0].end, played[1].start);
    EXPECT_EQ(std::chrono::milliseconds(128), played[1].end - played[0].start);
}

TEST_F(KitOutputTest, RefusedAndStoppedFramesAreNeverReported) {
    std::vector<int16_t> pcm(1024, 1000);
    AUDIO_FRAME_S wrongRate{};
    wrongRate.mSamplerate = 8000;
    wrongRate.mBitwidth = 1;
    wrongRate.mpAddr = pcm.data();
    wrongRate.mLen = 2048;
    EXPECT_LT(AW_MPI_AO_SendFrame(0, 0, &wrongRate), 0);
    EXPECT_LT(AW_MPI_AO_SendFrame(0, 1, &wrongRate), 0);  // channel not enabled
    // Four frames are 256 ms of sound and are sent far faster than they play, so the fifth meets a
    // full queue.
    for (uint32_t id = 1; id <= 4; ++id) ASSERT_EQ(0, sendOut(pcm, id));
    EXPECT_LT(sendOut(pcm, 5), 0);  // the queue is full
    ASSERT_EQ(0, AW_MPI_AO_StopChn(0, 0));
    // A frame may have finished before the stop, so the count is noted instead of being expected
    // to be zero.
    const size_t atStop = reported();
    EXPECT_LT(atStop, 4u);
    EXPECT_LT(sendOut(pcm, 6), 0);  // a stopped channel takes nothing
    // Longer than the 256 ms the four frames would have played, so a late report would show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(atStop, reported());
    EXPECT_EQ(0u, mediakit_test::aoQueuedFrames(0, 0));
}

TEST_F(KitOutputTest, LostEventsArePlayedButNotReported) {
    mediakit_test::loseAoFrameEvents(0, 0, 1);
    std::vector<int16_t> pcm(512, 300);
    ASSERT_EQ(0, sendOut(pcm, 1));
    ASSERT_EQ(0, sendOut(pcm, 2));
    std::unique_lock<std::mutex> lk(reports.mu);
    ASSERT_TRUE(reports.cv.wait_for(lk, std::chrono::seconds(5), [&] { return !reports.ids.empty(); }));
    // The first event was the lost one, so the first report to arrive is for frame 2. The sink
    // still holds 2 * 512 = 1024 samples, which proves frame 1 was played.
    EXPECT_EQ(2u, reports.ids[0]);
    lk.unlock();
    EXPECT_EQ(1024u, mediakit_test::aoSinkSamples(0, 0).size());
}

TEST_F(KitOutputTest, ResetWhilePlayingEndsTheOutputThread) {
    std::vector<int16_t> pcm(1024, 5);
    for (uint32_t id = 1; id <= 4; ++id) ASSERT_EQ(0, sendOut(pcm, id));
    // Frames are still queued at this point, so the reset has to stop a busy output thread.
    // TearDown resets once more, so a second reset must work too.
    mediakit_test::reset();
    EXPECT_FALSE(mediakit_test::systemInitialised());
    EXPECT_EQ(0u, mediakit_test::aoQueuedFrames(0, 0));
}

}  // namespace
