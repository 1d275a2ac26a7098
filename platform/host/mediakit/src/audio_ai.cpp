// Audio input frames: 16-bit mono PCM delivered at real-time pace from a
// source a test chooses (sine, samples, WAV or silence).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <vector>

#include "AudioKit.h"
#include "KitCore.h"
#include "mediakit_audio_test.h"
#include "mpi_ai.h"

namespace kit {
namespace {

constexpr int kMaxOutstanding = 4;   // frames a reader may hold at once
constexpr uint64_t kMaxBacklog = 8;  // frames kept for a late reader; older ones overrun
// A pause between calls longer than this begins a new run instead of counting as overrun.
constexpr auto kRestartGap = std::chrono::seconds(1);

enum class SourceKind { Sine, Silence, Samples };

struct Source {
    SourceKind kind = SourceKind::Sine;
    double frequency = 440.0;
    int amplitude = 8000;
    std::vector<int16_t> samples;
    bool loop = false;
    // Survives a change of source: setSource carries it over, so a stalled channel stays stalled
    // until told otherwise.
    bool stalled = false;
};

// Owns the buffer that mpAddr points into while the caller holds the frame.
struct AiFrame {
    std::vector<int16_t> samples;
};

// One channel's source, pacing and lent frames, all guarded by AiAll::mu.
struct AiState {
    Source source;
    // Pacing: frame k (from 0) of a run is due at epoch + (k + 1) frame lengths.
    bool running = false;
    uint32_t rate = 0;
    Clock::time_point epoch;
    Clock::time_point lastCall;
    // Index of the next frame in this run; an overrun moves it past frames that were never
    // generated.
    uint64_t delivered = 0;
    uint64_t sampleClock = 0;  // samples generated since the source was set (phase)
    size_t position = 0;       // next sample of a sample source
    uint32_t nextId = 1;
    std::map<uint32_t, std::unique_ptr<AiFrame>> outstanding;
};

struct AiAll {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t generation = 0;  // moves on teardown, waking every waiter
    AiState chns[AIO_MAX_DEVS][AIO_MAX_CHNS];
};

AiAll& ai() {
    static AiAll* a = new AiAll;  // kit threads may still call in at exit
    return *a;
}

bool validChn(int dev, int chn) { return dev >= 0 && dev < AIO_MAX_DEVS && chn >= 0 && chn < AIO_MAX_CHNS; }

// Call with AiAll::mu held and a nonzero rate. Phase and position carry on from call to call, so
// consecutive frames join without a click. At rate 8000, a 1000 Hz sine of amplitude 8000 gives
// 8000 at sampleClock 2, a quarter period in.
void generate(AiState& s, uint32_t rate, int16_t* out, size_t count) {
    Source& src = s.source;
    for (size_t i = 0; i < count; ++i) {
        int16_t v = 0;
        switch (src.kind) {
            case SourceKind::Sine: {
                const double t = double(s.sampleClock) / double(rate);
                v = int16_t(std::lround(src.amplitude * std::sin(2.0 * M_PI * src.frequency * t)));
                break;
            }
            case SourceKind::Silence:
                break;
            case SourceKind::Samples:
                // Wrapping happens on the read after the last sample. Without loop, or with no
                // samples at all, the output stays 0.
                if (s.position >= src.samples.size() && src.loop) s.position = 0;
                if (s.position < src.samples.size()) v = src.samples[s.position++];
                break;
        }
        out[i] = v;
        ++s.sampleClock;
    }
}

// Restarts the phase and sample position but leaves pacing alone, so a reader sees no break in
// sequence or timing.
void setSource(int dev, int chn, const Source& source) {
    if (!validChn(dev, chn)) return;
    std::lock_guard<std::mutex> lk(ai().mu);
    AiState& s = ai().chns[dev][chn];
    const bool stalled = s.source.stalled;
    s.source = source;
    s.source.stalled = stalled;
    s.sampleClock = 0;
    s.position = 0;
}

// The first channel of a 16-bit PCM WAV file; walks the chunks to "data".
bool readWav(const std::string& path, std::vector<int16_t>& out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    std::vector<char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Little-endian reads with no bounds check of their own. Going through uint8_t stops a signed
    // char from spreading its sign into the higher bytes.
    auto u32 = [&](size_t at) {
        return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
               uint32_t(uint8_t(b[at + 3])) << 24;
    };
    auto u16 = [&](size_t at) { return uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8); };
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0)
        return false;
    int channels = 0;
    size_t at = 12;
    while (at + 8 <= b.size()) {
        const uint32_t size = u32(at + 4);
        const size_t body = at + 8;
        // A chunk size larger than the rest of the file is cut to what is there, so a truncated
        // recording still yields its samples.
        const size_t avail = std::min<size_t>(size, b.size() - body);
        if (std::memcmp(b.data() + at, "fmt ", 4) == 0) {
            if (avail < 16 || u16(body) != 1 || u16(body + 14) != 16) return false;
            channels = u16(body + 2);
            if (channels < 1) return false;
        } else if (std::memcmp(b.data() + at, "data", 4) == 0) {
            // The channel count comes from "fmt ", which therefore has to precede "data".
            if (channels == 0) return false;
            // An incomplete last frame is dropped: 10 bytes of stereo give 2 frames, read at
            // offsets 0 and 4.
            const size_t frames = avail / (2 * size_t(channels));
            out.resize(frames);
            for (size_t i = 0; i < frames; ++i) out[i] = int16_t(u16(body + i * 2 * size_t(channels)));
            return true;
        }
        // Chunks are padded to an even length, so a 5-byte body advances by 6.
        at = body + size + (size & 1);
    }
    return false;
}

}  // namespace

