// The in-process RTSP server: accepts RTSP clients and keeps the published streams.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "IoLoopPool.h"
#include "MediaFrame.h"
#include "RtspEndpoint.h"
#include "StreamSession.h"
#include "TcpServerBase.h"

class StreamingServer : public RtspEndpoint, public TcpServerBase {
public:
    static std::shared_ptr<StreamingServer> create(IoLoopPool& pool);
    explicit StreamingServer(IoLoopPool& pool);
    ~StreamingServer() override;

    // The session's id, or 0 when its suffix is already published (the caller keeps it).
    uint32_t addSession(std::unique_ptr<StreamSession>& session);
    uint32_t addSession(std::unique_ptr<StreamSession>&& session);
    // false when the session is unknown or has no client (the frame is dropped).
    bool pushFrame(uint32_t sessionId, int channel, const MediaFrame& frame);

    std::shared_ptr<StreamSession> lookupSession(const std::string& suffix) override;
    std::shared_ptr<StreamSession> lookupSession(uint32_t sessionId) override;
    std::shared_ptr<SocketConnection> createConnection(int fd) override;

private:
    std::weak_ptr<StreamingServer> self_;
    std::mutex mutex_;
    std::unordered_map<uint32_t, std::shared_ptr<StreamSession>> sessions_;
    std::unordered_map<std::string, uint32_t> suffixes_;
};
