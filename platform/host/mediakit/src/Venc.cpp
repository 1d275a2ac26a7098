// Video encoder channels: H.265 through libx265, one encoding thread per
// channel, regions blended into each channel's own copy of the frame.
#include <x265.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <thread>

#include "KitCore.h"
#include "Picture.h"
#include "Region.h"
#include "mediakit_test.h"
#include "mpi_venc.h"

namespace kit {
namespace {

// With a single slot, a newer frame replaces the one still waiting, which keeps latency low.
constexpr size_t kMaxPendingInput = 1;     // frames waiting for the encoder
constexpr size_t kMaxPendingStreams = 60;  // pictures waiting for (or held by) the reader

// A reusable buffer: SendFrame fills it, the input queue carries it to encodeLoop, and it returns
// through the spare list.
struct InputFrame {
    std::vector<uint8_t> nv21;
    uint64_t pts = 0;
};

// Owns the encoded bytes and the pack that points into them. It is held by unique_ptr, so neither
// address changes while a reader has the picture.
struct EncodedPicture {
    std::vector<uint8_t> data;
    uint64_t pts = 0;
    int naluType = 0;
    bool idr = false;
    uint32_t seq = 0;
    VENC_PACK_S pack{};
};

// Per channel number, kept across channel re-creation.
struct ChannelTestState {
    std::mutex mu;
    bool tap = false;
    bool ringWrap = false;
    mediakit_test::ComposedFrame last;
    uint64_t composed = 0;
};

// Never freed, like the channel table, so both can be used until the process ends.
ChannelTestState* testStates() {
    static ChannelTestState* s = new ChannelTestState[VENC_MAX_CHNS];
    return s;
}

// Shared by the channel table, the running API calls and the encoding thread; the last one to let
// go frees it. The thread must have been joined by then, which stopThread does.
struct VencChannel {
    int chn = 0;
    VENC_CHN_ATTR_S attr{};
    VENC_FRAME_RATE_S rate{};
    MPPCallbackInfo callback{};
    int width = 0, height = 0;        // source size
    int encWidth = 0, encHeight = 0;  // even sizes given to x265
    x265_param* param = nullptr;
    x265_encoder* encoder = nullptr;
    // Filled by openEncoder and not changed afterwards, so it is read without mu.
    std::vector<uint8_t> header;

    // Once the channel is created, rate and callback are written under this lock too.
    std::mutex mu;  // guards everything below
    std::condition_variable cv;
    bool quit = false;
    bool receiving = false;
    bool forceIdr = false;
    uint64_t arrivals = 0;  // frames offered since the start, for frame-rate conversion
    std::deque<std::unique_ptr<InputFrame>> input;
    std::vector<std::unique_ptr<InputFrame>> spare;
    // Finished pictures wait in output; GetStream moves them to outstanding, where they stay under
    // their sequence number until ReleaseStream.
    std::deque<std::unique_ptr<EncodedPicture>> output;
    std::map<uint32_t, std::unique_ptr<EncodedPicture>> outstanding;
    uint32_t nextSeq = 1;
    mediakit_test::VencCounters counters;

    std::thread thread;

