// Audio output: device and channel states, the registered callbacks.
#include "AudioKit.h"
#include "KitCore.h"
#include "mpi_ao.h"

namespace kit {
namespace {

// Tracks the state of audio output devices and channels, and holds the callback registered for
// each channel. Attributes come first, then a channel is enabled, given its callback and started;
// it must be stopped before it can be disabled, and a device can be disabled only when none of its
// channels is enabled. Other kit code takes a snapshot of a channel through aoChannelInfo(). The
// table is guarded by mutex(), and only the stop also reaches into the output path, through
// aoOutputStop().
struct AoChn {
    bool enabled = false;
    bool started = false;
    MPPCallbackInfo callback{};
};

struct AoDev {
    bool attrSet = false;
    bool enabled = false;
    AIO_ATTR_S attr{};
    int volume = 0;
    AoChn chns[AIO_MAX_CHNS];
};

// Built on first use and kept until the process ends, so late callers during exit still find it.
AoDev* aoDevs() {
    static AoDev* const d = new AoDev[AIO_MAX_DEVS];
    return d;
}

}  // namespace

// Call with mutex() held. This forgets callbacks and attributes as well, so the whole set-up has
// to be repeated afterwards.
void aoTeardownAll() {
    for (int i = 0; i < AIO_MAX_DEVS; ++i) aoDevs()[i] = AoDev{};
}

// Testing the channel is enough: enabling one also enables its device, and the device cannot be
// disabled while one is enabled. info may be null, and is not written on false.
bool aoChannelInfo(int dev, int chn, AoChannelInfo* info) {
    if (!systemReady() || dev < 0 || dev >= AIO_MAX_DEVS || chn < 0 || chn >= AIO_MAX_CHNS) return false;
    const AoDev& d = aoDevs()[dev];
    const AoChn& c = d.chns[chn];
    if (!c.enabled) return false;
    // The callback is copied out, so the caller can invoke it after releasing mutex().
    if (info) *info = AoChannelInfo{c.started, d.attr.enSamplerate, c.callback};
    return true;
}

}  // namespace kit

using namespace kit;

// Returns from the calling function on failure, so it has to be a full statement and run with
// mutex() held, as systemReady() takes no lock itself.
#define AO_CHECK_DEV(dev)                                                     \
    if (!systemReady()) return err(MOD_ID_AO, EN_ERR_SYS_NOTREADY);           \
    if ((dev) < 0 || (dev) >= AIO_MAX_DEVS) return err(MOD_ID_AO, EN_ERR_INVALID_DEVID)
#define AO_CHECK_CHN(dev, chn) \
    AO_CHECK_DEV(dev);         \
    if ((chn) < 0 || (chn) >= AIO_MAX_CHNS) return err(MOD_ID_AO, EN_ERR_INVALID_CHNID)

extern "C" ERRORTYPE AW_MPI_AO_SetPubAttr(int dev, const AIO_ATTR_S* pAttr) {
    KIT_ENTER("AW_MPI_AO_SetPubAttr", args({dev, pAttr ? (long long)pAttr->enSamplerate : -1}));
    std::lock_guard<std::mutex> lk(mutex());
    AO_CHECK_DEV(dev);
    if (!pAttr) return err(MOD_ID_AO, EN_ERR_NULL_PTR);
    if (pAttr->enSamplerate == 0 || pAttr->enBitwidth != 1) return err(MOD_ID_AO, EN_ERR_ILLEGAL_PARAM);
    AoDev& d = aoDevs()[dev];
    // While the device is enabled the rate is fixed: at 8000, another call with 8000 passes and
    // replaces the other attributes, but 16000 gets NOT_PERM.
    if (d.enabled && d.attr.enSamplerate != pAttr->enSamplerate) return err(MOD_ID_AO, EN_ERR_NOT_PERM);
    d.attr = *pAttr;
    d.attrSet = true;
    return SUCCESS;
}

extern "C" ERRORTYPE AW_MPI_AO_EnableChn(int dev, int chn) {
    KIT_ENTER("AW_MPI_AO_EnableChn", args({dev, chn}));
    std::lock_guard<std::mutex> lk(mutex());
    AO_CHECK_CHN(dev, chn);
    AoDev& d = aoDevs()[dev];
    if (!d.attrSet) return err(MOD_ID_AO, EN_ERR_NOT_CONFIG);
    // A second enable is an error here, which keeps a running channel's callback and started flag
    // from being disturbed.
    if (d.chns[chn].enabled) return err(MOD_ID_AO, EN_ERR_EXIST);
    d.enabled = true;  // the first channel brings the device up
    d.chns[chn].enabled = true;
    return SUCCESS;
}

