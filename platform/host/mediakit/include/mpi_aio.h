/* Media kit: records shared by audio input and audio output. */
#ifndef ORV_MPI_AIO_H
#define ORV_MPI_AIO_H

#include "mpi_common.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AIO_MAX_DEVS 1
#define AIO_MAX_CHNS 16

/* Audio device attributes, 28 words. */
typedef struct AIO_ATTR_S {
    uint32_t enSamplerate; /* word 0: Hz */
    uint32_t enBitwidth;   /* word 1: 1 = 16-bit */
    uint32_t reserved0[5];
    uint32_t u32ChnCnt;    /* word 7: 1 = mono */
    uint32_t reserved1[6];
    uint32_t bAgcEnable;   /* word 14 */
    float fAgcSampleRate;  /* word 15 */
    uint32_t agcFrameSamples; /* word 16 */
    uint32_t agcWord17;
    uint32_t agcGainLevel;    /* word 18 */
    uint32_t agcWord19;
    uint32_t reserved2[8];
} AIO_ATTR_S;

/* One frame of 16-bit PCM. */
typedef struct AUDIO_FRAME_S {
    uint32_t mSamplerate;
    uint32_t mBitwidth; /* 1 = 16-bit */
    uint32_t mSoundmode;
    void* mpAddr;
    uint64_t mTimeStamp;
    uint32_t mSeq;
    uint32_t mLen; /* bytes */
    uint32_t mId;
    uint32_t reserved[2];
} AUDIO_FRAME_S;

/* Echo-cancellation reference frame; the host kit takes none (pass null). */
typedef struct AEC_FRAME_S AEC_FRAME_S;

#ifdef __cplusplus
}
#endif

#endif
