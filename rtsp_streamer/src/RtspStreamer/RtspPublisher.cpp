/*
 * Runs one RTSP session on its own server. A successful start must come before any frame can go
 * out: it builds the pool, the server and the session in that order, and both push methods then
 * hand their buffers to the server through __push.
 */
#include "RtspPublisher.h"

#include <cstring>
#include <stdexcept>

#include "HevcTrackSource.h"
#include "PcmaTrackSource.h"
#include "StreamSession.h"
#include "TunnelConnectionRegistry.h"

RtspPublisher::RtspPublisher(const std::string& urlSuffix, const std::string& ip, uint16_t port)
    : mUrlSuffix(urlSuffix), mIp(ip), mPort(port) {}

RtspPublisher::~RtspPublisher() {
    mServer.reset();
    mPool.reset();
}

void RtspPublisher::start() {
    mPool = std::make_shared<IoLoopPool>(1);
    mServer = StreamingServer::create(*mPool);
    // The register tunnel's connection waits idle for the video server: the server
    // knows it by the port the tunnel claimed.
    mServer->setTunnelPortCheck(&TunnelConnectionRegistry::isClaimed);
    if (!mServer->start(mIp, mPort)) {
        // Read before the reset below gives up the server that holds it.
        const int error = mServer->lastError();
        mServer.reset();
        mPool.reset();
        throw std::runtime_error("Unable to listen for RTSP clients on " + mIp + ":" + std::to_string(mPort) + ": " +
                                 (error != 0 ? std::strerror(error) : "unknown error"));
    }
    // The source numbers must match the channels that pushVideoFrame and pushAudioFrame pass to
    // __push, or frames reach the wrong track.
    auto session = StreamSession::create(mUrlSuffix);
    session->addSource(0, HevcTrackSource::create());
    session->addSource(1, PcmaTrackSource::create());
    // The session is handed over here; from now on frames reach it through this id.
    mSessionId = mServer->addSession(std::move(session));
}

void RtspPublisher::pushVideoFrame(std::shared_ptr<uint8_t[]> data, uint32_t size, uint8_t type, uint32_t timestamp) {
    __push(0, std::move(data), size, type, timestamp);
}

void RtspPublisher::pushAudioFrame(std::shared_ptr<uint8_t[]> data, uint32_t size, uint8_t type, uint32_t timestamp) {
    __push(1, std::move(data), size, type, timestamp);
}

void RtspPublisher::__push(int channel, std::shared_ptr<uint8_t[]> data, uint32_t size, uint8_t type,
                           uint32_t timestamp) {
    // Without a server, before start or after listening failed, the frame is dropped and its
    // buffer reference released.
    if (!mServer) return;
    MediaFrame frame;
    frame.data = std::move(data);
    frame.size = size;
    frame.type = type;
    frame.timestamp = timestamp;
    mServer->pushFrame(mSessionId, channel, frame);
}
