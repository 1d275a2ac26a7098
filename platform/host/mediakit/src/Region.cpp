// Overlay regions: bookkeeping, bitmap copies and blending into NV21 pictures.
#include "Region.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "KitCore.h"
#include "Picture.h"
#include "mpi_region.h"

namespace kit {
namespace {

// One channel a region is drawn on. Position, layer, alpha and visibility belong to the
// attachment, so the same region can look different on each channel.
struct Attachment {
    MPP_CHN_S chn;
    RGN_CHN_ATTR_S attr;
};

// A region draws nothing until it has both a bitmap and a shown attachment; the two can be set in
// either order.
struct Region {
    RGN_ATTR_S attr{};
    std::shared_ptr<const RgnBitmap> bitmap;
    std::vector<Attachment> attachments;
};

// Never freed, so it stays usable while other static objects are destroyed at exit. The API
// functions and regionsForVenc take mutex() before touching it.
std::map<RGN_HANDLE, Region>& regions() {
    static std::map<RGN_HANDLE, Region>& r = *new std::map<RGN_HANDLE, Region>;
    return r;
}

bool sameChn(const MPP_CHN_S& a, const MPP_CHN_S& b) {
    // Encoder channels are addressed by channel number; the device is not used.
    if (a.mModId == MOD_ID_VENC && b.mModId == MOD_ID_VENC) return a.mChnId == b.mChnId;
    return a.mModId == b.mModId && a.mDevId == b.mDevId && a.mChnId == b.mChnId;
}

// The text is built before the API functions test their pointers, so null has to be handled here.
std::string chnText(const MPP_CHN_S* c) {
    if (!c) return "null";
    return "{" + args({c->mModId, c->mDevId, c->mChnId}) + "}";
}

std::string chnAttrText(const RGN_CHN_ATTR_S* a) {
    if (!a) return "null";
    return "{" + args({a->bShow, a->enType, a->x, a->y, a->mFgAlpha, a->mBgAlpha, a->mLayer}) + "}";
}

}  // namespace

void rgnTeardownAll() { regions().clear(); }

// Takes a snapshot: attributes are copied and bitmaps shared, so the caller can blend after the
// kit lock is released, even if a region is changed or destroyed meanwhile.
std::vector<RegionDraw> regionsForVenc(int chn) {
    std::vector<RegionDraw> out;
    std::lock_guard<std::mutex> lk(mutex());
    for (const auto& entry : regions()) {
        const Region& r = entry.second;
        if (!r.bitmap) continue;
        for (const Attachment& a : r.attachments) {
            if (a.chn.mModId != MOD_ID_VENC || a.chn.mChnId != chn || !a.attr.bShow) continue;
            out.push_back(RegionDraw{a.attr.x, a.attr.y, a.attr.mLayer, a.attr.mFgAlpha, r.bitmap});
        }
    }
    // The stable sort keeps regions of equal layer in the map's handle order, so the higher handle
    // is painted on top.
    std::stable_sort(out.begin(), out.end(),
                     [](const RegionDraw& l, const RegionDraw& r) { return l.layer < r.layer; });
    return out;
}

// Paints in list order, so later entries cover earlier ones. The picture is changed in place.
void blendRegions(uint8_t* nv21, int w, int h, const std::vector<RegionDraw>& list) {
    uint8_t* vu = nv21 + size_t(w) * h;
    for (const RegionDraw& d : list) {
        const RgnBitmap& bmp = *d.bitmap;
        // The visible part is half-open, x0 up to but not including x1. A 64 wide bitmap at x =
        // -10 gives x0 = 0 and x1 = 54, and picture column 0 shows bitmap column 10.
        const int x0 = std::max(0, d.x), y0 = std::max(0, d.y);
        const int x1 = std::min(w, d.x + bmp.width), y1 = std::min(h, d.y + bmp.height);
        if (x0 >= x1 || y0 >= y1) continue;
        // Alpha 0 in the display attributes means the bitmap's own per-pixel alpha.
        const int global = d.fgAlpha > 0 ? std::min(d.fgAlpha, 255) : 255;
        // Combines the pixel's alpha with the region's: 128 and 128 give 64. Outside the clipped
        // area it returns 0, which the chroma loop relies on where a 2x2 block straddles an edge.
        auto alphaAt = [&](int x, int y) -> int {
            if (x < x0 || x >= x1 || y < y0 || y >= y1) return 0;
            return bmp.bgra[4 * (size_t(y - d.y) * bmp.width + (x - d.x)) + 3] * global / 255;
        };
        // Has no bounds test of its own, so call it only where alphaAt gave a non-zero value.
        auto pixelAt = [&](int x, int y) -> const uint8_t* {
            return bmp.bgra.data() + 4 * (size_t(y - d.y) * bmp.width + (x - d.x));
        };
        for (int y = y0; y < y1; ++y) {
            uint8_t* row = nv21 + size_t(y) * w;
            for (int x = x0; x < x1; ++x) {
                const int a = alphaAt(x, y);
                if (a == 0) continue;
                const uint8_t* p = pixelAt(x, y);
                const int yo = rgbToY(p[2], p[1], p[0]);
                // Adding 127 rounds to nearest. With a = 64, white (235) over black (16) gives 71;
                // a = 255 yields exactly the overlay's luma.
                row[x] = uint8_t((yo * a + row[x] * (255 - a) + 127) / 255);
            }
        }
        // Visits each chroma cell the area touches, even partly: x0 = 3 and x1 = 6 cover cells 1
        // and 2, though pixel 2 of cell 1 lies outside.
        for (int cy = y0 / 2; cy <= (y1 - 1) / 2; ++cy) {
            if (cy >= (h + 1) / 2) break;
            for (int cx = x0 / 2; cx <= (x1 - 1) / 2; ++cx) {
                if (2 * cx + 1 >= w + 1) break;
                int sumA = 0, sumU = 0, sumV = 0;
                for (int dy = 0; dy < 2; ++dy) {
                    for (int dx = 0; dx < 2; ++dx) {
                        const int x = 2 * cx + dx, y = 2 * cy + dy;
                        const int a = alphaAt(x, y);
                        if (a == 0) continue;
                        const uint8_t* p = pixelAt(x, y);
                        sumA += a;
                        sumU += rgbToU(p[2], p[1], p[0]) * a;
                        sumV += rgbToV(p[2], p[1], p[0]) * a;
                    }
                }
                if (sumA == 0) continue;
                // Dividing by 4 counts uncovered pixels as transparent, so two opaque pixels out
                // of four give 510 / 4 = 127. The colour is divided by sumA instead, so
                // transparent pixels don't tint it.
                const int a = sumA / 4;
                const int uo = sumU / sumA, vo = sumV / sumA;
                uint8_t* cell = vu + size_t(cy) * w + 2 * size_t(cx);
                cell[0] = uint8_t((vo * a + cell[0] * (255 - a) + 127) / 255);
                cell[1] = uint8_t((uo * a + cell[1] * (255 - a) + 127) / 255);
            }
        }
    }
}

}  // namespace kit

