// Clock channels: bookkeeping only.
#include "KitCore.h"
#include "mpi_clock.h"

namespace kit {
namespace {

// Remembers for each clock channel whether it exists and whether it is started, and checks the
// order of calls; no time is kept. A channel is created, started, stopped and destroyed, with the
// flags in one table guarded by mutex().
struct ClockChn {
    bool created = false;
    bool started = false;
};

// Never freed, so clocks released during process exit still find their entry.
ClockChn* clocks() {
    static ClockChn* const c = new ClockChn[CLOCK_MAX_CHNS];
    return c;
}

}  // namespace

// Call with mutex() held; it resets running clocks too, without a stop.
void clockTeardownAll() {
    for (int i = 0; i < CLOCK_MAX_CHNS; ++i) clocks()[i] = ClockChn{};
}

}  // namespace kit

using namespace kit;

// Holds return statements, so it belongs directly in an API function, after the lock. Readiness is
// reported ahead of a bad channel number.
#define CLOCK_CHECK(chn)                                                           \
    if (!systemReady()) return err(MOD_ID_CLOCK, EN_ERR_SYS_NOTREADY);             \
    if ((chn) < 0 || (chn) >= CLOCK_MAX_CHNS) return err(MOD_ID_CLOCK, EN_ERR_INVALID_CHNID)

extern "C" ERRORTYPE AW_MPI_CLOCK_CreateChn(int chn, const CLOCK_CHN_ATTR_S* pAttr) {
    KIT_ENTER("AW_MPI_CLOCK_CreateChn", args({chn, pAttr ? (long long)pAttr->nWaitMask : -1}));
    std::lock_guard<std::mutex> lk(mutex());
    CLOCK_CHECK(chn);
    if (!pAttr) return err(MOD_ID_CLOCK, EN_ERR_NULL_PTR);
    if (clocks()[chn].created) return err(MOD_ID_CLOCK, EN_ERR_EXIST);
    // The attributes must be present, but their values are not kept.
    clocks()[chn].created = true;
    return SUCCESS;
}

extern "C" ERRORTYPE AW_MPI_CLOCK_DestroyChn(int chn) {
    KIT_ENTER("AW_MPI_CLOCK_DestroyChn", args({chn}));
    std::lock_guard<std::mutex> lk(mutex());
    CLOCK_CHECK(chn);
    if (!clocks()[chn].created) return err(MOD_ID_CLOCK, EN_ERR_UNEXIST);
    // Resets the started flag as well, so a running clock can be destroyed without a stop, and a
    // new one under this number begins stopped.
    clocks()[chn] = ClockChn{};
    return SUCCESS;
}

extern "C" ERRORTYPE AW_MPI_CLOCK_Start(int chn) {
    KIT_ENTER("AW_MPI_CLOCK_Start", args({chn}));
    std::lock_guard<std::mutex> lk(mutex());
    CLOCK_CHECK(chn);
    if (!clocks()[chn].created) return err(MOD_ID_CLOCK, EN_ERR_UNEXIST);
    if (clocks()[chn].started) return err(MOD_ID_CLOCK, EN_ERR_BUSY);
    clocks()[chn].started = true;
    return SUCCESS;
}

extern "C" ERRORTYPE AW_MPI_CLOCK_Stop(int chn) {
    KIT_ENTER("AW_MPI_CLOCK_Stop", args({chn}));
    std::lock_guard<std::mutex> lk(mutex());
    CLOCK_CHECK(chn);
    if (!clocks()[chn].created) return err(MOD_ID_CLOCK, EN_ERR_UNEXIST);
    // Stopping a clock that never started (its start failed) is harmless.
    clocks()[chn].started = false;
    return SUCCESS;
}
