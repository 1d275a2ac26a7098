/*
 * Owns a libcurl easy handle together with its request header list. The constructor sets the
 * transfer rules through apply, while the later setters go through setOption, which asks
 * refuseFixed first; on both ways check turns a refusal by libcurl into a CurlError. Callers set
 * their options, call perform and then read responseCode.
 */
#include "CurlHandle.h"

namespace orv {

CurlGlobal::CurlGlobal() {
    const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) throw CurlError(std::string("Cannot start the cURL library: ") + curl_easy_strerror(rc));
}

CurlGlobal::~CurlGlobal() { curl_global_cleanup(); }

CurlHandle::CurlHandle() : CurlHandle(Limits()) {}

CurlHandle::CurlHandle(const Limits& limits) : curl_(curl_easy_init()) {
    if (curl_ == nullptr) throw CurlError("Cannot start cURL easy init");
    // The destructor does not run when a constructor throws, so a refused option has to release
    // the handle here.
    try {
        apply(CURLOPT_PROTOCOLS_STR, "https");
        apply(CURLOPT_REDIR_PROTOCOLS_STR, "https");
        apply(CURLOPT_SSL_VERIFYPEER, 1L);
        apply(CURLOPT_SSL_VERIFYHOST, 2L);
        apply(CURLOPT_NOSIGNAL, 1L);
        // An empty proxy also overrides http_proxy, https_proxy and all_proxy.
        apply(CURLOPT_PROXY, "");
        apply(CURLOPT_CONNECTTIMEOUT, limits.connectTimeoutSeconds);
        apply(CURLOPT_LOW_SPEED_LIMIT, limits.lowSpeedBytesPerSecond);
        apply(CURLOPT_LOW_SPEED_TIME, limits.lowSpeedSeconds);
    } catch (...) {
        curl_easy_cleanup(curl_);
        throw;
    }
}

CurlHandle::~CurlHandle() {
    // The handle goes first because it still points to the header list.
    curl_easy_cleanup(curl_);
    if (headers_ != nullptr) curl_slist_free_all(headers_);
}

void CurlHandle::check(CURLcode code, CURLoption option) {
    if (code != CURLE_OK)
        throw CurlError("Cannot set cURL option " + std::to_string(static_cast<int>(option)) + ": " +
                        curl_easy_strerror(code));
}

// Guards setOption only; the constructor calls apply directly and can therefore set these options.
// The list also holds sibling options, such as CURLOPT_CONNECTTIMEOUT_MS, that would override a
// rule.
void CurlHandle::refuseFixed(CURLoption option) {
    switch (option) {
        case CURLOPT_PROTOCOLS_STR:
        case CURLOPT_REDIR_PROTOCOLS_STR:
        case CURLOPT_SSL_VERIFYPEER:
        case CURLOPT_SSL_VERIFYHOST:
        case CURLOPT_SSL_VERIFYSTATUS:
        case CURLOPT_PROXY:
        case CURLOPT_NOPROXY:
        case CURLOPT_NOSIGNAL:
        case CURLOPT_CONNECTTIMEOUT:
        case CURLOPT_CONNECTTIMEOUT_MS:
        case CURLOPT_LOW_SPEED_LIMIT:
        case CURLOPT_LOW_SPEED_TIME:
            throw CurlError("cURL option " + std::to_string(static_cast<int>(option)) +
                            " is fixed by the transfer rules");
        default:
            return;
    }
}

void CurlHandle::setUrl(const std::string& url) { setOption(CURLOPT_URL, url.c_str()); }

void CurlHandle::setHeaders(const std::vector<std::string>& lines) {
    curl_slist* list = nullptr;
    for (const std::string& line : lines) {
        curl_slist* grown = curl_slist_append(list, line.c_str());
        // A failed append leaves the old list intact, so it is still ours to free.
        if (grown == nullptr) {
            curl_slist_free_all(list);
            throw CurlError("Cannot build the request headers");
        }
        list = grown;
    }
    // libcurl keeps only the pointer, so the new list is installed before the old one is freed. If
    // that fails, the old headers stay in force. An empty vector gives a null list, which removes
    // the custom headers.
    try {
        setOption(CURLOPT_HTTPHEADER, list);
    } catch (...) {
        curl_slist_free_all(list);
        throw;
    }
    if (headers_ != nullptr) curl_slist_free_all(headers_);
    headers_ = list;
}

void CurlHandle::setPostBody(const std::string& body) {
    setOption(CURLOPT_POST, 1L);
    // The size first: COPYPOSTFIELDS then copies exactly these bytes.
    setOption(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // Without the size libcurl would measure the body with strlen and stop at a zero byte.
    setOption(CURLOPT_COPYPOSTFIELDS, body.c_str());
}

void CurlHandle::setWriteCallback(curl_write_callback callback, void* user) {
    setOption(CURLOPT_WRITEFUNCTION, callback);
    setOption(CURLOPT_WRITEDATA, user);
}

void CurlHandle::setHeaderCallback(curl_write_callback callback, void* user) {
    setOption(CURLOPT_HEADERFUNCTION, callback);
    setOption(CURLOPT_HEADERDATA, user);
}

void CurlHandle::setProgressCallback(curl_xferinfo_callback callback, void* user) {
    setOption(CURLOPT_XFERINFOFUNCTION, callback);
    setOption(CURLOPT_XFERINFODATA, user);
    // libcurl leaves progress calls off by default, so the callback would never run without this.
    setOption(CURLOPT_NOPROGRESS, 0L);
}

void CurlHandle::setTotalTimeout(std::chrono::milliseconds timeout) {
    // A value of 0 means no total limit to libcurl.
    setOption(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
}

CURLcode CurlHandle::perform() { return curl_easy_perform(curl_); }

long CurlHandle::responseCode() const {
    long code = 0;
    if (curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) return 0;
    return code;
}

std::string CurlHandle::errorText(CURLcode code) { return curl_easy_strerror(code); }

}  // namespace orv
