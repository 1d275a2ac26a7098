/*
 * Opens two TCP connections from one background task, one to the local RTSP server and one to the
 * video server, introduces the stream with a REGISTER request and then copies bytes between them.
 * The task is a state machine: __run() repeats __step(), which runs the handler of the current
 * state, and the handlers pick the next state until one of them ends the tunnel or the stop flag
 * is set. Lost connections detected by poll lead back through a reconnect, while failed reads and
 * writes end the tunnel with a status. The owner's thread meets the task through the stop flag,
 * the byte counter, the future and the socket descriptors, which are replaced and shut down under
 * one mutex. Stopping means setting the flag, shutting the sockets down and waking the pause, in
 * that order, before waiting for the task.
 */
#include "RegisterTunnel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "SystemError.h"
#include "ThreadName.h"

namespace {

using orv::systemError;

// Guards sInstance, which is null while no tunnel exists. The constructor and destructor both take
// it, so checking for a tunnel and recording one cannot interleave between threads.
std::mutex sInstanceMutex;
RegisterTunnel* sInstance = nullptr;

// Size of one recv or send while relaying, and also the most bytes of a REGISTER answer that are
// collected before it is judged.
constexpr size_t kPieceSize = 2048;
constexpr std::chrono::milliseconds kRetryPause{1000};
constexpr std::chrono::milliseconds kRtspReceiveTimeout{2000};
// Longest single poll. A loop built on it looks at mStop again after at most this time, even when
// no socket has anything to report.
constexpr int kPollStepMs = 100;

using TunnelError = RegisterTunnel::RegisterTunnelException;

// Splits the time into whole seconds and a microsecond remainder: 1500 ms becomes 1 s and 500000
// us. The result of setsockopt is ignored, so a socket that refuses the option simply keeps its
// former timeout.
void setTimeout(int socket, int option, std::chrono::milliseconds time) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(time.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((time.count() % 1000) * 1000);
    ::setsockopt(socket, SOL_SOCKET, option, &tv, sizeof(tv));
}

// Clears or sets O_NONBLOCK; the texts name the socket's role.
void setNonBlocking(int socket, bool nonBlocking, const char* getText, const char* setText) {
    // The present flags are read first because F_SETFL replaces the whole set; writing O_NONBLOCK
    // alone would drop other status flags.
    const int flags = ::fcntl(socket, F_GETFL, 0);
    if (flags < 0) throw TunnelError(getText + systemError(errno));
    const int wanted = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (::fcntl(socket, F_SETFL, wanted) < 0) throw TunnelError(setText + systemError(errno));
}

// The status code of an RTSP status line ("RTSP/1.0 200 OK"), -1 when it has none.
int statusCode(const std::string& line) {
    const size_t space = line.find(' ');
    // Three characters must follow the first space. In "RTSP/1.0 200 OK" the space is at 8, so at
    // least 12 characters are needed and the digits are taken from 9 to 11; "RTSP/1.0 20" is one
    // short and gives -1.
    if (space == std::string::npos || space + 4 > line.size()) return -1;
    int code = 0;
    for (size_t i = space + 1; i < space + 4; ++i) {
        // The cast keeps isdigit defined for bytes above 127, which are negative where char is
        // signed.
        if (!std::isdigit(static_cast<unsigned char>(line[i]))) return -1;
        code = code * 10 + (line[i] - '0');
    }
    return code;
}

}  // namespace

// Before C++17 a static constexpr member needs this definition outside the class as soon as it is
// bound to a reference, as std::min does with its arguments.
constexpr size_t RegisterTunnel::kMaxRelayStep;

RegisterTunnel::RegisterTunnel(const std::string& rtspAddress, const std::string& videoServerAddress)
    : RegisterTunnel(rtspAddress, videoServerAddress, Limits()) {}

RegisterTunnel::RegisterTunnel(const std::string& rtspAddress, const std::string& videoServerAddress,
                               const Limits& limits)
    : mLimits(limits) {
    // Held for the whole constructor, name lookup included, so a second thread creating a tunnel
    // waits here and then gets the "more than one" error. If an address throws, sInstance has not
    // been set and another tunnel can still be created.
    std::lock_guard<std::mutex> lock(sInstanceMutex);
    if (sInstance != nullptr) throw std::runtime_error("Tried to create more than one Register Tunnel");
    mRtspAddress = __parseAddress(rtspAddress);
    mVideoServerAddress = __parseAddress(videoServerAddress);
    // Started only after both addresses are stored, since the task reads them without a lock. The
    // async policy forces a real thread; a deferred task would never report ready to wait_for().
    mTask = std::async(std::launch::async, &RegisterTunnel::__run, this);
    sInstance = this;
}

