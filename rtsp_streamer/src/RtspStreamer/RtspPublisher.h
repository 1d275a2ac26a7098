// The RTSP server of one published stream: an event-loop pool with one loop, the
// server listening on it and the session with the H.265 (channel 0) and A-law
// (channel 1) tracks that the streamer's threads feed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "IoLoopPool.h"
#include "MediaFrame.h"
#include "StreamingServer.h"

class RtspPublisher {
public:
    RtspPublisher(const std::string& urlSuffix, const std::string& ip, uint16_t port);
    // The server goes first, then the loops it was served by.
    ~RtspPublisher();
    RtspPublisher(const RtspPublisher&) = delete;
    RtspPublisher& operator=(const RtspPublisher&) = delete;

    // Starts the loop, listens and publishes the session. Throws std::runtime_error
    // when the address cannot be listened on: a stream nobody can reach must not
    // pass for a running one.
    void start();
    void stop() {}

    // Frames pushed while nobody watches are dropped by the server.
    void pushVideoFrame(std::shared_ptr<uint8_t[]> data, uint32_t size, uint8_t type, uint32_t timestamp);
    void pushAudioFrame(std::shared_ptr<uint8_t[]> data, uint32_t size, uint8_t type, uint32_t timestamp);

    uint32_t getSessionId() const { return mSessionId; }

private:
    void __push(int channel, std::shared_ptr<uint8_t[]> data, uint32_t size, uint8_t type, uint32_t timestamp);

    std::shared_ptr<IoLoopPool> mPool;
    std::shared_ptr<StreamingServer> mServer;
    std::string mUrlSuffix;
    std::string mIp;
    uint16_t mPort = 0;
    uint32_t mSessionId = 0;
};
