/* ION allocator: physically contiguous buffers. */
#ifndef ORV_ION_MEM_H
#define ORV_ION_MEM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct IonAllocAttr {
    uint32_t mLen;
    uint32_t mAlign;
    uint32_t mIonHeapType;
    uint32_t mbSupportCache;
} IonAllocAttr;

int ion_memOpen(void);
int ion_memClose(void);
/* NULL on failure (also while the media system is not initialised). */
void* ion_allocMem_extend(const IonAllocAttr* pAttr);
int ion_freeMem(void* vaddr);
uint32_t ion_getMemPhyAddr(void* vaddr);
int ion_flushCache(void* vaddr, uint32_t size);

#ifdef __cplusplus
}
#endif

#endif