// Stops the task, waits for it and only then gives up the single-instance slot, so a new tunnel
// cannot start while this one still holds sockets or its port claim.
RegisterTunnel::~RegisterTunnel() {
    {
        // Under the socket mutex: the task creates no new socket once the stop
        // flag is set, so every socket it may still use is shut down here, which
        // ends a blocking receive, send or poll at once.
        std::lock_guard<std::mutex> socketLock(mSocketMutex);
        // The flag changes under the mutex __pause() waits with. Otherwise the notification could
        // fall between the pause's check of the flag and its sleep, and the pause would run its
        // full length.
        std::lock_guard<std::mutex> wakeLock(mWakeMutex);
        mStop.store(true);
        if (mRtspSocket >= 0) ::shutdown(mRtspSocket, SHUT_RDWR);
        if (mVideoSocket >= 0) ::shutdown(mVideoSocket, SHUT_RDWR);
    }
    mWake.notify_all();
    // The future is no longer valid once getFinishStatus() has taken the result; the task has
    // ended by then, and there is nothing to wait for.
    if (mTask.valid()) mTask.wait();
    __closeSockets();
    std::lock_guard<std::mutex> lock(sInstanceMutex);
    if (sInstance == this) sInstance = nullptr;
}

// Takes the result out of the future once and keeps it, because a future can be read only once.
// Later calls return the same status or raise the same error again. The mutex is held during the
// wait, so a second caller may wait longer than its own timeout.
bool RegisterTunnel::getFinishStatus(int32_t& status, int32_t timeoutMs) {
    std::lock_guard<std::mutex> lock(mResultMutex);
    if (!mResultTaken) {
        // A negative timeout is treated as 0, which only asks whether the task has ended.
        if (mTask.wait_for(std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs)) != std::future_status::ready) {
            return false;
        }
        mResultTaken = true;
        try {
            mResult = mTask.get();
        } catch (...) {
            mResultError = std::current_exception();
        }
    }
    if (mResultError) std::rethrow_exception(mResultError);
    status = mResult;
    return true;
}

// Reading and zeroing happen under one lock, so bytes added by the task in between are not lost.
// The 32-bit counter wraps after 4 GiB if nobody takes it.
uint32_t RegisterTunnel::takeSentBytes() {
    std::lock_guard<std::mutex> lock(mSentBytesMutex);
    const uint32_t bytes = mSentBytes;
    mSentBytes = 0;
    return bytes;
}

const char* RegisterTunnel::getStateName(int32_t state) {
    // Indexed by the State value, so the order must follow the enum; a new state needs its name at
    // the same position.
    static const char* const names[] = {"Reset",
                                        "Connecting to RTSP server",
                                        "Connecting to video server",
                                        "Waiting register answer",
                                        "Connected stable",
                                        "Disconnected",
                                        "Finished"};
    return state >= 0 && state <= Finished ? names[state] : "Unknown";
}

std::string RegisterTunnel::buildRegisterRequest(const Address& rtspAddress) {
    std::string request = "REGISTER rtsp://" + rtspAddress.host + ":" + std::to_string(rtspAddress.port);
    // The parsed path carries no leading slash, so it is put back here. Port 8554 with path "live"
    // ends the URL in ":8554/live", and an empty path ends it after the port.
    if (!rtspAddress.path.empty()) request += "/" + rtspAddress.path;
    request +=
        " RTSP/1.0\r\nCSeq: 2\r\nUser-Agent: ./registerRTSPStream\r\nTransport: reuse_connection; "
        "preferred_delivery_protocol=interleaved; proxy_url_suffix=cam\r\n\r\n";
    return request;
}

// ---- addresses

