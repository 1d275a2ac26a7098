// Audio output: each channel plays its queued frames at real-time pace into a
// sink that tests read back, and reports every played frame to the channel's
// callback from a thread of its own.
#include "HostSim.h"
#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "AudioKit.h"
#include "KitCore.h"
#include "mediakit_audio_test.h"
#include "mpi_ao.h"

namespace kit {
namespace {

constexpr size_t kMaxQueued = 4;                  // frames a channel holds before refusing more
constexpr size_t kMaxSinkSamples = size_t(1) << 22;  // long runs keep only the latest ~4 M samples
constexpr size_t kMaxPlayedLog = 100000;

struct QueuedFrame {
    AUDIO_FRAME_S record{};  // a copy of the caller's record; handed to the callback
    std::vector<int16_t> samples;
    uint32_t rate = 0;
    MPPCallbackInfo callback{};
    Clock::time_point queued;
};

struct Sink {
    std::vector<int16_t> samples;
    std::vector<mediakit_test::AoPlayedFrame> played;
    int loseEvents = 0;
};

// One channel's player thread and queue.
struct Player {
    int dev = 0;
    int chn = 0;
    std::mutex mu;
    std::condition_variable cv;
    bool quit = false;
    std::deque<std::unique_ptr<QueuedFrame>> queue;
    Clock::time_point playhead{};
    std::thread thread;
};

struct AoAll {
    std::mutex mu;  // guards players and sinks; never held while a callback runs
    std::shared_ptr<Player> players[AIO_MAX_DEVS][AIO_MAX_CHNS];
    Sink sinks[AIO_MAX_DEVS][AIO_MAX_CHNS];
};

AoAll& ao() {
    static AoAll* a = new AoAll;  // lives until exit; player threads may finish late
    return *a;
}

bool validChn(int dev, int chn) { return dev >= 0 && dev < AIO_MAX_DEVS && chn >= 0 && chn < AIO_MAX_CHNS; }

void playLoop(std::shared_ptr<Player> p) {
    nameKitThread("kit ao");
    for (;;) {
        QueuedFrame* f;
        {
            std::unique_lock<std::mutex> lk(p->mu);
            p->cv.wait(lk, [&] { return p->quit || !p->queue.empty(); });
            if (p->quit) return;
            f = p->queue.front().get();
            const auto length = std::chrono::nanoseconds(int64_t(f->samples.size()) * 1000000000LL / f->rate);
            // Frames queued while another plays follow it without a gap.
            const auto start = std::max(f->queued, p->playhead);
            const auto end = start + length;
            p->playhead = end;
            // The device takes a frame's samples into its own buffer a little
            // before they have all been heard, and reports the frame done then, so
            // that a sender that waits for each report still plays without gaps.
            const auto taken = end - length / 4;
            p->cv.wait_until(lk, taken, [&] { return p->quit; });
            if (p->quit) return;
            lk.unlock();  // ao().mu is never taken under a player's lock
            bool report;
            {
                std::lock_guard<std::mutex> sl(ao().mu);
                Sink& s = ao().sinks[p->dev][p->chn];
                if (testTaps()) {
                    if (s.samples.size() + f->samples.size() > kMaxSinkSamples)
                        s.samples.erase(s.samples.begin(), s.samples.begin() + long(s.samples.size() / 2));
                    s.samples.insert(s.samples.end(), f->samples.begin(), f->samples.end());
                    if (s.played.size() >= kMaxPlayedLog) s.played.erase(s.played.begin());
                    s.played.push_back(mediakit_test::AoPlayedFrame{f->record.mId, f->record.mLen,
                                                                    f->record.mTimeStamp, start, end});
                }
                report = s.loseEvents == 0;
                if (!report) --s.loseEvents;
            }
            // Report without any kit lock held: the owner frees its frame in the
            // callback and may call into the kit from elsewhere meanwhile. Only
            // this thread pops the queue, so f stays valid.
            if (report && f->callback.callback) {
                MPP_CHN_S chn{MOD_ID_AO, p->dev, p->chn};
                f->callback.callback(f->callback.cookie, &chn, MPP_EVENT_RELEASE_AUDIO_BUFFER, &f->record);
            }
            lk.lock();
            p->queue.pop_front();
            p->cv.notify_all();
        }
    }
}

void stopPlayer(const std::shared_ptr<Player>& p) {
    {
        std::lock_guard<std::mutex> lk(p->mu);
        p->quit = true;
    }
    p->cv.notify_all();
    if (!p->thread.joinable()) return;
    // Joining waits for a callback in progress, so none runs after a stop.
    if (p->thread.get_id() == std::this_thread::get_id())
        p->thread.detach();  // a stop from inside the channel's own callback
    else
        p->thread.join();
}

}  // namespace

void aoOutputStop(int dev, int chn) {
    if (!validChn(dev, chn)) return;
    std::shared_ptr<Player> p;
    {
        std::lock_guard<std::mutex> lk(ao().mu);
        p = std::move(ao().players[dev][chn]);
        ao().players[dev][chn].reset();
    }
    if (p) stopPlayer(p);
}

void aoTeardownOutputs() {
    for (int d = 0; d < AIO_MAX_DEVS; ++d)
        for (int c = 0; c < AIO_MAX_CHNS; ++c) aoOutputStop(d, c);
}

void aoResetSinks() {
    std::lock_guard<std::mutex> lk(ao().mu);
    for (auto& dev : ao().sinks)
        for (Sink& s : dev) s = Sink{};
}

}  // namespace kit