// Frees lent frames too, so every mpAddr still held by a reader becomes invalid. Sources and
// nextId are kept, and a late release of an old frame is refused because its id is gone.
void aiTeardownFrames() {
    std::lock_guard<std::mutex> lk(ai().mu);
    ++ai().generation;
    for (auto& dev : ai().chns) {
        for (AiState& s : dev) {
            s.running = false;
            s.outstanding.clear();
        }
    }
    ai().cv.notify_all();
}

void aiResetSources() {
    std::lock_guard<std::mutex> lk(ai().mu);
    for (auto& dev : ai().chns)
        for (AiState& s : dev) s = AiState{};
}

}  // namespace kit

using namespace kit;

extern "C" ERRORTYPE AW_MPI_AI_GetFrame(int dev, int chn, AUDIO_FRAME_S* pFrame, AEC_FRAME_S* pAecFrame,
                                        int timeoutMs) {
    KIT_ENTER("AW_MPI_AI_GetFrame", args({dev, chn, timeoutMs}));
    const auto now = Clock::now();
    // Measured from entry, so time spent waiting for locks counts. With a timeout of 0 only a
    // frame that is already due can be returned.
    const auto deadline = timeoutMs < 0 ? now + std::chrono::hours(24) : now + std::chrono::milliseconds(timeoutMs);
    uint32_t rate = 0;
    bool enabled;
    {
        // Released at the end of this block, so the kit mutex is not held during the long waits
        // below.
        std::lock_guard<std::mutex> lk(mutex());
        if (!systemReady()) return err(MOD_ID_AI, EN_ERR_SYS_NOTREADY);
        if (dev < 0 || dev >= AIO_MAX_DEVS) return err(MOD_ID_AI, EN_ERR_INVALID_DEVID);
        if (chn < 0 || chn >= AIO_MAX_CHNS) return err(MOD_ID_AI, EN_ERR_INVALID_CHNID);
        enabled = aiChannelRate(dev, chn, &rate);
    }
    if (!pFrame) return err(MOD_ID_AI, EN_ERR_NULL_PTR);
    if (pAecFrame) return err(MOD_ID_AI, EN_ERR_NOT_SUPPORT);

    AiAll& all = ai();
    std::unique_lock<std::mutex> lk(all.mu);
    const uint64_t generation = all.generation;
    AiState& s = all.chns[dev][chn];
    // Nothing to deliver: wait the whole time, as the device would, so that
    // reader loops never spin.
    auto idle = [&](int code) {
        // Only a teardown ends this wait early; releasing a frame or changing the source does not.
        all.cv.wait_until(lk, deadline, [&] { return all.generation != generation; });
        return err(MOD_ID_AI, code);
    };
    if (!enabled) {
        // Enabling the channel again then starts a new run, not a backlog from the disabled time.
        s.running = false;
        return idle(EN_ERR_NOT_PERM);
    }
    if (s.source.stalled) return idle(EN_ERR_TIMEOUT);
    if (s.outstanding.size() >= size_t(kMaxOutstanding)) return idle(EN_ERR_BUF_EMPTY);

    const int samples = mediakit_test::aiFrameSamples(rate);
    // Rate 16000 gives 640 samples and 40 ms; 48000 is capped at 1024 samples, about 21.3 ms.
    const auto frameLength = std::chrono::nanoseconds(int64_t(samples) * 1000000000LL / rate);
    if (!s.running || s.rate != rate || now - s.lastCall > kRestartGap) {
        s.running = true;  // a new run: the first frame is one frame length away
        s.rate = rate;
        s.epoch = now;
        s.delivered = 0;
    }
    s.lastCall = now;
    const uint64_t elapsed = uint64_t((now - s.epoch) / frameLength);
    // With 5 delivered and 20 elapsed, delivered jumps to 12, leaving 8 frames that return at
    // once.
    if (elapsed > s.delivered + kMaxBacklog) s.delivered = elapsed - kMaxBacklog;  // overrun
    const auto due = s.epoch + frameLength * int64_t(s.delivered + 1);
    // The frame is not consumed, so a later call can still get it. A 10 ms timeout on a new run of
    // 40 ms frames ends here.
    if (due > deadline) return idle(EN_ERR_TIMEOUT);
    // Reaching due is the normal way out. The lock is free meanwhile, so a source set during the
    // wait already shapes this frame.
    all.cv.wait_until(lk, due, [&] { return all.generation != generation; });
    if (all.generation != generation) return err(MOD_ID_AI, EN_ERR_UNEXIST);

    auto frame = std::make_unique<AiFrame>();
    frame->samples.resize(size_t(samples));
    generate(s, rate, frame->samples.data(), frame->samples.size());
    const uint64_t index = s.delivered++;
    const uint32_t id = s.nextId++;
    // Id 0 is skipped when the counter wraps.
    if (s.nextId == 0) s.nextId = 1;
    std::memset(pFrame, 0, sizeof(*pFrame));
    pFrame->mSamplerate = rate;
    pFrame->mBitwidth = 1;
    pFrame->mSoundmode = 0;
    pFrame->mpAddr = frame->samples.data();
    // Start of the frame's first sample, one frame length before it was due. Multiplying from
    // epoch keeps rounding from adding up, and an overrun shows as a jump here and in mSeq.
    pFrame->mTimeStamp = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                                      s.epoch.time_since_epoch() + frameLength * int64_t(index))
                                      .count());
    pFrame->mSeq = uint32_t(index);
    pFrame->mLen = uint32_t(samples) * 2;
    pFrame->mId = id;
    // Moving the pointer leaves the buffer where it is, so mpAddr stays valid until release or
    // teardown.
    s.outstanding[id] = std::move(frame);
    return SUCCESS;
}