    // Also cleans up after a failed openEncoder, which may leave either pointer null.
    ~VencChannel() {
        if (encoder) x265_encoder_close(encoder);
        if (param) x265_param_free(param);
    }
};

// Slots are indexed by channel number and accessed under mutex(); an empty pointer means no such
// channel.
std::shared_ptr<VencChannel>* channels() {
    static std::shared_ptr<VencChannel>* const c = new std::shared_ptr<VencChannel>[VENC_MAX_CHNS];
    return c;
}

// hardware_concurrency may return 0 when the count is unknown, which becomes 1. Sixteen cores give
// "4".
std::string poolThreads() {
    unsigned n = std::thread::hardware_concurrency();
    n = std::max(1u, std::min(4u, n));
    return std::to_string(n);
}

// Returns 0 or an error code. Whatever was allocated is stored in ch at once, so an early return
// leaves the cleanup to the channel's destructor.
int openEncoder(VencChannel& ch) {
    const VENC_CHN_ATTR_S& a = ch.attr;
    // Static because numaPools receives a bare pointer to this text, which must outlive the
    // parameters.
    static const std::string pools = poolThreads();
    x265_param* p = x265_param_alloc();
    if (!p) return EN_ERR_NOMEM;
    ch.param = p;
    if (x265_param_default_preset(p, "ultrafast", "zerolatency") != 0) return EN_ERR_NOT_SUPPORT;
    p->logLevel = X265_LOG_NONE;
    p->internalCsp = X265_CSP_I420;
    // x265 wants even sizes; odd ones are padded by repeating the last row/column.
    p->sourceWidth = ch.encWidth;
    p->sourceHeight = ch.encHeight;
    const int dst = int(ch.rate.dstFrameRate > 0 ? ch.rate.dstFrameRate : a.dstFrameRate);
    p->fpsNum = uint32_t(dst > 0 ? dst : 20);
    p->fpsDenom = 1;
    // The interval counts frames; when unset it equals the frame rate, one IDR per second. Equal
    // minimum and maximum keep the spacing fixed.
    const int idr = a.idrInterval > 0 ? int(a.idrInterval) : int(p->fpsNum);
    p->keyframeMax = idr;
    p->keyframeMin = idr;
    p->scenecutThreshold = 0;  // IDRs exactly on the interval
    p->bOpenGOP = 0;
    p->bframes = 0;
    p->bRepeatHeaders = 0;  // the header is handed out once, at create
    // Start codes in front of the NAL units are what appendNal expects when it looks for the
    // header byte.
    p->bAnnexB = 1;
    p->bEmitInfoSEI = 0;
    p->bEmitHRDSEI = 0;
    p->decodedPictureHashSEI = 0;
    p->frameNumThreads = 1;
    p->numaPools = pools.c_str();
    // Variable bit rate with a ceiling: constant quality, capped by the VBV.
    const int kbps = int(std::max<uint32_t>(a.maxBitRate / 1000, 64));
    p->rc.rateControlMode = X265_RC_CRF;
    p->rc.rfConstant = 28;
    // The limits are in kbit: a maxBitRate of 2000000 gives 2000, and small values are raised to
    // 64. A buffer as large as the rate holds one second of stream.
    p->rc.vbvMaxBitrate = kbps;
    p->rc.vbvBufferSize = kbps;
    p->rc.qpMin = int(std::max<uint32_t>(a.minQp, 0));
    // A maxQp of 0 counts as unset and becomes 51, the top of the 8-bit range.
    p->rc.qpMax = int(std::min<uint32_t>(a.maxQp > 0 ? a.maxQp : 51, 51));
    if (x265_param_apply_profile(p, "main") != 0) return EN_ERR_NOT_SUPPORT;
    {
        const KitThreadName pool("kit x265");  // x265's worker threads take this name
        ch.encoder = x265_encoder_open(p);
    }
    if (!ch.encoder) return EN_ERR_ILLEGAL_PARAM;
    x265_nal* nals = nullptr;
    uint32_t count = 0;
    if (x265_encoder_headers(ch.encoder, &nals, &count) < 0) return EN_ERR_NOT_SUPPORT;
    // The NAL memory belongs to x265 and is reused by later calls, so the bytes are copied.
    for (uint32_t i = 0; i < count; ++i) ch.header.insert(ch.header.end(), nals[i].payload, nals[i].payload + nals[i].sizeBytes);
    return 0;
}

// x265 marks IDRs as IDR_N_LP; they are reported (and rewritten) as IDR_W_RADL,
// which has the same slice syntax, so that readers keying on type 19 see them.
void appendNal(EncodedPicture& pic, const x265_nal& nal) {
    // A picture can hold several NAL units back to back; this is where the new one begins.
    const size_t start = pic.data.size();
    pic.data.insert(pic.data.end(), nal.payload, nal.payload + nal.sizeBytes);
    // A start code is 00 00 01 or 00 00 00 01, so a third byte of 1 means the short form. A unit
    // with nothing after it has no header to read.
    const size_t sc = (nal.sizeBytes > 3 && nal.payload[2] == 1) ? 3 : 4;
    if (nal.sizeBytes <= sc) return;
    uint8_t& h0 = pic.data[start + sc];
    // The type sits in bits 1 to 6 of the header byte. 0x28 is type 20, and is rewritten to 0x26,
    // type 19; the mask 0x81 keeps the two bits that aren't part of the type.
    int type = (h0 >> 1) & 0x3F;
    if (type == NAL_UNIT_CODED_SLICE_IDR_N_LP) {
        h0 = uint8_t((h0 & 0x81) | (H265_NALU_IDR_W_RADL << 1));
        type = H265_NALU_IDR_W_RADL;
    }
    if (type == H265_NALU_IDR_W_RADL) pic.idr = true;
    // Types below 32 are slices, so parameter sets and SEI don't decide the picture's type.
    if (type < 32 && pic.naluType == 0) pic.naluType = type;
}

// Body of the channel's thread, and the only place frames are given to x265. Holding its own
// shared_ptr keeps the channel alive after it leaves the table. Blending and encoding run without
// the channel lock, so SendFrame and GetStream wait only for short sections.
void encodeLoop(std::shared_ptr<VencChannel> chp) {
    nameKitThread("kit venc");
    VencChannel& ch = *chp;
    std::vector<uint8_t> u(size_t(ch.encWidth / 2) * (ch.encHeight / 2));
    std::vector<uint8_t> v(u.size());
    std::vector<uint8_t> y(size_t(ch.encWidth) * ch.encHeight);
    x265_picture* in = x265_picture_alloc();
    x265_picture_init(ch.param, in);
    x265_picture out;
    x265_picture_init(ch.param, &out);
    ChannelTestState& ts = testStates()[ch.chn];
    for (;;) {
        std::unique_ptr<InputFrame> frame;
        bool forceIdr = false;
        {
            std::unique_lock<std::mutex> lk(ch.mu);
            // quit is tested first, so frames still waiting at shutdown are not encoded.
            ch.cv.wait(lk, [&] { return ch.quit || !ch.input.empty(); });
            if (ch.quit) break;
            frame = std::move(ch.input.front());
            ch.input.pop_front();
            // Pictures lent to the reader count too, so a reader that never releases also reaches
            // the limit.
            if (ch.output.size() + ch.outstanding.size() >= kMaxPendingStreams) {
                // Nobody reads: leave the frame out rather than grow without bound.
                ++ch.counters.dropped;
                ch.spare.push_back(std::move(frame));
                continue;
            }
            // The request is taken only once the frame is sure to go to the encoder; a frame left
            // out above leaves it pending for the next one.
            forceIdr = ch.forceIdr;
            ch.forceIdr = false;
        }
        const int w = ch.width, h = ch.height;
        // The buffer is this channel's own copy, so drawing into it can't show up on another
        // channel. regionsForVenc takes the kit lock, and the channel lock is not held here.
        blendRegions(frame->nv21.data(), w, h, regionsForVenc(ch.chn));
        {
            std::lock_guard<std::mutex> lk(ts.mu);
            // Counts with the tap off as well, so a test can see gaps in the sequence between two
            // tapped frames.
            ++ts.composed;
            if (ts.tap) {
                ts.last.width = w;
                ts.last.height = h;
                ts.last.sequence = ts.composed;
                ts.last.nv21 = frame->nv21;
            }
        }
        // NV21 to planar I420, padding odd sizes.
        const int ew = ch.encWidth, eh = ch.encHeight;
        // For a height of 1081, eh is 1082 and row 1081 repeats row 1080.
        for (int r = 0; r < eh; ++r) {
            const uint8_t* src = frame->nv21.data() + size_t(std::min(r, h - 1)) * w;
            std::memcpy(y.data() + size_t(r) * ew, src, size_t(w));
            if (ew > w) y[size_t(r) * ew + w] = src[w - 1];
        }
        const uint8_t* vu = frame->nv21.data() + size_t(w) * h;
        const int cw = ew / 2, chh = eh / 2, srcRows = (h + 1) / 2;
        for (int r = 0; r < chh; ++r) {
            const uint8_t* src = vu + size_t(std::min(r, srcRows - 1)) * w;
            for (int c = 0; c < cw; ++c) {
                // Clamping to the last pair repeats it where the encoder's plane is wider than the
                // source.
                const int sc = std::min(c, w / 2 - 1);
                v[size_t(r) * cw + c] = src[2 * sc];
                u[size_t(r) * cw + c] = src[2 * sc + 1];
            }
        }
        in->planes[0] = y.data();
        in->planes[1] = u.data();
        in->planes[2] = v.data();
        in->stride[0] = ew;
        in->stride[1] = cw;
        in->stride[2] = cw;
        in->pts = int64_t(frame->pts);
        // AUTO leaves the choice to the fixed interval; IDR forces one for this frame.
        in->sliceType = forceIdr ? X265_TYPE_IDR : X265_TYPE_AUTO;
        x265_nal* nals = nullptr;
        uint32_t count = 0;
        const int got = x265_encoder_encode(ch.encoder, &nals, &count, in, &out);
        // Read before the frame goes back to the spare list. Without B-frames or lookahead, the
        // picture that comes out belongs to the frame just put in, so its time can be used
        // directly.
        const uint64_t pts = frame->pts;
        {
            std::lock_guard<std::mutex> lk(ch.mu);
            // The buffer is returned before the result is examined, so a failed encode doesn't
            // lose it.
            ch.spare.push_back(std::move(frame));
        }
        if (got <= 0 || count == 0) continue;
        auto pic = std::make_unique<EncodedPicture>();
        for (uint32_t i = 0; i < count; ++i) appendNal(*pic, nals[i]);
        pic->pts = pts;
        if (pic->idr) pic->naluType = H265_NALU_IDR_W_RADL;

        // A channel bound to a muxer group feeds the group instead of GetStream.
        MPP_CHN_S src{MOD_ID_VENC, 0, ch.chn}, dst{};
        bool bound;
        {
            // The kit lock covers only the binding lookup. The sink is called with neither this
            // lock nor the channel's held, so it can take them itself.
            std::lock_guard<std::mutex> lk(mutex());
            bound = boundDestination(src, &dst);
        }
        if (bound) {
            BoundSink sink = boundSink(dst.mModId);
            {
                std::lock_guard<std::mutex> lk(ch.mu);
                ++ch.counters.encoded;
            }
            // The unit is built from a pointer into pic, which is destroyed right after this call,
            // so the sink must finish with those bytes before it returns.
            if (sink) sink(EncodedUnit{src, dst, pic->data.data(), pic->data.size(), pic->pts, pic->idr});
            continue;
        }
        std::lock_guard<std::mutex> lk(ch.mu);
        ++ch.counters.encoded;
        if (!ch.receiving) continue;  // stopped while encoding
        ch.output.push_back(std::move(pic));
        ch.cv.notify_all();
    }
    x265_picture_free(in);
}

// The caller holds mutex(). An out-of-range number gives the same empty result as an unused slot.
std::shared_ptr<VencChannel> lookup(int chn) {
    if (chn < 0 || chn >= VENC_MAX_CHNS) return nullptr;
    return channels()[chn];
}

std::string attrText(int chn, const VENC_CHN_ATTR_S* a) {
    if (!a) return args({chn}) + ",null";
    return args({chn, a->type, a->picWidth, a->picHeight, a->srcPixelFormat, a->rcMode, a->srcFrameRate,
                 a->dstFrameRate, a->maxBitRate, a->idrInterval});
}

// Call with neither the kit lock nor the channel lock held: encodeLoop takes both, and joining
// while it waits for one would never end. A frame already being encoded is finished first.
void stopThread(const std::shared_ptr<VencChannel>& ch) {
    {
        std::lock_guard<std::mutex> lk(ch->mu);
        // Set under the lock so that a waiting thread can't miss it between its test and its
        // sleep.
        ch->quit = true;
        ch->receiving = false;
    }
    ch->cv.notify_all();
    if (ch->thread.joinable()) ch->thread.join();
}

}  // namespace

void vencTeardownAll() {
    std::vector<std::shared_ptr<VencChannel>> all;
    {
        std::lock_guard<std::mutex> lk(mutex());
        for (int i = 0; i < VENC_MAX_CHNS; ++i) {
            // Channels leave the table under the lock but are joined after it is released, as
            // stopThread requires.
            if (channels()[i]) all.push_back(std::move(channels()[i]));
            channels()[i].reset();
        }
    }
    for (auto& ch : all) stopThread(ch);
}

// Acts on the next frame that is encoded; an unknown channel is ignored. The kit lock is released
// before the channel lock is taken.
void vencRequestIdr(int chn) {
    std::shared_ptr<VencChannel> ch;
    {
        std::lock_guard<std::mutex> lk(mutex());
        ch = lookup(chn);
    }
    if (!ch) return;
    std::lock_guard<std::mutex> lk(ch->mu);
    ch->forceIdr = true;
}

// Returns a copy, so it stays valid after the channel is destroyed; empty when there is no such
// channel.
std::string vencHeader(int chn) {
    std::lock_guard<std::mutex> lk(mutex());
    auto ch = lookup(chn);
    if (!ch) return std::string();
    return std::string(ch->header.begin(), ch->header.end());
}

}  // namespace kit

