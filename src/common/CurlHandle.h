#pragma once

// The one way this daemon talks HTTPS. A CurlHandle is a libcurl easy handle with the
// transfer rules applied once, on creation: certificate and host name verified, https
// only (also after a redirect), no proxy taken from the environment, no signals, a
// connect time-out and a low-speed limit so a stalled peer cannot hang the calling thread.
// There is no total time-out unless a caller asks for one: a long upload on a slow link
// must still finish. Every option set through the handle is checked; one libcurl refuses
// throws CurlError rather than leaving a transfer less safe than meant.
//
// A handle belongs to one thread at a time. Callers: AuthenticationManager (token
// requests), Updater (bundle check and download), ClipUpload (segment upload) and the
// commissioning request. CurlGlobal holds libcurl's global state for the process.

#include <curl/curl.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace orv {

class CurlError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Holds libcurl's global state: create one before the first handle, from one thread,
// and destroy it after the last. libcurl counts the holders, so several are fine.
class CurlGlobal {
public:
    CurlGlobal();  // throws CurlError when libcurl cannot start
    ~CurlGlobal();
    CurlGlobal(const CurlGlobal&) = delete;
    CurlGlobal& operator=(const CurlGlobal&) = delete;
};

class CurlHandle {
public:
    // The bounds every transfer gets; the defaults suit the cloud services.
    struct Limits {
        long connectTimeoutSeconds = 30;  // to accept the connection and finish TLS
        long lowSpeedBytesPerSecond = 1;  // slower than this ...
        long lowSpeedSeconds = 60;        // ... for this long ends the transfer
    };

    CurlHandle();  // throws CurlError
    explicit CurlHandle(const Limits& limits);
    ~CurlHandle();
    CurlHandle(const CurlHandle&) = delete;
    CurlHandle& operator=(const CurlHandle&) = delete;

    void setUrl(const std::string& url);
    // Replaces the request headers ("Name: value" lines); the handle keeps its own copy.
    void setHeaders(const std::vector<std::string>& lines);
    // Makes the request a POST of these bytes (copied; an empty body is sent as such).
    void setPostBody(const std::string& body);
    // Received body bytes and header lines, with libcurl's callback contract.
    void setWriteCallback(curl_write_callback callback, void* user);
    void setHeaderCallback(curl_write_callback callback, void* user);
    // Called during the transfer; a non-zero return aborts it (used to stop at once).
    void setProgressCallback(curl_xferinfo_callback callback, void* user);
    // A bound on the whole transfer, for requests that must answer quickly.
    void setTotalTimeout(std::chrono::milliseconds timeout);

    // Any other option, checked like the ones above. The options that carry the
    // transfer rules (protocols, verification, proxy, signals, connect time-out,
    // low-speed limit) are fixed: setting one throws CurlError.
    template <typename T>
    void setOption(CURLoption option, T value) {
        refuseFixed(option);
        apply(option, value);
    }

    // Runs the transfer; a failure is returned (see errorText), never thrown.
    CURLcode perform();
    // The HTTP status of the last answer, 0 when none came.
    long responseCode() const;
    static std::string errorText(CURLcode code);

    // For the few uses that need the raw handle (a multi handle, MIME forms); options
    // must still be set through this class.
    CURL* native() const { return curl_; }

private:
    template <typename T>
    void apply(CURLoption option, T value) {
        check(curl_easy_setopt(curl_, option, value), option);
    }
    static void check(CURLcode code, CURLoption option);
    static void refuseFixed(CURLoption option);

    CURL* curl_ = nullptr;
    curl_slist* headers_ = nullptr;
};

}  // namespace orv