using namespace kit;

// Expands to return statements, so it belongs only in functions that return an error code.
// Readiness is tested before the handle.
#define RGN_CHECK(handle)                                                   \
    if (!systemReady()) return err(MOD_ID_RGN, EN_ERR_SYS_NOTREADY);        \
    if ((handle) >= RGN_HANDLE_MAX) return err(MOD_ID_RGN, EN_ERR_ILLEGAL_PARAM)

// Size in bytes of tightly packed rows, or 0 for null and for formats other than these two.
extern "C" uint32_t BITMAP_S_GetdataSize(const BITMAP_S* pBitmap) {
    if (!pBitmap) return 0;
    switch (pBitmap->mPixelFormat) {
        case MM_PIXEL_FORMAT_ARGB_8888:
            return pBitmap->mWidth * pBitmap->mHeight * 4;
        case MM_PIXEL_FORMAT_ARGB_1555:
            return pBitmap->mWidth * pBitmap->mHeight * 2;
        default:
            return 0;
    }
}

extern "C" ERRORTYPE AW_MPI_RGN_Create(RGN_HANDLE handle, const RGN_ATTR_S* pAttr) {
    KIT_ENTER("AW_MPI_RGN_Create",
              args({handle}) + (pAttr ? "," + args({pAttr->enType, pAttr->overlay.mPixelFmt,
                                                    pAttr->overlay.mSize.Width, pAttr->overlay.mSize.Height})
                                      : ",null"));
    std::lock_guard<std::mutex> lk(mutex());
    RGN_CHECK(handle);
    if (!pAttr) return err(MOD_ID_RGN, EN_ERR_NULL_PTR);
    if (pAttr->enType != OVERLAY_RGN || pAttr->overlay.mPixelFmt != MM_PIXEL_FORMAT_ARGB_8888)
        return err(MOD_ID_RGN, EN_ERR_NOT_SUPPORT);
    if (pAttr->overlay.mSize.Width == 0 || pAttr->overlay.mSize.Height == 0 ||
        pAttr->overlay.mSize.Width > 4096 || pAttr->overlay.mSize.Height > 4096)
        return err(MOD_ID_RGN, EN_ERR_ILLEGAL_PARAM);
    // A handle in use is refused rather than replaced, so an existing bitmap and its attachments
    // survive a repeated create.
    if (regions().count(handle)) return err(MOD_ID_RGN, EN_ERR_EXIST);
    Region r;
    r.attr = *pAttr;
    regions()[handle] = std::move(r);
    return SUCCESS;
}

