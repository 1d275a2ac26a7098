// Image descriptors, ION buffers and the 2D graphics device wrappers.
#include "nna_g2d.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "DevicePaths.h"
#include "aw_g2d.h"
#include "ion_mem.h"

namespace {

// The open device, shared by the whole process (one user at a time).
G2dContext* g2dContext = nullptr;

// The caller passes its own name, so the message shows which public function failed rather than
// this helper.
int blit(const G2dPicture& source, const G2dPicture& destination, int rotation, const char* function) {
    G2dBlit request{source, destination, rotation};
    // Without an open device the descriptor is -1; ioctl then fails and the caller gets the same
    // message and -1 as for a refused request.
    const int fd = g2dContext != nullptr ? g2dContext->fd : -1;
    if (ioctl(fd, G2D_CMD_BITBLT_H, &request) < 0) {
        std::printf("[%d][%s][%s]G2D_CMD_BITBLT_H failure!\n", __LINE__, __FILE__, function);
        return -1;
    }
    return 0;
}

int mix(G2dMixerTask& task, const char* function) {
    const int fd = g2dContext != nullptr ? g2dContext->fd : -1;
    if (ioctl(fd, G2D_CMD_MIXER_TASK, &task) < 0) {
        std::printf("[%d][%s][%s]G2D_CMD_MIXER_TASK failure!\n", __LINE__, __FILE__, function);
        return -1;
    }
    return 0;
}

// r and b are the byte offsets of red and blue within a pixel; green is at offset 1 in both
// orders. Rows are taken as packed, without padding.
int toGrey(const uint8_t* pixels, uint8_t* grey, int32_t width, int32_t height, int r, int b) {
    if (pixels == nullptr || grey == nullptr || width <= 0 || height <= 0) return 1;
    const size_t n = size_t(width) * size_t(height);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* p = pixels + 3 * i;
        // The weights add up to 256, so white stays 255 and no clamp is needed. Pure red gives 77
        // * 255 = 19635, shifted down to 76.
        grey[i] = uint8_t((77u * p[r] + 150u * p[1] + 29u * p[b]) >> 8);
    }
    return 0;
}

inline uint8_t clampByte(int v) {
    return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
}

}  // namespace

// Size, format and addresses are written before the checks, so a refused call has changed the
// descriptor too. Callers must go by the result, not by the valid field.
extern "C" int ivaFillImage(ImageDescriptor* image, const IonBuffer* buffer, uint32_t width, uint32_t height,
                            int32_t format) {
    if (image == nullptr || buffer == nullptr) return FILL_IMAGE_BUFFER_TOO_SMALL;
    image->valid = 1;
    image->width = width;
    image->height = height;
    image->format = format;
    // Every plane starts at the buffer's beginning; only the 4:2:0 formats move the second and
    // third further down.
    for (int i = 0; i < 3; ++i) {
        image->phyAddr[i] = buffer->phyAddr;
        image->virAddr[i] = buffer->virAddr;
    }
    // Computed in 64 bits: 65536 x 65536 would wrap to 0 in 32 bits and pass the size check.
    const uint64_t pixels = uint64_t(width) * height;
    uint64_t need = 0;
    uint32_t components = 0;
    switch (format) {
        case IMAGE_FORMAT_Y8:
            need = pixels;
            components = 1;
            break;
        case IMAGE_FORMAT_YUV420_A:
        case IMAGE_FORMAT_YUV420_B:
        case IMAGE_FORMAT_YUV420_C:
            need = 3 * pixels / 2;
            components = 3;
            break;
        case IMAGE_FORMAT_RGB24_A:
        case IMAGE_FORMAT_RGB24_B:
            need = 3 * pixels;
            components = 3;
            break;
        case IMAGE_FORMAT_ARGB32_A:
        case IMAGE_FORMAT_ARGB32_B:
        case IMAGE_FORMAT_ARGB32_C:
        case IMAGE_FORMAT_ARGB32_D:
            need = 4 * pixels;
            components = 4;
            break;
        default:
            return FILL_IMAGE_UNSUPPORTED_FORMAT;
    }
    if (buffer->size < need) return FILL_IMAGE_BUFFER_TOO_SMALL;
    image->components = components;
    // Three components fit both 24-bit RGB and 4:2:0. Only 4:2:0 needs less than three bytes a
    // pixel, so RGB keeps its single start address.
    if (components == 3 && need < 3 * pixels) {
        // 4:2:0: the chroma lies after the luma plane in the same buffer.
        image->phyAddr[1] = buffer->phyAddr + uint32_t(pixels);
        // For 1920 x 1080 the second plane starts at 2073600 and the third at 2073600 + 518400 =
        // 2592000.
        image->phyAddr[2] = image->phyAddr[1] + uint32_t(pixels / 4);
        image->virAddr[1] = buffer->virAddr + pixels;
        image->virAddr[2] = image->virAddr[1] + pixels / 4;
    }
    return FILL_IMAGE_OK;
}

