// Shared set-up of the NVR client tests: a private settings store with the recorder
// service's address and credentials, the log captured (and checked for secrets), and
// the kit's TLS websocket peer on the service's port 8080 at "/bws" (the tests run in
// the sandbox, whose loopback is their own).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "PersistenceManager.h"
#include "TestKit.h"
#include "TestSupport.h"

namespace nvrtest {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kUser = "nvrusr";
constexpr const char* kPassword = "nvrpwd!";
constexpr const char* kMac = "AA:BB:CC:00:11:22";

using orvtest::base64;

inline std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen() & 0xff);
    return out;
}

// A binary frame split into its chunk index and payload.
struct Chunk {
    uint32_t index = 0;
    std::string payload;
};

inline Chunk chunkOf(const orvtest::WsFrame& frame) {
    Chunk c;
    if (frame.data.size() < 4) {
        ADD_FAILURE() << "binary frame of " << frame.data.size() << " bytes";
        return c;
    }
    uint32_t be;
    std::memcpy(&be, frame.data.data(), 4);
    c.index = ntohl(be);
    c.payload = frame.data.substr(4);
    return c;
}

inline json peerOptions(const json& script) {
    json o = {{"port", 8080},
              {"path", "/bws"},
              {"subprotocol", "pro-nvr-control-service"},
              {"user", kUser},
              {"password", kPassword}};
    for (auto it = script.begin(); it != script.end(); ++it) o[it.key()] = it.value();
    return o;
}

class NvrTest : public ::testing::Test {
protected:
    void SetUp() override {
        settings().set("dovrak_mac", kMac);
        settings().set("server_addr", "localhost");
        settings().set("nvr_user", kUser);
        settings().set("nvr_pass", kPassword);
    }
    void TearDown() override {
        const std::string text = log.text();
        for (const std::string& secret : {std::string(kPassword), base64(std::string(kUser) + ":" + kPassword)}) {
            EXPECT_EQ(text.find(secret), std::string::npos) << "secret in the log";
        }
    }
    static PersistenceManager& settings() { return PersistenceManager::getInstance(); }

    orvtest::LogCapture log;
    orvtest::ScopedBootEnv env;
};

}  // namespace nvrtest
