// Image signal processor: init/run/stop/exit states and a light level tests set.
#include <cstdlib>

#include "HostSim.h"
#include "KitCore.h"
#include "mediakit_test.h"
#include "mpi_isp.h"

namespace kit {
namespace {

// Checks that the image processor is initialised, run, stopped and exited in that order, and
// reports a light level while it runs. The state is a single instance guarded by mutex(), and 0 is
// the only valid id. The level comes from the host simulation if that supplies one, otherwise from
// the stored value.
struct IspState {
    bool initialised = false;
    bool running = false;
    int32_t light = 500;  // daylight until a test says otherwise
};

// Lives until the process ends, so it can still be used during static destruction.
IspState& isp() {
    static IspState& s = *new IspState;
    return s;
}

}  // namespace

// Call with mutex() held. The light level is left alone, so a value set by a test survives a
// system restart.
void ispTeardownAll() {
    isp().initialised = false;
    isp().running = false;
}

}  // namespace kit

using namespace kit;

extern "C" int ispKitInit(void) {
    KIT_ENTER("ispKitInit", "");
    std::lock_guard<std::mutex> lk(mutex());
    if (!systemReady()) return err(MOD_ID_ISP, EN_ERR_SYS_NOTREADY);
    if (isp().initialised) return err(MOD_ID_ISP, EN_ERR_EXIST);
    isp().initialised = true;
    return SUCCESS;
}

extern "C" int ispKitRun(int ispId) {
    KIT_ENTER("ispKitRun", args({ispId}));
    std::lock_guard<std::mutex> lk(mutex());
    if (!systemReady()) return err(MOD_ID_ISP, EN_ERR_SYS_NOTREADY);
    if (ispId != 0) return err(MOD_ID_ISP, EN_ERR_INVALID_DEVID);
    // Running needs an earlier init, and a stop returns to this state, so run may follow stop
    // without another init.
    if (!isp().initialised) return err(MOD_ID_ISP, EN_ERR_NOT_CONFIG);
    if (isp().running) return err(MOD_ID_ISP, EN_ERR_BUSY);
    isp().running = true;
    return SUCCESS;
}

extern "C" int ispKitStop(int ispId) {
    KIT_ENTER("ispKitStop", args({ispId}));
    std::lock_guard<std::mutex> lk(mutex());
    if (!systemReady()) return err(MOD_ID_ISP, EN_ERR_SYS_NOTREADY);
    if (ispId != 0) return err(MOD_ID_ISP, EN_ERR_INVALID_DEVID);
    if (!isp().running) return err(MOD_ID_ISP, EN_ERR_NOT_PERM);
    isp().running = false;
    return SUCCESS;
}

extern "C" int ispKitExit(void) {
    KIT_ENTER("ispKitExit", "");
    std::lock_guard<std::mutex> lk(mutex());
    if (!systemReady()) return err(MOD_ID_ISP, EN_ERR_SYS_NOTREADY);
    // A running processor has to be stopped before it can exit.
    if (!isp().initialised || isp().running) return err(MOD_ID_ISP, EN_ERR_NOT_PERM);
    isp().initialised = false;
    return SUCCESS;
}

extern "C" int ispKitGetLightValue(int ispId) {
    KIT_ENTER("ispKitGetLightValue", args({ispId}));
    std::lock_guard<std::mutex> lk(mutex());
    // Every refusal is a plain -1 here, not a kit error code, since the return value carries the
    // level.
    if (ispId != 0 || !systemReady() || !isp().running) return -1;
    if (orv_host_sim::enabled()) {
        const std::string level = orv_host_sim::text("light");
        // A simulated level wins over setLightValue(); text that does not begin with a number
        // reads as 0. Empty text falls back to the stored level.
        if (!level.empty()) return std::atoi(level.c_str());
    }
    return isp().light;
}

namespace mediakit_test {
// Works in any state, even before init; the value shows once the processor is running.
void setLightValue(int32_t level) {
    std::lock_guard<std::mutex> lk(kit::mutex());
    kit::isp().light = level;
}
}  // namespace mediakit_test
