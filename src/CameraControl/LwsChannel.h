// The service-thread machinery shared by the websocket client channels (camera
// control, NVR): one channel of a kind at a time, a libwebsockets context owned by the
// channel's own thread, wake-ups from other threads, scheduled (re)connection with
// back-off, closing on request and reassembly of received text messages.
//
// `Derived` supplies what differs between the channels: its settings and protocol
// (in its own service-thread start), what it writes when the connection is writable,
// how it parses a complete message (into a message, or null), how a request and an
// answer are told apart, its authorization header and what it logs. It may hide any of
// the hooks below; the defaults do nothing.
#pragma once

#include <libwebsockets.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

#include "LwsClient.h"

namespace orv {
namespace lwsclient {

// The moments a channel may want to log.
enum class ChannelEvent {
    ContextCreated,
    ScheduleFirst,
    ScheduleRetry,
    Connecting,
    ConnectFailed,
    ConnectionError,  // detail: the library's reason
    Established,
    HandshakeHeader,
    ProtocolInit,
    Closed,
    CloseByRequest,
    MessageDropped,
    Received,        // detail: the whole message
    ServiceFailed,   // detail: the failure
    DropStarted,     // the received list is full: messages are being dropped
    DropEnded,       // detail: how many were dropped
    StaleAnswerDropped,  // detail: the answer's uuid
};

template <typename Derived, typename Msg, typename MsgList>
class LwsChannel {
public:
    // A received message may span several receives; one longer than this is dropped.
    static constexpr size_t kMaxMessageBytes = 64 * 1024;

    LwsChannel(const LwsChannel&) = delete;
    LwsChannel& operator=(const LwsChannel&) = delete;

    // Schedules the next connection attempt. Raises std::runtime_error "Could not
    // initialize the libwebsocket protocol!" when the service thread has not
    // initialised the protocol within about 600 ms and has ended (it failed), or is
    // still starting after kStartBound.
    void connect() {
        for (int test = 0; test < 6 && !protocolInitialized; ++test) sleepFully(std::chrono::milliseconds(100));
        // A start that is only slow (the settings tools and the CA bundle on a busy
        // processor) is not a failure: refusing here would leave the caller with a
        // channel that never tries to connect.
        const auto deadline = std::chrono::steady_clock::now() + kStartBound;
        while (!protocolInitialized && !serviceEnded() && std::chrono::steady_clock::now() < deadline) {
            sleepFully(std::chrono::milliseconds(100));
        }
        if (!protocolInitialized) throw std::runtime_error("Could not initialize the libwebsocket protocol!");
        ++connectRequests;
        connectionError = false;
        wake();
    }

    // The received list holds at most this many messages and this many bytes of their
    // text: about 10 s of work for a consumer that takes one message a tick, and a few
    // of the largest messages. What a peer sends beyond that is dropped.
    static constexpr size_t kMaxReceivedCount = 100;
    static constexpr size_t kMaxReceivedBytes = 1024 * 1024;
    // Requests of the open connection still waiting for their answer; beyond this a
    // peer that never reads its answers has its further requests dropped.
    static constexpr size_t kMaxOpenRequests = 1024;

    bool hasMessages() {
        std::lock_guard<std::mutex> lock(rxMutex);
        return !rxQueue.empty();
    }

    // The oldest received message; std::logic_error "There are no messages to be received".
    std::shared_ptr<Msg> receiveMsg() {
        std::lock_guard<std::mutex> lock(rxMutex);
        if (rxQueue.empty()) throw std::logic_error("There are no messages to be received");
        return takeAt(rxQueue.begin());
    }

    // The oldest received message for which `match` holds, or null: lets an awaited
    // answer overtake the requests queued ahead of it.
    template <typename Match>
    std::shared_ptr<Msg> receiveFirst(Match match) {
        std::lock_guard<std::mutex> lock(rxMutex);
        for (auto it = rxQueue.begin(); it != rxQueue.end(); ++it) {
            if (match(*it->msg)) return takeAt(it);
        }
        return nullptr;
    }

    // Closes the current connection with status 1000.
    void closeConnection() {
        closeRequested = true;
        wake();
    }

