// Holds libcurl's global state while it exists. libcurl counts init/cleanup pairs,
// so every holder may have its own; the state goes with the last one.
#pragma once

#include <curl/curl.h>

#include <stdexcept>

class OrvantoCurlGlobal {
public:
    OrvantoCurlGlobal() {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("Cannot start the cURL library");
    }
    ~OrvantoCurlGlobal() { curl_global_cleanup(); }
    OrvantoCurlGlobal(const OrvantoCurlGlobal&) = delete;
    OrvantoCurlGlobal& operator=(const OrvantoCurlGlobal&) = delete;
};
