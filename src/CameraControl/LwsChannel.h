// The libwebsockets plumbing shared by the websocket client channels (camera control,
// NVR): one channel of a kind at a time, a libwebsockets context owned by the channel's
// own thread, wake-ups from other threads, scheduled (re)connection with back-off,
// closing on request and reassembly of received text messages. What was received, and
// to which connection it belongs, is kept by the channel's ChannelInbox.
//
// Every connection attempt is tagged with its generation (the libwebsockets opaque user
// data of its handle). Only callbacks of the current attempt touch the channel's state;
// an attempt that a newer one supersedes is closed.
//
// `Derived` supplies what differs between the channels: its settings and protocol
// (in its own service-thread start), what it writes when the connection is writable,
// how it parses a complete message (into a message, or null with the reason), its
// authorization header and what it logs. It may hide any of the hooks below; the
// defaults do nothing.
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

#include "ChannelInbox.h"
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
    Received,             // detail: the whole message, accepted
    Refused,              // detail: the refusal line (a malformed or too long message)
    RefusedCount,         // detail: how many more were refused since the last line
    ServiceFailed,        // detail: the failure
    DropStarted,          // the received list is full: messages are being dropped
    DropEnded,            // detail: how many were dropped
    StaleAnswerDropped,   // detail: the answer's uuid
    StaleRequestDropped,  // detail: the uuid of the camera's own request
};

template <typename Derived, typename Msg, typename MsgList>
class LwsChannel {
public:
    // A received message may span several receives; one longer than this is dropped.
    static constexpr size_t kMaxMessageBytes = 64 * 1024;
    // The received list holds at most this many messages and this many bytes of their text.
    static constexpr size_t kMaxReceivedCount = ChannelInbox<Msg>::kMaxCount;
    static constexpr size_t kMaxReceivedBytes = ChannelInbox<Msg>::kMaxBytes;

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

    bool hasMessages() { return inbox.hasMessages(); }

    // The oldest received message; std::logic_error "There are no messages to be received".
    // For callers that have checked hasMessages() and are the only taker.
    std::shared_ptr<Msg> receiveMsg() {
        std::shared_ptr<Msg> msg = inbox.take();
        if (!msg) throw std::logic_error("There are no messages to be received");
        return msg;
    }

    // The oldest received message, or null when none waits: the look and the take are
    // one step, so a connection that ends in between cannot make it fail.
    std::shared_ptr<Msg> tryReceiveMsg() { return inbox.take(); }

    // The oldest received message for which `match` holds, or null: lets an awaited
    // answer overtake the requests queued ahead of it.
    template <typename Match>
    std::shared_ptr<Msg> receiveFirst(Match match) {
        return inbox.takeFirst(match);
    }

