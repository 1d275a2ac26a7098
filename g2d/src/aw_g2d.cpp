// Mixer-task and bit-blit requests on a caller's 2D graphics context.
#include "aw_g2d.h"

#include <sys/ioctl.h>

#include <cstdio>

// The image is read unchecked, so callers test it for null first. A clip is copied as given,
// without comparing it to the picture's size.
extern "C" G2dPicture awG2dPictureOf(const ImageDescriptor* image, const G2dRect* clip) {
    // Zeroes the record, so color, mode and, without a clip, the clip's origin are 0.
    G2dPicture p{};
    p.bbuff = 1;
    p.format = image->format;
    p.width = image->width;
    p.height = image->height;
    for (int i = 0; i < 3; ++i) p.phyAddr[i] = image->phyAddr[i];
    if (clip != nullptr) {
        p.clipX = clip->x;
        p.clipY = clip->y;
        p.clipWidth = clip->width;
        p.clipHeight = clip->height;
    } else {
        p.clipWidth = image->width;
        p.clipHeight = image->height;
    }
    p.alpha = 255;
    p.fd = -1;
    return p;
}

// Works on the context handed in, not on the process-wide one that nnaG2dOpen fills. Returns -1
// for a null argument or a refused request.
extern "C" int AwG2dProcess(G2dContext* context, G2dMixerTask* task) {
    if (context == nullptr || task == nullptr) return -1;
    if (ioctl(context->fd, G2D_CMD_MIXER_TASK, task) < 0) {
        std::printf("[%d][%s][%s]G2D_CMD_MIXER_TASK failure!\n", __LINE__, __FILE__, __func__);
        return -1;
    }
    return 0;
}

extern "C" int AwG2dCopy(G2dContext* context, const G2dPicture* source, const G2dPicture* destination,
                         int rotation) {
    // Checked before the pointers, so a bad angle is reported even when a picture is missing.
    // Angles such as -90 or 360 are refused, not normalised.
    if (rotation != 0 && rotation != 90 && rotation != 180 && rotation != 270) {
        std::printf("Not support rotate degree:%d\n", rotation);
        return -1;
    }
    if (context == nullptr || source == nullptr || destination == nullptr) return -1;
    // The request holds both records by value, as one block for the driver; the caller's records
    // stay untouched.
    G2dBlit request{*source, *destination, rotation};
    if (ioctl(context->fd, G2D_CMD_BITBLT_H, &request) < 0) {
        std::printf("[%d][%s][%s]G2D_CMD_BITBLT_H failure!\n", __LINE__, __FILE__, __func__);
        return -1;
    }
    return 0;
}

// A null picture prints nothing, a null name prints as empty text.
extern "C" void AwG2dDumpImage(const char* name, const G2dPicture* picture) {
    if (picture == nullptr) return;
    std::printf("\n%s--------", name != nullptr ? name : "");
    std::printf("\n bbuff :%d", picture->bbuff);
    std::printf("\n color :%d", int(picture->color));
    std::printf("\n format :%d", picture->format);
    std::printf("\n width :%d", int(picture->width));
    std::printf("\n height :%d", int(picture->height));
    for (int i = 0; i < 3; ++i) std::printf("\n addr[%d] :%u", i, picture->phyAddr[i]);
    std::printf("\n clip x :%d", picture->clipX);
    std::printf("\n clip y :%d", picture->clipY);
    std::printf("\n clip w :%d", int(picture->clipWidth));
    std::printf("\n clip h :%d", int(picture->clipHeight));
    std::printf("\n alpha :%d", picture->alpha);
    std::printf("\n mode :%d", picture->mode);
    std::printf("\n fd :%d\n", picture->fd);
    // Pushes the dump out at once, even when standard output is a pipe or a file and therefore
    // fully buffered.
    std::fflush(stdout);
}
