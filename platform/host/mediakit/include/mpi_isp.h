/* Media kit: the image signal processor. */
#ifndef ORV_MPI_ISP_H
#define ORV_MPI_ISP_H

#include "mpi_common.h"

#ifdef __cplusplus
extern "C" {
#endif

int ispKitInit(void);
int ispKitRun(int isp);
int ispKitStop(int isp);
int ispKitExit(void);
/* Scene light level of a running processor (larger is brighter); -1 when
 * the processor is not running. */
int ispKitGetLightValue(int isp);

#ifdef __cplusplus
}
#endif

#endif