RegisterTunnel::Address RegisterTunnel::__parseAddress(const std::string& text) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos) throw TunnelError("Colon not found when parsing address: " + text);
    const size_t slash = text.find('/');
    if (slash != std::string::npos && slash < colon) {
        throw TunnelError("Found slash before colon when parsing address: " + text);
    }
    const std::string portText =
        slash == std::string::npos ? text.substr(colon + 1) : text.substr(colon + 1, slash - colon - 1);

    Address address;
    try {
        std::istringstream in(portText);
        int value = 0;
        in >> value;
        // Extraction also fails on a number too large for int, so such a port is reported as an
        // invalid argument, whereas 70000 passes here and is reported as out of range below.
        if (in.fail()) throw std::invalid_argument("Invalid characters found.");
        // Whatever follows the number may only be white space: "8554 " is accepted, "8554x" is
        // not. std::stoi alone would accept both.
        const std::string rest{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        for (char c : rest) {
            if (!std::isspace(static_cast<unsigned char>(c))) throw std::invalid_argument("Invalid characters found.");
        }
        const int port = std::stoi(portText);
        if (port > 65535) throw std::out_of_range("Port out of range (over 65535).");
        // A negative port would wrap into some other port number.
        if (port < 0) throw std::out_of_range("Port out of range (below 0).");
        address.port = port;
    } catch (const std::invalid_argument& e) {
        throw TunnelError("Invalid argument port when parsing address: " + text + "\nMore info: " + e.what());
    } catch (const std::out_of_range& e) {
        throw TunnelError("Out of range port when parsing address: " + text + "\nMore info: " + e.what());
    }

    address.host = text.substr(0, colon);
    in_addr probe{};
    // Names are looked up once, while the tunnel is being constructed. Reconnects reuse this
    // address and do not notice a later change of the name's record.
    if (::inet_pton(AF_INET, address.host.c_str(), &probe) != 1) address.host = __resolveHost(address.host);
    if (slash != std::string::npos) address.path = text.substr(slash + 1);
    return address;
}

// Returns the first IPv4 address of the host, since the sockets are AF_INET. Entries ahead of it
// are printed and passed over; a host with no IPv4 entry is an error.
std::string RegisterTunnel::__resolveHost(const std::string& host) {
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int result = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    // getaddrinfo returns its own error codes, which is why gai_strerror is used here and not the
    // errno text.
    if (result != 0) throw TunnelError(std::string("Unable to get address info: ") + ::gai_strerror(result));

    std::string found;
    for (addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        char text[INET6_ADDRSTRLEN] = {0};
        if (entry->ai_family == AF_INET) {
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ai_addr)->sin_addr, text, sizeof(text));
            found = text;
            break;
        }
        if (entry->ai_family == AF_INET6) {
            ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(entry->ai_addr)->sin6_addr, text, sizeof(text));
        }
        std::printf("IPv%d address: %s (%s)\n", entry->ai_family == AF_INET6 ? 6 : 4, text,
                    entry->ai_canonname != nullptr ? entry->ai_canonname : "");
    }
    ::freeaddrinfo(list);
    std::fflush(stdout);
    if (found.empty()) throw TunnelError("Unable to get address info.");
    return found;
}

// ---- the task

int32_t RegisterTunnel::__run() {
    // Runs on the task's thread. The return value reaches the owner through the future, so
    // mFinishStatus needs no lock; it is still FinishOk when the tunnel was stopped without a
    // failure.
    orv::setThreadName("Register Tunnel");  // a failure to name it changes nothing
    while (!mStop.load()) __step();
    // A finished tunnel holds no connection open while its owner looks at the status.
    __closeSockets();
    return mFinishStatus;
}

void RegisterTunnel::__step() {
    switch (mState) {
        case Reset:
            __stepReset();
            break;
        case ConnectingToRtspServer:
            __stepConnectingToRtspServer();
            break;
        case ConnectingToVideoServer:
            __stepConnectingToVideoServer();
            break;
        case WaitingRegisterAnswer:
            __stepWaitingRegisterAnswer();
            break;
        case ConnectedStable:
            __stepConnectedStable();
            break;
        case Disconnected:
            __stepDisconnected();
            break;
        case Finished:
        default:
            // Ends the loop in __run(). A finish therefore takes one more step after the handler
            // that chose it, and the status set there is left untouched.
            mStop.store(true);
            __transitionState(Reset);
            break;
    }
}

