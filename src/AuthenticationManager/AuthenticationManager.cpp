/*
 * Holds the camera's token and the requests that obtain or renew it. The thread polls the settings
 * about once a second until both the MAC and the server address are known. Both kinds of request
 * go through __request, which replaces jwt and expiry together and only after a complete,
 * well-formed reply. addrMutex guards the address and MAC, tokenMutex the token pair, and
 * sleepMutex lets the destructor cut a sleep short. The response buffer has no lock, so requests
 * must not overlap.
 */
#include "AuthenticationManager.h"

#include <cmath>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "CurlHandle.h"
#include "Log.h"
#include "LogText.h"
#include "PersistenceManager.h"
#include "ThreadName.h"

namespace {

// libcurl may deliver a reply in several pieces, so each is appended. Returning anything other
// than the full byte count would make it abort the transfer.
size_t collectReply(char* data, size_t size, size_t count, void* user) {
    auto* out = static_cast<std::string*>(user);
    out->append(data, size * count);
    return size * count;
}

// Accepts "3600", 3600 and 3600.9, all giving 3600. Text that does not start with a number makes
// stoll throw, which __request handles as a bad reply.
int64_t expiryFrom(const nlohmann::json& value) {
    if (value.is_string()) return std::stoll(value.get<std::string>());
    // Has to come before the integer test, which is also true for unsigned values and would let
    // 9223372036854775808 wrap to a negative number.
    if (value.is_number_unsigned()) {
        const uint64_t v = value.get<uint64_t>();
        if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) throw std::out_of_range("expires_in");
        return static_cast<int64_t>(v);
    }
    if (value.is_number_integer()) return value.get<int64_t>();
    // A floating value keeps its whole part; one beyond the 64-bit range is refused
    // rather than converted into an arbitrary number.
    const double d = std::trunc(value.get<double>());
    // The limits lie just inside the 64-bit range, so the cast is always defined. Written as a
    // negation, the test refuses NaN too.
    if (!(d >= -9.2e18 && d <= 9.2e18)) throw std::out_of_range("expires_in");
    return static_cast<int64_t>(d);
}

}  // namespace

AuthenticationManager::AuthenticationManager() : running(true) {
    // Started in the body, when all members exist; the mutexes and strings the loop uses are
    // declared after the thread member.
    thread = std::thread(&AuthenticationManager::__loop, this);
}

AuthenticationManager::~AuthenticationManager() {
    LOG_INFO_AS("~AuthenticationManager", "Destroying authentication manager");
    {
        std::lock_guard<std::mutex> lock(sleepMutex);
        // Changed under sleepMutex so that it cannot fall between the check and the wait in
        // __sleep, which would miss the notification and sleep its full time.
        running = false;
    }
    sleepCondition.notify_all();
    // Joined while the members are still alive, as the thread uses them to its end.
    if (thread.joinable()) thread.join();
    LOG_INFO_AS("~AuthenticationManager", "Authentication manager destroyed!");
}

void AuthenticationManager::__sleep(std::chrono::milliseconds time) {
    std::unique_lock<std::mutex> lock(sleepMutex);
    sleepCondition.wait_for(lock, time, [this] { return !running.load(); });
}

void AuthenticationManager::__loop() {
    // Nothing may leave this thread: an escaping error would end the whole daemon.
    try {
        if (!orv::setThreadName("AuthManager")) LOG_WARNING("Cannot set thread name!");
        LOG_INFO("Starting authentication manager loop!");
    } catch (const std::exception& e) {
        LOG_ERROR(std::string("Catched exception with: ") + orv::logSafe(e.what()));
    }
    // Ends as soon as both values are there. They start empty, so the first round sleeps a second
    // before the settings are read.
    while (running) {
        bool missing;
        {
            std::lock_guard<std::mutex> lock(addrMutex);
            missing = serverAddr.empty() || mac.empty();
        }
        if (!missing) break;
        try {
            LOG_WARNING("Server address or MAC is empty... Sleeping for one second.");
            __sleep(std::chrono::seconds(1));
            if (!running) break;
            // A failed read (the settings tool could not run) is logged and tried
            // again on the next round instead of ending the process.
            std::string newMac = PersistenceManager::getInstance().get("dovrak_mac");
            std::string newAddr = PersistenceManager::getInstance().get("server_addr");
            // Both settings are read before the lock is taken, so a slow read does not block
            // requests, and a failed one leaves both old values in place.
            std::lock_guard<std::mutex> lock(addrMutex);
            mac = std::move(newMac);
            serverAddr = std::move(newAddr);
        } catch (const std::exception& e) {
            LOG_ERROR(std::string("Catched exception with: ") + orv::logSafe(e.what()));
        }
    }
    while (running) __sleep(std::chrono::milliseconds(100));
}

