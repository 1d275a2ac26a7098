// Accepts TCP clients of a listening socket on loop 0 of a pool.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "FdWatch.h"
#include "IoLoopPool.h"
#include "SocketHandle.h"

class ConnectionAcceptor {
public:
    explicit ConnectionAcceptor(IoLoopPool& pool);
    ~ConnectionAcceptor();
    ConnectionAcceptor(const ConnectionAcceptor&) = delete;
    ConnectionAcceptor& operator=(const ConnectionAcceptor&) = delete;

    // 0 on success; -1 with lastError() set when the socket cannot bind or listen.
    int listen(const std::string& ip, uint16_t port);
    void close();
    void setNewConnectionCallback(std::function<void(int)> callback);
    int lastError() const;

private:
    // Shared with the loop's callbacks, which may still be running when the acceptor goes.
    struct State {
        IoLoopPool* pool;
        // Loop 0, used directly from the loop thread (the pool's mutex is held while it joins).
        std::shared_ptr<IoScheduler> loop;
        std::mutex mutex;
        SocketHandle handle;
        std::shared_ptr<FdWatch> watch;
        std::function<void(int)> newConnectionCallback;
        int lastError = 0;
        bool paused = false;
    };
    static void handleAccept(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
};
