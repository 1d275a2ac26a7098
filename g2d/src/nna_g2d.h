/* Image descriptors over contiguous buffers, ION buffer routines, and the 2D
 * graphics device wrappers with the colour conversions kept next to them.
 * Plain C-style functions with integer results. */
#ifndef ORV_NNA_G2D_H
#define ORV_NNA_G2D_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Pixel formats of the 2D graphics device that an image descriptor may carry. */
enum {
    IMAGE_FORMAT_ARGB32_A = 2, /* 4 bytes a pixel */
    IMAGE_FORMAT_ARGB32_B = 3,
    IMAGE_FORMAT_ARGB32_C = 6,
    IMAGE_FORMAT_ARGB32_D = 7,
    IMAGE_FORMAT_RGB24_A = 8, /* 3 bytes a pixel */
    IMAGE_FORMAT_RGB24_B = 9,
    IMAGE_FORMAT_YUV420_A = 40, /* 1.5 bytes a pixel, chroma after the luma */
    IMAGE_FORMAT_YUV420_B = 41,
    IMAGE_FORMAT_YUV420_C = 42,
    IMAGE_FORMAT_Y8 = 48 /* one 8-bit luma plane */
};

/* ivaFillImage results. */
enum { FILL_IMAGE_OK = 0, FILL_IMAGE_BUFFER_TOO_SMALL = 1, FILL_IMAGE_UNSUPPORTED_FORMAT = 2 };

/* A physically contiguous buffer: virtual and physical address, size, flag (0). */
typedef struct IonBuffer {
    uint8_t* virAddr;
    uint32_t phyAddr;
    uint32_t size;
    uint32_t flag;
} IonBuffer;

/* An image laid over a buffer, plane by plane. */
typedef struct ImageDescriptor {
    uint32_t valid; /* 1 once filled */
    uint32_t components;
    uint32_t width;
    uint32_t height;
    int32_t format;
    uint32_t phyAddr[3];
    uint8_t* virAddr[3];
} ImageDescriptor;

/* 0 on success, 1 when the buffer is too small for the picture (components
 * left unset), 2 for a format not listed above. */
int ivaFillImage(ImageDescriptor* image, const IonBuffer* buffer, uint32_t width, uint32_t height, int32_t format);

/* Allocates buffer->size bytes (aligned to 4096, not cached); 0, or -1 when the
 * allocation failed. The media system must be up (it opens the ION device). */
int ionBufferAlloc(IonBuffer* buffer);
void ionBufferFree(IonBuffer* buffer);
int ionBufferFlush(IonBuffer* buffer);
int ionDeviceOpen(void);
int ionDeviceClose(void);

/* ---- 2D graphics device ("/dev/g2d"). Messages go to standard output. */

/* A picture as the device's requests carry it (this system's own layout). */
typedef struct G2dPicture {
    int32_t bbuff;
    uint32_t color;
    int32_t format;
    uint32_t width;
    uint32_t height;
    uint32_t phyAddr[3];
    int32_t clipX;
    int32_t clipY;
    uint32_t clipWidth;
    uint32_t clipHeight;
    int32_t alpha;
    int32_t mode;
    int32_t fd;
} G2dPicture;

typedef struct G2dRect {
    int32_t x;
    int32_t y;
    uint32_t width;
    uint32_t height;
} G2dRect;

/* One scaling job: the source region and where it goes. */
typedef struct G2dResizeItem {
    G2dRect source;
    const ImageDescriptor* target;
} G2dResizeItem;

enum { G2D_CMD_BITBLT_H = 85, G2D_CMD_MIXER_TASK = 95, G2D_MAX_BATCH = 10 };

/* A G2D context: the open device. */
typedef struct G2dContext {
    int fd;
} G2dContext;

/* Opens the device into the process-wide context; 0, or -1 with
 * "open g2d device fail!" and "\nNNA g2d open failed." printed. */
int nnaG2dOpen(void);
void nnaG2dClose(void);

/* Copies src into dst rotated by 0, 90, 180 or 270 degrees; 0 or -1. */
int nna_g2d_frame_cpy(const ImageDescriptor* src, const ImageDescriptor* dst, int rotation);
/* Scales each region of src into its target, in batches of at most 10. */
int nna_g2d_frame_resize(const ImageDescriptor* src, const G2dResizeItem* items, int count);
/* Crops up to ten rectangles of src into the consecutive pictures of dst. */
int nna_g2d_crop_list(const ImageDescriptor* src, const G2dRect* rects, int count, const ImageDescriptor* dst);

/* 8-bit grey = (77 R + 150 G + 29 B) / 256 from 3-byte pixels; 1 when a
 * buffer is missing. */
int nna_rgb_to_grey(const uint8_t* rgb, uint8_t* grey, int32_t width, int32_t height);
int nna_bgr_to_grey(const uint8_t* bgr, uint8_t* grey, int32_t width, int32_t height);
/* BT.601 conversion of 3-byte R, G, B pixels (src->virAddr[0], src->width x
 * src->height) into three-plane 4:2:0 at dst: the Y plane, then U, then V,
 * each chroma plane (width + 1) / 2 x (height + 1) / 2, sampled at the even
 * columns, U from the even rows and V from the odd rows. 1 when src is
 * missing. */
int nna_rgb_to_i420(const ImageDescriptor* src, uint8_t* dst);

#ifdef __cplusplus
}
#endif

#endif