void AuthenticationManager::__getToken() {
    std::string body;
    {
        std::lock_guard<std::mutex> lock(addrMutex);
        // Copied in its own scope: __request locks addrMutex again for the URL, and a second lock
        // by the same thread would deadlock.
        body = "mac=" + mac;
    }
    __request("/auth/token/", body, false, "get");
}

// Sends no MAC; the current token in the bearer header identifies the camera.
void AuthenticationManager::__refreshToken() { __request("/auth/refreshToken/", std::string(), true, "refresh"); }

// Reports nothing to its caller: each failure is logged and leaves the previous token and expiry
// as they were.
void AuthenticationManager::__request(const std::string& path, const std::string& body, bool withBearer,
                                      const char* kind) {
    std::string key;
    try {
        // Read for each request, so a newly stored key is used without a restart.
        key = PersistenceManager::getInstance().get("token_service_key");
    } catch (const std::exception& e) {
        LOG_ERROR(std::string("Catched exception with: ") + orv::logSafe(e.what()));
        return;
    }
    if (key.empty()) {
        // Without the provisioned key the service would refuse the request anyway.
        LOG_WARNING("Setting token_service_key is not set: no token request sent");
        return;
    }
    std::string url;
    {
        std::lock_guard<std::mutex> lock(addrMutex);
        url = "https://" + serverAddr + path;
    }

    std::vector<std::string> headers = {"accept: */*"};
    if (!withBearer) headers.push_back("Content-Type: application/x-www-form-urlencoded");
    headers.push_back("X-Auth-Token: " + key);
    if (withBearer) {
        // Held just for the copy into the header, not during the transfer.
        std::lock_guard<std::mutex> lock(tokenMutex);
        headers.push_back("Authorization: Bearer " + jwt);
    }

    // collectReply appends, so what an earlier reply left has to go first.
    response.clear();
    CURLcode rc;
    try {
        orv::CurlHandle curl(orv::CurlHandle::Limits{kConnectTimeoutSeconds, kLowSpeedBytes, kLowSpeedSeconds});
        curl.setUrl(url);
        curl.setHeaders(headers);
        // The refresh posts an empty body.
        curl.setPostBody(body);
        curl.setWriteCallback(&collectReply, &response);
        rc = curl.perform();
    } catch (const std::exception& e) {
        LOG_ERROR(std::string("Cannot prepare the token service request: ") + e.what());
        return;
    }
    // This covers the transfer alone; whether the reply is usable is decided by the JSON checks
    // below.
    if (rc != CURLE_OK) {
        LOG_WARNING("Token service request failed: " + orv::logSafe(orv::CurlHandle::errorText(rc)));
        return;
    }

    try {
        nlohmann::json reply = nlohmann::json::parse(response);
        const bool good = reply.is_object() && reply.contains("jwt") && reply["jwt"].is_string() &&
                          reply.contains("expires_in") &&
                          (reply["expires_in"].is_string() || reply["expires_in"].is_number());
        if (!good) {
            // The token is taken out before the reply goes to the log. Erasing by key throws on
            // anything but an object, hence the test.
            if (reply.is_object()) reply.erase("jwt");
            LOG_WARNING("Received JSON is malformed: " +
                        orv::logSafe(reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
            return;
        }
        // Converted before the lock and before jwt changes, so a bad expiry cannot leave a new
        // token beside an old time.
        const int64_t newExpiry = expiryFrom(reply["expires_in"]);
        {
            std::lock_guard<std::mutex> lock(tokenMutex);
            jwt = reply["jwt"].get<std::string>();
            expiry = newExpiry;
        }
        LOG_INFO(std::string(withBearer ? "JWT Refreshed: " : "JWT Obtained: ") + "Expire epoch: " +
                 std::to_string(newExpiry));
    } catch (const std::exception&) {
        // The reply is left out of the log, as it may contain a token.
        LOG_WARNING(std::string("Error parsing response from authentication service (") + kind +
                    "). Data received: \n");
    }
}