// Records the reason before leaving for Finished. The connecting steps do not come through here,
// because __checkRetries() has already stored their status.
void RegisterTunnel::__finish(int32_t status) {
    mFinishStatus = status;
    __transitionState(Finished);
}

void RegisterTunnel::__stepReset() {
    mPollSet[0].fd = -1;
    mPollSet[1].fd = -1;
    try {
        // May throw with one socket already open, so the handler below closes whatever exists. The
        // state stays Reset and the next step tries again, with no limit on attempts.
        __createSockets();
        mRtspRetries = 0;
        mVideoServerRetries = 0;
        __transitionState(ConnectingToRtspServer);
    } catch (const RegisterTunnelException&) {
        __closeSockets();
        // Without descriptors to spare the next attempt would fail at once: give
        // the system a moment instead of spinning.
        __pause(std::chrono::milliseconds(kPollStepMs));
    }
}

// A refused connection and a silent one are treated differently. The first error passes the check
// with the counter at 0, raises it to 1 and earns one more attempt on a fresh socket; a second
// error finishes the tunnel. A timeout raises the counter before the check and so finishes at
// once.
void RegisterTunnel::__stepConnectingToRtspServer() {
    try {
        const ConnectResult result = __connectWithTimeout(mRtspSocket, mRtspSockAddr, 1);
        if (result == ConnectResult::Stopped) return;
        if (result == ConnectResult::Connected) {
            mRtspRetries = 0;
            mVideoServerRetries = 0;
            __transitionState(ConnectingToVideoServer);
            return;
        }
        __incrementRtspRetries();
        if (__checkRetries()) __transitionState(Finished);
    } catch (const RegisterTunnelException&) {
        if (__checkRetries()) {
            __transitionState(Finished);
            return;
        }
        // Counted after the check above, so that this failure is held against the next attempt and
        // not against the current one.
        __incrementRtspRetries();
        __pause(kRetryPause);
        try {
            __recreateSocket(true);
        } catch (const RegisterTunnelException&) {
            // No socket to try again with: the retry has failed as well, and the retry
            // rule finishes the tunnel.
            if (__checkRetries()) __transitionState(Finished);
        }
    }
}

// Follows the same retry pattern for the video socket, while the RTSP connection made before stays
// open. Errors from the blocking-mode setup and from sending the REGISTER also land in the handler
// below.
void RegisterTunnel::__stepConnectingToVideoServer() {
    try {
        const ConnectResult result = __connectWithTimeout(mVideoSocket, mVideoSockAddr, 1);
        if (result == ConnectResult::Stopped) return;
        if (result == ConnectResult::TimedOut) {
            __incrementVideoServerRetries();
            if (__checkRetries()) __transitionState(Finished);
            return;
        }
        __setBlockingMode();
        mRtspRetries = 0;
        mVideoServerRetries = 0;
        // After a reconnect mRegistered is already set, so no second REGISTER is sent and the next
        // state goes straight on to relaying.
        if (!mRegistered) __sendRegister();
        __transitionState(WaitingRegisterAnswer);
    } catch (const RegisterTunnelException&) {
        if (__checkRetries()) {
            __transitionState(Finished);
            return;
        }
        __incrementVideoServerRetries();
        __pause(kRetryPause);
        try {
            __recreateSocket(false);
        } catch (const RegisterTunnelException&) {
            // No socket to try again with: the retry has failed as well, and the retry
            // rule finishes the tunnel.
            if (__checkRetries()) __transitionState(Finished);
        }
    }
}