using namespace kit;

// Returns from the enclosing function on failure. The range test must come before the table is
// indexed.
#define VENC_CHECK(chn)                                                   \
    if (!systemReady()) return err(MOD_ID_VENC, EN_ERR_SYS_NOTREADY);     \
    if ((chn) < 0 || (chn) >= VENC_MAX_CHNS) return err(MOD_ID_VENC, EN_ERR_INVALID_CHNID)

// Looks the channel up under the kit lock and releases the lock.
#define VENC_GET(chn, ch)                                                  \
    std::shared_ptr<VencChannel> ch;                                       \
    {                                                                      \
        std::lock_guard<std::mutex> kitLk_(mutex());                       \
        VENC_CHECK(chn);                                                   \
        ch = channels()[chn];                                              \
        if (!ch) return err(MOD_ID_VENC, EN_ERR_UNEXIST);                  \
    }

extern "C" ERRORTYPE AW_MPI_VENC_CreateChn(int chn, const VENC_CHN_ATTR_S* pAttr) {
    KIT_ENTER("AW_MPI_VENC_CreateChn", attrText(chn, pAttr));
    // Held to the end, opening the encoder included, so two calls can't both find the slot empty.
    std::lock_guard<std::mutex> lk(mutex());
    VENC_CHECK(chn);
    if (!pAttr) return err(MOD_ID_VENC, EN_ERR_NULL_PTR);
    if (channels()[chn]) return err(MOD_ID_VENC, EN_ERR_EXIST);
    const VENC_CHN_ATTR_S& a = *pAttr;
    if (a.type != PT_H265) return err(MOD_ID_VENC, EN_ERR_NOT_SUPPORT);
    if (a.rcMode != VENC_RC_MODE_H265VBR) return err(MOD_ID_VENC, EN_ERR_NOT_SUPPORT);
    // The width must be even because NV21 stores chroma in pairs; the height may be odd. Picture
    // and source sizes must match, as frames are encoded without scaling.
    if (a.srcWidth < 16 || a.srcHeight < 16 || a.srcWidth > 4096 || a.srcHeight > 4096 || (a.srcWidth & 1) ||
        a.picWidth != a.srcWidth || a.picHeight != a.srcHeight)
        return err(MOD_ID_VENC, EN_ERR_ILLEGAL_PARAM);
    if (a.srcPixelFormat != MM_PIXEL_FORMAT_YVU_SEMIPLANAR_420 && a.srcPixelFormat != MM_PIXEL_FORMAT_YUV_AW_LBC_2_0X)
        return err(MOD_ID_VENC, EN_ERR_NOT_SUPPORT);
    // Frames can be skipped but not invented, so the output rate can't exceed the source rate.
    if (a.srcFrameRate == 0 || a.dstFrameRate == 0 || a.dstFrameRate > a.srcFrameRate || a.maxBitRate == 0 ||
        a.minQp > a.maxQp || a.maxQp > 51)
        return err(MOD_ID_VENC, EN_ERR_ILLEGAL_PARAM);
    auto ch = std::make_shared<VencChannel>();
    ch->chn = chn;
    ch->attr = a;
    ch->rate = VENC_FRAME_RATE_S{int32_t(a.srcFrameRate), int32_t(a.dstFrameRate)};
    ch->width = int(a.srcWidth);
    ch->height = int(a.srcHeight);
    // Rounds up to even: 1081 becomes 1082 and 1080 stays.
    ch->encWidth = (ch->width + 1) & ~1;
    ch->encHeight = (ch->height + 1) & ~1;
    // On failure the slot stays empty and ch frees what was opened.
    if (int code = openEncoder(*ch)) return err(MOD_ID_VENC, code);
    // The thread gets its own reference and sleeps until a frame arrives, so it can start before
    // the channel is in the table.
    ch->thread = std::thread(encodeLoop, ch);
    channels()[chn] = ch;
    return SUCCESS;
}

