// Audio encoder channels: G.711 A-law from our own table, PCM passed through,
// AAC (optionally with ADTS headers) and MP3 through libavcodec. Encoding runs
// inside SendFrame on the caller's thread: an audio frame takes well under a
// millisecond, so no thread of its own is needed.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "AudioKit.h"
#include "KitCore.h"
#include "audio_alaw.h"
#include "mediakit_audio_test.h"
#include "mpi_aenc.h"

namespace kit {
namespace {

// The limit counts frames waiting in output and frames held by the reader together: 250 waiting
// and 6 held already reach it.
constexpr size_t kMaxPendingStreams = 256;  // encoded frames waiting for a reader

// Passed around by unique_ptr, from the encoder to output to outstanding. The object never moves
// in memory, so the data pointer given to a reader holds until the frame is released.
struct EncodedFrame {
    std::vector<uint8_t> data;
    uint64_t pts = 0;
    // Stays 0 until GetStream hands the frame out and assigns a number.
    uint32_t id = 0;
};

struct Codec {
    AVCodecContext* ctx = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    // The libav free functions take the address of the pointer and accept null, so this also
    // cleans up a codec that openCodec abandoned halfway.
    ~Codec() {
        avcodec_free_context(&ctx);
        av_frame_free(&frame);
        av_packet_free(&packet);
    }
};

// The number and attributes are written before the channel enters the table and not changed
// afterwards. The kit lock and mu are never held together: calls take a reference under the first,
// release it, then take the second.
struct AencChannel {
    int chn = 0;
    AENC_CHN_ATTR_S attr{};

