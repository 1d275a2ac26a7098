// Video input: pipes, virtual channels with pools of NV21 frames paced at the
// pipe's frame rate, flip and mirror, and the per-pipe picture sources.
#include "HostSim.h"
#include <lodepng.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>

#include "KitCore.h"
#include "Picture.h"
#include "mediakit_test.h"
#include "mpi_vi.h"

namespace kit {
namespace {

// What a pipe shows. Kept per pipe number, across pipe re-creation.
struct ViSource {
    // The kind picks the branch in render. Pattern is the default, so a pipe that no test has
    // configured still delivers pictures.
    enum Kind { Pattern, Still, Generator } kind = Pattern;
    // While this is set, GetFrame hands out nothing and its callers wait out their timeout. The
    // setters below copy it into the replacement source, so changing the picture does not end a
    // stall.
    bool stalled = false;
    bool explicitSource = false;  // set by a test; otherwise the daemon follows the simulation folder
    uint64_t simStamp = 0;        // the qr.png the cache holds (0: the blank scene)
    Picture still;
    mediakit_test::FrameGenerator generator;

    // Rendering state, guarded by renderMu (vchns of a pipe render concurrently).
    std::mutex renderMu;
    // Size the cache was built for. Both start at 0, which no accepted frame size equals, so the
    // first render builds the cache.
    int cacheW = 0, cacheH = 0;
    // Because it is kept untransformed, a change of flip or mirror needs no rebuild;
    // copyNv21Transformed applies both for each frame.
    std::vector<uint8_t> cache;    // pattern background or scaled still, untransformed
    std::vector<uint8_t> scratch;  // generator output
};

struct ViBuffer {
    // Shared so that GetFrame can hold a second reference while it renders without the kit lock;
    // the pixels then outlive a reset of the pipe table.
    std::shared_ptr<std::vector<uint8_t>> data;
    // True from GetFrame until the matching ReleaseFrame. GetFrame picks only buffers where it is
    // false, and a channel cannot be destroyed while one is still out.
    bool out = false;
    // Number of the latest hand-out of this buffer. ReleaseFrame compares it, so an old copy of a
    // frame cannot free a buffer that has since been handed out again.
    uint32_t token = 0;
};

// A channel is created, enabled, disabled and destroyed in that order. Its buffer pool is
// allocated at creation and lives across disable and enable.
struct ViChn {
    bool created = false;
    bool enabled = false;
    std::vector<ViBuffer> buffers;
    // Origin of the channel's time grid, set on enabling: frame n is due at t0 + n periods.
    Clock::time_point t0;
    // Grid position of the last frame handed out. The next one must lie beyond it, so no position
    // is delivered twice.
    int64_t lastTick = 0;
    // Counts frames handed out, the first being 1. Enabling does not reset it; only creating the
    // channel anew does.
    uint32_t frameId = 0;
};

// The calls enforce an order: create the pipe, set its attributes, create channels, enable the
// pipe, enable channels. Taking it down goes the other way, and each step that comes too early
// returns an error.
struct ViPipe {
    bool created = false;
    bool attrSet = false;
    bool enabled = false;
    VI_ATTR_S attr{};
    bool flip = false;
    bool mirror = false;
    uint64_t frameCounter = 0;  // frames rendered on the pipe (drives the pattern)
    ViChn chns[VI_MAX_VIRCHNS];
};

// Allocated on first use and never freed, so a thread still inside a call at process exit does not
// find the table destroyed.
ViPipe* pipes() {
    static ViPipe* const p = new ViPipe[VI_MAX_PIPES];
    return p;
}

// The table holds pointers so that a setter can swap in a new source while a render in progress
// keeps the old object alive through its own reference.
std::shared_ptr<ViSource>* sources() {
    static std::shared_ptr<ViSource>* const s = new std::shared_ptr<ViSource>[VI_MAX_PIPES];
    return s;
}

// Never returns null: an empty slot gets a default source on first use. That writes to the table,
// so the caller must hold the kit lock.
std::shared_ptr<ViSource> sourceOf(int pipe) {
    auto& s = sources()[pipe];
    if (!s) s = std::make_shared<ViSource>();
    return s;
}

// One sequence for the buffers of all pipes and channels, advanced under the kit lock.
uint32_t g_token = 1;

int32_t pixelFormatOf(const VI_ATTR_S& a) {
    return a.format.pixelformat == VI_FOURCC_LBC_2_0X ? MM_PIXEL_FORMAT_YUV_AW_LBC_2_0X
                                                      : MM_PIXEL_FORMAT_YVU_SEMIPLANAR_420;
}

// Fills a whole NV21 frame. At 640x480 the luma runs from 40 in the top left to 40 + 119 + 59 =
// 218 in the bottom right, so the sum never leaves the range of a byte.
void buildPatternBackground(std::vector<uint8_t>& out, int w, int h) {
    out.resize(nv21Size(w, h));
    // Smooth gradients: cheap to encode, and not symmetric in either direction.
    for (int y = 0; y < h; ++y) {
        uint8_t* row = out.data() + size_t(y) * w;
        for (int x = 0; x < w; ++x) row[x] = uint8_t(40 + (x * 120) / w + (y * 60) / h);
    }
    uint8_t* vu = out.data() + size_t(w) * h;
    // Rounded up so that an odd height still gets chroma for its last luma row: h = 5 gives 3
    // chroma rows.
    const int ch = (h + 1) / 2;
    for (int r = 0; r < ch; ++r) {
        for (int c = 0; c < w / 2; ++c) {
            // NV21 stores V before U. V rises from 104 to at most 151 along a row, and U does the
            // same down the rows, so the colours too reveal a flip or mirror.
            vu[size_t(r) * w + 2 * c] = uint8_t(128 + (c * 48) / (w / 2) - 24);
            vu[size_t(r) * w + 2 * c + 1] = uint8_t(128 + (r * 48) / ch - 24);
        }
    }
}

// Paints a grey box, clipped to the frame: luma gets the given value and chroma gets 128, which is
// neutral, so the background's colour does not shine through.
void fillRect(uint8_t* nv21, int w, int h, int x0, int y0, int bw, int bh, uint8_t luma) {
    for (int y = std::max(0, y0); y < std::min(h, y0 + bh); ++y)
        std::memset(nv21 + size_t(y) * w + std::max(0, x0), luma, size_t(std::min(w, x0 + bw) - std::max(0, x0)));
    uint8_t* vu = nv21 + size_t(w) * h;
    // One chroma row serves two luma rows, and the end is rounded up. With y0 = 10 and bh = 6 the
    // luma rows 10 to 15 map to chroma rows 5, 6 and 7.
    for (int r = std::max(0, y0) / 2; r < (std::min(h, y0 + bh) + 1) / 2; ++r)
        std::memset(vu + size_t(r) * w + (std::max(0, x0) & ~1), 128,
                    size_t((std::min(w, x0 + bw) & ~1) - (std::max(0, x0) & ~1)));
}

// The position depends on the frame number alone, so the same number and size give the same
// picture and nothing has to be remembered between frames.
void drawMovingBox(uint8_t* dst, uint64_t frameNumber, int w, int h, bool flip, bool mirror) {
    // A box bouncing left and right: motion that is cheap to encode.
    int bs = std::max(8, h / 8) & ~1;
    int span = std::max(1, w - bs);
    // A triangle wave over 2 * span. At 640x480 bs is 60 and span 580; frame 100 gives 800 % 1160
    // = 800, which is past 580, so x = 1160 - 800 = 360 and the box is on its way back.
    int pos = int((frameNumber * 8) % uint64_t(2 * span));
    int x = pos < span ? pos : 2 * span - pos;
    int y = (h - bs) / 2;
    // The background is already transformed when the box is drawn over it, so the box position has
    // to be mirrored and flipped here. In the example above x = 360 becomes 640 - 360 - 60 = 220.
    if (mirror) x = w - x - bs;
    if (flip) y = h - y - bs;
    // Rounding to even coordinates lines the box up with the 2x2 pixel blocks that share one
    // chroma pair.
    fillRect(dst, w, h, x & ~1, y & ~1, bs, bs, 235);
}

// The simulation folder's moving object: a box of vertical stripes bouncing left and
// right. Its inner edges are what the motion detector's edge comparison sees (a plain
// box only changes along its outline, which the detector's neighbourhood filter drops).
void drawMovingStripedBox(uint8_t* dst, uint64_t frameNumber, int w, int h, bool flip, bool mirror) {
    const int bw = std::max(16, w / 8) & ~1;
    const int bh = std::max(16, h / 4) & ~1;
    const int span = std::max(1, w - bw);
    // The same triangle wave at half the speed. At 640x480 bw is 80 and span 560; frame 200 gives
    // 800 % 1120 = 800, hence x = 1120 - 800 = 320.
    const int pos = int((frameNumber * 4) % uint64_t(2 * span));
    int x = pos < span ? pos : 2 * span - pos;
    int y = (h - bh) / 2;
    if (mirror) x = w - x - bw;
    if (flip) y = h - y - bh;
    // Only luma is written, so the box keeps the background's chroma. Columns 0 and 1 of the box
    // get 128, columns 2 and 3 get 240, and so on: stripes two pixels wide that travel with the
    // box.
    for (int r = std::max(0, y); r < std::min(h, y + bh); ++r)
        for (int c = std::max(0, x); c < std::min(w, x + bw); ++c)
            dst[size_t(r) * w + c] = ((c - x) / 2) % 2 ? 240 : 128;
}

// The daemon's scene from the simulation folder: qr.png when present, else a still
// background; a moving box while "motion" holds 1.
void renderSimulated(ViSource& src, uint64_t frameNumber, uint8_t* dst, int w, int h, bool flip, bool mirror) {
    // Read before the file is decoded. If the stamp changes meanwhile, the next frame sees a
    // different value and rebuilds the cache.
    const uint64_t qr = orv_host_sim::stamp("qr.png");
    if (src.cacheW != w || src.cacheH != h || src.cache.empty() || src.simStamp != qr) {
        bool drawn = false;
        if (qr != 0) {
            std::vector<unsigned char> rgba;
            unsigned pw = 0, ph = 0;
            if (lodepng::decode(rgba, pw, ph, orv_host_sim::dir() + "/qr.png", LCT_RGBA, 8) == 0 && pw && ph) {
                src.cache.resize(nv21Size(w, h));
                pictureToNv21(pictureFromRgba(int(pw), int(ph), rgba.data()), w, h, src.cache.data());
                drawn = true;
            }
        }
        // Reached when there is no picture and also when it cannot be decoded, so the cache always
        // holds a full frame of the right size.
        if (!drawn) buildPatternBackground(src.cache, w, h);
        src.cacheW = w;
        src.cacheH = h;
        // Stored even after a failed decode. A broken file is therefore not decoded again for
        // every frame, only once its stamp or the frame size changes.
        src.simStamp = qr;
    }
    copyNv21Transformed(src.cache.data(), dst, w, h, flip, mirror);
    // Looked up for every frame, so motion can be switched at any time. The box goes onto the
    // output and not into the cache, which would otherwise collect a trail of old boxes.
    if (orv_host_sim::text("motion") == "1") drawMovingStripedBox(dst, frameNumber, w, h, flip, mirror);
}

// Called without the kit lock. The source's own lock keeps channels of one pipe from rebuilding
// the shared cache under each other, and flip and mirror arrive as values the caller read under
// the kit lock.
void render(ViSource& src, uint64_t frameNumber, uint8_t* dst, int w, int h, bool flip, bool mirror) {
    std::lock_guard<std::mutex> lk(src.renderMu);
    if (!src.explicitSource && orv_host_sim::enabled()) {
        renderSimulated(src, frameNumber, dst, w, h, flip, mirror);
        return;
    }
    switch (src.kind) {
        case ViSource::Pattern: {
            if (src.cacheW != w || src.cacheH != h || src.cache.empty()) {
                buildPatternBackground(src.cache, w, h);
                src.cacheW = w;
                src.cacheH = h;
            }
            copyNv21Transformed(src.cache.data(), dst, w, h, flip, mirror);
            drawMovingBox(dst, frameNumber, w, h, flip, mirror);
            break;
        }
        case ViSource::Still: {
            // The size is enough as a key: setStill installs a new source with an empty cache for
            // each new picture, so a cache never outlives its still.
            if (src.cacheW != w || src.cacheH != h || src.cache.empty()) {
                src.cache.resize(nv21Size(w, h));
                pictureToNv21(src.still, w, h, src.cache.data());
                src.cacheW = w;
                src.cacheH = h;
            }
            copyNv21Transformed(src.cache.data(), dst, w, h, flip, mirror);
            break;
        }
        case ViSource::Generator: {
            // An unchanged size leaves the old bytes in place, so whatever the generator does not
            // write still shows its previous frame.
            src.scratch.resize(nv21Size(w, h));
            // Runs under renderMu, so calls for one source never overlap. A slow generator delays
            // the other channels of the pipe but not the rest of the kit.
            src.generator(frameNumber, src.scratch.data(), w, h);
            copyNv21Transformed(src.scratch.data(), dst, w, h, flip, mirror);
            break;
        }
    }
}

std::string attrText(int pipe, const VI_ATTR_S* a) {
    // The trace text is built before the call checks its arguments, so a null pointer has to be
    // handled here.
    if (!a) return args({pipe}) + ",null";
    return args({pipe, a->format.width, a->format.height, a->fps, a->nbufs});
}

}  // namespace

// Takes no lock itself, while the calls below touch the table under the kit lock. Frames still out
// are forgotten, and the picture sources stay.
void viTeardownAll() {
    for (int p = 0; p < VI_MAX_PIPES; ++p) pipes()[p] = ViPipe{};
}

// Empties the slots; sourceOf then makes default sources on demand, which also ends any stall. A
// render in progress keeps its source through its own reference.
void resetSources() {
    for (int p = 0; p < VI_MAX_PIPES; ++p) sources()[p].reset();
}

}  // namespace kit