extern "C" ERRORTYPE AW_MPI_VENC_DestroyChn(int chn) {
    KIT_ENTER("AW_MPI_VENC_DestroyChn", args({chn}));
    std::shared_ptr<VencChannel> ch;
    {
        std::lock_guard<std::mutex> lk(mutex());
        VENC_CHECK(chn);
        // Leaving the table first makes new calls fail with EN_ERR_UNEXIST. Calls that already
        // hold a reference carry on, and a GetStream that is waiting wakes up through quit.
        ch = std::move(channels()[chn]);
        channels()[chn].reset();
        if (!ch) return err(MOD_ID_VENC, EN_ERR_UNEXIST);
    }
    stopThread(ch);  // a receiving channel is stopped on the way
    return SUCCESS;
}

extern "C" ERRORTYPE AW_MPI_VENC_ResetChn(int chn) {
    KIT_ENTER("AW_MPI_VENC_ResetChn", args({chn}));
    VENC_GET(chn, ch);
    std::lock_guard<std::mutex> lk(ch->mu);
    // Only a stopped channel can be reset. Pictures lent to the reader are left alone and still
    // have to be released.
    if (ch->receiving) return err(MOD_ID_VENC, EN_ERR_BUSY);
    for (auto& f : ch->input) ch->spare.push_back(std::move(f));
    ch->input.clear();
    ch->output.clear();
    return SUCCESS;
}

