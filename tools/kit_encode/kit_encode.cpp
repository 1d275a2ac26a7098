// Drives the media kit alone: one capture pipe into one H.265 encoder channel,
// and writes the parameter sets followed by every encoded picture to a file.
//
//   kit_encode OUTPUT [--size WxH] [--fps N] [--seconds S] [--png PICTURE]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mediakit.h"
#include "mediakit_test.h"

namespace {

// Made for return fail(...) in main: it names the failed step, shuts the media system down as a
// whole instead of undoing single steps, and hands back 1. Bad arguments return 2 before any of
// that is running.
int fail(const char* what, int rc) {
    std::fprintf(stderr, "kit_encode: %s failed: %d\n", what, rc);
    AW_MPI_SYS_Exit();
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: kit_encode OUTPUT [--size WxH] [--fps N] [--seconds S] [--png PICTURE]\n");
        return 2;
    }
    std::string out = argv[1];
    int width = 1920, height = 1080, fps = 20, seconds = 3;
    std::string png;
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string opt = argv[i], val = argv[i + 1];
        if (opt == "--size") {
            if (std::sscanf(val.c_str(), "%dx%d", &width, &height) != 2) return 2;
        } else if (opt == "--fps") {
            fps = std::atoi(val.c_str());
        } else if (opt == "--seconds") {
            seconds = std::atoi(val.c_str());
        } else if (opt == "--png") {
            png = val;
        } else {
            std::fprintf(stderr, "kit_encode: unknown option %s\n", opt.c_str());
            return 2;
        }
    }
    // atoi turns text that is not a number into 0, which is refused here. The check also keeps the
    // casts to unsigned below from turning a negative size into a huge one.
    if (width <= 0 || height <= 0 || fps <= 0 || seconds <= 0) return 2;
    if (!png.empty() && !mediakit_test::setViSourcePng(0, png)) {
        std::fprintf(stderr, "kit_encode: cannot read %s\n", png.c_str());
        return 1;
    }
    // Opening truncates the file, so it comes after the options and the picture have been checked.
    FILE* file = std::fopen(out.c_str(), "wb");
    if (!file) {
        std::perror(out.c_str());
        return 1;
    }

    MPP_SYS_CONF_S conf;
    std::memset(&conf, 0, sizeof(conf));
    conf.nAlignWidth = 32;
    AW_MPI_SYS_SetConf(&conf);
    int rc;
    if ((rc = AW_MPI_SYS_Init()) != 0) return fail("AW_MPI_SYS_Init", rc);

    VI_ATTR_S vi;
    std::memset(&vi, 0, sizeof(vi));
    vi.type = 9;
    vi.memtype = 1;
    vi.format.width = uint32_t(width);
    vi.format.height = uint32_t(height);
    // Has to agree with venc.srcPixelFormat below, since captured frames go to the encoder without
    // conversion.
    vi.format.pixelformat = VI_FOURCC_LBC_2_0X;
    vi.format.field = 1;
    vi.nbufs = 3;
    vi.nplanes = 2;
    vi.fps = uint32_t(fps);
    vi.capturemode = 2;
    // The pipe is created, given its attributes and enabled before the virtual channel that
    // delivers its frames is opened on it.
    if ((rc = AW_MPI_VI_CreateVipp(0)) != 0) return fail("AW_MPI_VI_CreateVipp", rc);
    if ((rc = AW_MPI_VI_SetVippAttr(0, &vi)) != 0) return fail("AW_MPI_VI_SetVippAttr", rc);
    if ((rc = AW_MPI_VI_EnableVipp(0)) != 0) return fail("AW_MPI_VI_EnableVipp", rc);
    if ((rc = AW_MPI_VI_CreateVirChn(0, 0, nullptr)) != 0) return fail("AW_MPI_VI_CreateVirChn", rc);
    if ((rc = AW_MPI_VI_EnableVirChn(0, 0)) != 0) return fail("AW_MPI_VI_EnableVirChn", rc);

    VENC_CHN_ATTR_S venc;
    std::memset(&venc, 0, sizeof(venc));
    venc.type = PT_H265;
    venc.h265Flags = 1;
    // Source and picture size are the same, as are the two frame rates further down, so no scaling
    // or rate change is asked of the encoder.
    venc.picWidth = venc.srcWidth = uint32_t(width);
    venc.picHeight = venc.srcHeight = uint32_t(height);
    venc.level = 186;
    venc.intraInP = 1;
    venc.srcWord = 4;
    venc.srcPixelFormat = MM_PIXEL_FORMAT_YUV_AW_LBC_2_0X;
    venc.rcMode = VENC_RC_MODE_H265VBR;
    venc.rcWord1 = 1;
    venc.srcFrameRate = venc.dstFrameRate = uint32_t(fps);
    venc.maxBitRate = 2611200;
    venc.maxQp = 51;
    venc.minQp = 1;
    venc.movingThreshold = 10;
    venc.quality = 10;
    if ((rc = AW_MPI_VENC_CreateChn(0, &venc)) != 0) return fail("AW_MPI_VENC_CreateChn", rc);
    VENC_FRAME_RATE_S rate{fps, fps};
    if ((rc = AW_MPI_VENC_SetFrameRate(0, &rate)) != 0) return fail("AW_MPI_VENC_SetFrameRate", rc);
    if ((rc = AW_MPI_VENC_StartRecvPicEx(0, nullptr)) != 0) return fail("AW_MPI_VENC_StartRecvPicEx", rc);
    VencHeaderData header{};
    // The call has H264 in its name but is used here on an H.265 channel. The parameter sets are
    // written once, ahead of the first picture, because a decoder needs them before it can decode
    // anything.
    if ((rc = AW_MPI_VENC_GetH264SpsPpsInfo(0, &header)) != 0) return fail("AW_MPI_VENC_GetH264SpsPpsInfo", rc);
    std::fwrite(header.pBuffer, 1, header.nLength, file);

    // One picture at a time: each frame is encoded before the next is taken, so
    // that a slow machine writes every frame instead of dropping some.
    const int frames = fps * seconds;
    for (int i = 0; i < frames; ++i) {
        VIDEO_FRAME_INFO_S frame;
        if ((rc = AW_MPI_VI_GetFrame(0, 0, &frame, 500)) != 0) return fail("AW_MPI_VI_GetFrame", rc);
        rc = AW_MPI_VENC_SendFrame(0, &frame, 0);
        // The frame goes back before the result is checked, so a failed send does not keep a
        // capture buffer.
        AW_MPI_VI_ReleaseFrame(0, 0, &frame);
        if (rc != 0) return fail("AW_MPI_VENC_SendFrame", rc);
        VENC_STREAM_S stream{};
        if ((rc = AW_MPI_VENC_GetStream(0, &stream, 5000)) != 0) return fail("AW_MPI_VENC_GetStream", rc);
        const VENC_PACK_S& pack = stream.packs[0];
        std::fwrite(pack.addr0, 1, pack.len0, file);
        // An encoded picture can come in two pieces; an empty second one is skipped. Both are
        // written before the stream is released, because their addresses come from it.
        if (pack.len1) std::fwrite(pack.addr1, 1, pack.len1, file);
        AW_MPI_VENC_ReleaseStream(0, &stream);
    }
    std::fclose(file);

    // Taken down in reverse: the encoder first, then the virtual channel, the capture pipe it
    // belongs to, and the system last.
    AW_MPI_VENC_StopRecvPic(0);
    AW_MPI_VENC_DestroyChn(0);
    AW_MPI_VI_DisableVirChn(0, 0);
    AW_MPI_VI_DestoryVirChn(0, 0);
    AW_MPI_VI_DisableVipp(0);
    AW_MPI_VI_DestoryVipp(0);
    AW_MPI_SYS_Exit();
    return 0;
}
