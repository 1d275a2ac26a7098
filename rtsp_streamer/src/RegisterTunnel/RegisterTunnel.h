// Makes the camera's own RTSP server reachable for the remote video server: the
// camera opens both TCP connections itself, sends an RTSP REGISTER request to the
// video server naming its stream, and from then on copies bytes both ways, so the
// video server speaks RTSP (interleaved) with the local server through this pipe.
//
// One tunnel exists at a time. Its work runs on the task thread "Register Tunnel";
// the owner watches it through the stable flag, the relayed-byte counter and the
// finish status. The tunnel writes nothing to the log.
#pragma once

#include <netinet/in.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <future>
#include <mutex>
#include <string>

#include "TunnelConnectionRegistry.h"

class RegisterTunnel {
public:
    struct Address {
        std::string host;  // always a dotted IPv4 address once parsed
        int32_t port = 0;
        std::string path;  // possibly empty
    };

    class RegisterTunnelException : public std::exception {
    public:
        explicit RegisterTunnelException(std::string message) : mMessage(std::move(message)) {}
        ~RegisterTunnelException() override = default;
        const char* what() const noexcept override { return mMessage.c_str(); }

    private:
        std::string mMessage;
    };

    enum State : int32_t {
        Reset = 0,
        ConnectingToRtspServer = 1,
        ConnectingToVideoServer = 2,
        WaitingRegisterAnswer = 3,
        ConnectedStable = 4,
        Disconnected = 5,
        Finished = 6,
    };

    enum FinishStatus : int32_t {
        FinishOk = 0,
        RtspRetriesOverflow = 1,
        VideoServerRetriesOverflow = 2,
        RtspReceiveError = 3,
        RtspSendError = 4,
        VideoServerReceiveError = 5,
        VideoServerSendError = 6,
    };

    // Bounds that keep a slow or silent video server from holding the tunnel.
    struct Limits {
        // How long the video server may take to answer the REGISTER request.
        std::chrono::milliseconds answerTimeout{10000};
        // A send that makes no progress for this long counts as failed.
        std::chrono::milliseconds sendTimeout{5000};
        // Send buffer of the video-server socket: what may pile up unread there
        // (about 1.5 s of the main stream).
        int videoSendBuffer = 256 * 1024;
    };

    // The most one relay step takes from one socket before passing it on.
    static constexpr size_t kMaxRelayStep = 64 * 1024;

    // Both addresses read host ":" port, optionally followed by "/" path. Throws
    // std::runtime_error when a tunnel exists already and RegisterTunnelException
    // when an address cannot be parsed or resolved; otherwise starts the task and
    // returns at once.
    RegisterTunnel(const std::string& rtspAddress, const std::string& videoServerAddress);
    RegisterTunnel(const std::string& rtspAddress, const std::string& videoServerAddress, const Limits& limits);
    ~RegisterTunnel();
    RegisterTunnel(const RegisterTunnel&) = delete;
    RegisterTunnel& operator=(const RegisterTunnel&) = delete;

    // Waits up to timeoutMs for the task. False while it runs; true once it has
    // ended, with its finish status. An error that ended the task is raised here.
    bool getFinishStatus(int32_t& status, int32_t timeoutMs);
    bool isStable() const { return mStable.load(); }
    // Bytes relayed in both directions since the last call.
    uint32_t takeSentBytes();

    const Address& getRtspAddress() const { return mRtspAddress; }
    const Address& getVideoServerAddress() const { return mVideoServerAddress; }
    static const char* getStateName(int32_t state);
    // The REGISTER request that names the stream at this RTSP address.
    static std::string buildRegisterRequest(const Address& rtspAddress);

private:
    enum class ConnectResult { Connected, TimedOut, Stopped };
    enum class AnswerResult { Accepted, Refused, Closed, TimedOut, Stopped };

    static Address __parseAddress(const std::string& text);
    static std::string __resolveHost(const std::string& host);

    int32_t __run();
    void __step();
    void __transitionState(int32_t state) { mState = state; }
    void __stepReset();
    void __stepConnectingToRtspServer();
    void __stepConnectingToVideoServer();
    void __stepWaitingRegisterAnswer();
    void __stepConnectedStable();
    void __stepDisconnected();

    void __createSockets();
    // Replaces one socket with a fresh one (a failed connect leaves it unusable); the
    // RTSP one is bound and claimed as in __createSockets. On an error the socket is
    // closed and left at -1.
    void __recreateSocket(bool rtsp);
    void __closeSockets();
    // Binds the RTSP socket to a port of its own and tells the RTSP server that a
    // connection from that port is the tunnel's. Caller holds mSocketMutex.
    void __claimRtspPort();
    ConnectResult __connectWithTimeout(int socket, const sockaddr_in& address, int seconds);
    void __setBlockingMode();
    void __sendRegister();
    AnswerResult __receiveRegisterAnswer();
    // Relays what the poll found, or leaves "Connected stable" on a failure.
    void __relayData(const pollfd (&polled)[2]);
    void __receiveAll(int socket, std::string& buffer);
    void __sendAll(int socket, const char* data, size_t size);
    bool __checkRetries();
    void __incrementRtspRetries() { ++mRtspRetries; }
    void __incrementVideoServerRetries() { ++mVideoServerRetries; }
    // Sleeps up to the time, or less when the tunnel is being stopped.
    void __pause(std::chrono::milliseconds time);
    void __finish(int32_t status);

    std::atomic<bool> mStop{false};
    std::atomic<bool> mStable{false};
    std::future<int32_t> mTask;
    int32_t mFinishStatus = FinishOk;
    int32_t mState = Reset;
    Address mRtspAddress;
    Address mVideoServerAddress;
    // Written by the task under mSocketMutex; the destructor reads them under it.
    int mRtspSocket = -1;
    int mVideoSocket = -1;
    // The RTSP socket's port, claimed while the socket holds it.
    TunnelConnectionRegistry::Claim mRtspClaim;
    sockaddr_in mRtspSockAddr{};
    sockaddr_in mVideoSockAddr{};
    int32_t mRtspRetries = 0;
    int32_t mVideoServerRetries = 0;
    std::mutex mSentBytesMutex;
    uint32_t mSentBytes = 0;
    pollfd mPollSet[2] = {{-1, POLLIN, 0}, {-1, POLLIN, 0}};
    bool mRegistered = false;

    const Limits mLimits;
    // Bytes that came behind the REGISTER answer: the video server's first words
    // to the RTSP server, passed on when the relay starts.
    std::string mCarryOver;
    std::mutex mSocketMutex;
    std::mutex mWakeMutex;
    std::condition_variable mWake;
    // The task's result once taken.
    std::mutex mResultMutex;
    bool mResultTaken = false;
    int32_t mResult = FinishOk;
    std::exception_ptr mResultError;
};