    std::atomic<bool> connected{false};
    std::atomic<bool> connectionError{false};
    MsgList txMessages;

protected:
    // Claims the one place of this kind of channel; raises std::runtime_error
    // `duplicateError` while another channel of the kind exists.
    explicit LwsChannel(const char* duplicateError) {
        Derived* expected = nullptr;
        if (!instance.compare_exchange_strong(expected, static_cast<Derived*>(this))) {
            throw std::runtime_error(duplicateError);
        }
        std::memset(protocols, 0, sizeof(protocols));
        std::memset(&contextInfo, 0, sizeof(contextInfo));
        std::memset(&connectionTimer, 0, sizeof(connectionTimer));
        std::memset(&dropTimer, 0, sizeof(dropTimer));
        initRetryPolicy(retryPolicy);
    }
    ~LwsChannel() = default;

    // Hooks; `Derived` hides those it needs.
    void note(ChannelEvent, std::string_view = {}) {}
    // The uuid of a received request, which will be answered (null for anything else),
    // and the uuid a message to be written answers (null when it answers nothing).
    static const std::string* requestUuid(const Msg&) { return nullptr; }
    static const std::string* answerUuid(const Msg&) { return nullptr; }
    void onWriteWhileConnecting() {}
    void onConnectStarting() {}
    void onEstablished(struct lws*) {}
    void onConnectionEnded() {}
    void onHandshakeHeader(struct lws*, void*, size_t) {}

    // Service thread: creates the client context for `protocolName` with `callback`,
    // and routes the library's log to `logEmit`.
    void createContext(lws_callback_function* callback, void (*logEmit)(int, const char*)) {
        protocols[0].name = protocolName.c_str();
        protocols[0].callback = callback;
        protocols[0].per_session_data_size = 0;
        protocols[0].rx_buffer_size = kRxBufferSize;
        setIdlePolicy(retryPolicy);
        lws_set_log_level(kLogLevels, logEmit);
        initContextInfo(contextInfo, protocols);

        struct lws_context* ctx = lws_create_context(&contextInfo);
        if (ctx == nullptr) throw std::runtime_error("libwebsockets initialization failed!");
        self().note(ChannelEvent::ContextCreated);
        std::lock_guard<std::mutex> lock(contextMutex);
        context = ctx;
    }

    // Service thread: serves the context until a stop is requested.
    void runService() {
        struct lws_context* ctx = currentContext();
        // A stop that came while the context was being created found nothing to wake:
        // it is seen here before the first wait.
        while (!stopRequested) {
            handleRequests();
            const int n = lws_service(ctx, 0);
            if (n < 0) {
                const std::string text = "lws_service returned with code: " + std::to_string(n);
                self().note(ChannelEvent::ServiceFailed, text);
                throw std::runtime_error(text);
            }
        }
    }

    // Any thread: asks the service thread to write what is queued.
    void requestWrite() {
        writeRequested = true;
        wake();
    }

    void requestStop() {
        stopRequested = true;
        wake();
    }

    // After the service thread has ended.
    void destroyContext() {
        struct lws_context* ctx;
        {
            std::lock_guard<std::mutex> lock(contextMutex);
            ctx = context;
            context = nullptr;
        }
        if (ctx) lws_context_destroy(ctx);
    }

    void releaseInstance() { instance = nullptr; }

    // Service thread, before writing `msg`: false when it answers a request of a
    // connection that has ended, which the peer of this one never asked for.
    bool answersThisConnection(const Msg& msg) {
        const std::string* uuid = Derived::answerUuid(msg);
        if (uuid == nullptr) return true;
        std::lock_guard<std::mutex> lock(rxMutex);
        if (takeRequest(openRequests, *uuid)) return true;
        return !takeRequest(endedRequests, *uuid);
    }

    // Discards what was received and not yet taken; the requests still unanswered
    // become those of an ended connection.
    void clearReceived() {
        std::lock_guard<std::mutex> lock(rxMutex);
        rxQueue.clear();
        rxQueuedBytes = 0;
        if (endedRequests.size() + openRequests.size() > kMaxOpenRequests) endedRequests.clear();
        for (const auto& entry : openRequests) endedRequests[entry.first] += entry.second;
        openRequests.clear();
    }

