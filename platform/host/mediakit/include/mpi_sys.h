/* Media kit: the media system (start, stop, binding of channels). */
#ifndef ORV_MPI_SYS_H
#define ORV_MPI_SYS_H

#include "mpi_common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MPP_SYS_CONF_S {
    uint32_t nAlignWidth;
    char mkfcTmpDir[256]; /* empty: the kit uses "/tmp" */
} MPP_SYS_CONF_S;

ERRORTYPE AW_MPI_SYS_SetConf(const MPP_SYS_CONF_S* pConf);
ERRORTYPE AW_MPI_SYS_Init(void);
ERRORTYPE AW_MPI_SYS_Exit(void);
/* Routes the output of pSrc into pDst. A VENC or AENC channel bound to a MUX
 * group hands its output to the group instead of its GetStream queue; a
 * second bind of the same source replaces the first. */
ERRORTYPE AW_MPI_SYS_Bind(const MPP_CHN_S* pSrc, const MPP_CHN_S* pDst);
ERRORTYPE AW_MPI_SYS_UnBind(const MPP_CHN_S* pSrc, const MPP_CHN_S* pDst);

#ifdef __cplusplus
}
#endif

#endif
