// Test peers and certificates shared by the tests of every module: a test CA, a scripted
// HTTPS server and a scripted TLS websocket server, each a Python process owned by an object.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "TestSupport.h"

namespace orvtest {

// Folder with the test CA and certificates (<build>/testca), made on first use:
// ca.pem/.key, server.pem/.key (localhost, 127.0.0.1), other-ca.pem with
// other-server.pem/.key (same names, untrusted CA), wronghost.pem/.key (trusted CA,
// name wrong.example only).
std::string testCaDir();

// {{"key", value}, ...} as nlohmann::json reads it: an object when every element is a
// [string, value] pair, else an array.
nlohmann::json jsonFromList(std::initializer_list<nlohmann::json> list);

// Standard base64 with padding, as a Basic authorization header carries credentials.
std::string base64(const std::string& in);

// A long-running helper program owned by the test: started from an argument vector
// (no shell), optionally waited for until it prints a line starting with readyPrefix,
// stopped (standard input closed, SIGTERM, then SIGKILL after a bounded wait) and
// reaped on stop() or destruction. Its standard input is a socket it can watch: it
// closes when the owner goes, even if the test process dies. Output after the ready
// line is passed on to the test's standard error. Throws std::runtime_error when the
// program cannot start or is not ready in time.
class PeerProcess {
public:
    explicit PeerProcess(const std::vector<std::string>& argv, const std::string& readyPrefix = "READY",
                         std::chrono::milliseconds readyTimeout = std::chrono::seconds(30));
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // The ready line without its line break.
    const std::string& readyLine() const { return readyLine_; }
    pid_t pid() const { return pid_; }
    bool running();
    // Writes to the program's standard input; false once it is gone.
    bool writeInput(const std::string& data);
    // Closes the program's standard input (the kit's peers exit on that).
    void closeInput();
    // Stops and reaps the program; returns its wait status (as waitpid gives it).
    int stop();

private:
    void drain();

    pid_t pid_ = -1;
    int stdinFd_ = -1;
    int stdoutFd_ = -1;
    int waitStatus_ = 0;
    bool reaped_ = false;
    std::string readyLine_;
    std::mutex mutex_;
    std::atomic<bool> stopping_{false};
    std::thread drainThread_;
};

struct RecordedRequest {
    std::string method;
    std::string path;                            // as sent, with the query string
    std::map<std::string, std::string> headers;  // lower-case names
    std::vector<std::string> headerOrder;        // lower-case names in the order sent
    std::string body;                            // raw bytes

    // The header's value, or "" when it was not sent.
    std::string header(const std::string& lowerName) const;
};

// tests/kit/https_peer.py on 127.0.0.1 with a certificate of testCaDir() (or the
// path prefix of a .pem/.key pair when cert contains a '/'). The script format is the
// one the peer documents: {"routes":[{"method","path","status","headers","body",
// "body_file","delay_ms","chunk_bytes","chunk_delay_ms","chunked","drop",
// "drop_after_bytes","times"}], "default":{"status":404}}; a "body" that is not a
// string is sent as JSON text.
class HttpsPeer {
public:
    explicit HttpsPeer(const nlohmann::json& script, const std::string& cert = "server");
    // Lets HttpsPeer peer({{"routes", ...}}) pick the script and not the copy constructor.
    explicit HttpsPeer(std::initializer_list<nlohmann::json> script, const std::string& cert = "server")
        : HttpsPeer(jsonFromList(script), cert) {}
    ~HttpsPeer();
    HttpsPeer(const HttpsPeer&) = delete;
    HttpsPeer& operator=(const HttpsPeer&) = delete;

    int port() const { return port_; }
    // "https://localhost:PORT" + path
    std::string url(const std::string& path) const;
    // Every request so far, in arrival order (recorded before it is answered).
    std::vector<RecordedRequest> requests() const;
    void stop();

private:
    TempDir dir_;
    std::unique_ptr<PeerProcess> process_;
    int port_ = 0;
};

// One websocket handshake the peer saw, accepted (status 101) or refused (400, 401, 404).
struct WsConnection {
    int conn = 0;                   // 1, 2, ... for accepted connections, 0 when refused
    int status = 0;
    std::string path;
    std::string subprotocol;        // the one chosen ("" when refused)
    std::vector<std::string> offered;
    std::string user;               // from the Basic authorization header, "" without one
    std::map<std::string, std::string> headers;  // lower-case names
};

// One frame a client sent, in arrival order: text or binary.
struct WsFrame {
    int conn = 0;
    bool binary = false;
    std::string data;  // the text, or the raw bytes of a binary frame
};

// tests/kit/ws_peer.py: a TLS websocket server. Options (all optional):
//   "port" (default 0: an ephemeral port; a fixed one only inside the sandbox), "path" (default "/cameracontrol/websocket"), "subprotocol" (default
//   "pro-camera-control-service"; "" accepts any), "user"/"password" (Basic
//   credentials required when "user" is given), "cert" (as for HttpsPeer),
//   "ping_interval_s" (server pings, default none), and the script: "steps": [...]
//   for every connection or "connections": [[...], ...] per connection, with the steps
//   {"recv":true}, {"send":"text"}, {"sleep_ms":n}, {"close":code}, {"drop":true},
//   {"no_pong":true}, {"echo":true}.
class WsPeer {
public:
    explicit WsPeer(const nlohmann::json& options);
    explicit WsPeer(std::initializer_list<nlohmann::json> options) : WsPeer(jsonFromList(options)) {}
    ~WsPeer();
    WsPeer(const WsPeer&) = delete;
    WsPeer& operator=(const WsPeer&) = delete;

    int port() const { return port_; }
    // "wss://localhost:PORT" + path
    std::string url(const std::string& path = "") const;
    // Text frames received from clients, in order (all connections).
    std::vector<std::string> received() const;
    // Every frame received from clients, text and binary, in arrival order.
    std::vector<WsFrame> frames() const;
    // Text frames the peer sent, in order.
    std::vector<std::string> sent() const;
    // Every handshake seen, refused ones included (see WsConnection::status).
    std::vector<WsConnection> connections() const;
    // Number of handshakes accepted so far.
    size_t acceptedCount() const;
    // Close codes of the connections that ended, in order (0: no close frame).
    std::vector<int> closeCodes() const;

    // Act on every open connection now: send a text frame, close with a code, or cut
    // the TCP connection. False when the peer is gone.
    bool send(const std::string& text);
    bool closeAll(int code = 1000);
    bool dropAll();
    void stop();

private:
    std::vector<nlohmann::json> events(const std::string& kind) const;

    TempDir dir_;
    std::unique_ptr<PeerProcess> process_;
    int port_ = 0;
};

}  // namespace orvtest
