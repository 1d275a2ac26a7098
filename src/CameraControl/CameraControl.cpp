/*
 * Supplies the camera-control side of a websocket client whose connection handling sits in the
 * base class: credentials, endpoint, message parsing, writing and log wording. The constructor
 * reads the credentials and starts __startLoop on its own thread, which creates the libwebsockets
 * context through __init and stays in runService until a stop is requested. For sending, sendMsg
 * queues a message and asks for a write, and __sendNextMsg writes one queued message and asks
 * again while more wait. The destructor stops and waits for the thread before it takes anything
 * apart.
 */
#include "CameraControl.h"

#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "CameraControlReportMsg.h"
#include "CameraControlRequestMsg.h"
#include "CameraControlResponseMsg.h"
#include "Log.h"
#include "LogText.h"
#include "LwsClient.h"
#include "PersistenceManager.h"
#include "ThreadName.h"

namespace {

using namespace orv::lwsclient;
using orv::logSafe;

// Compact JSON, UTF-8 kept as it is; an invalid UTF-8 sequence raises.
std::string serialise(const CameraControlBaseMsg& msg) { return msg.toJson().dump(); }

}  // namespace

CameraControl::CameraControl() : Base("Tried to create more than one Camera Control") {
    LOG_INFO_AS("CameraControl", "Created camera control");
    try {
        auto& settings = PersistenceManager::getInstance();
        cameraMac = settings.get("dovrak_mac");
        user = settings.get("server_user");
        password = settings.get("server_pass");
        // The pair is replaced as a whole: a stored user without a password is dropped too, so the
        // two sources are not mixed.
        if (user.empty() || password.empty()) {
            // The device's provisioned credentials; never built into the program.
            user = settings.get("default_server_user");
            password = settings.get("default_server_pass");
            LOG_INFO_AS("CameraControl", "Server user or password not found. Using default:\nUser:" + user);
            if (user.empty()) LOG_WARNING_AS("CameraControl", "Setting default_server_user is not set");
            if (password.empty()) LOG_WARNING_AS("CameraControl", "Setting default_server_pass is not set");
        }
        // Settled before the thread starts, because the handshake on that thread reads it.
        haveCredentials = !user.empty() && !password.empty();
        // The async policy forces a real thread; a deferred task would not run until somebody
        // waited for it. The future also holds an exception that leaves __startLoop.
        serviceTask = std::async(std::launch::async, &CameraControl::__startLoop, this);
    } catch (...) {
        // The destructor does not run after a throwing constructor, so the claim on the single
        // instance is given up here; otherwise a later attempt would be refused.
        releaseInstance();
        throw;
    }
}

CameraControl::~CameraControl() {
    LOG_INFO_AS("~CameraControl", "About to destroy camera control");
    __stopLoop();
    if (serviceTask.valid()) {
        // The loop ends at the next wake-up; only a blocking name look-up can hold it.
        if (serviceTask.wait_for(kStopWarning) != std::future_status::ready) {
            // Only a warning: the wait goes on below.
            LOG_WARNING_AS("~CameraControl", "Camera Control loop is slow to stop, still waiting");
        }
        // Waits without limit, because the thread uses this object. wait, unlike get, does not
        // rethrow what ended the loop, so nothing is thrown out of the destructor here.
        serviceTask.wait();
    }
    // Comes after the wait, since a context must not be destroyed while another thread is
    // servicing it.
    destroyContext();
    releaseInstance();
    LOG_INFO_AS("~CameraControl", "Camera control destroyed");
    while (!txMessages.empty()) txMessages.pop();
    inbox.clear();
    wipePassword();
}

void CameraControl::__startLoop() {
    LOG_INFO("Starting Camera Control loop!");
    if (!orv::setThreadName("Camera Control")) LOG_WARNING("Cannot set thread name!");
    try {
        __init();
    } catch (const std::exception& e) {
        LOG_ERROR(std::string("Catched exception with: ") + logSafe(e.what()));
        // Passed on into the future, which ends the task without reaching runService. The object
        // stays alive but has no connection.
        throw;
    }
    runService();
    LOG_INFO("Ending Camera Control loop!");
}

// Runs on the loop thread, so a failing settings read here does not reach whoever constructed the
// object.
void CameraControl::__init() {
    auto& settings = PersistenceManager::getInstance();
    serverAddr = settings.get("server_addr");
    const std::string portText = settings.get("server_port");
    // An unset port means 443. Text that is not a number makes stoi throw, which ends the loop
    // before it has begun.
    port = portText.empty() ? 443 : std::stoi(portText);

    path = "/cameracontrol/websocket";
    protocolName = "pro-camera-control-service";
    createContext(&CameraControl::callback_camera_control, &CameraControl::lws_log_emit);
}