extern "C" ERRORTYPE AW_MPI_VENC_SetFrameRate(int chn, const VENC_FRAME_RATE_S* pRate) {
    KIT_ENTER("AW_MPI_VENC_SetFrameRate",
              args({chn}) + (pRate ? ",{" + args({pRate->srcFrameRate, pRate->dstFrameRate}) + "}" : ",null"));
    VENC_GET(chn, ch);
    if (!pRate) return err(MOD_ID_VENC, EN_ERR_NULL_PTR);
    if (pRate->srcFrameRate <= 0 || pRate->dstFrameRate <= 0 || pRate->dstFrameRate > pRate->srcFrameRate)
        return err(MOD_ID_VENC, EN_ERR_ILLEGAL_PARAM);
    std::lock_guard<std::mutex> lk(ch->mu);
    ch->rate = *pRate;
    // Restarts the skip pattern, since the old count has no meaning at the new rates. The encoder
    // keeps the frame rate it was opened with.
    ch->arrivals = 0;
    return SUCCESS;
}

extern "C" ERRORTYPE AW_MPI_VENC_RegisterCallback(int chn, const MPPCallbackInfo* pCallback) {
    KIT_ENTER("AW_MPI_VENC_RegisterCallback", args({chn}));
    VENC_GET(chn, ch);
    if (!pCallback) return err(MOD_ID_VENC, EN_ERR_NULL_PTR);
    std::lock_guard<std::mutex> lk(ch->mu);
    ch->callback = *pCallback;  // the host encoder raises no events
    return SUCCESS;
}

