/* Media kit: audio encoder channels (G.711 A-law, AAC, MP3, PCM). */
#ifndef ORV_MPI_AENC_H
#define ORV_MPI_AENC_H

#include "mpi_aio.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AENC_MAX_CHNS 32

/* Channel attributes, 8 words. A bit rate of 0 lets the encoder choose. */
typedef struct AENC_CHN_ATTR_S {
    uint32_t Type;            /* PAYLOAD_TYPE_E: PT_G711A, PT_AAC, PT_MP3 or PT_LPCM */
    uint32_t sampleRate;      /* Hz; frames sent must carry the same rate */
    uint32_t channels;        /* 1 or 2; mono input is duplicated into both */
    uint32_t bitRate;         /* bit/s, 0 = the encoder's usual rate */
    uint32_t bitsPerSample;   /* 16 */
    uint32_t attachAACHeader; /* AAC only: 1 = an ADTS header in front of every frame */
    uint32_t reserved[2];
} AENC_CHN_ATTR_S;

/* One encoded frame, filled by GetStream. The bytes belong to the kit and stay
 * valid until the stream is released. */
typedef struct AUDIO_STREAM_S {
    uint8_t* pStream;
    uint32_t mLen;
    uint64_t mTimeStamp; /* microseconds, of the frame's first sample */
    uint32_t mId;
    uint32_t reserved;
} AUDIO_STREAM_S;

ERRORTYPE AW_MPI_AENC_CreateChn(int chn, const AENC_CHN_ATTR_S* pAttr);
ERRORTYPE AW_MPI_AENC_DestroyChn(int chn);
ERRORTYPE AW_MPI_AENC_ResetChn(int chn);
ERRORTYPE AW_MPI_AENC_RegisterCallback(int chn, const MPPCallbackInfo* pCallback);
ERRORTYPE AW_MPI_AENC_StartRecvPcm(int chn);
ERRORTYPE AW_MPI_AENC_StopRecvPcm(int chn);
/* Encodes a PCM frame (copied during the call); the same frame may go to
 * several channels. pAecFrame must be null. */
ERRORTYPE AW_MPI_AENC_SendFrame(int chn, const AUDIO_FRAME_S* pFrame, const AEC_FRAME_S* pAecFrame);
ERRORTYPE AW_MPI_AENC_GetStream(int chn, AUDIO_STREAM_S* pStream, int timeoutMs);
ERRORTYPE AW_MPI_AENC_ReleaseStream(int chn, AUDIO_STREAM_S* pStream);

#ifdef __cplusplus
}
#endif

#endif