using namespace kit;

extern "C" ERRORTYPE AW_MPI_AO_SendFrame(int dev, int chn, const AUDIO_FRAME_S* pFrame) {
    KIT_ENTER("AW_MPI_AO_SendFrame", args({dev, chn, pFrame ? (long long)pFrame->mId : -1}));
    AoChannelInfo info;
    {
        std::lock_guard<std::mutex> lk(mutex());
        if (!systemReady()) return err(MOD_ID_AO, EN_ERR_SYS_NOTREADY);
        if (dev < 0 || dev >= AIO_MAX_DEVS) return err(MOD_ID_AO, EN_ERR_INVALID_DEVID);
        if (chn < 0 || chn >= AIO_MAX_CHNS) return err(MOD_ID_AO, EN_ERR_INVALID_CHNID);
        if (!aoChannelInfo(dev, chn, &info)) return err(MOD_ID_AO, EN_ERR_UNEXIST);
    }
    if (!info.started) return err(MOD_ID_AO, EN_ERR_NOT_PERM);
    if (!pFrame || !pFrame->mpAddr) return err(MOD_ID_AO, EN_ERR_NULL_PTR);
    if (pFrame->mBitwidth != 1 || pFrame->mLen == 0 || (pFrame->mLen & 1) || pFrame->mLen > (1u << 20) ||
        pFrame->mSamplerate != info.rate || info.rate == 0)
        return err(MOD_ID_AO, EN_ERR_ILLEGAL_PARAM);

    auto f = std::make_unique<QueuedFrame>();
    f->record = *pFrame;
    f->record.mpAddr = nullptr;  // the caller's buffer may be gone by the time it is reported
    f->samples.resize(pFrame->mLen / 2);
    std::memcpy(f->samples.data(), pFrame->mpAddr, pFrame->mLen);
    f->rate = info.rate;
    f->callback = info.callback;
    orv_host_sim::recordAudioFrame(dev, chn, pFrame->mId, pFrame->mpAddr, pFrame->mLen);
    f->queued = Clock::now();

    std::shared_ptr<Player> p;
    {
        std::lock_guard<std::mutex> lk(ao().mu);
        p = ao().players[dev][chn];
        if (!p) {
            p = std::make_shared<Player>();
            p->dev = dev;
            p->chn = chn;
            p->thread = std::thread(playLoop, p);
            ao().players[dev][chn] = p;
        }
        // Queued under ao().mu, so a concurrent stop either sees this frame or
        // finds no player at all.
        std::lock_guard<std::mutex> pl(p->mu);
        if (p->quit) return err(MOD_ID_AO, EN_ERR_NOT_PERM);
        if (p->queue.size() >= kMaxQueued) return err(MOD_ID_AO, EN_ERR_BUF_FULL);
        p->queue.push_back(std::move(f));
    }
    p->cv.notify_all();
    return SUCCESS;
}

namespace mediakit_test {

std::vector<int16_t> aoSinkSamples(int dev, int chn) {
    if (!kit::validChn(dev, chn)) return {};
    std::lock_guard<std::mutex> lk(kit::ao().mu);
    return kit::ao().sinks[dev][chn].samples;
}

std::vector<AoPlayedFrame> aoPlayedFrames(int dev, int chn) {
    if (!kit::validChn(dev, chn)) return {};
    std::lock_guard<std::mutex> lk(kit::ao().mu);
    return kit::ao().sinks[dev][chn].played;
}

void clearAoSink(int dev, int chn) {
    if (!kit::validChn(dev, chn)) return;
    std::lock_guard<std::mutex> lk(kit::ao().mu);
    kit::ao().sinks[dev][chn].samples.clear();
    kit::ao().sinks[dev][chn].played.clear();
}

void loseAoFrameEvents(int dev, int chn, int count) {
    if (!kit::validChn(dev, chn)) return;
    std::lock_guard<std::mutex> lk(kit::ao().mu);
    kit::ao().sinks[dev][chn].loseEvents = std::max(count, 0);
}

size_t aoQueuedFrames(int dev, int chn) {
    if (!kit::validChn(dev, chn)) return 0;
    std::shared_ptr<kit::Player> p;
    {
        std::lock_guard<std::mutex> lk(kit::ao().mu);
        p = kit::ao().players[dev][chn];
    }
    if (!p) return 0;
    std::lock_guard<std::mutex> lk(p->mu);
    return p->queue.size();
}

}  // namespace mediakit_test