    // Do not leave the credentials lying in freed memory.
    void wipePassword() { std::fill(password.begin(), password.end(), '\0'); }

    // The connection timer's callback: a new attempt, or a retry scheduled when the
    // library refuses to start one.
    static void connectTimerFired(lws_sorted_usec_list_t* /*sul*/) {
        Derived* channel = instance.load();
        if (channel == nullptr) return;
        channel->openConnection();
    }

    // The protocol callback: an exception leaving it ends the process, after `Derived`
    // has logged it through callbackFailed(what) (what is null when unknown).
    static int guardedCallback(struct lws* wsi, enum lws_callback_reasons reason, void* in, size_t len) {
        Derived* channel = instance.load();
        if (channel == nullptr) return 0;
        try {
            return channel->serviceEvent(wsi, reason, in, len);
        } catch (const std::exception& e) {
            Derived::callbackFailed(e.what());
        } catch (...) {
            Derived::callbackFailed(nullptr);
        }
        // Exiting from this thread must not run the static destructors under the feet of
        // the other threads: the log line is already written.
        _exit(1);
    }

    inline static std::atomic<Derived*> instance{nullptr};
    inline static std::atomic<bool> firstSchedule{true};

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
    std::atomic<bool> closeRequested{false};
    lws_retry_bo_t retryPolicy;
    uint16_t retryCounter = 0;

    // Requests of other threads, taken over by the service thread after a wake-up.
    std::atomic<int> connectRequests{0};
    std::atomic<bool> writeRequested{false};
    // Service-thread state.
    bool closeArmed = false;
    bool closingByRequest = false;
    std::string rxPartial;
    bool rxDropping = false;

    std::string serverAddr;
    std::string user;
    std::string password;
    bool haveCredentials = false;
    int port = 443;
    std::string path;
    std::string protocolName;

private:
    static constexpr int kLogLevels = LLL_ERR | LLL_WARN | LLL_NOTICE | LLL_USER;  // 1031
    // How long connect() waits for a service thread that is still starting.
    static constexpr std::chrono::seconds kStartBound{10};

    // The service task has ended: it failed to start, or it stopped.
    bool serviceEnded() const {
        return !serviceTask.valid() || serviceTask.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }
    static constexpr size_t kRxBufferSize = 2048;

    Derived& self() { return static_cast<Derived&>(*this); }

    struct Received {
        std::shared_ptr<Msg> msg;
        size_t bytes;
    };

    // Under rxMutex.
    std::shared_ptr<Msg> takeAt(typename std::deque<Received>::iterator it) {
        std::shared_ptr<Msg> msg = std::move(it->msg);
        rxQueuedBytes -= it->bytes;
        rxQueue.erase(it);
        return msg;
    }

    bool receivedListFull(size_t bytes) {
        std::lock_guard<std::mutex> lock(rxMutex);
        return rxQueue.size() >= kMaxReceivedCount || rxQueuedBytes + bytes > kMaxReceivedBytes;
    }

    // Service thread. False when there is no room (a request also needs a place among
    // the open requests).
    bool queueReceived(std::shared_ptr<Msg> msg, size_t bytes) {
        std::lock_guard<std::mutex> lock(rxMutex);
        if (rxQueue.size() >= kMaxReceivedCount || rxQueuedBytes + bytes > kMaxReceivedBytes) return false;
        if (const std::string* uuid = Derived::requestUuid(*msg)) {
            const auto it = openRequests.find(*uuid);
            if (it != openRequests.end()) {
                ++it->second;
            } else if (openRequests.size() >= kMaxOpenRequests) {
                return false;
            } else {
                openRequests.emplace(*uuid, 1);
            }
        }
        rxQueue.push_back(Received{std::move(msg), bytes});
        rxQueuedBytes += bytes;
        return true;
    }

    // Service thread: a message that found no room. The first of a series is logged at
    // once; the count follows once a second has passed without a drop, so a flood
    // costs at most one log line a second.
    void noteDropped() {
        ++rxDropCount;
        lastDrop = std::chrono::steady_clock::now();
        if (rxDropSeries) return;
        rxDropSeries = true;
        if (lastDrop - lastDropLine >= kDropLinePeriod) {
            self().note(ChannelEvent::DropStarted);
            lastDropLine = lastDrop;
        }
        scheduleDropCheck(kDropLinePeriod);
    }

