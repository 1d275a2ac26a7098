/* Media kit: video input pipes (Vipp) and their virtual channels. */
#ifndef ORV_MPI_VI_H
#define ORV_MPI_VI_H

#include "mpi_common.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VI_MAX_PIPES 4
#define VI_MAX_VIRCHNS 4

/* Multi-planar V4L2 pixel format, 192 bytes. */
typedef struct VI_PIX_FORMAT_S {
    uint32_t width;
    uint32_t height;
    uint32_t pixelformat; /* four-character code, first character in the lowest byte */
    uint32_t field;
    uint32_t colorspace;
    uint8_t rest[172];
} VI_PIX_FORMAT_S;

/* Pipe attributes, 228 bytes, no pointers (same layout everywhere). */
typedef struct VI_ATTR_S {
    uint32_t type;    /* V4L2 buffer type: 9, multi-planar capture */
    uint32_t memtype; /* V4L2 memory type: 1, mmap */
    VI_PIX_FORMAT_S format;
    uint32_t nbufs; /* frames in the pool of each virtual channel */
    uint32_t nplanes;
    uint32_t fps;
    uint32_t capturemode;
    uint32_t reserved[3];
} VI_ATTR_S;

#define VI_FOURCC(a, b, c, d) \
    ((uint32_t)(a) | ((uint32_t)(b) << 8) | ((uint32_t)(c) << 16) | ((uint32_t)(d) << 24))
#define VI_FOURCC_NV21 VI_FOURCC('N', 'M', '2', '1')
#define VI_FOURCC_LBC_2_0X VI_FOURCC('L', 'C', '2', '2')

/* One captured frame. Plane 0 is 8-bit luma with stride = width; plane 1 is
 * interleaved V,U at half resolution ((height + 1) / 2 rows of width bytes).
 * The frame stays valid and writable until it is released. */
typedef struct VIDEO_FRAME_INFO_S {
    uint32_t width;
    uint32_t height;
    int32_t pixelFormat; /* PIXEL_FORMAT_E */
    void* virAddr[3];
    uint32_t phyAddr[3];
    uint32_t stride[3];
    uint64_t pts; /* microseconds */
    uint32_t frameId;
    /* kit-private: where the frame came from */
    int32_t kitPipe;
    int32_t kitChn;
    int32_t kitBufferId;
    uint32_t kitToken;
} VIDEO_FRAME_INFO_S;

ERRORTYPE AW_MPI_VI_CreateVipp(int pipe);
ERRORTYPE AW_MPI_VI_SetVippAttr(int pipe, const VI_ATTR_S* pAttr);
ERRORTYPE AW_MPI_VI_GetVippAttr(int pipe, VI_ATTR_S* pAttr);
ERRORTYPE AW_MPI_VI_EnableVipp(int pipe);
ERRORTYPE AW_MPI_VI_DisableVipp(int pipe);
ERRORTYPE AW_MPI_VI_DestoryVipp(int pipe);
/* A virtual channel has its pipe's size and format; pAttr must be NULL. */
ERRORTYPE AW_MPI_VI_CreateVirChn(int pipe, int chn, void* pAttr);
ERRORTYPE AW_MPI_VI_EnableVirChn(int pipe, int chn);
ERRORTYPE AW_MPI_VI_DisableVirChn(int pipe, int chn);
ERRORTYPE AW_MPI_VI_DestoryVirChn(int pipe, int chn);
ERRORTYPE AW_MPI_VI_SetVippFlip(int pipe, int flip);
ERRORTYPE AW_MPI_VI_SetVippMirror(int pipe, int mirror);
/* Waits up to timeoutMs for the next frame (paced at the pipe's fps). */
ERRORTYPE AW_MPI_VI_GetFrame(int pipe, int chn, VIDEO_FRAME_INFO_S* pFrame, int timeoutMs);
ERRORTYPE AW_MPI_VI_ReleaseFrame(int pipe, int chn, VIDEO_FRAME_INFO_S* pFrame);

#ifdef __cplusplus
}
#endif

#endif