    // The generation of the current connection attempt: what a message sent now belongs to.
    uint64_t generation() const { return inbox.generation(); }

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
        std::memset(&noteTimer, 0, sizeof(noteTimer));
        initRetryPolicy(retryPolicy);
    }
    ~LwsChannel() = default;

    // Hooks; `Derived` hides those it needs.
    void note(ChannelEvent, std::string_view = {}) {}
    void onWriteWhileConnecting() {}
    void onConnectStarting() {}
    void onEstablished(struct lws*) {}
    void onConnectionEnded() {}
    void onHandshakeHeader(struct lws*, void*, size_t) {}
    // `Derived` provides: static bool isAnswer(const Msg&) and static bool isRequest(const
    // Msg&). Answers and the camera's own requests belong to one connection; anything
    // else (a report) goes out on whichever connection is open.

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

    // Any thread: queues a copy of `msg` for writing. The camera's own request (of class
    // `RequestKind`) belongs to the connection attempt it is queued in; should that one end
    // before the request is written, the request is dropped and the state machine asks
    // again on the next one.
    template <typename RequestKind>
    void queueForWriting(const Msg& msg) {
        if (Derived::isRequest(msg) && msg.getGeneration() == 0) {
            RequestKind own(static_cast<const RequestKind&>(msg));
            own.setGeneration(generation());
            txMessages.push(own);
        } else {
            txMessages.push(msg);
        }
    }

    // Service thread, before writing `msg`: false when it belongs to a connection other
    // than the current one (an answer whose request came on an earlier connection, or the
    // camera's own request queued on one), which the peer of this one never asked for.
    bool belongsToThisConnection(const Msg& msg) const {
        if (!Derived::isAnswer(msg) && !Derived::isRequest(msg)) return true;
        return msg.getGeneration() == inbox.generation();
    }

    // Service thread, once `msg` is written: one answer to the camera's own request is
    // let in even when the received list is full.
    void written(const Msg& msg) {
        if (Derived::isRequest(msg)) inbox.awaitAnswer(msg.getUuid());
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
    // The current attempt's handle while it lives; null once it has ended.
    struct lws* connection = nullptr;
    std::atomic<bool> stopRequested{false};
    std::future<void> serviceTask;
    std::atomic<bool> closeRequested{false};
    lws_retry_bo_t retryPolicy;
    uint16_t retryCounter = 0;
    ChannelInbox<Msg> inbox;

    // Requests of other threads, taken over by the service thread after a wake-up.
    std::atomic<int> connectRequests{0};
    std::atomic<bool> writeRequested{false};
    // Service-thread state.
    bool closeArmed = false;
    bool closingByRequest = false;
    bool attemptEnded = false;  // the current attempt has failed or closed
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
    static constexpr size_t kRxBufferSize = 2048;

    // The service task has ended: it failed to start, or it stopped.
    bool serviceEnded() const {
        return !serviceTask.valid() || serviceTask.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }

    Derived& self() { return static_cast<Derived&>(*this); }

    static void* tagOf(uint64_t generation) { return reinterpret_cast<void*>(static_cast<uintptr_t>(generation)); }
    // A callback of the current attempt (generations start at 1; a handle the channel did
    // not make carries 0).
    bool isCurrent(struct lws* wsi) const {
        if (wsi == nullptr) return false;
        const auto tag = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(lws_get_opaque_user_data(wsi)));
        return tag != 0 && tag == inbox.generation();
    }

    // Service thread: a message refused as malformed or too long. The first of a run is
    // logged with its text (when there is one) and the reason; the rest are counted.
    void refused(const std::string* text, std::string_view reason) {
        if (inbox.noteRefused(std::chrono::steady_clock::now())) {
            if (text) self().note(ChannelEvent::Received, *text);
            self().note(ChannelEvent::Refused, reason);
        }
        scheduleNotes();
    }

    // Service thread: a message that found no room. The first of a series is logged at
    // once; the count follows once a second has passed without a drop, so a flood
    // costs at most one log line a second.
    void dropped() {
        if (inbox.noteDropped(std::chrono::steady_clock::now())) self().note(ChannelEvent::DropStarted);
        scheduleNotes();
    }

    void scheduleNotes() {
        const auto due = inbox.notesDue();
        if (!due) return;
        const auto us =
            std::chrono::duration_cast<std::chrono::microseconds>(*due - std::chrono::steady_clock::now()).count();
        lws_sul_schedule(currentContext(), 0, &noteTimer, &LwsChannel::noteTimerFired,
                         static_cast<lws_usec_t>(us > 0 ? us : 1));
    }

    static void noteTimerFired(lws_sorted_usec_list_t* /*sul*/) {
        Derived* channel = instance.load();
        if (channel != nullptr) channel->writeDueNotes();
    }

    void writeDueNotes() {
        const auto counts = inbox.takeDueNotes(std::chrono::steady_clock::now());
        if (counts.dropped) self().note(ChannelEvent::DropEnded, std::to_string(counts.dropped));
        if (counts.refused) self().note(ChannelEvent::RefusedCount, std::to_string(counts.refused));
        scheduleNotes();
    }

    // Service thread: the current attempt has failed or closed. What it delivered is of no
    // use any more, and what was queued for it is dropped at write time by its generation.
    void connectionEnded() {
        connected = false;
        connection = nullptr;
        attemptEnded = true;
        rxPartial.clear();
        rxDropping = false;
        inbox.connectionEnded();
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

    lws_sorted_usec_list_t noteTimer;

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
        // A new generation before anything else: from here on, every callback of an older
        // attempt is ignored, and whatever was queued for it is dropped.
        struct lws* previous = connection;
        connection = nullptr;
        const uint64_t generation = inbox.startGeneration();
        attemptEnded = false;
        connected = false;
        closeArmed = false;
        closingByRequest = false;
        rxPartial.clear();
        rxDropping = false;
        // An attempt still under way is closed, not left to act later.
        if (previous) lws_set_timeout(previous, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_SYNC);

        struct lws_client_connect_info info;
        initConnectInfo(info, ctx, serverAddr, port, path, protocolName, &retryPolicy, tagOf(generation));
        self().onConnectStarting();
        struct lws* wsi = lws_client_connect_via_info(&info);
        if (wsi) {
            // The attempt may already have failed through the callback, and its handle gone.
            if (!attemptEnded) {
                connection = wsi;
                self().note(ChannelEvent::Connecting);
                connectionError = false;
            }
        } else if (!attemptEnded) {
            self().note(ChannelEvent::ConnectFailed);
            if (lws_retry_sul_schedule(ctx, 0, &connectionTimer, &retryPolicy, &Derived::__connectCb,
                                       &retryCounter) != 0) {
                connectionError = true;
            }
        }
    }

    int serviceEvent(struct lws* wsi, enum lws_callback_reasons reason, void* in, size_t len) {
        switch (reason) {
            case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
                if (!isCurrent(wsi)) return 0;
                self().note(ChannelEvent::ConnectionError, in ? static_cast<const char*>(in) : "(null)");
                connectionError = true;
                connectionEnded();
                break;
            case LWS_CALLBACK_CLIENT_CLOSED:
                if (!isCurrent(wsi)) return 0;
                self().note(ChannelEvent::Closed);
                // A close we did not ask for counts as a failed connection: one that ends
                // a few ms after the upgrade is never seen open by the state machine,
                // which would otherwise wait for it for ever. A state that saw it open
                // reconnects on `connected` alone, and connect() clears the flag.
                if (!closingByRequest) connectionError = true;
                closingByRequest = false;
                connectionEnded();
                break;
            case LWS_CALLBACK_CLIENT_ESTABLISHED:
            case LWS_CALLBACK_CLIENT_RECEIVE:
            case LWS_CALLBACK_CLIENT_WRITEABLE:
            case LWS_CALLBACK_CLIENT_APPEND_HANDSHAKE_HEADER:
                // A superseded attempt that is still alive is closed here.
                if (!isCurrent(wsi)) return -1;
                connectionEvent(wsi, reason, in, len);
                break;
            case LWS_CALLBACK_PROTOCOL_INIT:
                self().note(ChannelEvent::ProtocolInit);
                protocolInitialized = true;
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

    // An event of the current attempt.
    void connectionEvent(struct lws* wsi, enum lws_callback_reasons reason, void* in, size_t len) {
        switch (reason) {
            case LWS_CALLBACK_CLIENT_ESTABLISHED:
                self().note(ChannelEvent::Established);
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
            default:
                break;
        }
    }

    void receivePiece(struct lws* wsi, const char* data, size_t len) {
        // The library hands a message over in pieces of at most the receive buffer; a
        // message is parsed once its last piece is in, so large requests get an answer.
        if (!rxDropping) {
            if (rxPartial.size() + len > kMaxMessageBytes) {
                rxDropping = true;
                std::string().swap(rxPartial);
                refused(nullptr, InboxNotes::tooLong(kMaxMessageBytes));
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
        if (inbox.refusesUnread(text.size())) {
            dropped();
            return;
        }
        std::string reason;
        std::shared_ptr<Msg> msg = self().__parseMessage(text, reason);
        if (!msg) {
            refused(&text, reason);
            return;
        }
        const std::string* answerUuid = Derived::isAnswer(*msg) ? &msg->getUuid() : nullptr;
        if (!inbox.accepts(text.size(), answerUuid)) {
            dropped();
            return;
        }
        self().note(ChannelEvent::Received, text);
        inbox.admit(std::move(msg), text.size(), answerUuid);
    }
};

}  // namespace lwsclient
}  // namespace orv
