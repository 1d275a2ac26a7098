// The fake remote video server of the test kit (tests/kit/video_server_peer.py) as the
// register tunnel's tests drive it: a script of per-connection steps, and the events
// it recorded.
#pragma once

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TestKit.h"
#include "TestSupport.h"

namespace tunneltest {

// Each character adds six bits, and a byte is cut off the top once eight are waiting. "TWE=" runs
// so: T (19) and W (22) make 1238, shifted right by 4 gives 77, "M"; E then yields "a". Decoding
// ends quietly at the first character outside the alphabet, so "=" padding or a line break stops
// it and leftover bits are dropped.
inline std::string decode64(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned value = 0;  // only the low bits matter: the high ones shift out
    int bits = -8;
    for (char c : text) {
        const size_t at = alphabet.find(c);
        if (at == std::string::npos) break;
        value = (value << 6) + static_cast<unsigned>(at);
        bits += 6;
        if (bits >= 0) {
            out.push_back(static_cast<char>((value >> bits) & 0xFF));
            bits -= 8;
        }
    }
    return out;
}

// tests/kit/video_server_peer.py with a script of per-connection steps.
class VideoServerPeer {
public:
    // The script has to be on disk before the process that reads it starts. The ready line carries
    // a word and two ports; a port that is absent from it stays 0.
    explicit VideoServerPeer(const nlohmann::json& connections) {
        orvtest::writeFile(dir_.file("script.json"), nlohmann::json{{"connections", connections}}.dump());
        process_ = std::make_unique<orvtest::PeerProcess>(std::vector<std::string>{
            orvtest::systemPython(), orvtest::testSourceDir() + "/kit/video_server_peer.py", "--script",
            dir_.file("script.json"), "--record", dir_.file("record.jsonl")});
        std::istringstream ready(process_->readyLine());
        std::string word;
        ready >> word >> port_ >> splicePort_;
    }

    int port() const { return port_; }
    int splicePort() const { return splicePort_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    std::vector<nlohmann::json> events(const std::string& name) const {
        std::vector<nlohmann::json> out;
        std::ifstream in(dir_.file("record.jsonl"));
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty()) continue;
            // The peer may still be writing its last line, so parsing runs without exceptions and
            // an incomplete line is skipped until a later call reads the file again.
            nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
            if (!event.is_discarded() && event.value("event", "") == name) out.push_back(event);
        }
        return out;
    }
    // Counts the events since the peer started, not since this call: to wait for a second one,
    // pass 2.
    bool waitEvents(const std::string& name, size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
        return orvtest::waitFor([&] { return events(name).size() >= count; }, timeout);
    }
    std::string data(const nlohmann::json& event) const { return decode64(event.value("data_b64", "")); }

private:
    orvtest::TempDir dir_;
    std::unique_ptr<orvtest::PeerProcess> process_;
    int port_ = 0;
    int splicePort_ = 0;
};

}  // namespace tunneltest
