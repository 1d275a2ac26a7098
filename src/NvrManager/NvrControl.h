// The NVR client's websocket channel to the recorder service: JSON requests and
// responses in text frames, segment files in binary frames of a 4-byte big-endian
// chunk index and up to 102400 bytes of payload. Its service thread "NVR Control"
// does all libwebsockets work; other threads only queue and wake it.
#pragma once

#include <libwebsockets.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "NvrControlBaseMsg.h"
#include "NvrControlMsgList.h"
#include "LwsChannel.h"

class NvrControl : public orv::lwsclient::LwsChannel<NvrControl, NvrControlBaseMsg, NvrControlMsgList> {
public:
    static constexpr int kPort = 8080;
    static constexpr uint32_t kChunkBytes = 102400;
    // Files queued or being sent; each holds its path and, while sent, a descriptor.
    static constexpr size_t kMaxPendingTransfers = 4;

    // Raises std::runtime_error "Tried to create more than one NVR Control" while a
    // channel exists, and the settings store's error when a setting cannot be read.
    NvrControl();
    ~NvrControl();

    // Queues a copy of msg; a message that cannot be serialised raises and is not queued.
    void sendMsg(const NvrControlBaseMsg& msg);
    // Queues the file for sending in chunks after the messages queued before it. The
    // file is opened when its first chunk is written; when it cannot be read in full the
    // transfer ends there and `failureAnswer` (if given) is sent in place of the rest.
    // The file belongs to the current connection: should that one end first, it is not
    // sent. Queues nothing and answers false while kMaxPendingTransfers transfers are
    // pending.
    bool sendFile(const std::string& path, uint32_t size,
                  std::shared_ptr<NvrControlBaseMsg> failureAnswer = nullptr);
    // Queues `answer` and the file together: the answer always goes out before the
    // file's first chunk, and the file is dropped with the answer when the request came on
    // a connection that has ended. Queues neither and answers false while
    // kMaxPendingTransfers transfers are pending; an answer that cannot be serialised raises.
    bool sendAnswerAndFile(const NvrControlBaseMsg& answer, const std::string& path, uint32_t size,
                           std::shared_ptr<NvrControlBaseMsg> failureAnswer = nullptr);
    // Inherited: connect(), hasMessages(), receiveMsg(), tryReceiveMsg(), receiveFirst(),
    // generation(), closeConnection(), the `connected` and `connectionError` flags and
    // txMessages.

    // ceil(size / 102400)
    static uint32_t chunksFor(uint64_t size) {
        return static_cast<uint32_t>((size + kChunkBytes - 1) / kChunkBytes);
    }

private:
    using Base = orv::lwsclient::LwsChannel<NvrControl, NvrControlBaseMsg, NvrControlMsgList>;
    friend Base;

    static int callback_nvr_control(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in,
                                    size_t len);
    static void nvr_lws_log_emit(int level, const char* line);
    static void __connectCb(lws_sorted_usec_list_t* sul);
    static void callbackFailed(const char* what);

    static NvrBinaryTransfer __transfer(const std::string& path, uint32_t size,
                                        std::shared_ptr<NvrControlBaseMsg> failureAnswer, uint64_t generation);
    void __startLoop();
    void __init();
    std::shared_ptr<NvrControlBaseMsg> __parseMessage(const std::string& text, std::string& refusal);
    void __sendNext(struct lws* wsi);
    void __sendChunk(struct lws* wsi);
    void __abortTransfer();
    void __closeFile();
    void __connectionGone();

    // What this channel adds to the shared service thread.
    void note(orv::lwsclient::ChannelEvent event, std::string_view detail = {});
    static bool isAnswer(const NvrControlBaseMsg& msg) { return msg.getType() == NvrControlMsgType::Response; }
    static bool isRequest(const NvrControlBaseMsg& msg) { return msg.getType() == NvrControlMsgType::Request; }
    void onEstablished(struct lws* wsi);
    void onWritable(struct lws* wsi) { __sendNext(wsi); }
    void onConnectionEnded() { __connectionGone(); }
    void onHandshakeHeader(struct lws* wsi, void* in, size_t len);

    // Service-thread state.
    int inputFd = -1;  // the file of the transfer being sent
    std::vector<unsigned char> chunkBuffer;
};
