/* Grey images and the small image operations beneath the motion measure.
 * Plain C-style functions; failed preconditions are assertions. */
#ifndef ORV_IMGPROC_H
#define ORV_IMGPROC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One byte a pixel, row after row; stride is in pixels and equals the width. */
typedef struct IvaImage {
    uint8_t* data;
    int32_t width;
    int32_t height;
    int32_t stride;
} IvaImage;

/* Four-byte and two-byte pixel images, zero-filled on creation. */
typedef struct IvaImage32 {
    int32_t* data;
    int32_t width;
    int32_t height;
} IvaImage32;

typedef struct IvaImage16 {
    int16_t* data;
    int32_t width;
    int32_t height;
} IvaImage16;

/* Rectangle of interest: corners included. */
typedef struct IvaRect {
    int16_t x0;
    int16_t y0;
    int16_t x1;
    int16_t y1;
} IvaRect;

/* Allocates width x height x 4 bytes (the motion routines use one byte a pixel
 * of it) and returns width x height; 0 when the record is missing, the size is
 * not positive or the allocation fails. */
int32_t ivaCreateImage(IvaImage* image, int32_t width, int32_t height);
void ivaReleaseImage(IvaImage* image);

int32_t ivaCreateImage32(IvaImage32* image, int32_t width, int32_t height);
void ivaReleaseImage32(IvaImage32* image);
int32_t ivaCreateImage16(IvaImage16* image, int32_t width, int32_t height);
void ivaReleaseImage16(IvaImage16* image);

/* Per byte |image1 - image2| into the difference image. */
void ivaAbsdiff(const IvaImage* pImage1, const IvaImage* pImage2, IvaImage* pdiffImage);
/* value where the input is above threshold, else 0. */
void ivaThreshold(const IvaImage* piImage, IvaImage* poImage, int32_t threshold, uint8_t value);
/* 3 x 3 erosion: value where the pixel and its 8 neighbours are all non-zero,
 * else 0 (the border is 0). With a work image the result is built there first,
 * so input and output may be the same image; without one they must differ. */
void ivaErode(const IvaImage* piImage, IvaImage* poImage, IvaImage* ptImage, uint8_t value);
/* Pixels equal to value in rows y0..y1 (inclusive) and columns x0 up to x1
 * (exclusive); the rectangle is cut to the image. */
int32_t ivaGetForgroundPixCount(const IvaImage* pImage, const IvaRect* rect, uint8_t value);
/* For each pixel at least 2 from the border: bit set where the neighbour is
 * greater than or equal to the centre; bit 7 upper-left, 6 upper, 5
 * upper-right, 4 left, 3 right, 2 lower-left, 1 lower, 0 lower-right. Other
 * pixels are 0. */
void ivaLocalBinaryPattern(const IvaImage32* piImage, IvaImage* poImage);
/* Squared Sobel gradient magnitude gx^2 + gy^2 of each interior pixel; the
 * border is 0. */
void ivaSobelMagnitude(const IvaImage* piImage, IvaImage32* poImage);

#ifdef __cplusplus
}
#endif

#endif
