// Audio input: device and channel states.
#include "AudioKit.h"
#include "KitCore.h"
#include "mpi_ai.h"

namespace kit {
namespace {

// Tracks which audio input devices and channels are set up; no samples pass through here. A device
// needs attributes before it can be enabled, and a channel can be created only on an enabled
// device and enabled only once created. On the way down, a device refuses to be disabled while a
// channel on it still exists. aiChannelRate() reads the result for other kit code. All of this
// state sits in one table guarded by mutex(), which the API functions take themselves and the two
// kit functions expect to be held.
struct AiChn {
    bool created = false;
    bool enabled = false;
};

// Attributes outlive a disable, so a device can be enabled again without a new SetPubAttr;
// aiTeardownAll() is what clears them.
struct AiDev {
    bool attrSet = false;
    bool enabled = false;
    AIO_ATTR_S attr{};
    int volume = 0;
    AiChn chns[AIO_MAX_CHNS];
};

// Allocated on first use and never freed, so a call made during static destruction still finds the
// table.
AiDev* aiDevs() {
    static AiDev* const d = new AiDev[AIO_MAX_DEVS];
    return d;
}

}  // namespace

// Call with mutex() held. Channels go together with their device, whatever state they are in.
void aiTeardownAll() {
    for (int i = 0; i < AIO_MAX_DEVS; ++i) aiDevs()[i] = AiDev{};
}

// Needs both the device and the channel enabled. On false, *rate is left untouched; rate may be
// null when only the state matters.
bool aiChannelRate(int dev, int chn, uint32_t* rate) {
    if (!systemReady() || dev < 0 || dev >= AIO_MAX_DEVS || chn < 0 || chn >= AIO_MAX_CHNS) return false;
    const AiDev& d = aiDevs()[dev];
    if (!d.enabled || !d.chns[chn].enabled) return false;
    if (rate) *rate = d.attr.enSamplerate;
    return true;
}

}  // namespace kit

using namespace kit;

// Expands to statements that return from the calling function, so use it as a statement of its
// own, after taking mutex(). Readiness is tested first: before the system starts, even a bad
// device number reports NOTREADY.
#define AI_CHECK_DEV(dev)                                                     \
    if (!systemReady()) return err(MOD_ID_AI, EN_ERR_SYS_NOTREADY);           \
    if ((dev) < 0 || (dev) >= AIO_MAX_DEVS) return err(MOD_ID_AI, EN_ERR_INVALID_DEVID)
#define AI_CHECK_CHN(dev, chn) \
    AI_CHECK_DEV(dev);         \
    if ((chn) < 0 || (chn) >= AIO_MAX_CHNS) return err(MOD_ID_AI, EN_ERR_INVALID_CHNID)

extern "C" ERRORTYPE AW_MPI_AI_SetPubAttr(int dev, const AIO_ATTR_S* pAttr) {
    KIT_ENTER("AW_MPI_AI_SetPubAttr", args({dev, pAttr ? (long long)pAttr->enSamplerate : -1}));
    std::lock_guard<std::mutex> lk(mutex());
    AI_CHECK_DEV(dev);
    if (!pAttr) return err(MOD_ID_AI, EN_ERR_NULL_PTR);
    // Checked before anything is stored, so a refused call leaves the earlier attributes in force.
    if (pAttr->enSamplerate == 0 || pAttr->enBitwidth != 1) return err(MOD_ID_AI, EN_ERR_ILLEGAL_PARAM);
    AiDev& d = aiDevs()[dev];
    // Every acquire repeats the device set-up; an enabled device keeps its rate.
    if (d.enabled && d.attr.enSamplerate != pAttr->enSamplerate) return err(MOD_ID_AI, EN_ERR_NOT_PERM);
    d.attr = *pAttr;
    d.attrSet = true;
    return SUCCESS;
}

extern "C" ERRORTYPE AW_MPI_AI_Enable(int dev) {
    KIT_ENTER("AW_MPI_AI_Enable", args({dev}));
    std::lock_guard<std::mutex> lk(mutex());
    AI_CHECK_DEV(dev);
    AiDev& d = aiDevs()[dev];
    if (!d.attrSet) return err(MOD_ID_AI, EN_ERR_NOT_CONFIG);
    // Enabling an enabled device succeeds again, unlike creating a channel twice.
    d.enabled = true;
    return SUCCESS;
}