extern "C" ERRORTYPE AW_MPI_AO_DisableChn(int dev, int chn) {
    KIT_ENTER("AW_MPI_AO_DisableChn", args({dev, chn}));
    std::lock_guard<std::mutex> lk(mutex());
    AO_CHECK_CHN(dev, chn);
    AoChn& c = aoDevs()[dev].chns[chn];
    if (!c.enabled) return err(MOD_ID_AO, EN_ERR_UNEXIST);
    if (c.started) return err(MOD_ID_AO, EN_ERR_BUSY);
    // The callback goes with the rest of the channel, so it must be registered again after the
    // next enable.
    c = AoChn{};
    return SUCCESS;
}

extern "C" ERRORTYPE AW_MPI_AO_Disable(int dev) {
    KIT_ENTER("AW_MPI_AO_Disable", args({dev}));
    std::lock_guard<std::mutex> lk(mutex());
    AO_CHECK_DEV(dev);
    AoDev& d = aoDevs()[dev];
    if (!d.enabled) return err(MOD_ID_AO, EN_ERR_NOT_PERM);
    for (const AoChn& c : d.chns)
        if (c.enabled) return err(MOD_ID_AO, EN_ERR_BUSY);
    // The attributes stay, so a later EnableChn can bring the device up again without SetPubAttr.
    d.enabled = false;
    return SUCCESS;
}

extern "C" ERRORTYPE AW_MPI_AO_SetDevVolume(int dev, int volume) {
    KIT_ENTER("AW_MPI_AO_SetDevVolume", args({dev, volume}));
    std::lock_guard<std::mutex> lk(mutex());
    AO_CHECK_DEV(dev);
    if (!aoDevs()[dev].enabled) return err(MOD_ID_AO, EN_ERR_NOT_PERM);
    aoDevs()[dev].volume = volume;
    return SUCCESS;
}

extern "C" ERRORTYPE AW_MPI_AO_RegisterCallback(int dev, int chn, const MPPCallbackInfo* pCallback) {
    KIT_ENTER("AW_MPI_AO_RegisterCallback", args({dev, chn}));
    std::lock_guard<std::mutex> lk(mutex());
    AO_CHECK_CHN(dev, chn);
    if (!pCallback) return err(MOD_ID_AO, EN_ERR_NULL_PTR);
    AoChn& c = aoDevs()[dev].chns[chn];
    // Registration needs an enabled channel, since disabling wipes the slot. A later registration
    // replaces the earlier one, even on a started channel.
    if (!c.enabled) return err(MOD_ID_AO, EN_ERR_UNEXIST);
    c.callback = *pCallback;
    return SUCCESS;
}

extern "C" ERRORTYPE AW_MPI_AO_StartChn(int dev, int chn) {
    KIT_ENTER("AW_MPI_AO_StartChn", args({dev, chn}));
    std::lock_guard<std::mutex> lk(mutex());
    AO_CHECK_CHN(dev, chn);
    AoChn& c = aoDevs()[dev].chns[chn];
    if (!c.enabled) return err(MOD_ID_AO, EN_ERR_UNEXIST);
    if (c.started) return err(MOD_ID_AO, EN_ERR_BUSY);
    c.started = true;
    return SUCCESS;
}

extern "C" ERRORTYPE AW_MPI_AO_StopChn(int dev, int chn) {
    KIT_ENTER("AW_MPI_AO_StopChn", args({dev, chn}));
    // Must come before the lock: aoOutputStop() waits for an event being delivered and is to be
    // called without mutex(), which is not recursive.
    aoOutputStop(dev, chn);  // queued frames go; no event follows the stop
    std::lock_guard<std::mutex> lk(mutex());
    AO_CHECK_CHN(dev, chn);
    AoChn& c = aoDevs()[dev].chns[chn];
    if (!c.enabled) return err(MOD_ID_AO, EN_ERR_UNEXIST);
    c.started = false;  // a channel whose start failed can still be stopped
    return SUCCESS;
}