// Lets the tunnel into the relay once the REGISTER is accepted. A closed connection or a read
// error leads to a reconnect, while a refusal or silence ends the tunnel.
void RegisterTunnel::__stepWaitingRegisterAnswer() {
    if (!mRegistered) {
        AnswerResult result;
        try {
            result = __receiveRegisterAnswer();
        } catch (const RegisterTunnelException&) {
            __transitionState(Disconnected);
            return;
        }
        switch (result) {
            case AnswerResult::Stopped:
                return;
            case AnswerResult::Closed:
                __transitionState(Disconnected);
                return;
            case AnswerResult::Refused:
            case AnswerResult::TimedOut:
                // The video server would not take the stream: a failure, never "stable".
                __finish(VideoServerReceiveError);
                return;
            case AnswerResult::Accepted:
                break;
        }
    }
    // The order matters: index 0 is the RTSP socket and index 1 the video socket, and
    // __relayData() derives both the direction and the finish status from the index.
    mPollSet[0] = {mRtspSocket, POLLIN, 0};
    mPollSet[1] = {mVideoSocket, POLLIN, 0};
    // Set only after acceptance and not cleared later. A connection lost while waiting for the
    // answer thus registers again, and one lost afterwards does not.
    mRegistered = true;
    mStable.store(true);
    __transitionState(ConnectedStable);
    // These bytes arrived before anything the relay will read, so they must reach the RTSP server
    // first. They are not added to the relayed-byte counter.
    if (!mCarryOver.empty()) {
        const std::string pending = std::move(mCarryOver);
        mCarryOver.clear();
        try {
            __sendAll(mRtspSocket, pending.data(), pending.size());
        } catch (const RegisterTunnelException&) {
            __finish(RtspSendError);
        }
    }
}

void RegisterTunnel::__stepConnectedStable() {
    // A copy is polled, so the members keep the descriptors and wanted events, and revents from
    // one round do not carry over to the next.
    pollfd polled[2] = {mPollSet[0], mPollSet[1]};
    const int ready = ::poll(polled, 2, kPollStepMs);
    if (ready < 0) {
        // A signal is no failure: the state is kept and the next step polls again.
        if (errno != EINTR) __transitionState(Disconnected);
        return;
    }
    if (ready == 0) return;
    __relayData(polled);
}

// Closes both connections even if only one was lost, since the two ends share one RTSP
// conversation. If new sockets cannot be made the state stays, and the next step pauses and tries
// again.
void RegisterTunnel::__stepDisconnected() {
    __closeSockets();
    mPollSet[0].fd = -1;
    mPollSet[1].fd = -1;
    __pause(kRetryPause);
    if (mStop.load()) return;
    try {
        __createSockets();
        __transitionState(ConnectingToRtspServer);
    } catch (const RegisterTunnelException&) {
        __closeSockets();
    }
}

// One counted failure is enough to give up. The video server's counter is looked at first and
// decides the status if both are set. Storing the status is part of the check, so a true result
// should be followed by Finished.
bool RegisterTunnel::__checkRetries() {
    if (mVideoServerRetries != 0) {
        mFinishStatus = VideoServerRetriesOverflow;
        return true;
    }
    if (mRtspRetries != 0) {
        mFinishStatus = RtspRetriesOverflow;
        return true;
    }
    return false;
}

void RegisterTunnel::__pause(std::chrono::milliseconds time) {
    std::unique_lock<std::mutex> lock(mWakeMutex);
    // The predicate guards against spurious wakeups and makes the pause return at once if the stop
    // came before it.
    mWake.wait_for(lock, time, [this] { return mStop.load(); });
}

// ---- sockets

void RegisterTunnel::__createSockets() {
    std::lock_guard<std::mutex> lock(mSocketMutex);
    // Checked under the mutex the destructor holds while it sets the flag. A socket made after
    // that shutdown would not be shut down, and the destructor could wait on it.
    if (mStop.load()) throw TunnelError("Register tunnel stopping");
    // Overwrites the members without closing them, so callers must have closed the old pair. On a
    // throw the sockets made so far stay in the members for the caller to close.
    mRtspSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mRtspSocket < 0) throw TunnelError("Error creating RTSP socket. Reason: " + systemError(errno));
    setNonBlocking(mRtspSocket, true, "Error getting RTSP socket info. Reason: ",
                   "Error setting RTSP socket info. Reason: ");
    // Claimed while the socket is still unconnected; a connection made first could be accepted by
    // the RTSP server before its port is known.
    __claimRtspPort();
    mVideoSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mVideoSocket < 0) throw TunnelError("Error creating video socket. Reason: " + systemError(errno));
    setNonBlocking(mVideoSocket, true, "Error getting video socket info. Reason: ",
                   "Error setting video socket info. Reason: ");

    mRtspSockAddr = sockaddr_in{};
    mRtspSockAddr.sin_family = AF_INET;
    mRtspSockAddr.sin_port = htons(static_cast<uint16_t>(mRtspAddress.port));
    ::inet_pton(AF_INET, mRtspAddress.host.c_str(), &mRtspSockAddr.sin_addr);
    mVideoSockAddr = sockaddr_in{};
    mVideoSockAddr.sin_family = AF_INET;
    mVideoSockAddr.sin_port = htons(static_cast<uint16_t>(mVideoServerAddress.port));
    ::inet_pton(AF_INET, mVideoServerAddress.host.c_str(), &mVideoSockAddr.sin_addr);
}

