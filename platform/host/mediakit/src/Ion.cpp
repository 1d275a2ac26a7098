// ION allocator: aligned heap memory with made-up physical addresses.
#include <cstdlib>
#include <map>

#include "KitCore.h"
#include "ion_mem.h"
#include "mediakit_test.h"

namespace kit {
namespace {

// Hands out aligned heap blocks and gives each a range of invented physical addresses, so that
// callers can translate pointers as they would on a device. A map from start address to block,
// guarded by mutex(), serves the free, translate and flush calls. Allocation depends on the system
// being ready, not on the open count.
struct IonBlock {
    uint32_t size;
    uint32_t phys;
};

struct IonState {
    int opens = 0;
    std::map<void*, IonBlock> blocks;
    uint32_t nextPhys = 0x40000000u;
};

// Never destroyed, like the device it stands for: a user released during static
// destruction (the daemon's control object, made before its first ION buffer was
// taken) must still find the allocator.
IonState& ion() {
    static IonState* s = new IonState;
    return *s;
}

}  // namespace

// Call with mutex() held. Pointers still held by callers dangle afterwards; nextPhys is not
// rewound, so new blocks do not restart at the first address.
void ionTeardownAll() {
    for (auto& b : ion().blocks) std::free(b.first);
    ion().blocks.clear();
    ion().opens = 0;
}

}  // namespace kit

using namespace kit;

extern "C" int ion_memOpen(void) {
    KIT_ENTER("ion_memOpen", "");
    std::lock_guard<std::mutex> lk(mutex());
    ++ion().opens;
    return 0;
}

extern "C" int ion_memClose(void) {
    KIT_ENTER("ion_memClose", "");
    std::lock_guard<std::mutex> lk(mutex());
    if (ion().opens == 0) return -1;
    --ion().opens;
    return 0;
}

extern "C" void* ion_allocMem_extend(const IonAllocAttr* pAttr) {
    // The function returns a pointer, so an injected fault becomes nullptr whatever its code.
    if (kit::watched() &&
        kit::enter("ion_allocMem_extend", pAttr ? args({pAttr->mLen, pAttr->mAlign, pAttr->mIonHeapType,
                                                        pAttr->mbSupportCache})
                                                : "null") != 0)
        return nullptr;
    if (!pAttr || pAttr->mLen == 0) return nullptr;
    std::lock_guard<std::mutex> lk(mutex());
    // The system's start opens the ION device: allocating before it is an ordering bug.
    if (!systemReady()) return nullptr;
    // Alignments below 16, zero included, become 4096. Others must be powers of two: 24 is refused
    // because 24 & 23 is 16.
    size_t align = pAttr->mAlign >= 16 ? pAttr->mAlign : 4096;
    if ((align & (align - 1)) != 0) return nullptr;
    // aligned_alloc wants a multiple of the alignment: 5000 bytes at 4096 become 8192.
    size_t size = (pAttr->mLen + align - 1) / align * align;
    void* p = std::aligned_alloc(align, size);
    if (!p) return nullptr;
    // The block records the requested length, not the rounded one, so lookups beyond byte 5000 of
    // that example fail.
    IonBlock b{pAttr->mLen, ion().nextPhys};
    ion().nextPhys += static_cast<uint32_t>(size);
    ion().blocks[p] = b;
    return p;
}

extern "C" int ion_freeMem(void* vaddr) {
    KIT_ENTER("ion_freeMem", "");
    std::lock_guard<std::mutex> lk(mutex());
    auto it = ion().blocks.find(vaddr);
    // Only the start address of a block can be freed; an address inside one, or null, gives -1.
    if (it == ion().blocks.end()) return -1;
    std::free(vaddr);
    ion().blocks.erase(it);
    return 0;
}

extern "C" uint32_t ion_getMemPhyAddr(void* vaddr) {
    if (kit::watched()) kit::enter("ion_getMemPhyAddr", "");
    std::lock_guard<std::mutex> lk(mutex());
    // Finds the first block starting after vaddr, then steps back to the one that may contain it.
    // A vaddr 0x100 into a block at 0x40000000 yields 0x40000100; 0 means no block holds it.
    auto it = ion().blocks.upper_bound(vaddr);
    if (it == ion().blocks.begin()) return 0;
    --it;
    uintptr_t off = reinterpret_cast<uintptr_t>(vaddr) - reinterpret_cast<uintptr_t>(it->first);
    if (off >= it->second.size) return 0;
    return it->second.phys + static_cast<uint32_t>(off);
}

extern "C" int ion_flushCache(void* vaddr, uint32_t size) {
    KIT_ENTER("ion_flushCache", args({size}));
    std::lock_guard<std::mutex> lk(mutex());
    auto it = ion().blocks.upper_bound(vaddr);
    if (it == ion().blocks.begin()) return -1;
    --it;
    uintptr_t off = reinterpret_cast<uintptr_t>(vaddr) - reinterpret_cast<uintptr_t>(it->first);
    // The range may end exactly at the block's length: in a block of 5000, offset 4000 takes 1000
    // bytes but not 1001. Nothing is flushed; only the range is checked.
    if (off + size > it->second.size) return -1;
    return 0;
}

namespace mediakit_test {
size_t ionAllocations() {
    std::lock_guard<std::mutex> lk(kit::mutex());
    return kit::ion().blocks.size();
}
}  // namespace mediakit_test
