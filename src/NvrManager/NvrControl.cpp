#include "NvrControl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "CameraControlBaseMsg.h"
#include "Log.h"
#include "LwsClient.h"
#include "NvrControlRequestMsg.h"
#include "NvrControlResponseMsg.h"
#include "PersistenceManager.h"
#include "ThreadName.h"

std::atomic<NvrControl*> NvrControl::instance{nullptr};
std::atomic<bool> NvrControl::firstSchedule{true};

namespace {

using namespace orv::lwsclient;

constexpr int kLogLevels = LLL_ERR | LLL_WARN | LLL_NOTICE | LLL_USER;  // 1031
constexpr size_t kRxBufferSize = 2048;
// Requests are small; a longer one is dropped rather than held.
constexpr size_t kMaxMessageBytes = 64 * 1024;
constexpr size_t kIndexBytes = 4;

std::string serialise(const NvrControlBaseMsg& msg) { return msg.toJson().dump(); }

}  // namespace

NvrControl::NvrControl() {
    NvrControl* expected = nullptr;
    if (!instance.compare_exchange_strong(expected, this)) {
        throw std::runtime_error("Tried to create more than one NVR Control");
    }
    std::memset(protocols, 0, sizeof(protocols));
    std::memset(&contextInfo, 0, sizeof(contextInfo));
    std::memset(&connectionTimer, 0, sizeof(connectionTimer));
    initRetryPolicy(retryPolicy);
    chunkBuffer.resize(LWS_PRE + kIndexBytes + kChunkBytes);

    try {
        auto& settings = PersistenceManager::getInstance();
        cameraMac = settings.get("dovrak_mac");
        // The recorder service's own credentials, provisioned with the device.
        user = settings.get("nvr_user");
        password = settings.get("nvr_pass");
        if (user.empty()) LOG_WARNING_AS("NvrControl", "Setting nvr_user is not set");
        if (password.empty()) LOG_WARNING_AS("NvrControl", "Setting nvr_pass is not set");
        haveCredentials = !user.empty() && !password.empty();
        serviceTask = std::async(std::launch::async, &NvrControl::__startLoop, this);
    } catch (...) {
        instance = nullptr;
        throw;
    }
}

NvrControl::~NvrControl() {
    stopRequested = true;
    __wake();
    if (serviceTask.valid()) serviceTask.wait();
    struct lws_context* ctx;
    {
        std::lock_guard<std::mutex> lock(contextMutex);
        ctx = context;
        context = nullptr;
    }
    if (ctx) lws_context_destroy(ctx);
    __closeFile();
    instance = nullptr;
    txMessages.clear();
    rxMessages.clear();
    std::fill(password.begin(), password.end(), '\0');
}

void NvrControl::__startLoop() {
    orv::setThreadName("NVR Control");
    __init();
    struct lws_context* ctx;
    {
        std::lock_guard<std::mutex> lock(contextMutex);
        ctx = context;
    }
    // A stop that came while the context was being created is seen before the first wait.
    while (!stopRequested) {
        __handleRequests();
        const int n = lws_service(ctx, 0);
        if (n < 0) throw std::runtime_error("lws_service returned with code: " + std::to_string(n));
    }
}

void NvrControl::__init() {
    serverAddr = PersistenceManager::getInstance().get("server_addr");
    path = "/bws";
    protocolName = "pro-nvr-control-service";
    protocols[0].name = protocolName.c_str();
    protocols[0].callback = &NvrControl::callback_nvr_control;
    protocols[0].per_session_data_size = 0;
    protocols[0].rx_buffer_size = kRxBufferSize;
    setIdlePolicy(retryPolicy);

    // The library keeps one log sink per process; the NVR channel's discards everything.
    lws_set_log_level(kLogLevels, &NvrControl::nvr_lws_log_emit);
    initContextInfo(contextInfo, protocols);

    struct lws_context* ctx = lws_create_context(&contextInfo);
    if (ctx == nullptr) throw std::runtime_error("libwebsockets initialization failed!");
    std::lock_guard<std::mutex> lock(contextMutex);
    context = ctx;
}

void NvrControl::__wake() {
    std::lock_guard<std::mutex> lock(contextMutex);
    if (context) lws_cancel_service(context);
}

void NvrControl::connect() {
    for (int test = 0; test < 6 && !protocolInitialized; ++test) sleepFully(std::chrono::milliseconds(100));
    if (!protocolInitialized) throw std::runtime_error("Could not initialize the libwebsocket protocol!");
    ++connectRequests;
    connectionError = false;
    __wake();
}

