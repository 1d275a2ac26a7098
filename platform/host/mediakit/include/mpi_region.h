/* Media kit: overlay regions blended into the pictures of encoder channels. */
#ifndef ORV_MPI_REGION_H
#define ORV_MPI_REGION_H

#include "mpi_common.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RGN_HANDLE_MAX 1024

typedef uint32_t RGN_HANDLE;

typedef enum RGN_TYPE_E {
    OVERLAY_RGN = 0,
} RGN_TYPE_E;

typedef struct SIZE_S {
    uint32_t Width;
    uint32_t Height;
} SIZE_S;

typedef struct OVERLAY_ATTR_S {
    int32_t mPixelFmt; /* PIXEL_FORMAT_E: 10, ARGB8888 stored B,G,R,A */
    uint32_t mBgColor;
    SIZE_S mSize;
} OVERLAY_ATTR_S;

typedef struct RGN_ATTR_S {
    int32_t enType; /* RGN_TYPE_E */
    OVERLAY_ATTR_S overlay;
} RGN_ATTR_S;

/* Display attributes on one channel. Alpha values of 0 mean the bitmap's own
 * per-pixel alpha is used. */
typedef struct RGN_CHN_ATTR_S {
    int32_t bShow;
    int32_t enType;
    int32_t x;
    int32_t y;
    int32_t mFgAlpha;
    int32_t mBgAlpha;
    int32_t mLayer; /* higher layers are drawn on top */
    int32_t reserved[5];
} RGN_CHN_ATTR_S;

typedef struct BITMAP_S {
    int32_t mPixelFormat;
    uint32_t mWidth;
    uint32_t mHeight;
    void* mpData;
} BITMAP_S;

ERRORTYPE AW_MPI_RGN_Create(RGN_HANDLE handle, const RGN_ATTR_S* pAttr);
ERRORTYPE AW_MPI_RGN_Destroy(RGN_HANDLE handle);
/* Encoder channels are addressed {MOD_ID_VENC, any device, encoder channel}. */
ERRORTYPE AW_MPI_RGN_AttachToChn(RGN_HANDLE handle, const MPP_CHN_S* pChn, const RGN_CHN_ATTR_S* pAttr);
ERRORTYPE AW_MPI_RGN_DetachFromChn(RGN_HANDLE handle, const MPP_CHN_S* pChn);
ERRORTYPE AW_MPI_RGN_SetDisplayAttr(RGN_HANDLE handle, const MPP_CHN_S* pChn, const RGN_CHN_ATTR_S* pAttr);
/* Copies the pixels; they show from the next picture on. */
ERRORTYPE AW_MPI_RGN_SetBitMap(RGN_HANDLE handle, const BITMAP_S* pBitmap);
/* Bytes of a bitmap: w x h x 4 for ARGB8888, w x h x 2 for ARGB1555, else 0. */
uint32_t BITMAP_S_GetdataSize(const BITMAP_S* pBitmap);

#ifdef __cplusplus
}
#endif

#endif