    std::mutex mu;  // guards everything below
    std::condition_variable cv;
    MPPCallbackInfo callback{};
    // Set by stopChannel and never cleared. A call that fetched its reference before the channel
    // left the table learns from it that the channel is gone.
    bool quit = false;
    bool receiving = false;
    std::unique_ptr<Codec> codec;  // AAC and MP3
    // Lets StartRecvPcm keep a freshly opened codec and reopen only one that has already taken
    // samples.
    bool codecUsed = false;
    std::vector<int16_t> pending;  // interleaved samples waiting for a whole codec frame
    uint64_t basePts = 0;          // microseconds of the first sample given to the codec
    int64_t codecSamples = 0;      // samples per channel given to the codec since it opened
    bool haveBase = false;
    std::deque<std::unique_ptr<EncodedFrame>> output;
    // Frames a reader holds, by id. Stopping and resetting leave them alone, so the reader's
    // pointers stay good until ReleaseStream.
    std::map<uint32_t, std::unique_ptr<EncodedFrame>> outstanding;
    uint32_t nextId = 1;
    mediakit_test::AencCounters counters;
};

// Slots are read and changed only under the kit lock. The table is never freed, so it remains
// usable during process exit.
std::shared_ptr<AencChannel>* channels() {
    static std::shared_ptr<AencChannel>* const c = new std::shared_ptr<AencChannel>[AENC_MAX_CHNS];
    return c;
}

// The position in the table is the code an ADTS header carries: 44100 gives 4 and 16000 gives 8.
// An unlisted rate gives -1, on which CreateChn refuses an AAC channel.
int adtsFrequencyIndex(uint32_t rate) {
    static const uint32_t rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                     22050, 16000, 12000, 11025, 8000,  7350};
    for (int i = 0; i < int(sizeof(rates) / sizeof(rates[0])); ++i)
        if (rates[i] == rate) return i;
    return -1;
}

// ADTS header of one AAC-LC frame of the given payload size.
void putAdtsHeader(std::vector<uint8_t>& out, uint32_t rate, uint32_t channels, size_t payload) {
    // The length field includes the 7 header bytes. For 16000 Hz mono and a payload of 200 it is
    // 207, and the header comes out as FF F1 60 40 19 FF FC.
    const unsigned len = unsigned(payload + 7);
    const unsigned profile = 1;  // AAC LC, minus one
    // Cannot be -1 here, because an AAC channel is only created for a rate in the table.
    const unsigned sfi = unsigned(adtsFrequencyIndex(rate));
    out.push_back(0xFF);
    out.push_back(0xF1);  // MPEG-4, layer 0, no CRC
    out.push_back(uint8_t((profile << 6) | (sfi << 2) | ((channels >> 2) & 1)));
    // Fields cross byte borders: the channel count has its top bit in the byte before and two bits
    // here, and the length is split into 2, 8 and 3 bits over this byte and the next two.
    out.push_back(uint8_t(((channels & 3) << 6) | ((len >> 11) & 3)));
    out.push_back(uint8_t((len >> 3) & 0xFF));
    out.push_back(uint8_t(((len & 7) << 5) | 0x1F));
    out.push_back(0xFC);  // buffer fullness 0x7FF (variable), one raw data block
}

int64_t defaultBitRate(const AENC_CHN_ATTR_S& a) {
    // A bit rate of 0 in the attributes asks for the default.
    if (a.bitRate) return a.bitRate;
    // Three bits per sample, with a ceiling per channel: 16000 Hz gives 48000, while 48000 Hz
    // would give 144000 and is cut to 64000, or 128000 for stereo.
    if (a.Type == PT_AAC) return std::min<int64_t>(int64_t(a.sampleRate) * 3, 64000) * a.channels;
    // MP3: rates every MPEG version allows at its sample rates.
    if (a.sampleRate <= 12000) return 24000 * int64_t(a.channels);
    // For example, 16000 Hz stereo lands here and gets 96000.
    if (a.sampleRate <= 24000) return 48000 * int64_t(a.channels);
    return 64000 * int64_t(a.channels);
}

AVSampleFormat pickFormat(const AVCodec* c) {
    // Ordered by preference: 16-bit formats come first because the input is 16-bit and needs no
    // conversion. encodeCodecFrame must be able to fill each format listed here.
    static const AVSampleFormat preferred[] = {AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_S16P, AV_SAMPLE_FMT_FLTP,
                                               AV_SAMPLE_FMT_FLT};
    for (AVSampleFormat want : preferred) {
        // libavcodec uses a null list for an encoder that does not state its formats; the first
        // choice is then tried and avcodec_open2 has the last word.
        if (!c->sample_fmts) return want;
        for (const AVSampleFormat* f = c->sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f)
            if (*f == want) return want;
    }
    return AV_SAMPLE_FMT_NONE;
}

int openCodec(AencChannel& ch) {
    // The codecs' statistics on closing are noise in a device's output.
    static std::once_flag quiet;
    // The log level applies to the whole process, so it is set once and not for each channel.
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_ERROR); });
    const AENC_CHN_ATTR_S& a = ch.attr;
    const AVCodec* c = a.Type == PT_AAC ? avcodec_find_encoder(AV_CODEC_ID_AAC)
                                        : avcodec_find_encoder_by_name("libmp3lame");
    // LAME is asked for by name first; if the library was built without it, another MP3 encoder
    // will do.
    if (!c && a.Type == PT_MP3) c = avcodec_find_encoder(AV_CODEC_ID_MP3);
    if (!c) return EN_ERR_NOT_SUPPORT;
    // Built in a local object and moved into the channel only at the end, so any failure on the
    // way leaves the channel's previous codec untouched.
    auto codec = std::make_unique<Codec>();
    codec->ctx = avcodec_alloc_context3(c);
    codec->frame = av_frame_alloc();
    codec->packet = av_packet_alloc();
    if (!codec->ctx || !codec->frame || !codec->packet) return EN_ERR_NOMEM;
    AVCodecContext* ctx = codec->ctx;
    ctx->sample_rate = int(a.sampleRate);
    av_channel_layout_default(&ctx->ch_layout, int(a.channels));
    ctx->sample_fmt = pickFormat(c);
    if (ctx->sample_fmt == AV_SAMPLE_FMT_NONE) return EN_ERR_NOT_SUPPORT;
    ctx->bit_rate = defaultBitRate(a);
    // One tick is one sample, so the timestamps passed to the codec are plain sample counts.
    ctx->time_base = AVRational{1, int(a.sampleRate)};
    if (a.Type == PT_AAC) ctx->profile = FF_PROFILE_AAC_LOW;
    if (avcodec_open2(ctx, c, nullptr) < 0) return EN_ERR_NOT_SUPPORT;
    // Encoders that take frames of any length report 0 here. encode cuts its input into pieces of
    // exactly frame_size, so it cannot work with those.
    if (ctx->frame_size <= 0) return EN_ERR_NOT_SUPPORT;
    ch.codec = std::move(codec);
    ch.codecUsed = false;
    // The sample count and the time base start again together with the codec; mixing old and new
    // values would shift the timestamps of the new stream.
    ch.codecSamples = 0;
    ch.haveBase = false;
    return 0;
}

