// Small helpers for driving the host media kit in tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mediakit.h"
#include "mediakit_test.h"

namespace kittest {

// Zeroing the whole struct first means each field not set here reaches the kit as 0.
inline VI_ATTR_S viAttr(int w, int h, int fps = 20, uint32_t fourcc = VI_FOURCC_NV21) {
    VI_ATTR_S a;
    std::memset(&a, 0, sizeof(a));
    a.type = 9;
    a.memtype = 1;
    a.format.width = uint32_t(w);
    a.format.height = uint32_t(h);
    a.format.pixelformat = fourcc;
    a.format.field = 1;
    a.nbufs = 3;
    a.nplanes = 2;
    a.fps = uint32_t(fps);
    a.capturemode = 2;
    return a;
}

// Creates and enables pipe + virtual channel 0 (the system must be up).
inline void openPipe(int pipe, int w, int h, int fps = 20, int chn = 0) {
    // The order matters: the pipe is created, configured and enabled before its channel. A failed
    // ASSERT returns from this helper only, so the calling test carries on with the failure
    // recorded.
    VI_ATTR_S a = viAttr(w, h, fps);
    ASSERT_EQ(0, AW_MPI_VI_CreateVipp(pipe));
    ASSERT_EQ(0, AW_MPI_VI_SetVippAttr(pipe, &a));
    ASSERT_EQ(0, AW_MPI_VI_EnableVipp(pipe));
    ASSERT_EQ(0, AW_MPI_VI_CreateVirChn(pipe, chn, nullptr));
    ASSERT_EQ(0, AW_MPI_VI_EnableVirChn(pipe, chn));
}

// The encoder attributes as the video encoder fills them.
inline VENC_CHN_ATTR_S vencAttr(int w, int h, int srcFps = 20, int dstFps = 20, int pixfmt = 35) {
    VENC_CHN_ATTR_S a;
    std::memset(&a, 0, sizeof(a));
    a.type = PT_H265;
    a.profile = 0;
    a.h265Flags = 1;
    a.picWidth = uint32_t(w);
    a.picHeight = uint32_t(h);
    a.level = 186;
    a.intraInP = 1;
    a.idrInterval = 0;
    a.srcWidth = uint32_t(w);
    a.srcHeight = uint32_t(h);
    a.srcWord = 4;
    a.srcPixelFormat = pixfmt;
    a.rcMode = VENC_RC_MODE_H265VBR;
    a.rcWord1 = 1;
    a.srcFrameRate = uint32_t(srcFps);
    a.dstFrameRate = uint32_t(dstFps);
    a.maxBitRate = 2611200;
    a.maxQp = 51;
    a.minQp = 1;
    a.movingThreshold = 10;
    a.quality = 10;
    return a;
}

// Joins the two memory pieces a pack may be split into, addr0 first. Only the first pack is read;
// a stream without packs gives an empty vector.
inline std::vector<uint8_t> packBytes(const VENC_STREAM_S& s) {
    std::vector<uint8_t> out;
    if (s.packCount < 1 || !s.packs) return out;
    const VENC_PACK_S& p = s.packs[0];
    out.insert(out.end(), p.addr0, p.addr0 + p.len0);
    if (p.len1) out.insert(out.end(), p.addr1, p.addr1 + p.len1);
    return out;
}

// NAL unit types of an Annex-B byte string, in order.
inline std::vector<int> nalTypes(const std::vector<uint8_t>& b) {
    std::vector<int> types;
    // Finds each 00 00 01 start code and takes the six type bits of the byte after it: 00 00 01 40
    // gives 0x40 >> 1 = 32. A four-byte start code matches one position later. The skip of 2 plus
    // the loop's own step lands on that header byte.
    for (size_t i = 0; i + 3 < b.size(); ++i) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            types.push_back((b[i + 3] >> 1) & 0x3F);
            i += 2;
        }
    }
    return types;
}

class KitTest : public ::testing::Test {
protected:
    // Resetting on both sides keeps injected faults and other kit state from leaking between
    // tests, also when a test stops early at a failed ASSERT.
    void SetUp() override { mediakit_test::reset(); }
    void TearDown() override { mediakit_test::reset(); }
};

}  // namespace kittest
