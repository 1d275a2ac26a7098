// The camera's single connection to the camera-control server: a websocket client
// over TLS whose service thread "Camera Control" does all libwebsockets work. Other
// threads only queue messages or requests and wake that thread.
#pragma once

#include <libwebsockets.h>

#include <chrono>
#include <string>
#include <string_view>

#include "CameraControlBaseMsg.h"
#include "CameraControlMsgList.h"
#include "LwsChannel.h"

class CameraControl
    : public orv::lwsclient::LwsChannel<CameraControl, CameraControlBaseMsg, CameraControlMsgList> {
public:
    // Raises std::runtime_error "Tried to create more than one Camera Control" while a
    // channel exists, and the settings store's error when a setting cannot be read.
    CameraControl();
    ~CameraControl();

    // Queues a copy of msg for writing (any thread). A message that cannot be
    // serialised raises the JSON library's error and is not queued.
    void sendMsg(const CameraControlBaseMsg& msg);
    // Inherited: connect(), hasMessages(), receiveMsg(), tryReceiveMsg(), receiveFirst(),
    // generation(), closeConnection(), the `connected` and `connectionError` flags,
    // txMessages, kMaxMessageBytes and the bounds of the received list.

    // How long the destructor waits for the service thread before it says so in the log.
    static constexpr std::chrono::seconds kStopWarning{10};

private:
    using Base = orv::lwsclient::LwsChannel<CameraControl, CameraControlBaseMsg, CameraControlMsgList>;
    friend Base;

    static int callback_camera_control(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in,
                                       size_t len);
    static void lws_log_emit(int level, const char* line);
    static void __connectCb(lws_sorted_usec_list_t* sul);
    static void callbackFailed(const char* what);

    void __startLoop();
    void __init();
    void __stopLoop();
    void __appendAuthorization(struct lws* wsi, void* in, size_t len);
    // The message, or null with the line that says why it was refused.
    std::shared_ptr<CameraControlBaseMsg> __parseMessage(const std::string& text, std::string& refusal);
    void __sendNextMsg(struct lws* wsi);

    // What this channel adds to the shared service thread.
    void note(orv::lwsclient::ChannelEvent event, std::string_view detail = {});
    static bool isAnswer(const CameraControlBaseMsg& msg) { return msg.getType() == CameraControlMsgType::Response; }
    static bool isRequest(const CameraControlBaseMsg& msg) { return msg.getType() == CameraControlMsgType::Request; }
    void onWriteWhileConnecting();
    void onConnectStarting() { writeWhenEstablished = false; }
    void onEstablished(struct lws* wsi);
    void onWritable(struct lws* wsi) { __sendNextMsg(wsi); }
    void onHandshakeHeader(struct lws* wsi, void* in, size_t len) { __appendAuthorization(wsi, in, len); }

    // Service-thread state.
    bool writeWhenEstablished = false;
};