using namespace kit;

// Expands to statements that return from the calling function, so it belongs at the top of a call,
// after the kit lock is taken and before the pipe number is used as an index.
#define VI_CHECK_PIPE(pipe)                                               \
    if (!systemReady()) return err(MOD_ID_VI, EN_ERR_SYS_NOTREADY);       \
    if ((pipe) < 0 || (pipe) >= VI_MAX_PIPES) return err(MOD_ID_VI, EN_ERR_INVALID_DEVID)
#define VI_CHECK_CHN(pipe, chn) \
    VI_CHECK_PIPE(pipe);        \
    if ((chn) < 0 || (chn) >= VI_MAX_VIRCHNS) return err(MOD_ID_VI, EN_ERR_INVALID_CHNID)

extern "C" ERRORTYPE AW_MPI_VI_CreateVipp(int pipe) {
    KIT_ENTER("AW_MPI_VI_CreateVipp", args({pipe}));
    std::lock_guard<std::mutex> lk(mutex());
    VI_CHECK_PIPE(pipe);
    ViPipe& p = pipes()[pipe];
    if (p.created) return err(MOD_ID_VI, EN_ERR_EXIST);
    // Starts from a blank pipe, so attributes, flip and mirror must be set again after each
    // creation.
    p = ViPipe{};
    p.created = true;
    return SUCCESS;
}

