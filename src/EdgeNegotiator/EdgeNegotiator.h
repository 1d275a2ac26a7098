// Obtains a Wi-Fi network from an edge device: joins the device's open, hidden
// network, sends one request identifying the camera over TCP and reads the network
// from the reply. The exchange runs once, on its own thread; the state machine polls
// for the result.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include "EdgeNegotiationResult.h"

class WpaSupplicant;

class EdgeNegotiator {
public:
    struct Options {
        uint16_t port = 54567;
        // How long the edge device may take to answer once the request is sent.
        std::chrono::milliseconds receiveTimeout{10000};
    };

    // Starts the exchange at once; only one negotiator may exist at a time.
    EdgeNegotiator(const std::string& edgeMac, const std::string& cameraMac, const std::string& hwMac,
                   const std::string& token, std::shared_ptr<WpaSupplicant> supplicant);
    EdgeNegotiator(const std::string& edgeMac, const std::string& cameraMac, const std::string& hwMac,
                   const std::string& token, std::shared_ptr<WpaSupplicant> supplicant, Options options);
    // Waits for the exchange to end (bounded by its own waits).
    ~EdgeNegotiator();
    EdgeNegotiator(const EdgeNegotiator&) = delete;
    EdgeNegotiator& operator=(const EdgeNegotiator&) = delete;

    // Never blocks: false while the exchange runs; true once it ended, with its result
    // moved into out (look at out.valid). Raises the error the exchange ended with.
    // The result is handed over once; a later call raises std::future_error.
    bool getNegotiationResult(EdgeNegotiationResult& out);

private:
    friend class EdgeNegotiatorTestPeer;

    EdgeNegotiationResult __loop();
    void __createAndConnectSocket(const std::string& address);
    void __sendEncryptedData();
    void __receiveEncryptedData(EdgeNegotiationResult& result);
    static void __parseResponse(const std::string& text, EdgeNegotiationResult& result);
    // The reply as it may be logged: without the key, and without anything of a text
    // that is not a JSON object (it could hold the key anywhere).
    static std::string __loggableReply(const std::string& text);
    void __closeSocket();

    std::string edgeMac;
    std::string cameraMac;
    std::string hwMac;
    std::string token;
    int sock = -1;
    std::shared_ptr<WpaSupplicant> supplicant;
    Options options;
    std::future<EdgeNegotiationResult> task;
};
