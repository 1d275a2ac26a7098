/* Mixer-task and bit-blit requests on a given 2D graphics context, and a dump
 * of a picture record. Messages go to standard output. */
#ifndef ORV_AW_G2D_H
#define ORV_AW_G2D_H

#include "nna_g2d.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One mixer task of up to G2D_MAX_BATCH (source, destination) pairs. */
typedef struct G2dMixerTask {
    int32_t count;
    G2dPicture source[G2D_MAX_BATCH];
    G2dPicture destination[G2D_MAX_BATCH];
} G2dMixerTask;

typedef struct G2dBlit {
    G2dPicture source;
    G2dPicture destination;
    int32_t rotation;
} G2dBlit;

int AwG2dProcess(G2dContext* context, G2dMixerTask* task);
int AwG2dCopy(G2dContext* context, const G2dPicture* source, const G2dPicture* destination, int rotation);
void AwG2dDumpImage(const char* name, const G2dPicture* picture);

/* The picture record of a descriptor, whole, or cut to a rectangle. */
G2dPicture awG2dPictureOf(const ImageDescriptor* image, const G2dRect* clip);

#ifdef __cplusplus
}
#endif

#endif
