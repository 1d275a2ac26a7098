/* Media kit: every public header of the kit. */
#ifndef ORV_MEDIAKIT_H
#define ORV_MEDIAKIT_H

#include "ion_mem.h"
#include "mpi_aenc.h"
#include "mpi_ai.h"
#include "mpi_ao.h"
#include "mpi_clock.h"
#include "mpi_common.h"
#include "mpi_isp.h"
#include "mpi_mux.h"
#include "mpi_region.h"
#include "mpi_sys.h"
#include "mpi_venc.h"
#include "mpi_vi.h"

#endif