extern "C" ERRORTYPE AW_MPI_VI_SetVippAttr(int pipe, const VI_ATTR_S* pAttr) {
    KIT_ENTER("AW_MPI_VI_SetVippAttr", attrText(pipe, pAttr));
    std::lock_guard<std::mutex> lk(mutex());
    VI_CHECK_PIPE(pipe);
    if (!pAttr) return err(MOD_ID_VI, EN_ERR_NULL_PTR);
    ViPipe& p = pipes()[pipe];
    if (!p.created) return err(MOD_ID_VI, EN_ERR_UNEXIST);
    // GetFrame reads size and frame rate from the attributes, so they are frozen while the pipe is
    // enabled.
    if (p.enabled) return err(MOD_ID_VI, EN_ERR_NOT_PERM);
    const VI_PIX_FORMAT_S& f = pAttr->format;
    // An fps of at least 1 keeps GetFrame from dividing by zero when it works out the period.
    // Widths must be even because a chroma row holds one VU pair for every two pixels; odd heights
    // are accepted.
    if (pAttr->type != 9 || f.width < 2 || f.height < 2 || f.width > 4096 || f.height > 4096 || (f.width & 1) ||
        (f.pixelformat != VI_FOURCC_NV21 && f.pixelformat != VI_FOURCC_LBC_2_0X) || pAttr->nbufs < 1 ||
        pAttr->nbufs > 16 || pAttr->fps < 1 || pAttr->fps > 120)
        return err(MOD_ID_VI, EN_ERR_ILLEGAL_PARAM);
    p.attr = *pAttr;
    p.attrSet = true;
    return SUCCESS;
}