// The caller sets size beforehand. On failure both addresses are cleared, so a later ionBufferFree
// or ionBufferFlush does not touch a stale address.
extern "C" int ionBufferAlloc(IonBuffer* buffer) {
    if (buffer == nullptr) return -1;
    IonAllocAttr attr{};
    attr.mLen = buffer->size;
    attr.mAlign = 4096;
    attr.mIonHeapType = 3;
    attr.mbSupportCache = 0;
    void* address = ion_allocMem_extend(&attr);
    if (address == nullptr) {
        buffer->virAddr = nullptr;
        buffer->phyAddr = 0;
        return -1;
    }
    buffer->virAddr = static_cast<uint8_t*>(address);
    buffer->phyAddr = ion_getMemPhyAddr(address);
    buffer->flag = 0;
    return 0;
}

extern "C" void ionBufferFree(IonBuffer* buffer) {
    if (buffer == nullptr || buffer->virAddr == nullptr) return;
    ion_freeMem(buffer->virAddr);
    // Makes a second free do nothing. The size stays, so the same record can be allocated again.
    buffer->virAddr = nullptr;
    buffer->phyAddr = 0;
}

extern "C" int ionBufferFlush(IonBuffer* buffer) {
    if (buffer == nullptr || buffer->virAddr == nullptr) return -1;
    return ion_flushCache(buffer->virAddr, buffer->size);
}

extern "C" int ionDeviceOpen(void) {
    return ion_memOpen();
}

extern "C" int ionDeviceClose(void) {
    return ion_memClose();
}

// Opening again succeeds without counting users, so a single nnaG2dClose shuts the device for
// everyone. Nothing here locks the shared context; callers must keep to one user at a time.
extern "C" int nnaG2dOpen(void) {
    if (g2dContext != nullptr) return 0;
    const int fd = ::open(orv::devicePath("/dev/g2d").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::printf("open g2d device fail!");
        std::printf("\nNNA g2d open failed.");
        std::fflush(stdout);
        return -1;
    }
    g2dContext = static_cast<G2dContext*>(std::calloc(1, sizeof(G2dContext)));
    if (g2dContext == nullptr) {
        ::close(fd);
        return -1;
    }
    g2dContext->fd = fd;
    return 0;
}

extern "C" void nnaG2dClose(void) {
    if (g2dContext == nullptr) return;
    ::close(g2dContext->fd);
    std::free(g2dContext);
    // Lets nnaG2dOpen open the device afresh, and keeps blit and mix from reading the freed
    // context.
    g2dContext = nullptr;
}

extern "C" int nna_g2d_frame_cpy(const ImageDescriptor* src, const ImageDescriptor* dst, int rotation) {
    if (rotation != 0 && rotation != 90 && rotation != 180 && rotation != 270) {
        std::printf("Not support rotate degree:%d only[0,90,180,270]\n", rotation);
        return -1;
    }
    if (src == nullptr || dst == nullptr) return -1;
    return blit(awG2dPictureOf(src, nullptr), awG2dPictureOf(dst, nullptr), rotation, __func__);
}