// Hands one codec frame (frame_size samples per channel from `in`) to the
// codec, or flushes nothing when in is null; collects the packets.
int encodeCodecFrame(AencChannel& ch, const int16_t* in, std::vector<std::unique_ptr<EncodedFrame>>& out) {
    Codec& k = *ch.codec;
    AVCodecContext* ctx = k.ctx;
    const int n = ctx->frame_size;
    const int channels = int(ch.attr.channels);
    AVFrame* f = k.frame;
    // Drops the last buffer and resets all fields, which is why they are filled in again below. A
    // new buffer is needed each time because the codec may still hold a reference to the old one.
    av_frame_unref(f);
    f->nb_samples = n;
    f->format = ctx->sample_fmt;
    f->sample_rate = ctx->sample_rate;
    if (av_channel_layout_copy(&f->ch_layout, &ctx->ch_layout) < 0) return EN_ERR_NOMEM;
    if (av_frame_get_buffer(f, 0) < 0) return EN_ERR_NOMEM;
    for (int i = 0; i < n; ++i) {
        for (int c = 0; c < channels; ++c) {
            const int16_t s = in[i * channels + c];
            switch (ctx->sample_fmt) {
                case AV_SAMPLE_FMT_S16: reinterpret_cast<int16_t*>(f->data[0])[i * channels + c] = s; break;
                case AV_SAMPLE_FMT_S16P: reinterpret_cast<int16_t*>(f->data[c])[i] = s; break;
                // Scales to the float range from -1.0 to just under 1.0: 16384 becomes 0.5 and
                // -32768 becomes -1.0.
                case AV_SAMPLE_FMT_FLT: reinterpret_cast<float*>(f->data[0])[i * channels + c] = s / 32768.0f; break;
                // Planar float is the one format left that pickFormat can return, with one plane
                // for each channel.
                default: reinterpret_cast<float*>(f->data[c])[i] = s / 32768.0f; break;
            }
        }
    }
    // Counts samples per channel: with a frame size of 1024 successive frames get 0, 1024, 2048.
    f->pts = ch.codecSamples;
    ch.codecSamples += n;
    ch.codecUsed = true;
    if (avcodec_send_frame(ctx, f) < 0) return EN_ERR_ILLEGAL_PARAM;
    // One frame in can yield no packet or several, as encoders buffer. AVERROR(EAGAIN) means the
    // codec wants more input and ends the loop normally.
    for (;;) {
        const int r = avcodec_receive_packet(ctx, k.packet);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
        if (r < 0) return EN_ERR_ILLEGAL_PARAM;
        auto e = std::make_unique<EncodedFrame>();
        if (ch.attr.Type == PT_AAC && ch.attr.attachAACHeader)
            putAdtsHeader(e->data, ch.attr.sampleRate, ch.attr.channels, size_t(k.packet->size));
        e->data.insert(e->data.end(), k.packet->data, k.packet->data + k.packet->size);
        // An encoder's start-up delay can give the first packet a negative timestamp; it is raised
        // to 0 so that no frame is dated before the run's first sample.
        const int64_t at = std::max<int64_t>(k.packet->pts == AV_NOPTS_VALUE ? 0 : k.packet->pts, 0);
        // Converts samples to microseconds: at 16000 Hz, packet time 1024 becomes 64000 after
        // basePts.
        e->pts = ch.basePts + uint64_t(at * 1000000 / int64_t(ch.attr.sampleRate));
        av_packet_unref(k.packet);
        out.push_back(std::move(e));
    }
    return 0;
}