extern "C" ERRORTYPE AW_MPI_VI_GetVippAttr(int pipe, VI_ATTR_S* pAttr) {
    KIT_ENTER("AW_MPI_VI_GetVippAttr", args({pipe}));
    std::lock_guard<std::mutex> lk(mutex());
    VI_CHECK_PIPE(pipe);
    if (!pAttr) return err(MOD_ID_VI, EN_ERR_NULL_PTR);
    ViPipe& p = pipes()[pipe];
    if (!p.created) return err(MOD_ID_VI, EN_ERR_UNEXIST);
    if (!p.attrSet) return err(MOD_ID_VI, EN_ERR_NOT_CONFIG);
    *pAttr = p.attr;
    return SUCCESS;
}

extern "C" ERRORTYPE AW_MPI_VI_EnableVipp(int pipe) {
    KIT_ENTER("AW_MPI_VI_EnableVipp", args({pipe}));
    std::lock_guard<std::mutex> lk(mutex());
    VI_CHECK_PIPE(pipe);
    ViPipe& p = pipes()[pipe];
    if (!p.created) return err(MOD_ID_VI, EN_ERR_UNEXIST);
    if (!p.attrSet) return err(MOD_ID_VI, EN_ERR_NOT_CONFIG);
    if (p.enabled) return err(MOD_ID_VI, EN_ERR_NOT_PERM);
    p.enabled = true;
    return SUCCESS;
}