void NvrControl::sendMsg(const NvrControlBaseMsg& msg) {
    serialise(msg);  // an invalid message raises here, to the caller
    txMessages.push(msg);
    writeRequested = true;
    __wake();
}

void NvrControl::sendFile(const std::string& filePath, uint32_t size, std::shared_ptr<NvrControlBaseMsg> failureAnswer) {
    NvrBinaryTransfer transfer;
    transfer.path = filePath;
    transfer.chunkIndex = 0;
    transfer.totalChunks = chunksFor(size);
    transfer.bytesSent = 0;
    transfer.size = size;
    transfer.failureAnswer = std::move(failureAnswer);
    txMessages.pushTransfer(transfer);
    writeRequested = true;
    __wake();
}

bool NvrControl::hasMessages() { return !rxMessages.empty(); }

std::shared_ptr<NvrControlBaseMsg> NvrControl::receiveMsg() {
    if (rxMessages.empty()) throw std::logic_error("There are no messages to be received");
    std::shared_ptr<NvrControlBaseMsg> msg = rxMessages.front();
    rxMessages.pop();
    return msg;
}

void NvrControl::closeConnection() {
    closeRequested = true;
    __wake();
}

void NvrControl::__handleRequests() {
    for (int n = connectRequests.exchange(0); n > 0; --n) __scheduleConnect();
    if (writeRequested.exchange(false) && connection && connected) lws_callback_on_writable(connection);
    // Without an open websocket the queues wait: the connection asks once it is up.
    if (closeRequested && !closeArmed) {
        if (connection) {
            lws_close_reason(connection, LWS_CLOSE_STATUS_NORMAL, nullptr, 0);
            closeArmed = true;
            lws_callback_on_writable(connection);
        } else {
            closeRequested = false;
        }
    }
}

void NvrControl::__scheduleConnect() {
    struct lws_context* ctx;
    {
        std::lock_guard<std::mutex> lock(contextMutex);
        ctx = context;
    }
    if (firstSchedule.exchange(false)) {
        lws_sul_schedule(ctx, 0, &connectionTimer, &NvrControl::__connectCb, 1);
        return;
    }
    if (retryCounter >= retryTableCount()) retryCounter = retryTableCount() - 1;
    lws_retry_sul_schedule(ctx, 0, &connectionTimer, &retryPolicy, &NvrControl::__connectCb, &retryCounter);
}

void NvrControl::__connectCb(lws_sorted_usec_list_t* /*sul*/) {
    NvrControl* self = instance.load();
    if (self == nullptr) return;
    struct lws_context* ctx;
    {
        std::lock_guard<std::mutex> lock(self->contextMutex);
        ctx = self->context;
    }
    struct lws_client_connect_info info;
    initConnectInfo(info, ctx, self->serverAddr, kPort, self->path, self->protocolName, &self->retryPolicy,
                    &self->connection);
    self->closeArmed = false;
    struct lws* wsi = lws_client_connect_via_info(&info);
    self->connection = wsi;
    if (wsi) {
        self->connectionError = false;
    } else if (lws_retry_sul_schedule(ctx, 0, &self->connectionTimer, &self->retryPolicy, &NvrControl::__connectCb,
                                      &self->retryCounter) != 0) {
        self->connectionError = true;
    }
    self->connected = false;
}

int NvrControl::callback_nvr_control(struct lws* wsi, enum lws_callback_reasons reason, void* /*user*/, void* in,
                                     size_t len) {
    NvrControl* self = instance.load();
    if (self == nullptr) return 0;
    try {
        return self->__callback(wsi, reason, in, len);
    } catch (const std::exception& e) {
        LOG_ERROR(std::string("NVR Control callback failed: ") + e.what());
    } catch (...) {
        LOG_ERROR("NVR Control callback failed");
    }
    // Exiting from this thread must not run the static destructors under the feet of
    // the other threads.
    _exit(1);
}