void RegisterTunnel::__recreateSocket(bool rtsp) {
    std::lock_guard<std::mutex> lock(mSocketMutex);
    // Returns without an error and leaves the old socket in place; __run() sees the same flag and
    // closes it.
    if (mStop.load()) return;
    int& socket = rtsp ? mRtspSocket : mVideoSocket;
    // The claim goes before the port does: another socket may take the port at once.
    if (rtsp) mRtspClaim.release();
    if (socket >= 0) ::close(socket);
    socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        throw TunnelError(std::string(rtsp ? "Error creating RTSP socket. Reason: "
                                           : "Error creating video socket. Reason: ") +
                          systemError(errno));
    }
    try {
        setNonBlocking(socket, true,
                       rtsp ? "Error getting RTSP socket info. Reason: " : "Error getting video socket info. Reason: ",
                       rtsp ? "Error setting RTSP socket info. Reason: " : "Error setting video socket info. Reason: ");
        if (rtsp) __claimRtspPort();
    } catch (const RegisterTunnelException&) {
        // A socket half made is no socket: an unbound RTSP socket would connect from
        // a port nobody claimed, and the server would evict it as an idle client.
        ::close(socket);
        // Without the -1 a later __closeSockets() would close this number again, and it may belong
        // to another descriptor by then.
        socket = -1;
        throw;
    }
}

void RegisterTunnel::__claimRtspPort() {
    // Bound before it connects, so the server knows the port by the time it accepts.
    // The wildcard bind keeps the port from every other socket of the machine.
    sockaddr_in any{};
    // The port is left at 0, so the system picks a free one; getsockname then tells which, in
    // network byte order.
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    sockaddr_in bound{};
    socklen_t length = sizeof(bound);
    if (::bind(mRtspSocket, reinterpret_cast<const sockaddr*>(&any), sizeof(any)) != 0 ||
        ::getsockname(mRtspSocket, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        throw TunnelError("Error binding RTSP socket. Reason: " + systemError(errno));
    }
    mRtspClaim = TunnelConnectionRegistry::Claim(ntohs(bound.sin_port));
}

// Can be called repeatedly, by the task and then by the destructor, because the descriptors are
// set to -1. The claim is dropped first, while the socket still holds the port.
void RegisterTunnel::__closeSockets() {
    std::lock_guard<std::mutex> lock(mSocketMutex);
    mRtspClaim.release();
    if (mRtspSocket >= 0) ::close(mRtspSocket);
    if (mVideoSocket >= 0) ::close(mVideoSocket);
    mRtspSocket = -1;
    mVideoSocket = -1;
}

// Needs a non-blocking socket: connect then reports EINPROGRESS and the wait happens in poll. Any
// other error, such as an immediate refusal, is thrown.
RegisterTunnel::ConnectResult RegisterTunnel::__connectWithTimeout(int socket, const sockaddr_in& address,
                                                                   int seconds) {
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
        return ConnectResult::Connected;
    }
    if (errno != EINPROGRESS) throw TunnelError("Error in connect: " + systemError(errno));

    // Waited for in short slices so that a stop is seen at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        if (mStop.load()) return ConnectResult::Stopped;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        // Fractions of a millisecond are cut off, so less than 1 ms left counts as timed out.
        if (left.count() <= 0) return ConnectResult::TimedOut;
        pollfd entry{socket, POLLOUT, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min<int64_t>(left.count(), kPollStepMs)));
        if (ready < 0) {
            if (errno == EINTR) break;
            throw TunnelError("Error in select: " + systemError(errno));
        }
        if (ready > 0) break;
    }
    // A connect that failed makes the socket writable just as a successful one does. SO_ERROR
    // tells them apart: 0 is connected, otherwise it holds the errno of the failure.
    int pending = 0;
    socklen_t length = sizeof(pending);
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &pending, &length) < 0) {
        throw TunnelError("Error in getsockopt: " + systemError(errno));
    }
    if (pending != 0) throw TunnelError("Error in connection: " + systemError(pending));
    return ConnectResult::Connected;
}

