/* Media kit: the muxer of event clips. A group takes the output of the
 * encoder channels bound to it (AW_MPI_SYS_Bind to {MOD_ID_MUX, 0, group});
 * each channel of the group writes that output into the file descriptors the
 * caller hands over, cutting a new file when the current one reaches its
 * maximum duration. The kit never opens or closes those descriptors. */
#ifndef ORV_MPI_MUX_H
#define ORV_MPI_MUX_H

#include "mpi_common.h"
#include "mpi_venc.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MUX_MAX_GRPS 8
#define MUX_MAX_CHNS 4

/* Events of a group's callback; the event data points at the int32_t id of
 * the muxer channel concerned. Both come on a thread of the kit. */
typedef enum MUX_EVENT_E {
    /* The current file nears its maximum duration: answer with
     * AW_MPI_MUX_SwitchFd (a descriptor, or -1 for none), from inside the
     * callback or soon after. */
    MPP_EVENT_NEED_NEXT_FD = 9,
    /* A file is complete (cut, or the channel was destroyed); the kit no
     * longer touches its descriptor. */
    MPP_EVENT_RECORD_DONE = 10,
} MUX_EVENT_E;

typedef enum MEDIA_FILE_FORMAT_E {
    MEDIA_FILE_FORMAT_MP4 = 0,
    MEDIA_FILE_FORMAT_TS = 1,
} MEDIA_FILE_FORMAT_E;

/* Group attributes, 13 words. */
typedef struct MUX_GRP_ATTR_S {
    int32_t videoHeight;
    int32_t videoWidth;
    int32_t videoFrameRate;   /* frames per second x 1000 */
    int32_t reserved0[2];
    int32_t videoEncodeType;  /* PAYLOAD_TYPE_E: PT_H265; 0 = no video */
    int32_t reserved1;
    int32_t audioChannels;
    int32_t audioBitsPerSample;
    int32_t audioSamplesPerFrame;
    int32_t audioSampleRate;
    int32_t audioEncodeType;  /* PAYLOAD_TYPE_E: PT_AAC (ADTS frames), PT_G711A, PT_LPCM, PT_MP3; 0 = no audio */
    int32_t reserved2;
} MUX_GRP_ATTR_S;

/* Channel attributes, 48 bytes. */
typedef struct MUX_CHN_ATTR_S {
    int32_t muxChnId;
    int32_t mediaFileFormat;  /* MEDIA_FILE_FORMAT_E */
    int64_t maxFileDuration;  /* milliseconds; 0 = one file, never cut */
    int32_t reserved0[4];
    int32_t writeMode;        /* 2: buffered writes (the only mode of the host kit) */
    int32_t reserved1[3];
} MUX_CHN_ATTR_S;

ERRORTYPE AW_MPI_MUX_CreateGrp(int grp, const MUX_GRP_ATTR_S* pAttr);
/* Ends the group's channels (their files are completed without events) and
 * the group. flag is kept for the caller's records. Never call it from the
 * group's own callback. */
ERRORTYPE AW_MPI_MUX_DestroyGrpEx(int grp, int flag);
ERRORTYPE AW_MPI_MUX_RegisterCallback(int grp, const MPPCallbackInfo* pCallback);
/* The video parameter sets (Annex-B) put in front of every key frame. */
ERRORTYPE AW_MPI_MUX_SetH264SpsPpsInfo(int grp, const VencHeaderData* pHeader);
/* Bound encoder output is taken only while the group runs. */
ERRORTYPE AW_MPI_MUX_StartGrp(int grp);
ERRORTYPE AW_MPI_MUX_StopGrp(int grp);
/* A channel writing into fd from the next video key frame on. */
ERRORTYPE AW_MPI_MUX_CreateChn(int grp, int chn, const MUX_CHN_ATTR_S* pAttr, int fd);
/* The file to continue in at the next cut (-1: none, the current file goes
 * on). eventChn is the channel id that came with the event. */
ERRORTYPE AW_MPI_MUX_SwitchFd(int grp, int chn, int fd, int eventChn);
/* Completes the current file (reported with MPP_EVENT_RECORD_DONE on a kit
 * thread) and removes the channel. */
ERRORTYPE AW_MPI_MUX_DestroyChnEx(int grp, int chn, int flag);

#ifdef __cplusplus
}
#endif

#endif
