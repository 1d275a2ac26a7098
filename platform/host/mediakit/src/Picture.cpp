/*
 * Converts between packed pixel layouts and planar 4:2:0 pictures, and copies NV21 frames. The two
 * pictureFrom functions size a Picture through allocate before filling its planes, and
 * pictureToNv21 goes the other way, sampling the planes into a buffer of nv21Size bytes. NV21
 * chroma follows the luma in rows of w bytes, each pair holding V first and then U. No state is
 * kept between calls, and the buffers belong to the caller, who must size them to match w and h.
 */
#include "Picture.h"

#include <algorithm>
#include <cstring>

namespace kit {

void Picture::allocate(int w, int h) {
    width = w;
    height = h;
    // Starts out black: 16 is limited-range black and 128 is neutral chroma. The chroma sizes come
    // from width and height, so those are set first; 5 x 3 gives 15 luma and 3 x 2 chroma samples.
    y.assign(size_t(w) * h, 16);
    u.assign(size_t(chromaWidth()) * chromaHeight(), 128);
    v.assign(size_t(chromaWidth()) * chromaHeight(), 128);
}

Picture pictureFromNv21(int w, int h, const uint8_t* nv21) {
    Picture p;
    p.allocate(w, h);
    std::memcpy(p.y.data(), nv21, size_t(w) * h);
    const uint8_t* vu = nv21 + size_t(w) * h;
    const int cw = p.chromaWidth(), ch = p.chromaHeight();
    for (int r = 0; r < ch; ++r) {
        for (int c = 0; c < cw; ++c) {
            p.v[size_t(r) * cw + c] = vu[size_t(r) * w + 2 * c];
            p.u[size_t(r) * cw + c] = vu[size_t(r) * w + 2 * c + 1];
        }
    }
    return p;
}

Picture pictureFromRgba(int w, int h, const uint8_t* rgba) {
    Picture p;
    p.allocate(w, h);
    for (int i = 0; i < w * h; ++i) p.y[i] = rgbToY(rgba[4 * i], rgba[4 * i + 1], rgba[4 * i + 2]);
    const int cw = p.chromaWidth(), ch = p.chromaHeight();
    for (int r = 0; r < ch; ++r) {
        for (int c = 0; c < cw; ++c) {
            int rs = 0, gs = 0, bs = 0, n = 0;
            for (int dy = 0; dy < 2; ++dy) {
                for (int dx = 0; dx < 2; ++dx) {
                    int x = 2 * c + dx, yy = 2 * r + dy;
                    // Odd sizes leave partial blocks at the edge. n is at least 1, as the block's
                    // top-left pixel is inside: with w = 5, c = 2 averages column 4 alone.
                    if (x >= w || yy >= h) continue;
                    const uint8_t* px = rgba + 4 * (size_t(yy) * w + x);
                    rs += px[0];
                    gs += px[1];
                    bs += px[2];
                    ++n;
                }
            }
            p.u[size_t(r) * cw + c] = rgbToU(rs / n, gs / n, bs / n);
            p.v[size_t(r) * cw + c] = rgbToV(rs / n, gs / n, bs / n);
        }
    }
    return p;
}

void pictureToNv21(const Picture& pic, int w, int h, uint8_t* nv21) {
    // Keep the picture's proportions: scale it to fit, centred on white (a QR
    // code keeps its quiet zone and stays square).
    int dw = w, dh = h;
    // Cross-multiplying compares the proportions without fractions. A 100 x 50 picture in a 64 x
    // 64 frame gives 6400 > 3200, so dh = 32 and oy = 16. The minimum of 1 keeps the later
    // divisions by dw and dh valid.
    if (int64_t(pic.width) * h > int64_t(pic.height) * w) {
        dh = std::max(1, int(int64_t(pic.height) * w / pic.width));
    } else {
        dw = std::max(1, int(int64_t(pic.width) * h / pic.height));
    }
    const int ox = (w - dw) / 2, oy = (h - dh) / 2;
    for (int yy = 0; yy < h; ++yy) {
        uint8_t* drow = nv21 + size_t(yy) * w;
        if (yy < oy || yy >= oy + dh) {
            std::memset(drow, 235, size_t(w));
            continue;
        }
        const int sy = int(int64_t(yy - oy) * pic.height / dh);
        const uint8_t* srow = pic.y.data() + size_t(sy) * pic.width;
        for (int x = 0; x < w; ++x)
            drow[x] = (x < ox || x >= ox + dw) ? 235 : srow[int64_t(x - ox) * pic.width / dw];
    }
    uint8_t* vu = nv21 + size_t(w) * h;
    const int dcw = w / 2, dch = (h + 1) / 2;
    const int scw = pic.chromaWidth(), sch = pic.chromaHeight();
    for (int r = 0; r < dch; ++r) {
        const int py = 2 * r;
        for (int c = 0; c < dcw; ++c) {
            const int px = 2 * c;
            uint8_t v = 128, u = 128;
            // Chroma follows the top-left luma pixel of its 2x2 block; outside the picture it
            // stays neutral.
            if (px >= ox && px < ox + dw && py >= oy && py < oy + dh) {
                const int sx = std::min(scw - 1, int(int64_t(px - ox) * pic.width / dw) / 2);
                const int sy = std::min(sch - 1, int(int64_t(py - oy) * pic.height / dh) / 2);
                v = pic.v[size_t(sy) * scw + sx];
                u = pic.u[size_t(sy) * scw + sx];
            }
            vu[size_t(r) * w + 2 * c] = v;
            vu[size_t(r) * w + 2 * c + 1] = u;
        }
    }
}

void copyNv21Transformed(const uint8_t* src, uint8_t* dst, int w, int h, bool flip, bool mirror) {
    if (!flip && !mirror) {
        std::memcpy(dst, src, nv21Size(w, h));
        return;
    }
    for (int yy = 0; yy < h; ++yy) {
        const uint8_t* srow = src + size_t(flip ? h - 1 - yy : yy) * w;
        uint8_t* drow = dst + size_t(yy) * w;
        if (mirror) {
            for (int x = 0; x < w; ++x) drow[x] = srow[w - 1 - x];
        } else {
            std::memcpy(drow, srow, size_t(w));
        }
    }
    const int ch = (h + 1) / 2;
    const uint8_t* svu = src + size_t(w) * h;
    uint8_t* dvu = dst + size_t(w) * h;
    for (int r = 0; r < ch; ++r) {
        const uint8_t* srow = svu + size_t(flip ? ch - 1 - r : r) * w;
        uint8_t* drow = dvu + size_t(r) * w;
        if (mirror) {
            const int pairs = w / 2;
            for (int c = 0; c < pairs; ++c) {
                // Whole pairs are mirrored, because reversing single bytes would swap U and V.
                drow[2 * c] = srow[2 * (pairs - 1 - c)];
                drow[2 * c + 1] = srow[2 * (pairs - 1 - c) + 1];
            }
        } else {
            std::memcpy(drow, srow, size_t(w));
        }
    }
}

}  // namespace kit