// Encodes one PCM frame (interleaved for the channel count); ch.mu held.
int encode(AencChannel& ch, const std::vector<int16_t>& pcm, uint64_t pts,
           std::vector<std::unique_ptr<EncodedFrame>>& out) {
    const AENC_CHN_ATTR_S& a = ch.attr;
    // These two formats need no codec and keep no samples back: each input frame gives one output
    // frame with the same timestamp.
    if (a.Type == PT_G711A || a.Type == PT_LPCM) {
        auto e = std::make_unique<EncodedFrame>();
        if (a.Type == PT_G711A) {
            // A-law packs each 16-bit sample into one byte, so the output is half the size of the
            // input.
            e->data.resize(pcm.size());
            alawEncode(pcm.data(), pcm.size(), e->data.data());
        } else {
            e->data.resize(pcm.size() * 2);
            std::memcpy(e->data.data(), pcm.data(), e->data.size());
        }
        e->pts = pts;
        out.push_back(std::move(e));
        return 0;
    }
    if (!ch.codec) return EN_ERR_UNEXIST;
    // Counted in interleaved samples, so a frame size of 1024 in stereo needs 2048 entries.
    const size_t per = size_t(ch.codec->ctx->frame_size) * a.channels;
    // Only the first timestamp of a run is used. Later ones follow from the number of samples
    // encoded, so jitter in the capture's timestamps does not reach the stream.
    if (!ch.haveBase) {
        ch.haveBase = true;
        ch.basePts = pts;
    }
    ch.pending.insert(ch.pending.end(), pcm.begin(), pcm.end());
    size_t used = 0;
    // Input and codec frames need not match in length. With mono input of 640 samples and a frame
    // size of 1024, the first call yields nothing, and the second has 1280, encodes one frame and
    // keeps 256.
    while (ch.pending.size() - used >= per) {
        if (int code = encodeCodecFrame(ch, ch.pending.data() + used, out)) return code;
        used += per;
    }
    // Removed in one go after the loop, so the remaining samples are shifted once and not for
    // every codec frame.
    ch.pending.erase(ch.pending.begin(), ch.pending.begin() + long(used));
    return 0;
}

// Called after the channel has left the table. Waiting for mu lets an encode in progress finish
// before the codec is freed. Frames held by a reader go when the last reference to the channel
// does.
void stopChannel(const std::shared_ptr<AencChannel>& ch) {
    std::lock_guard<std::mutex> lk(ch->mu);
    ch->quit = true;
    ch->receiving = false;
    ch->output.clear();
    ch->codec.reset();
    ch->cv.notify_all();
}

std::string attrText(int chn, const AENC_CHN_ATTR_S* a) {
    if (!a) return args({chn}) + ",null";
    return args({chn, a->Type, a->sampleRate, a->channels, a->bitRate, a->bitsPerSample, a->attachAACHeader});
}

}  // namespace

void aencTeardownAll() {
    std::vector<std::shared_ptr<AencChannel>> all;
    {
        std::lock_guard<std::mutex> lk(mutex());
        for (int i = 0; i < AENC_MAX_CHNS; ++i) {
            // Channels are only collected under the kit lock and stopped after it is released;
            // stopping can wait for a running encode, which must not block every other call.
            if (channels()[i]) all.push_back(std::move(channels()[i]));
            channels()[i].reset();
        }
    }
    for (auto& ch : all) stopChannel(ch);
}

}  // namespace kit

using namespace kit;

// Returns from the calling function on failure and reads shared state, so it must be used with the
// kit lock held.
#define AENC_CHECK(chn)                                                  \
    if (!systemReady()) return err(MOD_ID_AENC, EN_ERR_SYS_NOTREADY);    \
    if ((chn) < 0 || (chn) >= AENC_MAX_CHNS) return err(MOD_ID_AENC, EN_ERR_INVALID_CHNID)

// Looks the channel up under the kit lock and releases the lock.
#define AENC_GET(chn, ch)                                                 \
    std::shared_ptr<AencChannel> ch;                                      \
    {                                                                     \
        std::lock_guard<std::mutex> kitLk_(mutex());                      \
        AENC_CHECK(chn);                                                  \
        ch = channels()[chn];                                             \
        if (!ch) return err(MOD_ID_AENC, EN_ERR_UNEXIST);                 \
    }

