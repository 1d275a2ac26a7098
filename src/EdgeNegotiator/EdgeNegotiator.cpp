/*
 * Runs a one-shot exchange with an edge device over TCP: a JSON request goes out, and the JSON
 * reply is checked and turned into a network description. The constructor starts __loop on its own
 * thread, which connects, sends, receives and parses in that order and hands its result over
 * through the future task. The socket is shared as the member sock, which the destructor touches
 * after the task has ended. Errors in the socket exchange are logged and give an invalid result;
 * supplicant errors outside it travel through the future to getNegotiationResult.
 */
#include "EdgeNegotiator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "Log.h"
#include "LogText.h"
#include "PersistenceManager.h"
#include "SystemError.h"
#include "ThreadName.h"
#include "WpaSupplicant.h"

using nlohmann::json;

namespace {

// The edge device's own network is named after it.
const char* const kNetworkPrefix = "Lumenhive";
// Proves to the edge device that the camera comes from its maker; provisioned per device.
const char* const kSignatureSetting = "edge_signature";
// 301 checks have 300 pauses of 100 ms between them, so the supplicant gets about 30 seconds to
// report a result.
constexpr int kConnectionChecks = 301;
constexpr std::chrono::milliseconds kCheckInterval{100};
constexpr std::chrono::seconds kConnectTimeout{5};
// Bounds the stack buffer and also the whole reply collected over several reads.
constexpr size_t kMaxReply = 1024;

// Guards instance, which is non-null from a successful construction until the end of the
// destructor.
std::mutex instanceMutex;
EdgeNegotiator* instance = nullptr;

using orv::systemError;

// Clamped at 0 because poll() takes a negative timeout as "wait forever": a deadline that passed
// 250 ms ago must give 0, not -250.
int remainingMs(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return 0;
    return static_cast<int>(left.count());
}

}  // namespace

EdgeNegotiator::EdgeNegotiator(const std::string& edgeMac, const std::string& cameraMac, const std::string& hwMac,
                               const std::string& token, std::shared_ptr<WpaSupplicant> supplicant)
    : EdgeNegotiator(edgeMac, cameraMac, hwMac, token, std::move(supplicant), Options()) {}

EdgeNegotiator::EdgeNegotiator(const std::string& edgeMac_, const std::string& cameraMac_, const std::string& hwMac_,
                               const std::string& token_, std::shared_ptr<WpaSupplicant> supplicant_, Options options_)
    : edgeMac(edgeMac_),
      cameraMac(cameraMac_),
      hwMac(hwMac_),
      token(token_),
      supplicant(std::move(supplicant_)),
      options(options_) {
    // Held over the check, the thread start and the registration, so two constructors running at
    // once cannot both find the slot empty. instance is set last: a constructor that throws leaves
    // the slot free, which matters because its destructor will not run.
    std::lock_guard<std::mutex> lock(instanceMutex);
    if (instance != nullptr) throw std::runtime_error("Tried to create more than one Edge Negotiator");
    if (!supplicant) throw std::invalid_argument("Edge Negotiator needs a WPA Supplicant");
    // The thread uses this object at once, so the members it reads must be set by now.
    task = std::async(std::launch::async, &EdgeNegotiator::__loop, this);
    instance = this;
}

EdgeNegotiator::~EdgeNegotiator() {
    // Every wait of the exchange is bounded, so this ends too.
    if (task.valid()) task.wait();
    // __loop normally has stopped the supplicant already; this covers a loop that was left by an
    // exception before its own stop(). Nothing may escape, since an exception leaving a destructor
    // ends the process.
    try {
        if (supplicant->isRunning()) supplicant->stop();
    } catch (const std::exception& e) {
        LOG_WARNING(std::string("Cannot stop WPA Supplicant: ") + e.what());
    }
    __closeSocket();
    // The slot is given back last, so no new negotiator can be made while this one is still
    // stopping the supplicant.
    std::lock_guard<std::mutex> lock(instanceMutex);
    if (instance == this) instance = nullptr;
}

