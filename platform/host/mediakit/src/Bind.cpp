// Channel bindings: bookkeeping, and the routing table the encoders consult.
#include <vector>

#include "KitCore.h"

namespace kit {
namespace {

// Keeps a list of source-to-destination channel pairs that tells kit code where a source's output
// goes. Bind and UnBind edit it under mutex(), and boundDestination() looks a source up. A source
// has at most one destination, while several sources may share one.
struct Binding {
    MPP_CHN_S src;
    MPP_CHN_S dst;
};

std::vector<Binding>& bindings() {
    static std::vector<Binding>& b = *new std::vector<Binding>;
    return b;
}

// Two ends are the same channel only if module, device and channel number all match.
bool same(const MPP_CHN_S& a, const MPP_CHN_S& b) {
    return a.mModId == b.mModId && a.mDevId == b.mDevId && a.mChnId == b.mChnId;
}

// Accepts null because the call text is built before Bind and UnBind check their pointers.
std::string chnText(const MPP_CHN_S* c) {
    if (!c) return "null";
    return "{" + args({c->mModId, c->mDevId, c->mChnId}) + "}";
}

}  // namespace

void bindTeardownAll() { bindings().clear(); }

// Takes no lock, so hold mutex() around the call. dst may be null to ask only whether a binding
// exists.
bool boundDestination(const MPP_CHN_S& src, MPP_CHN_S* dst) {
    for (const Binding& b : bindings()) {
        if (same(b.src, src)) {
            if (dst) *dst = b.dst;
            return true;
        }
    }
    return false;
}

}  // namespace kit

using namespace kit;

extern "C" ERRORTYPE AW_MPI_SYS_Bind(const MPP_CHN_S* pSrc, const MPP_CHN_S* pDst) {
    KIT_ENTER("AW_MPI_SYS_Bind", chnText(pSrc) + "," + chnText(pDst));
    if (!pSrc || !pDst) return err(MOD_ID_SYS, EN_ERR_NULL_PTR);
    std::lock_guard<std::mutex> lk(mutex());
    if (!systemReady()) return err(MOD_ID_SYS, EN_ERR_SYS_NOTREADY);
    for (Binding& b : bindings()) {
        if (same(b.src, *pSrc)) {  // a new bind of the same source replaces the old one
            b.dst = *pDst;
            return SUCCESS;
        }
    }
    bindings().push_back(Binding{*pSrc, *pDst});
    return SUCCESS;
}

extern "C" ERRORTYPE AW_MPI_SYS_UnBind(const MPP_CHN_S* pSrc, const MPP_CHN_S* pDst) {
    KIT_ENTER("AW_MPI_SYS_UnBind", chnText(pSrc) + "," + chnText(pDst));
    if (!pSrc || !pDst) return err(MOD_ID_SYS, EN_ERR_NULL_PTR);
    std::lock_guard<std::mutex> lk(mutex());
    if (!systemReady()) return err(MOD_ID_SYS, EN_ERR_SYS_NOTREADY);
    auto& b = bindings();
    for (auto it = b.begin(); it != b.end(); ++it) {
        // Both ends must match. If A was bound to B and then to C, unbinding A from B returns
        // UNEXIST and leaves A bound to C.
        if (same(it->src, *pSrc) && same(it->dst, *pDst)) {
            b.erase(it);
            return SUCCESS;
        }
    }
    return err(MOD_ID_SYS, EN_ERR_UNEXIST);
}