extern "C" ERRORTYPE AW_MPI_VI_DisableVipp(int pipe) {
    KIT_ENTER("AW_MPI_VI_DisableVipp", args({pipe}));
    std::lock_guard<std::mutex> lk(mutex());
    VI_CHECK_PIPE(pipe);
    ViPipe& p = pipes()[pipe];
    if (!p.created) return err(MOD_ID_VI, EN_ERR_UNEXIST);
    if (!p.enabled) return err(MOD_ID_VI, EN_ERR_NOT_PERM);
    // Channels have to be disabled first, so an enabled channel always belongs to an enabled pipe.
    for (const ViChn& c : p.chns)
        if (c.enabled) return err(MOD_ID_VI, EN_ERR_BUSY);
    p.enabled = false;
    viCond().notify_all();
    return SUCCESS;
}

extern "C" ERRORTYPE AW_MPI_VI_DestoryVipp(int pipe) {
    KIT_ENTER("AW_MPI_VI_DestoryVipp", args({pipe}));
    std::lock_guard<std::mutex> lk(mutex());
    VI_CHECK_PIPE(pipe);
    ViPipe& p = pipes()[pipe];
    if (!p.created) return err(MOD_ID_VI, EN_ERR_UNEXIST);
    if (p.enabled) return err(MOD_ID_VI, EN_ERR_BUSY);
    for (const ViChn& c : p.chns)
        if (c.created) return err(MOD_ID_VI, EN_ERR_BUSY);
    // Drops attributes and transforms. The picture source is kept in its own table and is found
    // again when the pipe number is reused.
    p = ViPipe{};
    // Wakes callers blocked in GetFrame, which look at the pipe again and return EN_ERR_UNEXIST.
    viCond().notify_all();
    return SUCCESS;
}

extern "C" ERRORTYPE AW_MPI_VI_CreateVirChn(int pipe, int chn, void* pAttr) {
    KIT_ENTER("AW_MPI_VI_CreateVirChn", args({pipe, chn}) + (pAttr ? ",attr" : ",null"));
    std::lock_guard<std::mutex> lk(mutex());
    VI_CHECK_CHN(pipe, chn);
    // Only a null attribute pointer is accepted; the channel takes its size and buffer count from
    // the pipe.
    if (pAttr) return err(MOD_ID_VI, EN_ERR_NOT_SUPPORT);
    ViPipe& p = pipes()[pipe];
    if (!p.created) return err(MOD_ID_VI, EN_ERR_UNEXIST);
    if (!p.attrSet) return err(MOD_ID_VI, EN_ERR_NOT_CONFIG);
    ViChn& c = p.chns[chn];
    if (c.created) return err(MOD_ID_VI, EN_ERR_EXIST);
    c = ViChn{};
    c.created = true;
    const size_t size = nv21Size(int(p.attr.format.width), int(p.attr.format.height));
    // The pool never grows. With nbufs = 3 and three frames held by the consumer, GetFrame waits
    // until one is released or its time runs out.
    c.buffers.resize(p.attr.nbufs);
    for (ViBuffer& b : c.buffers) b.data = std::make_shared<std::vector<uint8_t>>(size);
    return SUCCESS;
}

extern "C" ERRORTYPE AW_MPI_VI_EnableVirChn(int pipe, int chn) {
    KIT_ENTER("AW_MPI_VI_EnableVirChn", args({pipe, chn}));
    std::lock_guard<std::mutex> lk(mutex());
    VI_CHECK_CHN(pipe, chn);
    ViPipe& p = pipes()[pipe];
    ViChn& c = p.chns[chn];
    if (!p.created || !c.created) return err(MOD_ID_VI, EN_ERR_UNEXIST);
    if (!p.enabled) return err(MOD_ID_VI, EN_ERR_NOT_PERM);
    if (c.enabled) return err(MOD_ID_VI, EN_ERR_NOT_PERM);
    c.enabled = true;
    // Restarts the time grid. With lastTick at 0 the first frame is due one period after enabling,
    // which is 40 ms at 25 fps.
    c.t0 = Clock::now();
    c.lastTick = 0;
    viCond().notify_all();
    return SUCCESS;
}

