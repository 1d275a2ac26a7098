#include "CameraControl.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <thread>
#include <vector>

#include "CameraControlReportMsg.h"
#include "CameraControlRequestMsg.h"
#include "CameraControlResponseMsg.h"
#include "Log.h"
#include "PersistenceManager.h"
#include "ThreadName.h"

std::atomic<CameraControl*> CameraControl::instance{nullptr};
std::atomic<bool> CameraControl::firstSchedule{true};

namespace {

const uint32_t kRetryTable[] = {1000, 2000, 3000, 4000, 5000};
constexpr uint16_t kRetryTableCount = sizeof(kRetryTable) / sizeof(kRetryTable[0]);
constexpr int kLogLevels = LLL_ERR | LLL_WARN | LLL_NOTICE | LLL_USER;  // 1031
constexpr size_t kRxBufferSize = 2048;
// ALPN as a comma-free single entry: servers that enforce ALPN refuse anything else.
const char kAlpn[] = "http/1.1";

// Sleeps the whole time even when a signal interrupts the sleep.
void sleepFully(std::chrono::milliseconds time) {
    struct timespec rest;
    rest.tv_sec = static_cast<time_t>(time.count() / 1000);
    rest.tv_nsec = static_cast<long>((time.count() % 1000) * 1000000L);
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

// Compact JSON, UTF-8 kept as it is; an invalid UTF-8 sequence raises.
std::string serialise(const CameraControlBaseMsg& msg) { return msg.toJson().dump(); }

}  // namespace

CameraControl::CameraControl() {
    CameraControl* expected = nullptr;
    if (!instance.compare_exchange_strong(expected, this)) {
        throw std::runtime_error("Tried to create more than one Camera Control");
    }
    LOG_INFO_AS("CameraControl", "Created camera control");

    std::memset(protocols, 0, sizeof(protocols));
    std::memset(&contextInfo, 0, sizeof(contextInfo));
    std::memset(&connectionTimer, 0, sizeof(connectionTimer));
    std::memset(&retryPolicy, 0, sizeof(retryPolicy));
    retryPolicy.retry_ms_table = kRetryTable;
    retryPolicy.retry_ms_table_count = kRetryTableCount;
    retryPolicy.conceal_count = 6;
    retryPolicy.jitter_percent = 50;

    try {
        auto& settings = PersistenceManager::getInstance();
        cameraMac = settings.get("dovrak_mac");
        user = settings.get("server_user");
        password = settings.get("server_pass");
        if (user.empty() || password.empty()) {
            // The device's provisioned credentials; never built into the program.
            user = settings.get("default_server_user");
            password = settings.get("default_server_pass");
            LOG_INFO_AS("CameraControl", "Server user or password not found. Using default:\nUser:" + user);
            if (user.empty()) LOG_WARNING_AS("CameraControl", "Setting default_server_user is not set");
            if (password.empty()) LOG_WARNING_AS("CameraControl", "Setting default_server_pass is not set");
        }
        haveCredentials = !user.empty() && !password.empty();
        serviceTask = std::async(std::launch::async, &CameraControl::__startLoop, this);
    } catch (...) {
        instance = nullptr;
        throw;
    }
}

CameraControl::~CameraControl() {
    LOG_INFO_AS("~CameraControl", "About to destroy camera control");
    __stopLoop();
    if (serviceTask.valid()) {
        // The loop ends at the next wake-up; only a blocking name look-up can hold it.
        if (serviceTask.wait_for(kStopWarning) != std::future_status::ready) {
            LOG_WARNING_AS("~CameraControl", "Camera Control loop is slow to stop, still waiting");
        }
        serviceTask.wait();
    }
    struct lws_context* ctx;
    {
        std::lock_guard<std::mutex> lock(contextMutex);
        ctx = context;
        context = nullptr;
    }
    if (ctx) lws_context_destroy(ctx);
    instance = nullptr;
    LOG_INFO_AS("~CameraControl", "Camera control destroyed");
    while (!txMessages.empty()) txMessages.pop();
    while (!rxMessages.empty()) rxMessages.pop();
    // Do not leave the credentials lying in freed memory.
    std::fill(password.begin(), password.end(), '\0');
}

void CameraControl::__startLoop() {
    LOG_INFO("Starting Camera Control loop!");
    if (!orv::setThreadName("Camera Control")) LOG_WARNING("Cannot set thread name!");
    try {
        __init();
    } catch (const std::exception& e) {
        LOG_ERROR(std::string("Catched exception with: ") + e.what());
        throw;
    }
    struct lws_context* ctx;
    {
        std::lock_guard<std::mutex> lock(contextMutex);
        ctx = context;
    }
    // A stop that came while the context was being created found nothing to wake:
    // it is seen here before the first wait.
    while (!stopRequested) {
        __handleRequests();
        const int n = lws_service(ctx, 0);
        if (n < 0) {
            const std::string text = "lws_service returned with code: " + std::to_string(n);
            LOG_ERROR(text);
            throw std::runtime_error(text);
        }
    }
    LOG_INFO("Ending Camera Control loop!");
}

void CameraControl::__init() {
    auto& settings = PersistenceManager::getInstance();
    serverAddr = settings.get("server_addr");
    const std::string portText = settings.get("server_port");
    port = portText.empty() ? 443 : std::stoi(portText);

    path = "/cameracontrol/websocket";
    protocolName = "pro-camera-control-service";
    protocols[0].name = protocolName.c_str();
    protocols[0].callback = &CameraControl::callback_camera_control;
    protocols[0].per_session_data_size = 0;
    protocols[0].rx_buffer_size = kRxBufferSize;

    retryPolicy.secs_since_valid_ping = 3;
    retryPolicy.secs_since_valid_hangup = 10;

    lws_set_log_level(kLogLevels, &CameraControl::lws_log_emit);

    contextInfo.iface = nullptr;
    contextInfo.protocols = protocols;
    contextInfo.port = CONTEXT_PORT_NO_LISTEN;
    contextInfo.gid = -1;
    contextInfo.uid = -1;
    contextInfo.options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
    contextInfo.fd_limit_per_thread = 3;

    struct lws_context* ctx = lws_create_context(&contextInfo);
    if (ctx == nullptr) throw std::runtime_error("libwebsockets initialization failed!");
    LOG_INFO("libwebsockets context created!");
    std::lock_guard<std::mutex> lock(contextMutex);
    context = ctx;
}

void CameraControl::__wake() {
    std::lock_guard<std::mutex> lock(contextMutex);
    if (context) lws_cancel_service(context);
}

void CameraControl::__stopLoop() {
    LOG_WARNING("Camera Control stop loop called!");
    stopRequested = true;
    __wake();
}

void CameraControl::connect() {
    for (int test = 0; test < 6 && !protocolInitialized; ++test) sleepFully(std::chrono::milliseconds(100));
    if (!protocolInitialized) throw std::runtime_error("Could not initialize the libwebsocket protocol!");
    ++connectRequests;
    connectionError = false;
    __wake();
}

void CameraControl::sendMsg(const CameraControlBaseMsg& msg) {
    const std::string text = serialise(msg);
    LOG_INFO("Sending message: " + text);
    txMessages.push(msg);
    writeRequested = true;
    __wake();
}

bool CameraControl::hasMessages() { return !rxMessages.empty(); }

std::shared_ptr<CameraControlBaseMsg> CameraControl::receiveMsg() {
    if (rxMessages.empty()) throw std::logic_error("There are no messages to be received");
    std::shared_ptr<CameraControlBaseMsg> msg = rxMessages.front();
    rxMessages.pop();
    return msg;
}

void CameraControl::closeConnection() {
    closeRequested = true;
    __wake();
}

void CameraControl::__handleRequests() {
    for (int n = connectRequests.exchange(0); n > 0; --n) __scheduleConnect();
    if (writeRequested.exchange(false)) {
        if (connection && connected) {
            lws_callback_on_writable(connection);
        } else if (connection) {
            // Still connecting: ask once the websocket is up.
            writeWhenEstablished = true;
        }
        // Without a connection the message waits for the next send on a later connection.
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

void CameraControl::__scheduleConnect() {
    struct lws_context* ctx;
    {
        std::lock_guard<std::mutex> lock(contextMutex);
        ctx = context;
    }
    if (firstSchedule.exchange(false)) {
        LOG_INFO("First time schedule...");
        lws_sul_schedule(ctx, 0, &connectionTimer, &CameraControl::__connectCb, 1);
        return;
    }
    LOG_INFO("Not-First time schedule... RetryCounter: " + std::to_string(retryCounter));
    if (retryCounter >= kRetryTableCount) retryCounter = kRetryTableCount - 1;
    lws_retry_sul_schedule(ctx, 0, &connectionTimer, &retryPolicy, &CameraControl::__connectCb, &retryCounter);
}

void CameraControl::__connectCb(lws_sorted_usec_list_t* /*sul*/) {
    CameraControl* self = instance.load();
    if (self == nullptr) return;
    struct lws_client_connect_info info;
    std::memset(&info, 0, sizeof(info));
    {
        std::lock_guard<std::mutex> lock(self->contextMutex);
        info.context = self->context;
    }
    info.address = self->serverAddr.c_str();
    info.port = self->port;
    info.ssl_connection = LCCSCF_USE_SSL;
    info.path = self->path.c_str();
    info.host = self->serverAddr.c_str();
    info.origin = nullptr;
    info.protocol = self->protocolName.c_str();
    info.local_protocol_name = self->protocolName.c_str();
    info.alpn = kAlpn;
    info.retry_and_idle_policy = &self->retryPolicy;
    // The library stores the handle here before it may report a failure through the
    // callback, and clears it again when the attempt is scrapped.
    info.pwsi = &self->connection;

    self->writeWhenEstablished = false;
    self->closeArmed = false;
    struct lws* wsi = lws_client_connect_via_info(&info);
    self->connection = wsi;
    if (wsi) {
        LOG_INFO("Connecting to client...");
        self->connectionError = false;
    } else {
        LOG_WARNING("Connect via info returned with invalid web socket.");
        if (lws_retry_sul_schedule(info.context, 0, &self->connectionTimer, &self->retryPolicy,
                                   &CameraControl::__connectCb, &self->retryCounter) != 0) {
            self->connectionError = true;
        }
    }
    self->connected = false;
}

int CameraControl::callback_camera_control(struct lws* wsi, enum lws_callback_reasons reason, void* /*user*/,
                                           void* in, size_t len) {
    CameraControl* self = instance.load();
    if (self == nullptr) return 0;
    try {
        return self->__callback(wsi, reason, in, len);
    } catch (const std::exception& e) {
        LOG_ERROR(std::string("Catched exception with: ") + e.what());
    } catch (...) {
        LOG_ERROR("Catched exception with: unknown error");
    }
    // Exiting from this thread must not run the static destructors under the feet of
    // the other threads: the log line above is already written.
    _exit(1);
}

int CameraControl::__callback(struct lws* wsi, enum lws_callback_reasons reason, void* in, size_t len) {
    switch (reason) {
        case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
            LOG_WARNING(std::string("CLIENT_CONNECTION_ERROR: ") + (in ? static_cast<const char*>(in) : "(null)"));
            connected = false;
            connectionError = true;
            if (wsi == connection) connection = nullptr;
            break;
        case LWS_CALLBACK_CLIENT_ESTABLISHED:
            LOG_INFO("Connection stablished");
            rxPartial.clear();
            rxDropping = false;
            connected = true;
            if (writeWhenEstablished) {
                writeWhenEstablished = false;
                lws_callback_on_writable(wsi);
            }
            break;
        case LWS_CALLBACK_CLIENT_RECEIVE:
            __receivePiece(wsi, static_cast<const char*>(in), len);
            break;
        case LWS_CALLBACK_CLIENT_WRITEABLE:
            __sendNextMsg(wsi);
            break;
        case LWS_CALLBACK_CLIENT_APPEND_HANDSHAKE_HEADER:
            LOG_INFO("TLS Handshake performed, adding authorization header");
            __appendAuthorization(wsi, in, len);
            break;
        case LWS_CALLBACK_PROTOCOL_INIT:
            LOG_INFO("Protocol initialized");
            protocolInitialized = true;
            break;
        case LWS_CALLBACK_CLIENT_CLOSED:
            LOG_WARNING("Client closed the connection");
            connected = false;
            if (wsi == connection) connection = nullptr;
            rxPartial.clear();
            rxDropping = false;
            break;
        case LWS_CALLBACK_EVENT_WAIT_CANCELLED:
            __handleRequests();
            break;
        default:
            break;
    }
    if (closeArmed && wsi != nullptr && wsi == connection) {
        LOG_INFO("Closing web socket by request");
        closeArmed = false;
        closeRequested = false;
        return -1;
    }
    return 0;
}

void CameraControl::__appendAuthorization(struct lws* wsi, void* in, size_t len) {
    if (!haveCredentials) {
        LOG_ERROR("No camera-control credentials: handshake goes on without authorization");
        return;
    }
    char value[256];
    if (lws_http_basic_auth_gen(user.c_str(), password.c_str(), value, sizeof(value)) != 0) {
        LOG_ERROR("Camera-control user name and password are too long for the authorization header");
        return;
    }
    auto** position = static_cast<unsigned char**>(in);
    unsigned char* end = *position + len;
    const int rc = lws_add_http_header_by_name(wsi, reinterpret_cast<const unsigned char*>("Authorization: "),
                                               reinterpret_cast<const unsigned char*>(value),
                                               static_cast<int>(std::strlen(value)), position, end);
    std::memset(value, 0, sizeof(value));
    if (rc != 0) LOG_ERROR("lws_add_http_header_by_name returned with exit code: " + std::to_string(rc));
}

void CameraControl::__receivePiece(struct lws* wsi, const char* data, size_t len) {
    // The library hands a message over in pieces of at most the receive buffer; a
    // message is parsed once its last piece is in, so large requests get an answer.
    if (!rxDropping) {
        if (rxPartial.size() + len > kMaxMessageBytes) {
            LOG_WARNING("Received message longer than " + std::to_string(kMaxMessageBytes) + " bytes dropped");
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
    LOG_INFO("Received: " + text);
    __parseMessage(text);
}

void CameraControl::__parseMessage(const std::string& text) {
    try {
        // The bounded parse: nesting from the peer never reaches the recursive copies below.
        const nlohmann::json object = CameraControlBaseMsg::parseJson(text);
        switch (static_cast<int>(CameraControlBaseMsg::parseType(object))) {
            case 0:
                rxMessages.push(CameraControlResponseMsg(object));
                break;
            case 1:
                rxMessages.push(CameraControlRequestMsg(object));
                break;
            default:
                rxMessages.push(CameraControlReportMsg(object));
                break;
        }
    } catch (const std::exception& e) {
        LOG_WARNING(std::string("Error parsing incomming message: ") + e.what());
    }
}

void CameraControl::__sendNextMsg(struct lws* wsi) {
    if (txMessages.empty()) return;
    std::shared_ptr<CameraControlBaseMsg> msg = txMessages.front();
    const std::string text = serialise(*msg);
    std::vector<unsigned char> buffer(LWS_PRE + text.size());
    std::memcpy(buffer.data() + LWS_PRE, text.data(), text.size());
    const int written = lws_write(wsi, buffer.data() + LWS_PRE, text.size(), LWS_WRITE_TEXT);
    txMessages.pop();
    if (written < static_cast<int>(text.size())) LOG_WARNING("Message could not be written and is lost");
    if (!txMessages.empty()) lws_callback_on_writable(wsi);
}

void CameraControl::lws_log_emit(int level, const char* line) {
    std::string text(line ? line : "");
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (level == LLL_ERR) {
        LOG_ERROR(text);
    } else if (level == LLL_WARN) {
        LOG_WARNING(text);
    } else {
        LOG_INFO("Level [" + std::to_string(level) + "] " + text);
    }
}