// Only asks for the stop; the destructor does the waiting.
void CameraControl::__stopLoop() {
    LOG_WARNING("Camera Control stop loop called!");
    requestStop();
}

void CameraControl::sendMsg(const CameraControlBaseMsg& msg) {
    // Serialised before queueing, so text with invalid UTF-8 throws here, in the caller, and the
    // message does not enter the queue.
    const std::string text = serialise(msg);
    LOG_INFO("Sending message: " + logSafe(text));
    queueForWriting<CameraControlRequestMsg>(msg);
    // Asked for after the message is queued, so that the write event finds it.
    requestWrite();
}

void CameraControl::onWriteWhileConnecting() {
    // Still connecting: ask once the websocket is up.
    writeWhenEstablished = true;
}

void CameraControl::onEstablished(struct lws* wsi) {
    // One request is enough for everything queued while connecting, because __sendNextMsg asks
    // again for as long as messages remain.
    if (writeWhenEstablished) {
        writeWhenEstablished = false;
        lws_callback_on_writable(wsi);
    }
}

void CameraControl::__connectCb(lws_sorted_usec_list_t* sul) { connectTimerFired(sul); }

int CameraControl::callback_camera_control(struct lws* wsi, enum lws_callback_reasons reason, void* /*user*/,
                                           void* in, size_t len) {
    return guardedCallback(wsi, reason, in, len);
}

// Accepts null, which is logged as "unknown error".
void CameraControl::callbackFailed(const char* what) {
    LOG_ERROR_AS("callback_camera_control",
                 std::string("Catched exception with: ") + logSafe(what ? what : "unknown error"));
}

// Logged under the names of the steps they come from, as the log has always read.
void CameraControl::note(ChannelEvent event, std::string_view detail) {
    // There is no default branch, so a new ChannelEvent logs nothing until it gets a case here,
    // and compilers can warn about the omission.
    switch (event) {
        case ChannelEvent::ContextCreated:
            LOG_INFO_AS("__init", "libwebsockets context created!");
            break;
        case ChannelEvent::ScheduleFirst:
            LOG_INFO_AS("__scheduleConnect", "First time schedule...");
            break;
        case ChannelEvent::ScheduleRetry:
            LOG_INFO_AS("__scheduleConnect",
                        "Not-First time schedule... RetryCounter: " + std::to_string(retryCounter));
            break;
        case ChannelEvent::Connecting:
            LOG_INFO_AS("__connectCb", "Connecting to client...");
            break;
        case ChannelEvent::ConnectFailed:
            LOG_WARNING_AS("__connectCb", "Connect via info returned with invalid web socket.");
            break;
        case ChannelEvent::ConnectionError:
            // The detail may come from outside the program, so it goes through logSafe.
            LOG_WARNING_AS("__callback", "CLIENT_CONNECTION_ERROR: " + logSafe(detail));
            break;
        case ChannelEvent::Established:
            LOG_INFO_AS("__callback", "Connection stablished");
            break;
        case ChannelEvent::HandshakeHeader:
            LOG_INFO_AS("__callback", "TLS Handshake performed, adding authorization header");
            break;
        case ChannelEvent::ProtocolInit:
            LOG_INFO_AS("__callback", "Protocol initialized");
            break;
        case ChannelEvent::Closed:
            LOG_WARNING_AS("__callback", "Client closed the connection");
            break;
        case ChannelEvent::CloseByRequest:
            LOG_INFO_AS("__callback", "Closing web socket by request");
            break;
        case ChannelEvent::Received:
            LOG_INFO_AS("__receivePiece", "Received: " + logSafe(detail));
            break;
        case ChannelEvent::Refused:
            // Already made safe by whoever wrote the reason.
            LOG_WARNING_AS("__receivePiece", std::string(detail));
            break;
        case ChannelEvent::RefusedCount:
            // For the counting events the detail is a decimal number in text form; stoull throws
            // on anything else.
            LOG_WARNING_AS("__receivePiece", InboxNotes::refusedCount(std::stoull(std::string(detail))));
            break;
        case ChannelEvent::ServiceFailed:
            LOG_ERROR_AS("__startLoop", std::string(detail));
            break;
        case ChannelEvent::DropStarted:
            LOG_WARNING_AS("__receivePiece", InboxNotes::listFull(kMaxReceivedCount, kMaxReceivedBytes));
            break;
        case ChannelEvent::DropEnded:
            LOG_WARNING_AS("__receivePiece", InboxNotes::listNoLongerFull(std::stoull(std::string(detail))));
            break;
        case ChannelEvent::StaleAnswerDropped:
            LOG_WARNING_AS("__sendNextMsg", "Answer to a request of an earlier connection dropped: " +
                                                logSafe(detail));
            break;
        case ChannelEvent::StaleRequestDropped:
            LOG_WARNING_AS("__sendNextMsg", "Request queued for an earlier connection dropped: " +
                                                logSafe(detail));
            break;
    }
}

