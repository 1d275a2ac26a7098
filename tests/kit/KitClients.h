// Plain libcurl and libwebsockets clients for the kit's own tests, set up the way the
// daemon sets up its own: verification on, no CA file of their own.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <curl/curl.h>

namespace kittest {

struct HttpResult {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string error;
};

// method "GET", "HEAD", "POST", "PUT"; body is sent for POST/PUT.
HttpResult httpRequest(const std::string& url, const std::string& method = "GET", const std::string& body = "",
                       const std::vector<std::string>& headers = {});

struct WsOutcome {
    bool established = false;
    bool closed = false;
    std::string error;                  // CONNECTION_ERROR reason
    std::string subprotocol;            // chosen by the server
    std::vector<std::string> received;  // text frames
};

struct WsClientOptions {
    std::string host = "localhost";
    int port = 0;
    std::string path = "/cameracontrol/websocket";
    std::string subprotocol = "pro-camera-control-service";
    std::string user;
    std::string password;
    std::vector<std::string> send;  // text frames sent once established
    size_t closeAfter = 1;          // close after this many frames came in (0: wait for the server)
    std::chrono::milliseconds timeout{20000};
};

// Connects, sends, receives, closes cleanly; every wait bounded by options.timeout.
WsOutcome wsExchange(const WsClientOptions& options);

}  // namespace kittest