extern "C" ERRORTYPE AW_MPI_RGN_Destroy(RGN_HANDLE handle) {
    KIT_ENTER("AW_MPI_RGN_Destroy", args({handle}));
    std::lock_guard<std::mutex> lk(mutex());
    RGN_CHECK(handle);
    // The attachments go with the region. A bitmap still in a draw list lives until that list is
    // dropped.
    if (regions().erase(handle) == 0) return err(MOD_ID_RGN, EN_ERR_UNEXIST);
    return SUCCESS;
}

extern "C" ERRORTYPE AW_MPI_RGN_AttachToChn(RGN_HANDLE handle, const MPP_CHN_S* pChn, const RGN_CHN_ATTR_S* pAttr) {
    KIT_ENTER("AW_MPI_RGN_AttachToChn", args({handle}) + "," + chnText(pChn) + "," + chnAttrText(pAttr));
    std::lock_guard<std::mutex> lk(mutex());
    RGN_CHECK(handle);
    if (!pChn || !pAttr) return err(MOD_ID_RGN, EN_ERR_NULL_PTR);
    if (pChn->mModId != MOD_ID_VENC) return err(MOD_ID_RGN, EN_ERR_NOT_SUPPORT);
    // Only the number is checked, so a region can be attached before the encoder channel is
    // created.
    if (pChn->mChnId < 0 || pChn->mChnId >= 16) return err(MOD_ID_RGN, EN_ERR_INVALID_CHNID);
    auto it = regions().find(handle);
    if (it == regions().end()) return err(MOD_ID_RGN, EN_ERR_UNEXIST);
    // A region is attached to a channel at most once; later changes go through SetDisplayAttr.
    for (const Attachment& a : it->second.attachments)
        if (sameChn(a.chn, *pChn)) return err(MOD_ID_RGN, EN_ERR_EXIST);
    it->second.attachments.push_back(Attachment{*pChn, *pAttr});
    return SUCCESS;
}

