/* The motion measure: edge maps of consecutive grey pictures are compared and
 * the changed edge pixels counted. One process-wide context, used by one
 * thread at a time. */
#ifndef ORV_MOTION_H
#define ORV_MOTION_H

#include <stdint.h>

#include "imgproc.h"
#include "nna_g2d.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MotionContext {
    uint32_t width;
    uint32_t height;
    int32_t countThreshold;       /* changed pixels that must be exceeded */
    int32_t consecutiveThreshold; /* pictures in a row over the count before motion */
    int32_t edgeThreshold;        /* luma difference that makes an edge */
    IvaImage previousEdges;       /* edge map of the last analysed picture */
    IvaImage current;             /* the new picture, then its edge map */
    IvaImage changes;             /* work: new edge map, then its difference */
    IvaImage neighbourhood;       /* work */
    int32_t consecutiveCount;
    int32_t previousMean;
    int32_t primed;
} MotionContext;

/* Rectangle given to ivaMotionDetect; right and bottom are exclusive. */
typedef struct MotionRect {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
} MotionRect;

/* ---- on the process-wide context */
void ivaMotionInit(uint32_t width, uint32_t height);
void ivaMotionRelease(void);
/* 0: edge threshold 20, 1: 30; -1 for any other mode (nothing changes). */
int ivaMotionSetEdgeThreshold(int mode);
/* 0: count threshold 1, 1: 3, 2: 8; -1 for any other level. */
int ivaMotionSetSensitivity(int level);
/* result = 1 when the picture in plane 0 shows motion, else 0. Returns 0, or
 * -1 when the descriptor is missing or its size is not the context's. */
int ivaMotionDetect(const ImageDescriptor* image, MotionRect rect, int32_t* result);
/* The comparison's code path: 0 the portable one, 1 wide vectors (x86-64 with
 * AVX2). Both give the same bytes; the best the processor has is chosen at
 * start. Returns 0, or -1 for a path this processor lacks (nothing changes).
 * For tests and benchmarks. */
int ivaMotionSetCodePath(int path);
/* The process-wide context, for inspection. */
const MotionContext* ivaMotionContext(void);

/* ---- on a given context */
void ivaInitMotionContext(MotionContext* ctx, uint32_t width, uint32_t height);
void ivaReleaseMotionContext(MotionContext* ctx);
/* As the setters above; -2 for a missing context. */
int ivaMotionSetEdgeThresholdOf(MotionContext* ctx, int mode);
int ivaMotionSetSensitivityOf(MotionContext* ctx, int level);
/* 1 for motion, 0 otherwise. The picture must have the context's size. */
int ivaMotionProcess(MotionContext* ctx, const IvaImage* picture, const IvaRect* roi);
/* Edge map of ctx->current against ctx->previousEdges; returns the count of
 * changed pixels inside roi (0 for a too dark or too bright picture). */
int32_t ivaMotionCompare(MotionContext* ctx, const IvaRect* roi);
/* Priming edge map of piImage into poImage with edge threshold t. */
void detectEdge(const IvaImage* piImage, IvaImage* poImage, int32_t t);

#ifdef __cplusplus
}
#endif

#endif