extern "C" ERRORTYPE AW_MPI_VI_DisableVirChn(int pipe, int chn) {
    KIT_ENTER("AW_MPI_VI_DisableVirChn", args({pipe, chn}));
    std::lock_guard<std::mutex> lk(mutex());
    VI_CHECK_CHN(pipe, chn);
    ViChn& c = pipes()[pipe].chns[chn];
    if (!c.created) return err(MOD_ID_VI, EN_ERR_UNEXIST);
    if (!c.enabled) return err(MOD_ID_VI, EN_ERR_NOT_PERM);
    // Frames already handed out stay valid and can still be released, because ReleaseFrame asks
    // only that the channel exists.
    c.enabled = false;
    viCond().notify_all();
    return SUCCESS;
}

extern "C" ERRORTYPE AW_MPI_VI_DestoryVirChn(int pipe, int chn) {
    KIT_ENTER("AW_MPI_VI_DestoryVirChn", args({pipe, chn}));
    std::lock_guard<std::mutex> lk(mutex());
    VI_CHECK_CHN(pipe, chn);
    ViChn& c = pipes()[pipe].chns[chn];
    if (!c.created) return err(MOD_ID_VI, EN_ERR_UNEXIST);
    if (c.enabled) return err(MOD_ID_VI, EN_ERR_BUSY);
    for (const ViBuffer& b : c.buffers)
        if (b.out) return err(MOD_ID_VI, EN_ERR_BUSY);  // a frame was never given back
    c = ViChn{};
    viCond().notify_all();
    return SUCCESS;
}

extern "C" ERRORTYPE AW_MPI_VI_SetVippFlip(int pipe, int flip) {
    KIT_ENTER("AW_MPI_VI_SetVippFlip", args({pipe, flip}));
    std::lock_guard<std::mutex> lk(mutex());
    VI_CHECK_PIPE(pipe);
    ViPipe& p = pipes()[pipe];
    if (!p.created) return err(MOD_ID_VI, EN_ERR_UNEXIST);
    // Allowed while the pipe runs. GetFrame reads the value when it hands out a frame, so a frame
    // already being rendered keeps the old setting.
    p.flip = flip != 0;
    return SUCCESS;
}

extern "C" ERRORTYPE AW_MPI_VI_SetVippMirror(int pipe, int mirror) {
    KIT_ENTER("AW_MPI_VI_SetVippMirror", args({pipe, mirror}));
    std::lock_guard<std::mutex> lk(mutex());
    VI_CHECK_PIPE(pipe);
    ViPipe& p = pipes()[pipe];
    if (!p.created) return err(MOD_ID_VI, EN_ERR_UNEXIST);
    p.mirror = mirror != 0;
    return SUCCESS;
}

