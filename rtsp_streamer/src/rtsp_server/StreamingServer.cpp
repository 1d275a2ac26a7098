#include "StreamingServer.h"

#include "RtspControlConnection.h"

std::shared_ptr<StreamingServer> StreamingServer::create(IoLoopPool& pool) {
    auto server = std::make_shared<StreamingServer>(pool);
    server->self_ = server;
    return server;
}

StreamingServer::StreamingServer(IoLoopPool& pool) : TcpServerBase(pool) {}

StreamingServer::~StreamingServer() {
    // Stop while this object is whole: the loop must not reach createConnection or the
    // sessions of a half-destroyed server.
    TcpServerBase::stop();
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_.clear();
    suffixes_.clear();
}

uint32_t StreamingServer::addSession(std::unique_ptr<StreamSession>& session) {
    if (!session) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    if (suffixes_.count(session->suffix())) return 0;
    const uint32_t id = session->id();
    suffixes_[session->suffix()] = id;
    sessions_[id] = std::shared_ptr<StreamSession>(std::move(session));
    return id;
}

uint32_t StreamingServer::addSession(std::unique_ptr<StreamSession>&& session) {
    std::unique_ptr<StreamSession> owned = std::move(session);
    return addSession(owned);
}

bool StreamingServer::pushFrame(uint32_t sessionId, int channel, const MediaFrame& frame) {
    std::shared_ptr<StreamSession> session;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = sessions_.find(sessionId);
        if (it == sessions_.end()) return false;
        session = it->second;
    }
    if (session->clientCount() == 0) return false;
    return session->handleFrame(channel, frame);
}

std::shared_ptr<StreamSession> StreamingServer::lookupSession(const std::string& suffix) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = suffixes_.find(suffix);
    if (it == suffixes_.end()) return nullptr;
    auto s = sessions_.find(it->second);
    return s == sessions_.end() ? nullptr : s->second;
}

std::shared_ptr<StreamSession> StreamingServer::lookupSession(uint32_t sessionId) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(sessionId);
    return it == sessions_.end() ? nullptr : it->second;
}

std::shared_ptr<SocketConnection> StreamingServer::createConnection(int fd) {
    // Refused while going away. No strong reference is taken here: it could turn out to
    // be the last one and destroy the server inside the accept, whose stop then waits for
    // the very acceptor lock this thread holds. The server cannot go meanwhile anyway:
    // its stop waits for a running accept before the object is torn down.
    if (self_.expired()) throw std::bad_weak_ptr();
    return SocketConnection::create<RtspControlConnection>(self_, pool_.getScheduler(), fd);
}