extern "C" ERRORTYPE AW_MPI_AENC_CreateChn(int chn, const AENC_CHN_ATTR_S* pAttr) {
    KIT_ENTER("AW_MPI_AENC_CreateChn", attrText(chn, pAttr));
    std::lock_guard<std::mutex> lk(mutex());
    AENC_CHECK(chn);
    if (!pAttr) return err(MOD_ID_AENC, EN_ERR_NULL_PTR);
    if (channels()[chn]) return err(MOD_ID_AENC, EN_ERR_EXIST);
    const AENC_CHN_ATTR_S& a = *pAttr;
    if (a.Type != PT_G711A && a.Type != PT_AAC && a.Type != PT_MP3 && a.Type != PT_LPCM)
        return err(MOD_ID_AENC, EN_ERR_NOT_SUPPORT);
    // Rate, channel count and sample size are checked before any codec is opened. The limit of two
    // channels matches the mono and stereo input that SendFrame knows.
    if (a.sampleRate < 1000 || a.sampleRate > 192000 || a.channels < 1 || a.channels > 2 || a.bitsPerSample != 16)
        return err(MOD_ID_AENC, EN_ERR_ILLEGAL_PARAM);
    // Applies to every AAC channel, also when no ADTS headers are asked for.
    if (a.Type == PT_AAC && adtsFrequencyIndex(a.sampleRate) < 0) return err(MOD_ID_AENC, EN_ERR_NOT_SUPPORT);
    auto ch = std::make_shared<AencChannel>();
    ch->chn = chn;
    ch->attr = a;
    if (a.Type == PT_AAC || a.Type == PT_MP3) {
        // A failure here returns before the channel is in the table, so the slot stays free and
        // creation can be tried again.
        if (int code = openCodec(*ch)) return err(MOD_ID_AENC, code);
    }
    // Published last, so no other thread can find a channel whose codec is not ready.
    channels()[chn] = ch;
    return SUCCESS;
}

extern "C" ERRORTYPE AW_MPI_AENC_DestroyChn(int chn) {
    KIT_ENTER("AW_MPI_AENC_DestroyChn", args({chn}));
    std::shared_ptr<AencChannel> ch;
    {
        std::lock_guard<std::mutex> lk(mutex());
        AENC_CHECK(chn);
        ch = std::move(channels()[chn]);
        channels()[chn].reset();
        if (!ch) return err(MOD_ID_AENC, EN_ERR_UNEXIST);
    }
    // Done after the kit lock is released. Readers blocked in GetStream wake up and get
    // EN_ERR_UNEXIST.
    stopChannel(ch);
    return SUCCESS;
}

extern "C" ERRORTYPE AW_MPI_AENC_ResetChn(int chn) {
    KIT_ENTER("AW_MPI_AENC_ResetChn", args({chn}));
    AENC_GET(chn, ch);
    std::lock_guard<std::mutex> lk(ch->mu);
    // Only a stopped channel can be reset. Frames the reader still holds are not touched and must
    // still be released.
    if (ch->receiving) return err(MOD_ID_AENC, EN_ERR_BUSY);
    ch->output.clear();
    ch->pending.clear();
    return SUCCESS;
}

extern "C" ERRORTYPE AW_MPI_AENC_RegisterCallback(int chn, const MPPCallbackInfo* pCallback) {
    KIT_ENTER("AW_MPI_AENC_RegisterCallback", args({chn}));
    AENC_GET(chn, ch);
    if (!pCallback) return err(MOD_ID_AENC, EN_ERR_NULL_PTR);
    std::lock_guard<std::mutex> lk(ch->mu);
    ch->callback = *pCallback;  // the host encoder raises no events
    return SUCCESS;
}

extern "C" ERRORTYPE AW_MPI_AENC_StartRecvPcm(int chn) {
    KIT_ENTER("AW_MPI_AENC_StartRecvPcm", args({chn}));
    AENC_GET(chn, ch);
    std::lock_guard<std::mutex> lk(ch->mu);
    if (ch->quit) return err(MOD_ID_AENC, EN_ERR_UNEXIST);
    if (ch->receiving) return err(MOD_ID_AENC, EN_ERR_BUSY);
    // Each run is a stream of its own: a used codec starts afresh.
    if (ch->codec && ch->codecUsed) {
        // The encoder carries state from the samples it has seen, so reusing it would mix the
        // previous run into the new one. If reopening fails, the channel stays stopped.
        if (int code = openCodec(*ch)) return err(MOD_ID_AENC, code);
    }
    ch->pending.clear();
    // Makes the first frame of this run set a new time base, also where the codec was not
    // reopened.
    ch->haveBase = false;
    ch->receiving = true;
    return SUCCESS;
}

