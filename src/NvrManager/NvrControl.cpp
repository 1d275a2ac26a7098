#include "NvrControl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "CameraControlBaseMsg.h"
#include "Log.h"
#include "LogText.h"
#include "LwsClient.h"
#include "NvrControlRequestMsg.h"
#include "NvrControlResponseMsg.h"
#include "PersistenceManager.h"
#include "ThreadName.h"

namespace {

using namespace orv::lwsclient;

constexpr size_t kIndexBytes = 4;

std::string serialise(const NvrControlBaseMsg& msg) { return msg.toJson().dump(); }

}  // namespace

NvrControl::NvrControl() : Base("Tried to create more than one NVR Control") {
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
        releaseInstance();
        throw;
    }
}

NvrControl::~NvrControl() {
    requestStop();
    if (serviceTask.valid()) serviceTask.wait();
    destroyContext();
    __closeFile();
    releaseInstance();
    txMessages.clear();
    inbox.clear();
    wipePassword();
}

void NvrControl::__startLoop() {
    orv::setThreadName("NVR Control");
    __init();
    runService();
}

void NvrControl::__init() {
    serverAddr = PersistenceManager::getInstance().get("server_addr");
    port = kPort;
    path = "/bws";
    protocolName = "pro-nvr-control-service";
    // The library keeps one log sink per process; the NVR channel's discards everything.
    createContext(&NvrControl::callback_nvr_control, &NvrControl::nvr_lws_log_emit);
}

void NvrControl::sendMsg(const NvrControlBaseMsg& msg) {
    serialise(msg);  // an invalid message raises here, to the caller
    queueForWriting<NvrControlRequestMsg>(msg);
    requestWrite();
}

NvrBinaryTransfer NvrControl::__transfer(const std::string& filePath, uint32_t size,
                                         std::shared_ptr<NvrControlBaseMsg> failureAnswer, uint64_t generation) {
    NvrBinaryTransfer transfer;
    transfer.path = filePath;
    transfer.chunkIndex = 0;
    transfer.totalChunks = chunksFor(size);
    transfer.bytesSent = 0;
    transfer.size = size;
    transfer.generation = generation;
    // Sent in place of the file, so it belongs where the file does.
    if (failureAnswer) {
        failureAnswer = NvrControlMsgList::copyOf(*failureAnswer);
        failureAnswer->setGeneration(generation);
    }
    transfer.failureAnswer = std::move(failureAnswer);
    return transfer;
}

bool NvrControl::sendFile(const std::string& filePath, uint32_t size, std::shared_ptr<NvrControlBaseMsg> failureAnswer) {
    // Only the one producing thread adds transfers: the count cannot grow between the two steps.
    if (txMessages.transferCount() >= kMaxPendingTransfers) return false;
    txMessages.pushTransfer(__transfer(filePath, size, std::move(failureAnswer), generation()));
    requestWrite();
    return true;
}

bool NvrControl::sendAnswerAndFile(const NvrControlBaseMsg& answer, const std::string& filePath, uint32_t size,
                                   std::shared_ptr<NvrControlBaseMsg> failureAnswer) {
    serialise(answer);  // an invalid message raises here, to the caller
    if (!txMessages.pushWithTransfer(
            answer, __transfer(filePath, size, std::move(failureAnswer), answer.getGeneration()),
            kMaxPendingTransfers)) {
        return false;
    }
    requestWrite();
    return true;
}

void NvrControl::__connectCb(lws_sorted_usec_list_t* sul) { connectTimerFired(sul); }

int NvrControl::callback_nvr_control(struct lws* wsi, enum lws_callback_reasons reason, void* /*user*/, void* in,
                                     size_t len) {
    return guardedCallback(wsi, reason, in, len);
}

void NvrControl::callbackFailed(const char* what) {
    if (what) {
        LOG_ERROR_AS("callback_nvr_control", std::string("NVR Control callback failed: ") + orv::logSafe(what));
    } else {
        LOG_ERROR_AS("callback_nvr_control", "NVR Control callback failed");
    }
}

void NvrControl::onEstablished(struct lws* wsi) {
    if (!txMessages.empty() || !txMessages.emptyTransfers()) lws_callback_on_writable(wsi);
}

void NvrControl::onHandshakeHeader(struct lws* wsi, void* in, size_t len) {
    if (haveCredentials) {
        int rc = 0;
        appendBasicAuthorization(wsi, in, len, user, password, rc);
    }
}

void NvrControl::__connectionGone() {
    // The files queued answer requests of the connection that ended: the next one never
    // asked for them, and a file cut off half-way would arrive without its beginning.
    __closeFile();
    while (!txMessages.emptyTransfers()) txMessages.popTransfer();
}

void NvrControl::note(ChannelEvent event, std::string_view detail) {
    // The recorder channel logs only what a peer can make it lose.
    switch (event) {
        case ChannelEvent::DropStarted:
            LOG_WARNING_AS("NvrControl", InboxNotes::listFull(kMaxReceivedCount, kMaxReceivedBytes));
            break;
        case ChannelEvent::DropEnded:
            LOG_WARNING_AS("NvrControl", InboxNotes::listNoLongerFull(std::stoull(std::string(detail))));
            break;
        default:
            break;
    }
}

std::shared_ptr<NvrControlBaseMsg> NvrControl::__parseMessage(const std::string& text, std::string& refusal) {
    try {
        const nlohmann::json object = CameraControlBaseMsg::parseJson(text);
        if (NvrControlBaseMsg::parseType(object) == NvrControlMsgType::Response) {
            return std::make_shared<NvrControlResponseMsg>(object);
        }
        return std::make_shared<NvrControlRequestMsg>(object);
    } catch (const std::exception& e) {
        // Malformed messages are dropped without an answer (and this channel logs nothing).
        refusal = e.what();
    }
    return nullptr;
}

void NvrControl::__sendNext(struct lws* wsi) {
    // Answers, own requests and files of an earlier connection go first, all of them: the
    // peer of this one never asked for them.
    while (!txMessages.empty() && !belongsToThisConnection(*txMessages.front())) txMessages.pop();
    while (!txMessages.emptyTransfers() && txMessages.frontTransfer().generation != generation()) {
        if (txMessages.frontTransfer().chunkIndex != 0) __closeFile();
        txMessages.popTransfer();
    }
    if (!txMessages.empty()) {
        std::shared_ptr<NvrControlBaseMsg> msg = txMessages.front();
        txMessages.pop();
        const std::string text = serialise(*msg);
        std::vector<unsigned char> buffer(LWS_PRE + text.size());
        std::memcpy(buffer.data() + LWS_PRE, text.data(), text.size());
        // A failed write loses the message; the library closes the connection.
        if (lws_write(wsi, buffer.data() + LWS_PRE, text.size(), LWS_WRITE_TEXT) >= static_cast<int>(text.size())) {
            written(*msg);
        }
    } else if (!txMessages.emptyTransfers()) {
        // A file starts only once no message waits: its answer is queued ahead of it, and
        // may have come in since the look above. The next writable event sends it.
        if (txMessages.frontTransfer().chunkIndex != 0 || txMessages.empty()) __sendChunk(wsi);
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
