/* Media kit: video encoder channels (H.265). */
#ifndef ORV_MPI_VENC_H
#define ORV_MPI_VENC_H

#include "mpi_common.h"
#include "mpi_vi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VENC_MAX_CHNS 16

typedef enum VENC_RC_MODE_E {
    VENC_RC_MODE_H265VBR = 15,
} VENC_RC_MODE_E;

typedef enum VENC_GOP_MODE_E {
    VENC_GOPMODE_NORMALP = 0,
} VENC_GOP_MODE_E;

/* H.265 NAL unit types reported in a pack. */
typedef enum H265_NALU_TYPE_E {
    H265_NALU_TRAIL_R = 1,
    H265_NALU_IDR_W_RADL = 19,
} H265_NALU_TYPE_E;

/* Channel attributes, 188 bytes of 32-bit words, no pointers. */
typedef struct VENC_CHN_ATTR_S {
    uint32_t type; /* PAYLOAD_TYPE_E: 265 */
    uint32_t reserved0[3];
    uint32_t profile;     /* 0: Main */
    uint32_t h265Flags;   /* 1 */
    uint32_t picWidth;
    uint32_t picHeight;
    uint32_t reserved1[2];
    uint32_t level;       /* 30 x level number */
    uint32_t optionFlag;
    uint32_t optionWord;
    uint32_t intraInP;    /* intra blocks allowed in P frames */
    uint32_t reserved2;
    uint32_t idrInterval; /* frames; 0: the destination frame rate */
    uint32_t srcWidth;
    uint32_t srcHeight;
    uint32_t srcWord;     /* 4 */
    int32_t srcPixelFormat; /* PIXEL_FORMAT_E */
    uint32_t colorSpace;
    uint32_t rotate;
    uint32_t rcMode;      /* VENC_RC_MODE_E */
    uint32_t rcWord0;
    uint32_t rcWord1;
    uint32_t srcFrameRate;
    uint32_t dstFrameRate;
    uint32_t maxBitRate;  /* bit/s */
    uint32_t maxQp;
    uint32_t minQp;
    uint32_t movingThreshold;
    uint32_t quality;
    uint32_t reserved3[9];
    uint32_t gopMode;     /* VENC_GOP_MODE_E */
    uint32_t reserved4[4];
    uint32_t gopSize;     /* 0: the kit uses the IDR interval */
} VENC_CHN_ATTR_S;

typedef struct VENC_FRAME_RATE_S {
    int32_t srcFrameRate;
    int32_t dstFrameRate;
} VENC_FRAME_RATE_S;

/* One encoded picture: an Annex-B access unit with start codes. The second
 * part is used only when the kit's ring buffer wraps; the bytes are the
 * concatenation of part 0 and part 1. */
typedef struct VENC_PACK_S {
    uint8_t* addr0;
    uint32_t len0;
    uint8_t* addr1;
    uint32_t len1;
    uint64_t pts; /* microseconds */
    int32_t naluType; /* H265_NALU_TYPE_E: 19 for an IDR picture, else the slice type */
} VENC_PACK_S;

/* Filled by GetStream: packs points at kit-owned storage that stays valid
 * until ReleaseStream. */
typedef struct VENC_STREAM_S {
    VENC_PACK_S* packs;
    uint32_t packCount;
    uint32_t seq;
} VENC_STREAM_S;

/* Parameter-set header (VPS, SPS, PPS in Annex-B form). The bytes belong to
 * the kit and stay valid until the channel is destroyed. */
typedef struct VencHeaderData {
    uint8_t* pBuffer;
    uint32_t nLength;
} VencHeaderData;

ERRORTYPE AW_MPI_VENC_CreateChn(int chn, const VENC_CHN_ATTR_S* pAttr);
ERRORTYPE AW_MPI_VENC_DestroyChn(int chn);
ERRORTYPE AW_MPI_VENC_ResetChn(int chn);
ERRORTYPE AW_MPI_VENC_SetFrameRate(int chn, const VENC_FRAME_RATE_S* pRate);
ERRORTYPE AW_MPI_VENC_RegisterCallback(int chn, const MPPCallbackInfo* pCallback);
/* pParam must be NULL. */
ERRORTYPE AW_MPI_VENC_StartRecvPicEx(int chn, void* pParam);
ERRORTYPE AW_MPI_VENC_StopRecvPic(int chn);
ERRORTYPE AW_MPI_VENC_GetH264SpsPpsInfo(int chn, VencHeaderData* pHeader);
/* Copies the frame; never blocks. When the encoder is behind, frames are
 * dropped inside the kit (and counted) rather than refused. */
ERRORTYPE AW_MPI_VENC_SendFrame(int chn, const VIDEO_FRAME_INFO_S* pFrame, int timeoutMs);
ERRORTYPE AW_MPI_VENC_GetStream(int chn, VENC_STREAM_S* pStream, int timeoutMs);
ERRORTYPE AW_MPI_VENC_ReleaseStream(int chn, VENC_STREAM_S* pStream);

#ifdef __cplusplus
}
#endif

#endif