extern "C" ERRORTYPE AW_MPI_VENC_StartRecvPicEx(int chn, void* pParam) {
    KIT_ENTER("AW_MPI_VENC_StartRecvPicEx", args({chn}) + (pParam ? ",param" : ",null"));
    VENC_GET(chn, ch);
    if (pParam) return err(MOD_ID_VENC, EN_ERR_NOT_SUPPORT);
    std::lock_guard<std::mutex> lk(ch->mu);
    if (ch->receiving) return err(MOD_ID_VENC, EN_ERR_BUSY);
    ch->receiving = true;
    ch->forceIdr = true;  // a reader starting now gets a decodable stream at once
    ch->arrivals = 0;
    return SUCCESS;
}

extern "C" ERRORTYPE AW_MPI_VENC_StopRecvPic(int chn) {
    KIT_ENTER("AW_MPI_VENC_StopRecvPic", args({chn}));
    VENC_GET(chn, ch);
    std::lock_guard<std::mutex> lk(ch->mu);
    if (!ch->receiving) return err(MOD_ID_VENC, EN_ERR_NOT_PERM);
    // A picture being encoded right now is discarded too, when encodeLoop tests this flag.
    // Pictures the reader already holds stay valid until released.
    ch->receiving = false;
    for (auto& f : ch->input) ch->spare.push_back(std::move(f));
    ch->input.clear();
    ch->output.clear();
    ch->cv.notify_all();
    return SUCCESS;
}

extern "C" ERRORTYPE AW_MPI_VENC_GetH264SpsPpsInfo(int chn, VencHeaderData* pHeader) {
    KIT_ENTER("AW_MPI_VENC_GetH264SpsPpsInfo", args({chn}));
    VENC_GET(chn, ch);
    if (!pHeader) return err(MOD_ID_VENC, EN_ERR_NULL_PTR);
    // Points into the channel without a copy, so the caller may use it only while the channel
    // exists. Despite the function's name, the bytes are H.265 headers.
    pHeader->pBuffer = ch->header.data();
    pHeader->nLength = uint32_t(ch->header.size());
    return SUCCESS;
}

