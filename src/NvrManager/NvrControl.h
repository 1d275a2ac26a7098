// The NVR client's websocket channel to the recorder service: JSON requests and
// responses in text frames, segment files in binary frames of a 4-byte big-endian
// chunk index and up to 102400 bytes of payload. Its service thread "NVR Control"
// does all libwebsockets work; other threads only queue and wake it.
#pragma once

#include <libwebsockets.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "NvrControlBaseMsg.h"
#include "NvrControlMsgList.h"

class NvrControl {
public:
    static constexpr int kPort = 8080;
    static constexpr uint32_t kChunkBytes = 102400;

    // Raises std::runtime_error "Tried to create more than one NVR Control" while a
    // channel exists, and the settings store's error when a setting cannot be read.
    NvrControl();
    ~NvrControl();
    NvrControl(const NvrControl&) = delete;
    NvrControl& operator=(const NvrControl&) = delete;

    // Schedules the next connection attempt. Raises std::runtime_error "Could not
    // initialize the libwebsocket protocol!" when the service thread has not
    // initialised the protocol within about 600 ms.
    void connect();
    // Queues a copy of msg; a message that cannot be serialised raises and is not queued.
    void sendMsg(const NvrControlBaseMsg& msg);
    // Queues the file for sending in chunks after the messages queued before it. The
    // file is opened when its first chunk is written; when it cannot be read in full the
    // transfer ends there and `failureAnswer` (if given) is sent in place of the rest.
    void sendFile(const std::string& path, uint32_t size,
                  std::shared_ptr<NvrControlBaseMsg> failureAnswer = nullptr);
    bool hasMessages();
    // The oldest received message; std::logic_error "There are no messages to be received".
    std::shared_ptr<NvrControlBaseMsg> receiveMsg();
    void closeConnection();

    // ceil(size / 102400)
    static uint32_t chunksFor(uint64_t size) {
        return static_cast<uint32_t>((size + kChunkBytes - 1) / kChunkBytes);
    }

    std::atomic<bool> connected{false};
    std::atomic<bool> connectionError{false};
    NvrControlMsgList txMessages;

private:
    static int callback_nvr_control(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in,
                                    size_t len);
    static void nvr_lws_log_emit(int level, const char* line);
    static void __connectCb(lws_sorted_usec_list_t* sul);

    void __startLoop();
    void __init();
    void __wake();
    void __handleRequests();
    void __scheduleConnect();
    int __callback(struct lws* wsi, enum lws_callback_reasons reason, void* in, size_t len);
    void __receivePiece(struct lws* wsi, const char* data, size_t len);
    void __parseMessage(const std::string& text);
    void __sendNext(struct lws* wsi);
    void __sendChunk(struct lws* wsi);
    void __abortTransfer();
    void __closeFile();
    void __connectionGone();

    static std::atomic<NvrControl*> instance;
    static std::atomic<bool> firstSchedule;

    std::string cameraMac;
    struct lws_protocols protocols[2];
    struct lws_context_creation_info contextInfo;
    std::mutex contextMutex;
    struct lws_context* context = nullptr;
    std::atomic<bool> protocolInitialized{false};
    lws_sorted_usec_list_t connectionTimer;
    struct lws* connection = nullptr;
    std::atomic<bool> stopRequested{false};
    std::future<void> serviceTask;
    NvrControlMsgList rxMessages;
    std::atomic<bool> closeRequested{false};
    lws_retry_bo_t retryPolicy;
    uint16_t retryCounter = 0;

    // Requests of other threads, taken over by the service thread after a wake-up.
    std::atomic<int> connectRequests{0};
    std::atomic<bool> writeRequested{false};
    // Service-thread state.
    bool closeArmed = false;
    std::string rxPartial;
    bool rxDropping = false;
    int inputFd = -1;  // the file of the transfer being sent
    std::vector<unsigned char> chunkBuffer;

    std::string serverAddr;
    std::string user;
    std::string password;
    bool haveCredentials = false;
    std::string path;
    std::string protocolName;
};
