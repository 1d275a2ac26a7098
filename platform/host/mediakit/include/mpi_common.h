/* Media kit: types shared by every module of the kit (module ids, channel
 * addresses, callbacks, payload and pixel-format codes, error codes). */
#ifndef ORV_MPI_COMMON_H
#define ORV_MPI_COMMON_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int ERRORTYPE;

#define SUCCESS 0
#define FAILURE (-1)

/* Module ids, as they appear in channel addresses and error codes. */
typedef enum MOD_ID_E {
    MOD_ID_SYS = 2,
    MOD_ID_RGN = 6,
    MOD_ID_VENC = 8,
    MOD_ID_VI = 16,
    MOD_ID_ISP = 17,
    MOD_ID_AI = 21,
    MOD_ID_AO = 22,
    MOD_ID_AENC = 23,
    MOD_ID_ION = 30,
    MOD_ID_MUX = 102,
    MOD_ID_CLOCK = 103,
} MOD_ID_E;

/* Address of one channel of one device of a module. */
typedef struct MPP_CHN_S {
    int32_t mModId;
    int32_t mDevId;
    int32_t mChnId;
} MPP_CHN_S;

/* Event callback of a channel; runs on a thread of the kit, never inside the
 * kit call that registered it. */
typedef ERRORTYPE (*MPPCallbackFuncType)(void* cookie, MPP_CHN_S* pChn, int32_t event, void* pEventData);

typedef struct MPPCallbackInfo {
    void* cookie;
    MPPCallbackFuncType callback;
} MPPCallbackInfo;

/* Payload (codec) codes. */
typedef enum PAYLOAD_TYPE_E {
    PT_G711A = 19,
    PT_AAC = 37,
    PT_LPCM = 41,
    PT_MP3 = 43,
    PT_H265 = 265,
} PAYLOAD_TYPE_E;

/* Pixel-format codes. The host kit produces NV21 content for both capture
 * formats; the compressed one only tags the frames. */
typedef enum PIXEL_FORMAT_E {
    MM_PIXEL_FORMAT_ARGB_1555 = 8,
    MM_PIXEL_FORMAT_ARGB_8888 = 10,
    MM_PIXEL_FORMAT_YVU_SEMIPLANAR_420 = 32,
    MM_PIXEL_FORMAT_YUV_AW_LBC_2_0X = 35,
} PIXEL_FORMAT_E;

/* Error codes: top bit set (they print negative), module id in bits 16..23,
 * the reason in the low bits. */
#define MPP_ERR_APPID 0xA0000000u
#define MPP_DEF_ERR(mod, code) ((ERRORTYPE)(MPP_ERR_APPID | ((uint32_t)(mod) << 16) | (uint32_t)(code)))
#define MPP_ERR_MODULE(err) ((int)(((uint32_t)(err) >> 16) & 0xFFu))
#define MPP_ERR_REASON(err) ((int)((uint32_t)(err) & 0xFFFFu))

typedef enum MPP_ERR_CODE_E {
    EN_ERR_INVALID_DEVID = 1,
    EN_ERR_INVALID_CHNID = 2,
    EN_ERR_ILLEGAL_PARAM = 3,
    EN_ERR_EXIST = 4,
    EN_ERR_UNEXIST = 5,
    EN_ERR_NULL_PTR = 6,
    EN_ERR_NOT_CONFIG = 7,
    EN_ERR_NOT_SUPPORT = 8,
    EN_ERR_NOT_PERM = 9,
    EN_ERR_NOMEM = 12,
    EN_ERR_NOBUF = 13,
    EN_ERR_BUF_EMPTY = 14,
    EN_ERR_BUF_FULL = 15,
    EN_ERR_SYS_NOTREADY = 16,
    EN_ERR_BUSY = 18,
    EN_ERR_TIMEOUT = 20,
    EN_ERR_INJECTED = 99,
} MPP_ERR_CODE_E;

#ifdef __cplusplus
}
#endif

#endif
