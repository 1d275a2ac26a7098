/*
 * Posts a camera's registration to the server and turns the HTTP answer into a single atomic
 * result. send() builds the address and JSON text, creates the curl handle, checks the stored
 * credentials and then blocks in perform(). While it blocks, headerCallback() runs for the
 * incoming header lines and writes the result; send() overwrites that with kError if the transfer
 * itself fails. A null return means no attempt was made, while a returned handle means the result
 * holds this attempt's state.
 */
#include "Commissioning.h"

#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "Log.h"
#include "LogText.h"
#include "PersistenceManager.h"

namespace Commissioning {

namespace {

// A peer that accepts and never answers must not hold the connection phase for the
// whole bound either; the total bound below still covers everything.
constexpr long kConnectTimeoutSeconds = 10;

}  // namespace

std::string url(const std::string& serverAddr) { return "https://" + serverAddr + "/cameracommissioning/"; }

std::string body(const std::string& cameraMac, const std::string& token) {
    // nlohmann's object keeps its keys sorted, which is the order the server expects.
    nlohmann::json doc = {{"Device", {{"ActivateDevice", true}, {"MacAddress", cameraMac}}}, {"SubscriberId", token}};
    // Both strings need to be valid UTF-8: dump() throws otherwise, and send() calls this ahead of
    // its try blocks, so the exception would reach the caller.
    return doc.dump();
}

std::optional<Credentials> provisionedCredentials() {
    PersistenceManager& settings = PersistenceManager::getInstance();
    Credentials c{settings.get("commissioning_user"), settings.get("commissioning_pass"),
                  settings.get("token_service_key")};
    bool complete = true;
    // The loop goes on after an empty value, so one run reports all the missing settings. The log
    // gets the key name, not the value.
    for (const auto& [key, value] : {std::pair<const char*, const std::string*>{"commissioning_user", &c.user},
                                     {"commissioning_pass", &c.password},
                                     {"token_service_key", &c.tokenKey}}) {
        if (value->empty()) {
            LOG_WARNING_AS("__sendCommissioning", std::string("Commissioning credential not provisioned: ") + key);
            complete = false;
        }
    }
    if (!complete) return std::nullopt;
    return c;
}

size_t headerCallback(char* data, size_t size, size_t count, void* user) {
    // libcurl aborts the transfer when the callback returns a different count than it was given,
    // so all paths return bytes, even for a malformed line.
    const size_t bytes = size * count;
    auto* result = static_cast<std::atomic<int32_t>*>(user);
    // The data has no terminating null, so the string is built from its length.
    const std::string line(data, bytes);
    // Lines shorter than four characters, such as the blank "\r\n" that ends the headers, simply
    // compare unequal and are skipped.
    if (line.compare(0, 4, "HTTP") != 0) return bytes;
    // The server's status line, without its line break, escaped like any outside text.
    std::string shown = line;
    while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) shown.pop_back();
    LOG_INFO_AS("__curlHeaderCallback", "HTTP header found: " + orv::logSafe(shown));

    std::vector<std::string> tokens;
    size_t pos = 0;
    // Stops after two tokens: "HTTP/1.1 201 Created\r\n" gives "HTTP/1.1" and "201", and the
    // reason text is not examined.
    while (pos < line.size() && tokens.size() < 2) {
        size_t start = line.find_first_not_of(" \t\r\n", pos);
        if (start == std::string::npos) break;
        size_t end = line.find_first_of(" \t\r\n", start);
        if (end == std::string::npos) end = line.size();
        tokens.push_back(line.substr(start, end - start));
        pos = end;
    }
    if (tokens.empty()) {
        LOG_WARNING_AS("__curlHeaderCallback", "Header malformed");
        result->store(kError);
        return bytes;
    }
    int status = -1;
    // The length and digit checks keep std::stoi from throwing. "2O1" or "2011" leaves status at
    // -1, which is recorded as kError.
    if (tokens.size() > 1 && tokens[1].size() <= 3 && !tokens[1].empty() &&
        tokens[1].find_first_not_of("0123456789") == std::string::npos) {
        status = std::stoi(tokens[1]);
    }
    // An interim "HTTP/1.1 100 Continue" stores kError until a later 201 line replaces it, so the
    // value is final only once perform() has returned.
    result->store(status == 201 || status == 304 ? kSuccess : kError);
    return bytes;
}

std::unique_ptr<orv::CurlHandle> send(const std::string& serverAddr, const std::string& cameraMac,
                                      const std::string& token, std::atomic<int32_t>& result) {
    const std::string address = url(serverAddr);
    LOG_INFO_AS("__sendCommissioning", "URL: " + address);
    const std::string text = body(cameraMac, token);

    std::unique_ptr<orv::CurlHandle> curl;
    try {
        orv::CurlHandle::Limits limits;
        limits.connectTimeoutSeconds = kConnectTimeoutSeconds;
        curl = std::make_unique<orv::CurlHandle>(limits);
    } catch (const std::exception&) {
        LOG_WARNING_AS("__sendCommissioning", "Unable to initialize easy cURL");
        return nullptr;
    }

    // Clears the outcome of an earlier attempt. It comes after the handle is created, so the
    // nullptr return leaves result unchanged.
    result = kPending;
    // Without its credentials the camera cannot be accepted: fail the step as the
    // server would refuse it, without sending the token anywhere.
    std::optional<Credentials> credentials = provisionedCredentials();
    // Returns the handle rather than nullptr, so the caller sees a failed attempt and not one to
    // repeat.
    if (!credentials) {
        result = kError;
        return curl;
    }
    try {
        curl->setUrl(address);
        curl->setHeaders({"accept: */*", "Content-Type: application/json", "X-Auth-Token: " + credentials->tokenKey});
        curl->setOption(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        curl->setOption(CURLOPT_USERNAME, credentials->user.c_str());
        curl->setOption(CURLOPT_PASSWORD, credentials->password.c_str());
        curl->setPostBody(text);
        // The callback writes through this address, so result has to outlive any transfer made on
        // the handle.
        curl->setHeaderCallback(&headerCallback, &result);
        // One request: a redirect is an answer like any other, never followed (it
        // would carry the credentials and the token elsewhere).
        curl->setOption(CURLOPT_FOLLOWLOCATION, 0L);
        curl->setTotalTimeout(kTimeout);
    } catch (const std::exception& e) {
        LOG_WARNING_AS("__sendCommissioning",
                       std::string("Error posting to commissioning service: ") + orv::logSafe(e.what()));
        result = kError;
        return curl;
    }

    const CURLcode rc = curl->perform();
    // A transfer error outranks the status line: if 201 arrived but the time limit then cut off
    // the body, the result is still kError.
    if (rc != CURLE_OK) {
        LOG_WARNING_AS("__sendCommissioning", "Error posting to commissioning service: " +
                                                  orv::logSafe(orv::CurlHandle::errorText(rc)) + " (" +
                                                  std::to_string(static_cast<int>(rc)) + ")");
        result = kError;
    }
    return curl;
}

}  // namespace Commissioning
