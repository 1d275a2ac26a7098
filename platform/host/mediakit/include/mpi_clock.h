/* Media kit: clock channels that pace audio output. */
#ifndef ORV_MPI_CLOCK_H
#define ORV_MPI_CLOCK_H

#include "mpi_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Declares a C interface to clock channels addressed by number: create with an attribute record,
   start, stop and destroy, each call returning an ERRORTYPE. */
#define CLOCK_MAX_CHNS 16

typedef struct CLOCK_CHN_ATTR_S {
    uint32_t nWaitMask;
    uint32_t reserved[7];
} CLOCK_CHN_ATTR_S;

ERRORTYPE AW_MPI_CLOCK_CreateChn(int chn, const CLOCK_CHN_ATTR_S* pAttr);
ERRORTYPE AW_MPI_CLOCK_DestroyChn(int chn);
ERRORTYPE AW_MPI_CLOCK_Start(int chn);
ERRORTYPE AW_MPI_CLOCK_Stop(int chn);

#ifdef __cplusplus
}
#endif

#endif