int NvrControl::__callback(struct lws* wsi, enum lws_callback_reasons reason, void* in, size_t len) {
    switch (reason) {
        case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
            connected = false;
            connectionError = true;
            if (wsi == connection) connection = nullptr;
            __connectionGone();
            break;
        case LWS_CALLBACK_CLIENT_ESTABLISHED:
            rxPartial.clear();
            rxDropping = false;
            connected = true;
            if (!txMessages.empty() || !txMessages.emptyTransfers()) lws_callback_on_writable(wsi);
            break;
        case LWS_CALLBACK_CLIENT_RECEIVE:
            __receivePiece(wsi, static_cast<const char*>(in), len);
            break;
        case LWS_CALLBACK_CLIENT_WRITEABLE:
            __sendNext(wsi);
            break;
        case LWS_CALLBACK_CLIENT_APPEND_HANDSHAKE_HEADER:
            if (haveCredentials) {
                int rc = 0;
                appendBasicAuthorization(wsi, in, len, user, password, rc);
            }
            break;
        case LWS_CALLBACK_PROTOCOL_INIT:
            protocolInitialized = true;
            break;
        case LWS_CALLBACK_CLIENT_CLOSED:
            connected = false;
            if (wsi == connection) connection = nullptr;
            rxPartial.clear();
            rxDropping = false;
            __connectionGone();
            break;
        case LWS_CALLBACK_EVENT_WAIT_CANCELLED:
            __handleRequests();
            break;
        default:
            break;
    }
    if (closeArmed && wsi != nullptr && wsi == connection) {
        closeArmed = false;
        closeRequested = false;
        return -1;
    }
    return 0;
}

void NvrControl::__connectionGone() {
    // A file cut off half-way is of no use to the next connection: its remaining chunks
    // would arrive without their beginning.
    if (inputFd >= 0 && !txMessages.emptyTransfers()) {
        __closeFile();
        txMessages.popTransfer();
    }
}

void NvrControl::__receivePiece(struct lws* wsi, const char* data, size_t len) {
    if (!rxDropping) {
        if (rxPartial.size() + len > kMaxMessageBytes) {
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
    __parseMessage(text);
}

void NvrControl::__parseMessage(const std::string& text) {
    try {
        const nlohmann::json object = CameraControlBaseMsg::parseJson(text);
        if (NvrControlBaseMsg::parseType(object) == NvrControlMsgType::Response) {
            rxMessages.push(NvrControlResponseMsg(object));
        } else {
            rxMessages.push(NvrControlRequestMsg(object));
        }
    } catch (const std::exception&) {
        // Malformed messages are dropped without an answer.
    }
}

void NvrControl::__sendNext(struct lws* wsi) {
    if (!txMessages.empty()) {
        std::shared_ptr<NvrControlBaseMsg> msg = txMessages.front();
        txMessages.pop();
        const std::string text = serialise(*msg);
        std::vector<unsigned char> buffer(LWS_PRE + text.size());
        std::memcpy(buffer.data() + LWS_PRE, text.data(), text.size());
        // A failed write loses the message; the library closes the connection.
        lws_write(wsi, buffer.data() + LWS_PRE, text.size(), LWS_WRITE_TEXT);
    } else if (!txMessages.emptyTransfers()) {
        __sendChunk(wsi);
    }
    if (!txMessages.empty() || !txMessages.emptyTransfers()) lws_callback_on_writable(wsi);
}

void NvrControl::__sendChunk(struct lws* wsi) {
    NvrBinaryTransfer& transfer = txMessages.frontTransfer();
    if (transfer.totalChunks == 0) {
        txMessages.popTransfer();
        return;
    }
    if (transfer.chunkIndex == 0) {
        __closeFile();
        inputFd = ::open(transfer.path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (inputFd < 0) {
        __abortTransfer();
        return;
    }
    const uint32_t index = transfer.chunkIndex;
    const uint32_t length = index + 1 < transfer.totalChunks ? kChunkBytes : transfer.size - transfer.bytesSent;
    unsigned char* frame = chunkBuffer.data() + LWS_PRE;
    const uint32_t bigEndian = htonl(index);
    std::memcpy(frame, &bigEndian, kIndexBytes);
    size_t got = 0;
    while (got < length) {
        const ssize_t n = ::read(inputFd, frame + kIndexBytes + got, length - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Never fill the missing bytes with anything: the receiver would store them as video.
            __abortTransfer();
            return;
        }
        got += static_cast<size_t>(n);
    }
    transfer.chunkIndex = index + 1;
    transfer.bytesSent += length;
    const bool last = transfer.chunkIndex >= transfer.totalChunks;
    if (last) {
        __closeFile();
        txMessages.popTransfer();
    }
    lws_write(wsi, frame, kIndexBytes + length, LWS_WRITE_BINARY);
}

void NvrControl::__abortTransfer() {
    std::shared_ptr<NvrControlBaseMsg> answer = txMessages.frontTransfer().failureAnswer;
    __closeFile();
    txMessages.popTransfer();
    if (answer) txMessages.push(*answer);
}

void NvrControl::__closeFile() {
    if (inputFd >= 0) {
        ::close(inputFd);
        inputFd = -1;
    }
}

void NvrControl::nvr_lws_log_emit(int /*level*/, const char* /*line*/) {}