    void scheduleDropCheck(std::chrono::steady_clock::duration after) {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(after).count();
        lws_sul_schedule(currentContext(), 0, &dropTimer, &LwsChannel::dropTimerFired,
                         static_cast<lws_usec_t>(us > 0 ? us : 1));
    }

    static void dropTimerFired(lws_sorted_usec_list_t* /*sul*/) {
        Derived* channel = instance.load();
        if (channel != nullptr) channel->checkDropSeries();
    }

    void checkDropSeries() {
        if (!rxDropSeries) return;
        const auto now = std::chrono::steady_clock::now();
        const auto due = std::max(lastDrop, lastDropLine) + kDropLinePeriod;
        if (now < due) {
            scheduleDropCheck(due - now);
            return;
        }
        self().note(ChannelEvent::DropEnded, std::to_string(rxDropCount));
        lastDropLine = now;
        rxDropCount = 0;
        rxDropSeries = false;
    }

    // Service thread: what was received on a connection is of no use once it has ended:
    // a request answered on the next connection would reach a peer that never asked.
    void connectionEnded(struct lws* wsi) {
        connected = false;
        if (wsi == connection) connection = nullptr;
        rxPartial.clear();
        rxDropping = false;
        clearReceived();
        self().onConnectionEnded();
    }

    struct lws_context* currentContext() {
        std::lock_guard<std::mutex> lock(contextMutex);
        return context;
    }

    void wake() {
        std::lock_guard<std::mutex> lock(contextMutex);
        if (context) lws_cancel_service(context);
    }

    static constexpr std::chrono::seconds kDropLinePeriod{1};

    // The received list: the service thread appends, the consumer takes.
    std::mutex rxMutex;
    std::deque<Received> rxQueue;
    size_t rxQueuedBytes = 0;
    // uuid -> how many requests with it still await an answer: of the open connection,
    // and of the connections that have ended (whose answers are dropped).
    using RequestCounts = std::unordered_map<std::string, uint32_t>;
    RequestCounts openRequests;
    RequestCounts endedRequests;

    // Under rxMutex: counts off one request with `uuid`; false when there is none.
    static bool takeRequest(RequestCounts& counts, const std::string& uuid) {
        const auto it = counts.find(uuid);
        if (it == counts.end()) return false;
        if (--it->second == 0) counts.erase(it);
        return true;
    }

    // Service-thread state of the drop warnings.
    lws_sorted_usec_list_t dropTimer;
    bool rxDropSeries = false;
    uint64_t rxDropCount = 0;
    std::chrono::steady_clock::time_point lastDrop{};
    std::chrono::steady_clock::time_point lastDropLine{};

    // Carries out, on the service thread, what other threads asked for.
    void handleRequests() {
        for (int n = connectRequests.exchange(0); n > 0; --n) scheduleConnect();
        if (writeRequested.exchange(false)) {
            if (connection && connected) {
                lws_callback_on_writable(connection);
            } else if (connection) {
                self().onWriteWhileConnecting();
            }
            // Without an open websocket the queues wait for a later connection.
        }
        if (closeRequested && !closeArmed) {
            if (connection) {
                lws_close_reason(connection, LWS_CLOSE_STATUS_NORMAL, nullptr, 0);
                closeArmed = true;
                // The next callback of the connection closes it.
                lws_callback_on_writable(connection);
            } else {
                closeRequested = false;
            }
        }
    }

    void scheduleConnect() {
        struct lws_context* ctx = currentContext();
        if (firstSchedule.exchange(false)) {
            self().note(ChannelEvent::ScheduleFirst);
            lws_sul_schedule(ctx, 0, &connectionTimer, &Derived::__connectCb, 1);
            return;
        }
        self().note(ChannelEvent::ScheduleRetry);
        if (retryCounter >= retryTableCount()) retryCounter = retryTableCount() - 1;
        lws_retry_sul_schedule(ctx, 0, &connectionTimer, &retryPolicy, &Derived::__connectCb, &retryCounter);
    }