extern "C" ERRORTYPE AW_MPI_VI_GetFrame(int pipe, int chn, VIDEO_FRAME_INFO_S* pFrame, int timeoutMs) {
    KIT_ENTER("AW_MPI_VI_GetFrame", args({pipe, chn, timeoutMs}));
    std::unique_lock<std::mutex> lk(mutex());
    VI_CHECK_CHN(pipe, chn);
    if (!pFrame) return err(MOD_ID_VI, EN_ERR_NULL_PTR);
    const auto start = Clock::now();
    // A negative timeout means waiting without a practical limit. A year ahead is used so that the
    // comparisons and wait_until below work with an ordinary time point.
    const auto deadline =
        timeoutMs < 0 ? start + std::chrono::hours(24 * 365) : start + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Waiting gives up the lock, so the system, pipe, channel and source are all looked up
        // afresh on each round.
        if (!systemReady()) return err(MOD_ID_VI, EN_ERR_SYS_NOTREADY);
        ViPipe& p = pipes()[pipe];
        ViChn& c = p.chns[chn];
        if (!p.created || !c.created) return err(MOD_ID_VI, EN_ERR_UNEXIST);
        auto wakeAt = deadline;
        std::shared_ptr<ViSource> src = sourceOf(pipe);
        // A disabled or stalled channel is no error here: the caller waits until its deadline and
        // picks up frames as soon as the state changes.
        if (p.enabled && c.enabled && !src->stalled) {
            int freeIdx = -1;
            for (size_t i = 0; i < c.buffers.size(); ++i) {
                if (!c.buffers[i].out) {
                    freeIdx = int(i);
                    break;
                }
            }
            if (freeIdx >= 0) {
                const auto period = std::chrono::nanoseconds(1000000000LL / p.attr.fps);
                const auto now = Clock::now();
                // A consumer that falls behind gets the current frame, not a backlog.
                int64_t tick = std::max<int64_t>(c.lastTick + 1, (now - c.t0) / period);
                // With a 40 ms period, lastTick 3 and a call 210 ms after t0, tick is max(4, 5) =
                // 5, due at 200 ms, so the frame goes out at once and position 4 is skipped. A
                // call at 215 ms then gets tick 6 and waits until 240 ms.
                auto due = c.t0 + tick * period;
                if (due <= now) {
                    ViBuffer& b = c.buffers[size_t(freeIdx)];
                    // Marked before the lock is given up, so no other caller can pick the same
                    // buffer while it is being rendered.
                    b.out = true;
                    b.token = g_token++;
                    c.lastTick = tick;
                    const int w = int(p.attr.format.width), h = int(p.attr.format.height);
                    const bool flip = p.flip, mirror = p.mirror;
                    // The counter belongs to the pipe, so two channels reading in turn share one
                    // number sequence and each sees only part of it.
                    const uint64_t frameNumber = p.frameCounter++;
                    std::shared_ptr<std::vector<uint8_t>> data = b.data;
                    std::memset(pFrame, 0, sizeof(*pFrame));
                    pFrame->width = uint32_t(w);
                    pFrame->height = uint32_t(h);
                    pFrame->pixelFormat = pixelFormatOf(p.attr);
                    pFrame->virAddr[0] = data->data();
                    pFrame->virAddr[1] = data->data() + size_t(w) * h;
                    // Computed from the indices; the pixels themselves are at virAddr. Pipe 1,
                    // channel 2, buffer 3 gives 0x10000000 + 0x4000000 + 0x2000000 + 0xC00000 =
                    // 0x16C00000.
                    pFrame->phyAddr[0] = 0x10000000u + uint32_t(pipe) * 0x4000000u + uint32_t(chn) * 0x1000000u +
                                         uint32_t(freeIdx) * 0x400000u;
                    pFrame->phyAddr[1] = pFrame->phyAddr[0] + uint32_t(w * h);
                    pFrame->stride[0] = uint32_t(w);
                    pFrame->stride[1] = uint32_t(w);
                    // The due time is stamped, not the time of the call, so timestamps stay on the
                    // frame grid even when the consumer comes late.
                    pFrame->pts = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                                               due.time_since_epoch())
                                               .count());
                    pFrame->frameId = ++c.frameId;
                    // These four values are the receipt that ReleaseFrame checks, so the caller
                    // must hand them back unchanged.
                    pFrame->kitPipe = pipe;
                    pFrame->kitChn = chn;
                    pFrame->kitBufferId = freeIdx;
                    pFrame->kitToken = b.token;
                    lk.unlock();
                    // The buffer is ours while it is out: render without holding the kit lock.
                    render(*src, frameNumber, data->data(), w, h, flip, mirror);
                    return SUCCESS;
                }
                wakeAt = std::min(deadline, due);
            }
        }
        // Tested after the attempt above, so a timeout of 0 still gets a frame that is already
        // due.
        if (Clock::now() >= deadline) return err(MOD_ID_VI, EN_ERR_TIMEOUT);
        // Woken by a release, a state change or the due time: look again.
        viCond().wait_until(lk, wakeAt);
    }
}

extern "C" ERRORTYPE AW_MPI_VI_ReleaseFrame(int pipe, int chn, VIDEO_FRAME_INFO_S* pFrame) {
    KIT_ENTER("AW_MPI_VI_ReleaseFrame", args({pipe, chn}));
    std::lock_guard<std::mutex> lk(mutex());
    VI_CHECK_CHN(pipe, chn);
    if (!pFrame) return err(MOD_ID_VI, EN_ERR_NULL_PTR);
    ViChn& c = pipes()[pipe].chns[chn];
    if (!c.created) return err(MOD_ID_VI, EN_ERR_UNEXIST);
    // The frame must come back to the channel it came from, once.
    if (pFrame->kitPipe != pipe || pFrame->kitChn != chn || pFrame->kitBufferId < 0 ||
        size_t(pFrame->kitBufferId) >= c.buffers.size())
        return err(MOD_ID_VI, EN_ERR_ILLEGAL_PARAM);
    ViBuffer& b = c.buffers[size_t(pFrame->kitBufferId)];
    // Three checks: the buffer must be out, the token must be from its latest hand-out, and the
    // address must match. A second release of the same frame fails on the first, or on the second
    // if the buffer has gone out again.
    if (!b.out || b.token != pFrame->kitToken || pFrame->virAddr[0] != b.data->data())
        return err(MOD_ID_VI, EN_ERR_ILLEGAL_PARAM);
    b.out = false;
    // A GetFrame that found no free buffer sleeps until its deadline, so it needs this signal to
    // notice the returned one.
    viCond().notify_all();
    return SUCCESS;
}