extern "C" ERRORTYPE AW_MPI_AENC_StopRecvPcm(int chn) {
    KIT_ENTER("AW_MPI_AENC_StopRecvPcm", args({chn}));
    AENC_GET(chn, ch);
    std::lock_guard<std::mutex> lk(ch->mu);
    if (!ch->receiving) return err(MOD_ID_AENC, EN_ERR_NOT_PERM);
    ch->receiving = false;
    // Samples that did not fill a codec frame are lost, and so are encoded frames nobody has
    // fetched. A reader that wants them must call GetStream before the stop.
    ch->pending.clear();
    ch->output.clear();
    ch->cv.notify_all();
    return SUCCESS;
}

extern "C" ERRORTYPE AW_MPI_AENC_SendFrame(int chn, const AUDIO_FRAME_S* pFrame, const AEC_FRAME_S* pAecFrame) {
    KIT_ENTER("AW_MPI_AENC_SendFrame", args({chn}));
    std::shared_ptr<AencChannel> ch;
    MPP_CHN_S src{MOD_ID_AENC, 0, chn}, dst{};
    bool bound;
    {
        std::lock_guard<std::mutex> lk(mutex());
        AENC_CHECK(chn);
        ch = channels()[chn];
        if (!ch) return err(MOD_ID_AENC, EN_ERR_UNEXIST);
        // Looked up once, under the kit lock, for the whole call; a binding changed during the
        // encode takes effect with the next frame.
        bound = boundDestination(src, &dst);
    }
    if (!pFrame || !pFrame->mpAddr) return err(MOD_ID_AENC, EN_ERR_NULL_PTR);
    if (pAecFrame) return err(MOD_ID_AENC, EN_ERR_NOT_SUPPORT);
    // The length is in bytes, so it must be even to hold whole 16-bit samples, and it is capped at
    // 1 MiB.
    if (pFrame->mBitwidth != 1 || pFrame->mLen == 0 || (pFrame->mLen & 1) || pFrame->mLen > (1u << 20))
        return err(MOD_ID_AENC, EN_ERR_ILLEGAL_PARAM);
    std::vector<std::unique_ptr<EncodedFrame>> produced;
    {
        std::lock_guard<std::mutex> lk(ch->mu);
        if (ch->quit) return err(MOD_ID_AENC, EN_ERR_UNEXIST);
        if (!ch->receiving) return err(MOD_ID_AENC, EN_ERR_NOT_PERM);
        // There is no resampling: the frame must have the rate the channel was created with.
        if (pFrame->mSamplerate != ch->attr.sampleRate) return err(MOD_ID_AENC, EN_ERR_ILLEGAL_PARAM);
        // Copy now: the caller gives the frame back to its capture right after.
        const auto* in = static_cast<const int16_t*>(pFrame->mpAddr);
        const size_t count = pFrame->mLen / 2;
        const bool stereoIn = pFrame->mSoundmode == 1;
        // One entry per moment in time: 2560 bytes are 1280 samples, which is 1280 frames in mono
        // and 640 in stereo.
        const size_t frames = stereoIn ? count / 2 : count;
        // Sized for the channel's own layout, not the input's. Mono input to a stereo channel is
        // copied to both sides, and stereo input to a mono channel keeps the left side only.
        std::vector<int16_t> pcm(frames * ch->attr.channels);
        for (size_t i = 0; i < frames; ++i) {
            for (uint32_t c = 0; c < ch->attr.channels; ++c)
                pcm[i * ch->attr.channels + c] = stereoIn ? in[2 * i + std::min<uint32_t>(c, 1)] : in[i];
        }
        ++ch->counters.received;
        if (int code = encode(*ch, pcm, pFrame->mTimeStamp, produced)) return err(MOD_ID_AENC, code);
        ch->counters.encoded += produced.size();
        if (!bound) {
            for (auto& e : produced) {
                // Tested for each frame, since one call can produce several.
                if (ch->output.size() + ch->outstanding.size() >= kMaxPendingStreams) {
                    // Nobody reads: drop the oldest rather than grow without bound.
                    if (ch->output.empty()) {
                        // Here the reader holds all the frames the limit allows. Those cannot be
                        // taken back, so the new frame is the one to go.
                        ++ch->counters.dropped;
                        continue;
                    }
                    ch->output.pop_front();
                    ++ch->counters.dropped;
                }
                ch->output.push_back(std::move(e));
            }
            ch->cv.notify_all();
            return SUCCESS;
        }
    }
    // A channel bound to a muxer group feeds the group instead of GetStream.
    BoundSink sink = boundSink(dst.mModId);
    // Called after ch->mu is released, so a slow sink does not block readers or a stop. Without a
    // sink the frames are dropped.
    if (sink) {
        // The unit only points into the frame, which is freed when this function returns, so the
        // pointer is good for the length of the sink call.
        for (auto& e : produced) sink(EncodedUnit{src, dst, e->data.data(), e->data.size(), e->pts, true});
    }
    return SUCCESS;
}