// Called once both sockets are connected. SO_SNDTIMEO acts on blocking sends only; on a
// non-blocking socket a full buffer would fail the send at once. Reads do not block despite this,
// because they pass MSG_DONTWAIT.
void RegisterTunnel::__setBlockingMode() {
    setNonBlocking(mRtspSocket, false, "Error getting RTSP socket info. Reason: ",
                   "Error setting RTSP socket info. Reason: ");
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(kRtspReceiveTimeout.count() / 1000);
    if (::setsockopt(mRtspSocket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) < 0) {
        throw TunnelError("Error getting RTSP socket options. Reason: " + systemError(errno));
    }
    setNonBlocking(mVideoSocket, false, "Error getting video socket info. Reason: ",
                   "Error setting video socket info. Reason: ");
    // Sends are bounded: a peer that stops reading fails the send instead of
    // holding the tunnel for ever.
    setTimeout(mRtspSocket, SO_SNDTIMEO, mLimits.sendTimeout);
    setTimeout(mVideoSocket, SO_SNDTIMEO, mLimits.sendTimeout);
    // Zero or less keeps the system's own buffer size. A failure to set it is ignored.
    if (mLimits.videoSendBuffer > 0) {
        ::setsockopt(mVideoSocket, SOL_SOCKET, SO_SNDBUF, &mLimits.videoSendBuffer, sizeof(mLimits.videoSendBuffer));
    }
}

void RegisterTunnel::__sendRegister() {
    const std::string request = buildRegisterRequest(mRtspAddress);
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it SIGPIPE
    // would by default end the whole process.
    const ssize_t sent = ::send(mVideoSocket, request.data(), request.size(), MSG_NOSIGNAL);
    if (sent < 0) throw TunnelError("Error sending data to video socket: " + systemError(errno));
    // The rest is not sent later: the error makes the caller replace the socket, and the new
    // connection needs the request from its start.
    if (static_cast<size_t>(sent) < request.size()) throw TunnelError("Sent less data than expected to video socket.");
}

// Reads the answer to the REGISTER within the answer time. An RTSP answer is read
// up to its blank line and judged by its status; anything that is not RTSP is
// taken as consent. Bytes behind the answer are kept for the RTSP server.
RegisterTunnel::AnswerResult RegisterTunnel::__receiveRegisterAnswer() {
    static const std::string kRtspPrefix = "RTSP/";
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + mLimits.answerTimeout;

    // With complete false, at the deadline, a finished status line is enough for a verdict, and
    // without one the answer counts as timed out. With complete true, whatever has arrived is
    // judged.
    const auto judge = [&](bool complete) -> AnswerResult {
        const size_t lineEnd = answer.find("\r\n");
        if (!complete && lineEnd == std::string::npos) return AnswerResult::TimedOut;
        const int code = statusCode(answer.substr(0, lineEnd));
        const size_t end = answer.find("\r\n\r\n");
        // Skips the four bytes of the blank line. In "RTSP/1.0 200 OK\r\n\r\nOPTIONS" it is found
        // at 15, so the carry-over starts at 19 with "OPTIONS".
        if (end != std::string::npos) mCarryOver = answer.substr(end + 4);
        // Refused only for 400 to 599. Other codes, and the -1 of an unreadable status line, count
        // as accepted.
        return code >= 400 && code <= 599 ? AnswerResult::Refused : AnswerResult::Accepted;
    };

    for (;;) {
        if (mStop.load()) return AnswerResult::Stopped;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0) return answer.empty() ? AnswerResult::TimedOut : judge(false);
        pollfd entry{mVideoSocket, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min<int64_t>(left.count(), kPollStepMs)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw TunnelError("Error receiving from socket: " + systemError(errno));
        }
        if (ready == 0) continue;

        char buffer[kPieceSize];
        // The length never reaches 0, because the loop returns once the answer is kPieceSize long.
        // A zero-length recv would return 0 and look like a closed connection.
        const ssize_t received = ::recv(mVideoSocket, buffer, kPieceSize - answer.size(), MSG_DONTWAIT);
        if (received < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            throw TunnelError("Error receiving from socket: " + systemError(errno));
        }
        if (received == 0) {
            if (answer.empty()) return AnswerResult::Closed;
            return judge(true);
        }
        answer.append(buffer, static_cast<size_t>(received));
        // Compares only as much as has arrived: after "RT" two bytes match and reading goes on,
        // while a first byte other than "R" settles it at once.
        const size_t compared = std::min(answer.size(), kRtspPrefix.size());
        if (answer.compare(0, compared, kRtspPrefix, 0, compared) != 0) return AnswerResult::Accepted;
        // An answer that fills kPieceSize without a blank line is judged by its first line, which
        // bounds the memory it can take.
        if (answer.find("\r\n\r\n") != std::string::npos || answer.size() >= kPieceSize) return judge(true);
    }
}