// Never waits for the encoder. The copy is made between two short locked sections, so encodeLoop
// and the reader aren't held up by it.
extern "C" ERRORTYPE AW_MPI_VENC_SendFrame(int chn, const VIDEO_FRAME_INFO_S* pFrame, int timeoutMs) {
    KIT_ENTER("AW_MPI_VENC_SendFrame", args({chn, timeoutMs}));
    VENC_GET(chn, ch);
    if (!pFrame || !pFrame->virAddr[0]) return err(MOD_ID_VENC, EN_ERR_NULL_PTR);
    if (int(pFrame->width) != ch->width || int(pFrame->height) != ch->height)
        return err(MOD_ID_VENC, EN_ERR_ILLEGAL_PARAM);
    const int w = ch->width, h = ch->height;
    std::unique_ptr<InputFrame> frame;
    {
        std::lock_guard<std::mutex> lk(ch->mu);
        if (!ch->receiving) return err(MOD_ID_VENC, EN_ERR_NOT_PERM);
        ++ch->counters.received;
        // Frame-rate conversion: keep dst of every src frames, evenly spread.
        const uint64_t n = ch->arrivals++;
        const uint64_t src = uint64_t(ch->rate.srcFrameRate), dst = uint64_t(ch->rate.dstFrameRate);
        // A frame is kept when the scaled count reaches a new whole number. From 30 to 20, n = 0
        // stays at 0 and is skipped, while n = 1 and n = 2 reach 1 and 2 and are kept. A skipped
        // frame still counts as success.
        if (dst < src && (n + 1) * dst / src == n * dst / src) {
            ++ch->counters.skipped;
            return SUCCESS;
        }
        if (!ch->spare.empty()) {
            frame = std::move(ch->spare.back());
            ch->spare.pop_back();
        }
    }
    if (!frame) frame = std::make_unique<InputFrame>();
    // Copy now: the caller gives the frame back to its capture right after this call.
    frame->nv21.resize(nv21Size(w, h));
    // A stride of 0 means rows without padding. Without a second address, chroma is taken to
    // follow the luma, ys * h bytes in.
    const uint32_t ys = pFrame->stride[0] ? pFrame->stride[0] : uint32_t(w);
    const uint8_t* luma = static_cast<const uint8_t*>(pFrame->virAddr[0]);
    const uint8_t* vu = pFrame->virAddr[1] ? static_cast<const uint8_t*>(pFrame->virAddr[1]) : luma + size_t(ys) * h;
    const uint32_t cs = pFrame->stride[1] ? pFrame->stride[1] : ys;
    // Copying by row drops the padding: at width 1920 and stride 1984, row 1 is read from 1984 and
    // written to 1920.
    for (int r = 0; r < h; ++r) std::memcpy(frame->nv21.data() + size_t(r) * w, luma + size_t(r) * ys, size_t(w));
    for (int r = 0; r < (h + 1) / 2; ++r)
        std::memcpy(frame->nv21.data() + size_t(w) * h + size_t(r) * w, vu + size_t(r) * cs, size_t(w));
    frame->pts = pFrame->pts;
    {
        std::lock_guard<std::mutex> lk(ch->mu);
        // The lock was released during the copy, so the channel may have been stopped meanwhile; a
        // frame queued now would wait for the next start.
        if (!ch->receiving) {
            ch->spare.push_back(std::move(frame));
            return err(MOD_ID_VENC, EN_ERR_NOT_PERM);
        }
        // Behind real time: drop the oldest waiting frame instead of blocking the caller.
        while (ch->input.size() >= kMaxPendingInput) {
            ch->spare.push_back(std::move(ch->input.front()));
            ch->input.pop_front();
            ++ch->counters.dropped;
        }
        ch->input.push_back(std::move(frame));
    }
    ch->cv.notify_all();
    return SUCCESS;
}

extern "C" ERRORTYPE AW_MPI_VENC_GetStream(int chn, VENC_STREAM_S* pStream, int timeoutMs) {
    KIT_ENTER("AW_MPI_VENC_GetStream", args({chn, timeoutMs}));
    VENC_GET(chn, ch);
    if (!pStream) return err(MOD_ID_VENC, EN_ERR_NULL_PTR);
    // A negative timeout means no limit, stood in for by a year so that the deadline can't
    // overflow. Zero only polls.
    const auto deadline = timeoutMs < 0 ? Clock::now() + std::chrono::hours(24 * 365)
                                        : Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lk(ch->mu);
    // Waits the whole time when nothing comes, also on a stopped channel, so that
    // reader loops never spin.
    ch->cv.wait_until(lk, deadline, [&] { return ch->quit || !ch->output.empty(); });
    // Tested before the queue, so a destroyed channel hands out nothing more.
    if (ch->quit) return err(MOD_ID_VENC, EN_ERR_UNEXIST);
    if (ch->output.empty()) return err(MOD_ID_VENC, ch->receiving ? EN_ERR_TIMEOUT : EN_ERR_NOT_PERM);
    std::unique_ptr<EncodedPicture> pic = std::move(ch->output.front());
    ch->output.pop_front();
    pic->seq = ch->nextSeq++;
    // After the 32-bit counter overflows, 0 is passed over, so it is never a valid sequence
    // number.
    if (ch->nextSeq == 0) ch->nextSeq = 1;
    bool wrap;
    {
        ChannelTestState& ts = testStates()[chn];
        // Taken inside the channel lock. Nothing takes them in the opposite order, and that must
        // stay so to avoid a deadlock.
        std::lock_guard<std::mutex> tl(ts.mu);
        wrap = ts.ringWrap;
    }
    VENC_PACK_S& pack = pic->pack;
    pack = VENC_PACK_S{};
    pack.addr0 = pic->data.data();
    pack.len0 = uint32_t(pic->data.size());
    if (wrap && pic->data.size() > 1) {
        // Splits the picture as if it wrapped: 1001 bytes become 500 and 501. Readers must join
        // both parts to get the whole picture.
        pack.len0 = uint32_t(pic->data.size() / 2);
        pack.addr1 = pic->data.data() + pack.len0;
        pack.len1 = uint32_t(pic->data.size()) - pack.len0;
    }
    pack.pts = pic->pts;
    pack.naluType = pic->naluType;
    // The pack lives inside the heap-allocated picture, so this pointer stays valid when ownership
    // moves to outstanding below.
    pStream->packs = &pack;
    pStream->packCount = 1;
    pStream->seq = pic->seq;
    ch->outstanding[pic->seq] = std::move(pic);
    return SUCCESS;
}

