// Commissioning registers a newly set-up camera with the server: one HTTPS POST naming
// the camera's MAC address and the enrolment token of the set-up code, sent with the
// device's provisioned credentials. Its outcome is recorded as 0 (pending), 1 (the last
// status line carried 201 or 304) or 2 (any other status, or a transfer error).
//
// Called by the control object on the main thread (state "Waiting for date
// synchronization"); the transfer blocks that thread for at most kTimeout. The
// credentials, the token key and the token are never logged.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "CurlHandle.h"

namespace Commissioning {

constexpr int32_t kPending = 0;
constexpr int32_t kSuccess = 1;
constexpr int32_t kError = 2;

// The whole request, connection included, ends within this time.
constexpr std::chrono::seconds kTimeout{30};

// "https://" + serverAddr + "/cameracommissioning/"
std::string url(const std::string& serverAddr);
// {"Device":{"ActivateDevice":true,"MacAddress":M},"SubscriberId":T}
std::string body(const std::string& cameraMac, const std::string& token);

struct Credentials {
    std::string user;      // setting commissioning_user
    std::string password;  // setting commissioning_pass
    std::string tokenKey;  // setting token_service_key (the X-Auth-Token header)
};
// The provisioned values; nullopt, with a warning naming each unset key, when one is unset.
std::optional<Credentials> provisionedCredentials();

// libcurl's header callback: a status line ("HTTP...") records its outcome in the
// std::atomic<int32_t> that user points to, so the last status line decides.
size_t headerCallback(char* data, size_t size, size_t count, void* user);

// Builds and performs the request, recording the outcome in result. Returns the handle
// of the transfer (the caller keeps it until it has acted on the result), or nullptr when
// no handle could be made, in which case nothing is recorded and the caller tries again.
std::unique_ptr<orv::CurlHandle> send(const std::string& serverAddr, const std::string& cameraMac,
                                      const std::string& token, std::atomic<int32_t>& result);

}  // namespace Commissioning