// ---- relay

void RegisterTunnel::__relayData(const pollfd (&polled)[2]) {
    for (int index = 0; index < 2; ++index) {
        const short events = polled[index].revents;
        if (events & POLLNVAL) {
            __transitionState(Disconnected);  // "File descriptor at index N is not opened!"
            return;
        }
        if (events & POLLERR) {
            __transitionState(Disconnected);  // "... is in error condition!"
            return;
        }
        // Looked at before POLLIN, so a socket that reports both is treated as closed and is not
        // read.
        if (events & POLLHUP) {
            __transitionState(Disconnected);  // "... closed from the other side! (POLLHUP)"
            return;
        }
        if (!(events & POLLIN)) continue;

        const int from = polled[index].fd;
        const int to = polled[1 - index].fd;
        std::string buffer;
        try {
            // A peer that closes in the normal way shows up as POLLIN with nothing to read, which
            // __receiveAll() throws on. Such a close therefore finishes the tunnel and does not
            // reconnect.
            __receiveAll(from, buffer);
        } catch (const RegisterTunnelException&) {
            __finish(index == 0 ? RtspReceiveError : VideoServerReceiveError);
            return;
        }
        try {
            __sendAll(to, buffer.data(), buffer.size());
        } catch (const RegisterTunnelException&) {
            __finish(index == 0 ? VideoServerSendError : RtspSendError);
            return;
        }
        // On a stop __sendAll() returns early without an error, so the buffer may be only partly
        // sent and is not counted.
        if (mStop.load()) return;
        std::lock_guard<std::mutex> lock(mSentBytesMutex);
        mSentBytes += static_cast<uint32_t>(buffer.size());
    }
}

// Takes what is waiting, up to one relay step, without blocking.
void RegisterTunnel::__receiveAll(int socket, std::string& buffer) {
    char piece[kPieceSize];
    // The limit is 32 pieces of 2048 bytes. It keeps one busy socket from holding up the other
    // direction and bounds the buffer.
    while (buffer.size() < kMaxRelayStep) {
        const size_t wanted = std::min(kPieceSize, kMaxRelayStep - buffer.size());
        const ssize_t received = ::recv(socket, piece, wanted, MSG_DONTWAIT);
        if (received < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            throw TunnelError("Socket returned recv with error: " + systemError(errno));
        }
        if (received == 0) {
            // A close after some data is not reported yet: the data is handed on first, and the
            // next round meets the close with an empty buffer.
            if (buffer.empty()) throw TunnelError("Socket suddenly closed!");
            break;
        }
        buffer.append(piece, static_cast<size_t>(received));
    }
}

// Sends in pieces and looks at the stop flag between them: 5000 bytes go as 2048, 2048 and 904 if
// each is taken whole. After a short send the loop goes on from the first unsent byte.
void RegisterTunnel::__sendAll(int socket, const char* data, size_t size) {
    size_t offset = 0;
    while (offset < size) {
        if (mStop.load()) return;
        const size_t piece = std::min(kPieceSize, size - offset);
        const ssize_t sent = ::send(socket, data + offset, piece, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            // A send timeout arrives here as EAGAIN and is thrown like any other error, so a peer
            // that stops reading ends the relay.
            throw TunnelError("Socket returned send with error: " + systemError(errno));
        }
        offset += static_cast<size_t>(sent);
    }
}