bool EdgeNegotiator::getNegotiationResult(EdgeNegotiationResult& out) {
    if (!task.valid()) throw std::future_error(std::future_errc::no_state);
    if (task.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
    // get() empties the future even when it rethrows, so an error is also delivered once; out is
    // then left untouched.
    out = task.get();
    return true;
}

EdgeNegotiationResult EdgeNegotiator::__loop() {
    if (!orv::setThreadName("Edge Negotiator")) LOG_WARNING("Cannot set thread name!");
    LOG_INFO("Starting Edge Negotiator loop");
    EdgeNegotiationResult result;

    // Outside the try block below: an error here ends the task and reaches the caller of
    // getNegotiationResult.
    supplicant->start(kNetworkPrefix + edgeMac, false, true, std::nullopt);

    for (int check = 0; check < kConnectionChecks; ++check) {
        bool connected = false;
        // False means there is no outcome yet. Once there is one, good or bad, the loop ends after
        // this round, so the exchange is tried at most once.
        if (!supplicant->checkConnectionResult(connected)) {
            // No pause after the last check, as nothing would look at the result afterwards.
            if (check + 1 < kConnectionChecks) std::this_thread::sleep_for(kCheckInterval);
            continue;
        }
        if (connected) {
            try {
                __createAndConnectSocket(supplicant->getIpAddress());
                __sendEncryptedData();
                __receiveEncryptedData(result);
            } catch (const std::exception& e) {
                // The error stops here so that the supplicant is still stopped below; the caller
                // sees a result with valid false.
                LOG_ERROR(std::string("Catched exception negotiating with edge device: ") + orv::logSafe(e.what()));
                result = EdgeNegotiationResult();
            }
        }
        __closeSocket();
        break;
    }

    supplicant->stop();
    LOG_INFO("Stopping Edge Negotiator loop");
    return result;
}

// The value -1 stands for "no socket", which makes a repeated call harmless: both __loop and the
// destructor call this.
void EdgeNegotiator::__closeSocket() {
    if (sock == -1) return;
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    sock = -1;
}

// Connects in non-blocking mode, so that poll() can limit the wait to kConnectTimeout, then
// restores the old flags for the sending step. Errors after the socket was made leave it open in
// sock; __loop closes it after catching them.
void EdgeNegotiator::__createAndConnectSocket(const std::string& address) {
    sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        // The message is built first, while errno still holds the error of socket().
        std::string msg = "Cannot create socket: " + systemError(errno);
        sock = -1;
        LOG_ERROR(msg);
        throw std::runtime_error(msg);
    }
    int flags = ::fcntl(sock, F_GETFL, 0);
    if (flags < 0 || ::fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0) {
        throw std::runtime_error("Error in fcntl: " + systemError(errno));
    }

    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(options.port);
    // Text that is not a dotted IPv4 address, an empty one included, gives 0 without setting
    // errno, so EINVAL is reported in its place.
    if (::inet_pton(AF_INET, address.c_str(), &peer.sin_addr) != 1) {
        throw std::runtime_error("Error in connect: " + systemError(EINVAL));
    }

    if (::connect(sock, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)) != 0) {
        if (errno != EINPROGRESS) throw std::runtime_error("Error in connect: " + systemError(errno));
        // A signal must not cut the wait short: a half-made connection would pass as made.
        auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
        // After a signal the wait resumes with what is left of the same deadline: interrupted
        // after 2 s, it goes on for 3 s, not for another 5.
        for (;;) {
            pollfd pfd{sock, POLLOUT, 0};
            int ready = ::poll(&pfd, 1, remainingMs(deadline));
            if (ready > 0) break;
            if (ready == 0) throw std::runtime_error("Connect timeout");
            if (errno != EINTR) throw std::runtime_error("Error in select: " + systemError(errno));
        }
        int pending = 0;
        socklen_t len = sizeof(pending);
        // poll() reports the socket as ready for a refused connection as well as for a made one;
        // SO_ERROR tells which it was.
        if (::getsockopt(sock, SOL_SOCKET, SO_ERROR, &pending, &len) != 0) {
            throw std::runtime_error("Error in getsockopt: " + systemError(errno));
        }
        if (pending != 0) throw std::runtime_error("Error in connection: " + systemError(pending));
    }
    if (::fcntl(sock, F_SETFL, flags) < 0) throw std::runtime_error("Error in fcntl: " + systemError(errno));

    // The request is far smaller than any socket buffer; the bound only guards
    // against a peer that stops reading altogether.
    timeval tv{};
    // Splits milliseconds into seconds and microseconds: 1500 gives 1 s and 500000 us, the default
    // 10000 gives 10 s and 0 us.
    tv.tv_sec = static_cast<time_t>(options.receiveTimeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((options.receiveTimeout.count() % 1000) * 1000);
    ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

void EdgeNegotiator::__sendEncryptedData() {
    std::string signature = PersistenceManager::getInstance().get(kSignatureSetting);
    if (signature.empty()) {
        LOG_WARNING(std::string("The setting \"") + kSignatureSetting + "\" is not set: the edge device cannot be asked");
        throw std::runtime_error(std::string("The setting \"") + kSignatureSetting + "\" is not set");
    }
    json request;
    request["mac"] = cameraMac;
    request["hw_mac"] = hwMac;
    // Copied before the signature is added, so the log line below cannot show it.
    json shown = request;
    request["signature"] = signature;
    std::string text;
    try {
        text = request.dump();
    } catch (const json::exception&) {
        // The library's message would quote the offending byte, which may be the signature's.
        throw std::runtime_error("Request holds text that is not UTF-8");
    }
    LOG_INFO("Negotiating with: \n" + orv::logSafe(shown.dump(-1, ' ', false, json::error_handler_t::replace)));

    // The terminating NUL is part of the message. A peer that has gone must give an
    // error here, not a SIGPIPE that ends the daemon.
    ssize_t sent = ::send(sock, text.c_str(), text.size() + 1, MSG_NOSIGNAL);
    if (sent < 0) throw std::runtime_error("Error sending message: " + systemError(errno));
    // When the send timeout strikes after part of the text was queued, send() returns the short
    // count instead of an error; half a request is treated as a failure.
    if (static_cast<size_t>(sent) < text.size() + 1) throw std::runtime_error("Full data not sent!");
}

void EdgeNegotiator::__receiveEncryptedData(EdgeNegotiationResult& result) {
    // TCP may deliver the reply in pieces: read until its NUL, the end of the stream,
    // the size limit or a complete JSON text, all within one bounded wait.
    std::string data;
    char buf[kMaxReply];
    // Set once for the whole reply, so a peer that sends a byte now and then cannot stretch the
    // wait.
    auto deadline = std::chrono::steady_clock::now() + options.receiveTimeout;
    while (data.size() < kMaxReply) {
        pollfd pfd{sock, POLLIN, 0};
        int ready = ::poll(&pfd, 1, remainingMs(deadline));
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("Error receiving message: " + systemError(errno));
        }
        // Time is up. With nothing received that is an error; otherwise the parser decides whether
        // what came is usable.
        if (ready == 0) {
            if (data.empty()) throw std::runtime_error("Error receiving message: " + systemError(ETIMEDOUT));
            break;
        }
        // Asks for no more than the room left under kMaxReply. The socket is blocking again by
        // now, so MSG_DONTWAIT keeps a false readiness report from hanging the thread past the
        // deadline.
        ssize_t n = ::recv(sock, buf, kMaxReply - data.size(), MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            throw std::runtime_error("Error receiving message: " + systemError(errno));
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
        // A reply without a NUL ends as soon as it is complete: {"wpa":tr is not yet JSON, so
        // reading goes on, and with ue} added it is accepted.
        if (data.find('\0') != std::string::npos || json::accept(data)) break;
    }
    // Without a NUL find() gives npos and the whole text is kept; with one at index 37 the first
    // 37 bytes are kept and the rest is dropped.
    std::string text = data.substr(0, data.find('\0'));

    LOG_INFO("Received: " + orv::logSafe(__loggableReply(text)));
    __parseResponse(text, result);
    // Set after parsing has succeeded, so valid cannot be true with unchecked fields.
    result.valid = true;
}

std::string EdgeNegotiator::__loggableReply(const std::string& text) {
    // With exceptions turned off, bad text gives a discarded value, so logging cannot fail before
    // __parseResponse reports the real error.
    json reply = json::parse(text, nullptr, false);
    if (reply.is_discarded() || !reply.is_object()) {
        return "(" + std::to_string(text.size()) + " bytes that are not a JSON object)";
    }
    reply.erase("psk");
    return reply.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Checks all four fields before it writes the first one, so a refused reply leaves result as it
// was. Fields beyond these four are ignored.
void EdgeNegotiator::__parseResponse(const std::string& text, EdgeNegotiationResult& result) {
    json reply;
    try {
        reply = json::parse(text);
    } catch (const json::parse_error& e) {
        // The library quotes the text it stopped at, which may be part of the key:
        // keep its description and position, drop the quote.
        std::string what = e.what();
        // Cuts the library's prefix with id and position, because create() below puts them in
        // front again.
        size_t start = what.find(": ");
        what = start == std::string::npos ? "syntax error" : what.substr(start + 2);
        size_t quote = what.find("; last read");
        if (quote != std::string::npos) what.erase(quote);
        throw json::parse_error::create(e.id, e.byte, what, nullptr);
    }
    // contains() must come before the brackets: on a non-const object, [] would insert a null for
    // a missing key.
    if (!reply.is_object() || !reply.contains("ssid") || !reply["ssid"].is_string()) {
        throw std::runtime_error("SSID Key not found or with wrong type!");
    }
    if (!reply.contains("psk") || !reply["psk"].is_string()) {
        throw std::runtime_error("PSK Key not found or with wrong type!");
    }
    if (!reply.contains("wpa") || !reply["wpa"].is_boolean()) {
        throw std::runtime_error("WPA Key not found or with wrong type!");
    }
    if (!reply.contains("hidden") || !reply["hidden"].is_boolean()) {
        throw std::runtime_error("Hidden Key not found or with wrong type!");
    }
    const std::string& ssid = reply["ssid"].get_ref<const std::string&>();
    // The supplicant's own rule for names, checked before anything reaches its file.
    if (!ssidLengthValid(ssid)) throw std::runtime_error("SSID value has invalid length!");
    result.ssid = ssid;
    result.psk = reply["psk"].get<std::string>();
    result.wpa = reply["wpa"].get<bool>();
    result.hidden = reply["hidden"].get<bool>();
}