extern "C" ERRORTYPE AW_MPI_AENC_GetStream(int chn, AUDIO_STREAM_S* pStream, int timeoutMs) {
    KIT_ENTER("AW_MPI_AENC_GetStream", args({chn, timeoutMs}));
    AENC_GET(chn, ch);
    if (!pStream) return err(MOD_ID_AENC, EN_ERR_NULL_PTR);
    // A negative timeout means waiting for up to 24 hours, a finite deadline that wait_until can
    // handle.
    const auto deadline = timeoutMs < 0 ? Clock::now() + std::chrono::hours(24)
                                        : Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lk(ch->mu);
    // Waits the whole time when nothing comes, also on a stopped channel, so that
    // reader loops never spin.
    ch->cv.wait_until(lk, deadline, [&] { return ch->quit || !ch->output.empty(); });
    if (ch->quit) return err(MOD_ID_AENC, EN_ERR_UNEXIST);
    // Tells the two empty cases apart: a running channel that produced nothing in time, and one
    // that is not receiving.
    if (ch->output.empty()) return err(MOD_ID_AENC, ch->receiving ? EN_ERR_TIMEOUT : EN_ERR_NOT_PERM);
    std::unique_ptr<EncodedFrame> e = std::move(ch->output.front());
    ch->output.pop_front();
    e->id = ch->nextId++;
    // 0 is skipped when the counter wraps, so it never names a frame that was handed out.
    if (ch->nextId == 0) ch->nextId = 1;
    pStream->pStream = e->data.data();
    pStream->mLen = uint32_t(e->data.size());
    pStream->mTimeStamp = e->pts;
    pStream->mId = e->id;
    // std::move is only a cast, so e is still valid when its id is read as the key. The data stays
    // where it is, and the pointer given out above remains correct.
    ch->outstanding[e->id] = std::move(e);
    return SUCCESS;
}

extern "C" ERRORTYPE AW_MPI_AENC_ReleaseStream(int chn, AUDIO_STREAM_S* pStream) {
    KIT_ENTER("AW_MPI_AENC_ReleaseStream", args({chn}));
    AENC_GET(chn, ch);
    if (!pStream) return err(MOD_ID_AENC, EN_ERR_NULL_PTR);
    std::lock_guard<std::mutex> lk(ch->mu);
    auto it = ch->outstanding.find(pStream->mId);
    // The id and the address must both match. A second release finds no entry and is refused, as
    // is a frame from another channel that happens to have the same id.
    if (it == ch->outstanding.end() || pStream->pStream != it->second->data.data())
        return err(MOD_ID_AENC, EN_ERR_ILLEGAL_PARAM);
    ch->outstanding.erase(it);
    // Cleared because the erase above freed the memory it pointed to.
    pStream->pStream = nullptr;
    pStream->mLen = 0;
    return SUCCESS;
}

namespace mediakit_test {

AencCounters aencCounters(int chn) {
    std::shared_ptr<kit::AencChannel> ch;
    {
        std::lock_guard<std::mutex> lk(kit::mutex());
        if (chn < 0 || chn >= AENC_MAX_CHNS) return AencCounters{};
        // Takes a reference under the kit lock and reads the counters under the channel's own
        // lock, so the copy is consistent even while SendFrame runs on another thread.
        ch = kit::channels()[chn];
    }
    if (!ch) return AencCounters{};
    std::lock_guard<std::mutex> lk(ch->mu);
    return ch->counters;
}

}  // namespace mediakit_test