extern "C" ERRORTYPE AW_MPI_AI_ReleaseFrame(int dev, int chn, AUDIO_FRAME_S* pFrame, AEC_FRAME_S* pAecFrame) {
    KIT_ENTER("AW_MPI_AI_ReleaseFrame", args({dev, chn}));
    {
        std::lock_guard<std::mutex> lk(mutex());
        if (!systemReady()) return err(MOD_ID_AI, EN_ERR_SYS_NOTREADY);
        if (dev < 0 || dev >= AIO_MAX_DEVS) return err(MOD_ID_AI, EN_ERR_INVALID_DEVID);
        if (chn < 0 || chn >= AIO_MAX_CHNS) return err(MOD_ID_AI, EN_ERR_INVALID_CHNID);
    }
    if (!pFrame) return err(MOD_ID_AI, EN_ERR_NULL_PTR);
    if (pAecFrame) return err(MOD_ID_AI, EN_ERR_NOT_SUPPORT);
    std::lock_guard<std::mutex> lk(ai().mu);
    AiState& s = ai().chns[dev][chn];
    auto it = s.outstanding.find(pFrame->mId);
    // Only a frame this channel handed out, once.
    if (it == s.outstanding.end() || it->second->samples.data() != pFrame->mpAddr)
        return err(MOD_ID_AI, EN_ERR_ILLEGAL_PARAM);
    // Frees the samples, hence the cleared mpAddr below.
    s.outstanding.erase(it);
    pFrame->mpAddr = nullptr;
    return SUCCESS;
}

namespace mediakit_test {

void setAiSourceSine(int dev, int chn, double frequencyHz, int amplitude) {
    kit::Source s;
    s.kind = kit::SourceKind::Sine;
    s.frequency = frequencyHz;
    // Keeps the rounded sine within int16_t.
    s.amplitude = std::clamp(amplitude, 0, 32767);
    kit::setSource(dev, chn, s);
}

// Still delivers paced frames of zeros, unlike a stalled channel, which times out.
void setAiSourceSilence(int dev, int chn) {
    kit::Source s;
    s.kind = kit::SourceKind::Silence;
    kit::setSource(dev, chn, s);
}

void setAiSourceSamples(int dev, int chn, const std::vector<int16_t>& samples, bool loop) {
    kit::Source s;
    s.kind = kit::SourceKind::Samples;
    s.samples = samples;
    s.loop = loop && !samples.empty();
    kit::setSource(dev, chn, s);
}

// A file that can't be read leaves the current source in place. The file's own sample rate is
// ignored; samples play at the channel's rate.
bool setAiSourceWav(int dev, int chn, const std::string& path, bool loop) {
    std::vector<int16_t> samples;
    if (!kit::readWav(path, samples)) return false;
    setAiSourceSamples(dev, chn, samples, loop);
    return true;
}

// Checked as GetFrame begins, so a call already waiting for its frame still delivers it.
void setAiSourceStalled(int dev, int chn, bool stalled) {
    if (!kit::validChn(dev, chn)) return;
    std::lock_guard<std::mutex> lk(kit::ai().mu);
    kit::ai().chns[dev][chn].source.stalled = stalled;
}

// Rate 8000 gives 320 samples; the lower bound keeps rates under 25 from producing an empty frame.
int aiFrameSamples(uint32_t sampleRate) {
    // 40 ms frames keep capture latency low; an A-law frame stays one RTP packet.
    return int(std::clamp<uint32_t>(sampleRate / 25, 1, 1024));
}

}  // namespace mediakit_test