namespace mediakit_test {

namespace {
// Builds a new source and swaps it in instead of changing the old one, which a render may be
// reading without the kit lock. A pipe number out of range is ignored.
void setStill(int pipe, kit::Picture pic) {
    std::lock_guard<std::mutex> lk(kit::mutex());
    if (pipe < 0 || pipe >= VI_MAX_PIPES) return;
    auto src = std::make_shared<kit::ViSource>();
    src->explicitSource = true;
    src->kind = kit::ViSource::Still;
    src->still = std::move(pic);
    src->stalled = kit::sourceOf(pipe)->stalled;
    kit::sources()[pipe] = src;
}
}  // namespace

void setViSourcePattern(int pipe) {
    std::lock_guard<std::mutex> lk(kit::mutex());
    if (pipe < 0 || pipe >= VI_MAX_PIPES) return;
    auto src = std::make_shared<kit::ViSource>();
    // The kind stays at its default, Pattern. This flag is what makes the pattern win over the
    // simulation folder.
    src->explicitSource = true;
    src->stalled = kit::sourceOf(pipe)->stalled;
    kit::sources()[pipe] = src;
}

void setViSourceNv21(int pipe, int width, int height, const std::vector<uint8_t>& nv21) {
    // Input that is too small is ignored without a message; the conversion gets only a bare
    // pointer and so cannot check the length itself.
    if (width < 2 || height < 1 || (width & 1) || nv21.size() < kit::nv21Size(width, height)) return;
    setStill(pipe, kit::pictureFromNv21(width, height, nv21.data()));
}

void setViSourceLuma(int pipe, int width, int height, const std::vector<uint8_t>& luma) {
    if (width < 1 || height < 1 || luma.size() < size_t(width) * height) return;
    kit::Picture pic;
    pic.allocate(width, height);
    // Only the luma plane is written here; chroma stays as allocate leaves it.
    std::memcpy(pic.y.data(), luma.data(), size_t(width) * height);
    setStill(pipe, std::move(pic));
}

bool setViSourcePng(int pipe, const std::string& path) {
    std::vector<unsigned char> rgba;
    unsigned w = 0, h = 0;
    // Decoding happens before the kit lock is taken, so a large picture does not hold up other
    // calls.
    if (lodepng::decode(rgba, w, h, path, LCT_RGBA, 8) != 0 || w == 0 || h == 0) return false;
    setStill(pipe, kit::pictureFromRgba(int(w), int(h), rgba.data()));
    return true;
}

void setViSourceGenerator(int pipe, FrameGenerator generator) {
    std::lock_guard<std::mutex> lk(kit::mutex());
    // An empty function is refused here because render calls the generator without testing it.
    if (pipe < 0 || pipe >= VI_MAX_PIPES || !generator) return;
    auto src = std::make_shared<kit::ViSource>();
    src->explicitSource = true;
    src->kind = kit::ViSource::Generator;
    src->generator = std::move(generator);
    src->stalled = kit::sourceOf(pipe)->stalled;
    kit::sources()[pipe] = src;
}

void setViSourceStalled(int pipe, bool stalled) {
    std::lock_guard<std::mutex> lk(kit::mutex());
    if (pipe < 0 || pipe >= VI_MAX_PIPES) return;
    kit::sourceOf(pipe)->stalled = stalled;
    // Waiting callers look again at once. After a stall they get the current frame, since GetFrame
    // skips the grid positions that have passed.
    kit::viCond().notify_all();
}

int outstandingViFrames(int pipe, int chn) {
    std::lock_guard<std::mutex> lk(kit::mutex());
    if (pipe < 0 || pipe >= VI_MAX_PIPES || chn < 0 || chn >= VI_MAX_VIRCHNS) return 0;
    int n = 0;
    for (const auto& b : kit::pipes()[pipe].chns[chn].buffers) n += b.out ? 1 : 0;
    return n;
}

}  // namespace mediakit_test