    void openConnection() {
        struct lws_context* ctx = currentContext();
        struct lws_client_connect_info info;
        initConnectInfo(info, ctx, serverAddr, port, path, protocolName, &retryPolicy, &connection);

        self().onConnectStarting();
        closeArmed = false;
        struct lws* wsi = lws_client_connect_via_info(&info);
        connection = wsi;
        if (wsi) {
            self().note(ChannelEvent::Connecting);
            connectionError = false;
        } else {
            self().note(ChannelEvent::ConnectFailed);
            if (lws_retry_sul_schedule(ctx, 0, &connectionTimer, &retryPolicy, &Derived::__connectCb,
                                       &retryCounter) != 0) {
                connectionError = true;
            }
        }
        connected = false;
    }

    int serviceEvent(struct lws* wsi, enum lws_callback_reasons reason, void* in, size_t len) {
        switch (reason) {
            case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
                self().note(ChannelEvent::ConnectionError, in ? static_cast<const char*>(in) : "(null)");
                connectionError = true;
                connectionEnded(wsi);
                break;
            case LWS_CALLBACK_CLIENT_ESTABLISHED:
                self().note(ChannelEvent::Established);
                rxPartial.clear();
                rxDropping = false;
                // A new connection starts with nothing received and no request open.
                clearReceived();
                connected = true;
                self().onEstablished(wsi);
                break;
            case LWS_CALLBACK_CLIENT_RECEIVE:
                receivePiece(wsi, static_cast<const char*>(in), len);
                break;
            case LWS_CALLBACK_CLIENT_WRITEABLE:
                self().onWritable(wsi);
                break;
            case LWS_CALLBACK_CLIENT_APPEND_HANDSHAKE_HEADER:
                self().note(ChannelEvent::HandshakeHeader);
                self().onHandshakeHeader(wsi, in, len);
                break;
            case LWS_CALLBACK_PROTOCOL_INIT:
                self().note(ChannelEvent::ProtocolInit);
                protocolInitialized = true;
                break;
            case LWS_CALLBACK_CLIENT_CLOSED:
                self().note(ChannelEvent::Closed);
                // A close we did not ask for counts as a failed connection: one that ends
                // a few ms after the upgrade is never seen open by the state machine,
                // which would otherwise wait for it for ever. A state that saw it open
                // reconnects on `connected` alone, and connect() clears the flag.
                if (wsi == connection && !closingByRequest) connectionError = true;
                closingByRequest = false;
                connectionEnded(wsi);
                break;
            case LWS_CALLBACK_EVENT_WAIT_CANCELLED:
                handleRequests();
                break;
            default:
                break;
        }
        if (closeArmed && wsi != nullptr && wsi == connection) {
            self().note(ChannelEvent::CloseByRequest);
            closeArmed = false;
            closeRequested = false;
            closingByRequest = true;
            return -1;
        }
        return 0;
    }

    void receivePiece(struct lws* wsi, const char* data, size_t len) {
        // Only the current connection delivers; nothing of an older one is kept.
        if (wsi != connection) return;
        // The library hands a message over in pieces of at most the receive buffer; a
        // message is parsed once its last piece is in, so large requests get an answer.
        if (!rxDropping) {
            if (rxPartial.size() + len > kMaxMessageBytes) {
                self().note(ChannelEvent::MessageDropped);
                rxDropping = true;
                std::string().swap(rxPartial);
            } else {
                rxPartial.append(data, len);
            }
        }
        if (!lws_is_final_fragment(wsi)) return;
        if (rxDropping) {
            rxDropping = false;
            return;
        }
        std::string text;
        text.swap(rxPartial);
        // A full list drops the message unread: a flood costs neither parsing nor log.
        if (receivedListFull(text.size())) {
            noteDropped();
            return;
        }
        self().note(ChannelEvent::Received, text);
        std::shared_ptr<Msg> msg = self().__parseMessage(text);
        if (msg && !queueReceived(std::move(msg), text.size())) noteDropped();
    }
};

}  // namespace lwsclient
}  // namespace orv
