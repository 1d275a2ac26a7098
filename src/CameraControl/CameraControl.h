// The camera's single connection to the camera-control server: a websocket client
// over TLS whose service thread "Camera Control" does all libwebsockets work. Other
// threads only queue messages or requests and wake that thread.
#pragma once

#include <libwebsockets.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "CameraControlBaseMsg.h"
#include "CameraControlMsgList.h"

class CameraControl {
public:
    // Raises std::runtime_error "Tried to create more than one Camera Control" while a
    // channel exists, and the settings store's error when a setting cannot be read.
    CameraControl();
    ~CameraControl();

    CameraControl(const CameraControl&) = delete;
    CameraControl& operator=(const CameraControl&) = delete;

    // Schedules the next connection attempt (main thread). Raises std::runtime_error
    // "Could not initialize the libwebsocket protocol!" when the service thread has not
    // initialised the protocol within about 600 ms.
    void connect();
    // Queues a copy of msg for writing (any thread). A message that cannot be
    // serialised raises the JSON library's error and is not queued.
    void sendMsg(const CameraControlBaseMsg& msg);
    bool hasMessages();
    // The oldest received message; std::logic_error "There are no messages to be received".
    std::shared_ptr<CameraControlBaseMsg> receiveMsg();
    // Closes the current connection with status 1000.
    void closeConnection();

    // A received message may span several receives; one longer than this is dropped.
    static constexpr size_t kMaxMessageBytes = 64 * 1024;
    // How long the destructor waits for the service thread before it says so in the log.
    static constexpr std::chrono::seconds kStopWarning{10};

    std::atomic<bool> connected{false};
    std::atomic<bool> connectionError{false};
    CameraControlMsgList txMessages;

private:
    static int callback_camera_control(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in,
                                       size_t len);
    static void lws_log_emit(int level, const char* line);
    static void __connectCb(lws_sorted_usec_list_t* sul);

    void __startLoop();
    void __init();
    void __stopLoop();
    void __wake();
    // Carries out, on the service thread, what other threads asked for.
    void __handleRequests();
    void __scheduleConnect();
    int __callback(struct lws* wsi, enum lws_callback_reasons reason, void* in, size_t len);
    void __appendAuthorization(struct lws* wsi, void* in, size_t len);
    void __receivePiece(struct lws* wsi, const char* data, size_t len);
    void __parseMessage(const std::string& text);
    void __sendNextMsg(struct lws* wsi);

    static std::atomic<CameraControl*> instance;
    static std::atomic<bool> firstSchedule;

    std::string cameraMac;
    struct lws_protocols protocols[2];
    struct lws_context_creation_info contextInfo;
    // Published by the service thread once created; other threads only wake it.
    std::mutex contextMutex;
    struct lws_context* context = nullptr;
    std::atomic<bool> protocolInitialized{false};
    lws_sorted_usec_list_t connectionTimer;
    struct lws* connection = nullptr;
    std::atomic<bool> stopRequested{false};
    std::future<void> serviceTask;
    CameraControlMsgList rxMessages;
    std::atomic<bool> closeRequested{false};
    lws_retry_bo_t retryPolicy;
    uint16_t retryCounter = 0;

    // Requests of other threads, taken over by the service thread after a wake-up.
    std::atomic<int> connectRequests{0};
    std::atomic<bool> writeRequested{false};
    // Service-thread state.
    bool writeWhenEstablished = false;
    bool closeArmed = false;
    std::string rxPartial;
    bool rxDropping = false;

    std::string serverAddr;
    std::string user;
    std::string password;
    bool haveCredentials = false;
    int port = 443;
    std::string path;
    std::string protocolName;
};