extern "C" ERRORTYPE AW_MPI_AI_Disable(int dev) {
    KIT_ENTER("AW_MPI_AI_Disable", args({dev}));
    std::lock_guard<std::mutex> lk(mutex());
    AI_CHECK_DEV(dev);
    AiDev& d = aiDevs()[dev];
    if (!d.enabled) return err(MOD_ID_AI, EN_ERR_NOT_PERM);
    // A created channel blocks the disable even when it is not enabled, so destroy the channels
    // first.
    for (const AiChn& c : d.chns)
        if (c.created) return err(MOD_ID_AI, EN_ERR_BUSY);
    d.enabled = false;
    return SUCCESS;
}

extern "C" ERRORTYPE AW_MPI_AI_SetDevVolume(int dev, int volume) {
    KIT_ENTER("AW_MPI_AI_SetDevVolume", args({dev, volume}));
    std::lock_guard<std::mutex> lk(mutex());
    AI_CHECK_DEV(dev);
    if (!aiDevs()[dev].enabled) return err(MOD_ID_AI, EN_ERR_NOT_PERM);
    aiDevs()[dev].volume = volume;
    return SUCCESS;
}

extern "C" ERRORTYPE AW_MPI_AI_CreateChn(int dev, int chn) {
    KIT_ENTER("AW_MPI_AI_CreateChn", args({dev, chn}));
    std::lock_guard<std::mutex> lk(mutex());
    AI_CHECK_CHN(dev, chn);
    AiDev& d = aiDevs()[dev];
    if (!d.enabled) return err(MOD_ID_AI, EN_ERR_NOT_PERM);
    if (d.chns[chn].created) return err(MOD_ID_AI, EN_ERR_EXIST);
    d.chns[chn].created = true;
    return SUCCESS;
}

extern "C" ERRORTYPE AW_MPI_AI_EnableChn(int dev, int chn) {
    KIT_ENTER("AW_MPI_AI_EnableChn", args({dev, chn}));
    std::lock_guard<std::mutex> lk(mutex());
    AI_CHECK_CHN(dev, chn);
    AiChn& c = aiDevs()[dev].chns[chn];
    if (!c.created) return err(MOD_ID_AI, EN_ERR_UNEXIST);
    c.enabled = true;
    return SUCCESS;
}

extern "C" ERRORTYPE AW_MPI_AI_DisableChn(int dev, int chn) {
    KIT_ENTER("AW_MPI_AI_DisableChn", args({dev, chn}));
    std::lock_guard<std::mutex> lk(mutex());
    AI_CHECK_CHN(dev, chn);
    AiChn& c = aiDevs()[dev].chns[chn];
    if (!c.created) return err(MOD_ID_AI, EN_ERR_UNEXIST);
    c.enabled = false;
    return SUCCESS;
}

extern "C" ERRORTYPE AW_MPI_AI_ResetChn(int dev, int chn) {
    KIT_ENTER("AW_MPI_AI_ResetChn", args({dev, chn}));
    std::lock_guard<std::mutex> lk(mutex());
    AI_CHECK_CHN(dev, chn);
    AiChn& c = aiDevs()[dev].chns[chn];
    if (!c.created) return err(MOD_ID_AI, EN_ERR_UNEXIST);
    // Only the order is checked: a reset has to come after DisableChn and before DestroyChn, and
    // it changes no state.
    if (c.enabled) return err(MOD_ID_AI, EN_ERR_NOT_PERM);
    return SUCCESS;
}

extern "C" ERRORTYPE AW_MPI_AI_DestroyChn(int dev, int chn) {
    KIT_ENTER("AW_MPI_AI_DestroyChn", args({dev, chn}));
    std::lock_guard<std::mutex> lk(mutex());
    AI_CHECK_CHN(dev, chn);
    AiChn& c = aiDevs()[dev].chns[chn];
    if (!c.created) return err(MOD_ID_AI, EN_ERR_UNEXIST);
    // Clears the enabled flag too, so a channel created again under this number starts disabled.
    c = AiChn{};
    return SUCCESS;
}
