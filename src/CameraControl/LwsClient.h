// Pieces shared by the websocket client channels (camera control, NVR): the retry
// and idle policy, the ALPN offer, the client context, the connection request and
// the Basic authorization header. Everything here runs on a channel's own service
// thread except sleepFully.
#pragma once

#include <libwebsockets.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace orv {
namespace lwsclient {

// Offered as a single protocol: libwebsockets splits its list on commas only, and
// servers that enforce ALPN refuse anything else.
extern const char kAlpn[];

// Back-off of 1000..5000 ms with up to 50 % jitter, six concealed retries; the
// connection is pinged after 3 s without traffic and dropped after 10 s.
void initRetryPolicy(lws_retry_bo_t& policy);
void setIdlePolicy(lws_retry_bo_t& policy);
uint16_t retryTableCount();

// A client-only context: no listening port, TLS initialised globally, three descriptors.
void initContextInfo(lws_context_creation_info& info, const struct lws_protocols* protocols);

// A TLS connection (certificate and host name verified) to address:port at path. The
// connection carries `tag` as its opaque user data, so that every callback tells which
// attempt it comes from.
void initConnectInfo(lws_client_connect_info& info, struct lws_context* context, const std::string& address,
                     int port, const std::string& path, const std::string& protocol, const lws_retry_bo_t* policy,
                     void* tag);

enum class AuthResult { Added, TooLong, HeaderFailed };
// Appends "Authorization: Basic ..." during LWS_CALLBACK_CLIENT_APPEND_HANDSHAKE_HEADER;
// the encoded credentials are wiped from the stack afterwards. `rc` gets the header
// call's result when it fails.
AuthResult appendBasicAuthorization(struct lws* wsi, void* in, size_t len, const std::string& user,
                                    const std::string& password, int& rc);

// Sleeps the whole time even when a signal interrupts the sleep.
void sleepFully(std::chrono::milliseconds time);

}  // namespace lwsclient
}  // namespace orv
