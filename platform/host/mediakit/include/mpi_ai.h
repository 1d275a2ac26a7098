/* Media kit: audio input device and channels. */
#ifndef ORV_MPI_AI_H
#define ORV_MPI_AI_H

#include "mpi_aio.h"

#ifdef __cplusplus
extern "C" {
#endif

ERRORTYPE AW_MPI_AI_SetPubAttr(int dev, const AIO_ATTR_S* pAttr);
ERRORTYPE AW_MPI_AI_Enable(int dev);
ERRORTYPE AW_MPI_AI_Disable(int dev);
ERRORTYPE AW_MPI_AI_SetDevVolume(int dev, int volume);
ERRORTYPE AW_MPI_AI_CreateChn(int dev, int chn);
ERRORTYPE AW_MPI_AI_EnableChn(int dev, int chn);
ERRORTYPE AW_MPI_AI_DisableChn(int dev, int chn);
ERRORTYPE AW_MPI_AI_ResetChn(int dev, int chn);
ERRORTYPE AW_MPI_AI_DestroyChn(int dev, int chn);
/* Paced 16-bit PCM of an enabled channel; waits up to timeoutMs for the next
 * frame. pAecFrame must be null. */
ERRORTYPE AW_MPI_AI_GetFrame(int dev, int chn, AUDIO_FRAME_S* pFrame, AEC_FRAME_S* pAecFrame, int timeoutMs);
ERRORTYPE AW_MPI_AI_ReleaseFrame(int dev, int chn, AUDIO_FRAME_S* pFrame, AEC_FRAME_S* pAecFrame);

#ifdef __cplusplus
}
#endif

#endif
