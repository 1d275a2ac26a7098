/* Media kit: audio output device and channels. */
#ifndef ORV_MPI_AO_H
#define ORV_MPI_AO_H

#include "mpi_aio.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Event sent to an output channel's callback once a frame has been played. */
#define MPP_EVENT_RELEASE_AUDIO_BUFFER 6

ERRORTYPE AW_MPI_AO_SetPubAttr(int dev, const AIO_ATTR_S* pAttr);
/* Enables the device too when it is not enabled yet. */
ERRORTYPE AW_MPI_AO_EnableChn(int dev, int chn);
ERRORTYPE AW_MPI_AO_DisableChn(int dev, int chn);
ERRORTYPE AW_MPI_AO_Disable(int dev);
ERRORTYPE AW_MPI_AO_SetDevVolume(int dev, int volume);
ERRORTYPE AW_MPI_AO_RegisterCallback(int dev, int chn, const MPPCallbackInfo* pCallback);
ERRORTYPE AW_MPI_AO_StartChn(int dev, int chn);
ERRORTYPE AW_MPI_AO_StopChn(int dev, int chn);
/* Queues a PCM frame on a started channel (samples copied during the call).
 * It is played at real-time pace; then the channel's callback gets
 * MPP_EVENT_RELEASE_AUDIO_BUFFER with a record holding the frame's fields. A
 * refused frame gets no event. Stopping the channel drops queued frames. */
ERRORTYPE AW_MPI_AO_SendFrame(int dev, int chn, const AUDIO_FRAME_S* pFrame);

#ifdef __cplusplus
}
#endif

#endif