// 23 items go out as batches of 10, 10 and 3. A failure stops the work, but batches already
// submitted stay done. A count of 0 succeeds without touching the device.
extern "C" int nna_g2d_frame_resize(const ImageDescriptor* src, const G2dResizeItem* items, int count) {
    if (src == nullptr || (items == nullptr && count > 0)) return -1;
    for (int start = 0; start < count; start += G2D_MAX_BATCH) {
        G2dMixerTask task{};
        task.count = count - start < G2D_MAX_BATCH ? count - start : G2D_MAX_BATCH;
        for (int i = 0; i < task.count; ++i) {
            const G2dResizeItem& item = items[start + i];
            // Returns before this batch is submitted, so none of its items are drawn.
            if (item.target == nullptr) return -1;
            task.source[i] = awG2dPictureOf(src, &item.source);
            task.destination[i] = awG2dPictureOf(item.target, nullptr);
        }
        if (mix(task, __func__) != 0) return -1;
    }
    return 0;
}

extern "C" int nna_g2d_crop_list(const ImageDescriptor* src, const G2dRect* rects, int count,
                                 const ImageDescriptor* dst) {
    // dst must point to at least count descriptors, one for each rectangle. More than ten
    // rectangles are refused before any work, so at most one batch is submitted.
    if (src == nullptr || dst == nullptr || (rects == nullptr && count > 0) || count > G2D_MAX_BATCH) return -1;
    for (int start = 0; start < count; start += G2D_MAX_BATCH) {
        G2dMixerTask task{};
        task.count = count - start < G2D_MAX_BATCH ? count - start : G2D_MAX_BATCH;
        for (int i = 0; i < task.count; ++i) {
            task.source[i] = awG2dPictureOf(src, &rects[start + i]);
            task.destination[i] = awG2dPictureOf(&dst[start + i], nullptr);
        }
        if (mix(task, __func__) != 0) return -1;
    }
    return 0;
}

extern "C" int nna_rgb_to_grey(const uint8_t* rgb, uint8_t* grey, int32_t width, int32_t height) {
    return toGrey(rgb, grey, width, height, 0, 2);
}

extern "C" int nna_bgr_to_grey(const uint8_t* bgr, uint8_t* grey, int32_t width, int32_t height) {
    // Blue comes first here, so the offsets of red and blue swap places.
    return toGrey(bgr, grey, width, height, 2, 0);
}

// dst must hold all three planes, with the chroma sizes rounded up: a 5 x 3 picture takes 15 + 6 +
// 6 = 27 bytes.
extern "C" int nna_rgb_to_i420(const ImageDescriptor* src, uint8_t* dst) {
    if (src == nullptr || src->virAddr[0] == nullptr || dst == nullptr) return 1;
    const int w = int(src->width);
    const int h = int(src->height);
    const int cw = (w + 1) / 2;
    const int ch = (h + 1) / 2;
    const uint8_t* rgb = src->virAddr[0];
    uint8_t* yPlane = dst;
    uint8_t* uPlane = dst + size_t(w) * size_t(h);
    uint8_t* vPlane = uPlane + size_t(cw) * size_t(ch);
    auto px = [&](int x, int y) { return rgb + 3 * (size_t(y) * size_t(w) + size_t(x)); };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint8_t* p = px(x, y);
            // Black gives 16 and white (56100 + 128 >> 8) + 16 = 235, the limited luma range.
            yPlane[size_t(y) * size_t(w) + size_t(x)] =
                clampByte(((66 * p[0] + 129 * p[1] + 25 * p[2] + 128) >> 8) + 16);
        }
    for (int j = 0; j < ch; ++j)
        for (int i = 0; i < cw; ++i) {
            // Takes one pixel, without averaging its neighbours. Column 2 * i stays inside the row
            // for odd widths as well: width 5 samples columns 0, 2 and 4.
            const uint8_t* pu = px(2 * i, 2 * j);
            // An odd height has no odd row below its last even row: use the last row.
            const uint8_t* pv = px(2 * i, 2 * j + 1 < h ? 2 * j + 1 : h - 1);
            // The weights add up to 0, here and for V, so any grey pixel gives 128. Pure blue
            // gives (28688 >> 8) + 128 = 240.
            uPlane[size_t(j) * size_t(cw) + size_t(i)] =
                clampByte(((-38 * pu[0] - 74 * pu[1] + 112 * pu[2] + 128) >> 8) + 128);
            vPlane[size_t(j) * size_t(cw) + size_t(i)] =
                clampByte(((112 * pv[0] - 94 * pv[1] - 18 * pv[2] + 128) >> 8) + 128);
        }
    return 0;
}