// For this event libwebsockets passes in as the address of its write position in the header buffer
// and len as the room left there. No failure here stops the handshake; it goes on without the
// header.
void CameraControl::__appendAuthorization(struct lws* wsi, void* in, size_t len) {
    if (!haveCredentials) {
        LOG_ERROR("No camera-control credentials: handshake goes on without authorization");
        return;
    }
    int rc = 0;
    // rc is an output and is read only when adding the header failed.
    switch (appendBasicAuthorization(wsi, in, len, user, password, rc)) {
        case AuthResult::TooLong:
            LOG_ERROR("Camera-control user name and password are too long for the authorization header");
            break;
        case AuthResult::HeaderFailed:
            LOG_ERROR("lws_add_http_header_by_name returned with exit code: " + std::to_string(rc));
            break;
        case AuthResult::Added:
            break;
    }
}

// Returns null with the reason in refusal when the text cannot be parsed or a message constructor
// throws, so a bad message does not raise into the caller.
std::shared_ptr<CameraControlBaseMsg> CameraControl::__parseMessage(const std::string& text, std::string& refusal) {
    try {
        // The bounded parse: nesting from the peer never reaches the recursive copies below.
        const nlohmann::json object = CameraControlBaseMsg::parseJson(text);
        // Type 0 is a response and 1 a request; any other value parseType returns is treated as a
        // report.
        switch (static_cast<int>(CameraControlBaseMsg::parseType(object))) {
            case 0:
                return std::make_shared<CameraControlResponseMsg>(object);
            case 1:
                return std::make_shared<CameraControlRequestMsg>(object);
            default:
                return std::make_shared<CameraControlReportMsg>(object);
        }
    } catch (const std::exception& e) {
        // Logged by the channel, paced with the other refusals.
        refusal = "Error parsing incomming message: " + logSafe(e.what());
    }
    return nullptr;
}

// Writes at most one message per call, as libwebsockets expects one write for each writable event.
void CameraControl::__sendNextMsg(struct lws* wsi) {
    // What belongs to an earlier connection goes here, all of it: a backlog of stale
    // answers costs no writable events.
    std::shared_ptr<CameraControlBaseMsg> msg;
    // With two stale messages ahead of a current one, both are dropped and noted and the third is
    // written, all in this one call.
    while (!txMessages.empty()) {
        msg = txMessages.front();
        if (belongsToThisConnection(*msg)) break;
        txMessages.pop();
        note(isAnswer(*msg) ? ChannelEvent::StaleAnswerDropped : ChannelEvent::StaleRequestDropped, msg->getUuid());
        // Without this, a queue holding nothing but stale messages would leave the last of them in
        // msg and it would be sent after all.
        msg.reset();
    }
    if (!msg) return;
    const std::string text = serialise(*msg);
    // lws_write puts the frame header in the LWS_PRE bytes ahead of the payload, so that room must
    // belong to the buffer. A 100-byte text takes LWS_PRE + 100 bytes.
    std::vector<unsigned char> buffer(LWS_PRE + text.size());
    std::memcpy(buffer.data() + LWS_PRE, text.data(), text.size());
    const int written = lws_write(wsi, buffer.data() + LWS_PRE, text.size(), LWS_WRITE_TEXT);
    // Removed whatever the result, so a failed message is not tried again and cannot block those
    // behind it.
    txMessages.pop();
    // An error is reported as a negative number. The size is cast to int because against an
    // unsigned size -1 would turn into a huge value and pass as success.
    if (written < static_cast<int>(text.size())) {
        LOG_WARNING("Message could not be written and is lost");
    } else {
        Base::written(*msg);
    }
    // Without this request the rest of the queue would wait until something else asked for a
    // write.
    if (!txMessages.empty()) lws_callback_on_writable(wsi);
}

// Sends the library's own log lines to the program's log. They usually end in a newline, which is
// cut off, and a null line counts as empty.
void CameraControl::lws_log_emit(int level, const char* line) {
    std::string text(line ? line : "");
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (level == LLL_ERR) {
        LOG_ERROR(logSafe(text));
    } else if (level == LLL_WARN) {
        LOG_WARNING(logSafe(text));
    } else {
        LOG_INFO("Level [" + std::to_string(level) + "] " + logSafe(text));
    }
}