extern "C" ERRORTYPE AW_MPI_VENC_ReleaseStream(int chn, VENC_STREAM_S* pStream) {
    KIT_ENTER("AW_MPI_VENC_ReleaseStream", args({chn}));
    VENC_GET(chn, ch);
    if (!pStream) return err(MOD_ID_VENC, EN_ERR_NULL_PTR);
    std::lock_guard<std::mutex> lk(ch->mu);
    auto it = ch->outstanding.find(pStream->seq);
    // Both the number and the pack address must match, so a stream from another channel or an
    // earlier release is refused.
    if (it == ch->outstanding.end() || pStream->packs != &it->second->pack)
        return err(MOD_ID_VENC, EN_ERR_ILLEGAL_PARAM);
    // Frees the picture's bytes, so the pack's addresses are dead from here on and the caller's
    // pointer is cleared.
    ch->outstanding.erase(it);
    pStream->packs = nullptr;
    pStream->packCount = 0;
    return SUCCESS;
}

namespace mediakit_test {

// Switching the tap off also drops the stored frame, so a later lastComposedFrame doesn't return
// an old one.
void enableVencTap(int chn, bool enable) {
    if (chn < 0 || chn >= VENC_MAX_CHNS) return;
    ChannelTestState& ts = testStates()[chn];
    std::lock_guard<std::mutex> lk(ts.mu);
    ts.tap = enable;
    if (!enable) ts.last = ComposedFrame{};
}

// False until a frame has been composed with the tap on, and then out is left unchanged. The
// result is a copy that later frames don't alter.
bool lastComposedFrame(int chn, ComposedFrame& out) {
    if (chn < 0 || chn >= VENC_MAX_CHNS) return false;
    ChannelTestState& ts = testStates()[chn];
    std::lock_guard<std::mutex> lk(ts.mu);
    if (ts.last.nv21.empty()) return false;
    out = ts.last;
    return true;
}

void forceVencRingWrap(int chn, bool enable) {
    if (chn < 0 || chn >= VENC_MAX_CHNS) return;
    ChannelTestState& ts = testStates()[chn];
    std::lock_guard<std::mutex> lk(ts.mu);
    // Read by GetStream for each picture, so it also affects pictures already encoded and waiting.
    ts.ringWrap = enable;
}

// The copy is made under the channel lock, so the counters belong together. Without a channel,
// default counters come back; re-creating a channel starts them anew.
VencCounters vencCounters(int chn) {
    std::shared_ptr<kit::VencChannel> ch;
    {
        std::lock_guard<std::mutex> lk(kit::mutex());
        ch = kit::lookup(chn);
    }
    if (!ch) return VencCounters{};
    std::lock_guard<std::mutex> lk(ch->mu);
    return ch->counters;
}

}  // namespace mediakit_test

namespace kit {
// The test state outlives its channels, so destroying them doesn't clear it and this has to.
void resetVencTestState() {
    for (int i = 0; i < VENC_MAX_CHNS; ++i) {
        ChannelTestState& ts = testStates()[i];
        std::lock_guard<std::mutex> lk(ts.mu);
        ts.tap = false;
        ts.ringWrap = false;
        ts.last = mediakit_test::ComposedFrame{};
        ts.composed = 0;
    }
}
}  // namespace kit