extern "C" ERRORTYPE AW_MPI_RGN_DetachFromChn(RGN_HANDLE handle, const MPP_CHN_S* pChn) {
    KIT_ENTER("AW_MPI_RGN_DetachFromChn", args({handle}) + "," + chnText(pChn));
    std::lock_guard<std::mutex> lk(mutex());
    RGN_CHECK(handle);
    if (!pChn) return err(MOD_ID_RGN, EN_ERR_NULL_PTR);
    auto it = regions().find(handle);
    if (it == regions().end()) return err(MOD_ID_RGN, EN_ERR_UNEXIST);
    auto& list = it->second.attachments;
    for (auto a = list.begin(); a != list.end(); ++a) {
        if (sameChn(a->chn, *pChn)) {
            // Erasing invalidates the iterator, hence the immediate return.
            list.erase(a);
            return SUCCESS;
        }
    }
    return err(MOD_ID_RGN, EN_ERR_UNEXIST);
}

// Changes an existing attachment only. The encoder asks for the regions anew for each frame, so
// the change shows from the next frame composed.
extern "C" ERRORTYPE AW_MPI_RGN_SetDisplayAttr(RGN_HANDLE handle, const MPP_CHN_S* pChn, const RGN_CHN_ATTR_S* pAttr) {
    KIT_ENTER("AW_MPI_RGN_SetDisplayAttr", args({handle}) + "," + chnText(pChn) + "," + chnAttrText(pAttr));
    std::lock_guard<std::mutex> lk(mutex());
    RGN_CHECK(handle);
    if (!pChn || !pAttr) return err(MOD_ID_RGN, EN_ERR_NULL_PTR);
    auto it = regions().find(handle);
    if (it == regions().end()) return err(MOD_ID_RGN, EN_ERR_UNEXIST);
    for (Attachment& a : it->second.attachments) {
        if (sameChn(a.chn, *pChn)) {
            // Regions partly outside the picture are clipped when drawn.
            a.attr = *pAttr;
            return SUCCESS;
        }
    }
    return err(MOD_ID_RGN, EN_ERR_UNEXIST);
}

extern "C" ERRORTYPE AW_MPI_RGN_SetBitMap(RGN_HANDLE handle, const BITMAP_S* pBitmap) {
    KIT_ENTER("AW_MPI_RGN_SetBitMap",
              args({handle}) + (pBitmap ? "," + args({pBitmap->mPixelFormat, pBitmap->mWidth, pBitmap->mHeight})
                                        : ",null"));
    std::lock_guard<std::mutex> lk(mutex());
    RGN_CHECK(handle);
    if (!pBitmap || !pBitmap->mpData) return err(MOD_ID_RGN, EN_ERR_NULL_PTR);
    auto it = regions().find(handle);
    if (it == regions().end()) return err(MOD_ID_RGN, EN_ERR_UNEXIST);
    const OVERLAY_ATTR_S& o = it->second.attr.overlay;
    // A bitmap smaller than the region is accepted and drawn at its own size from the region's
    // top-left corner. The format must equal the region's, which Create limits to four bytes per
    // pixel.
    if (pBitmap->mPixelFormat != o.mPixelFmt || pBitmap->mWidth == 0 || pBitmap->mHeight == 0 ||
        pBitmap->mWidth > o.mSize.Width || pBitmap->mHeight > o.mSize.Height)
        return err(MOD_ID_RGN, EN_ERR_ILLEGAL_PARAM);
    // The caller may free or reuse its buffer at once: keep a copy.
    auto bmp = std::make_shared<RgnBitmap>();
    bmp->width = int(pBitmap->mWidth);
    bmp->height = int(pBitmap->mHeight);
    const size_t size = BITMAP_S_GetdataSize(pBitmap);
    bmp->bgra.resize(size);
    std::memcpy(bmp->bgra.data(), pBitmap->mpData, size);
    // The new bitmap is swapped in only once it is filled. A frame being blended keeps the old one
    // through its own shared pointer.
    it->second.bitmap = std::move(bmp);
    return SUCCESS;
}
