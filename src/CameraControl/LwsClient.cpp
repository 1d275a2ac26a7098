/*
 * Fills in the libwebsockets structures that a client channel passes to the library, writes its
 * Basic authorization header and offers a sleep that signals cannot shorten. initRetryPolicy
 * zeroes the whole policy, so setIdlePolicy has to be called after it. The policy keeps a pointer
 * to the retry table, which is why that table has static lifetime.
 */
#include "LwsClient.h"

#include <cerrno>
#include <cstring>
#include <ctime>

namespace orv {
namespace lwsclient {

const char kAlpn[] = "http/1.1";

namespace {
const uint32_t kRetryTable[] = {1000, 2000, 3000, 4000, 5000};
constexpr uint16_t kRetryTableCount = sizeof(kRetryTable) / sizeof(kRetryTable[0]);
}  // namespace

uint16_t retryTableCount() { return kRetryTableCount; }

void initRetryPolicy(lws_retry_bo_t& policy) {
    std::memset(&policy, 0, sizeof(policy));
    policy.retry_ms_table = kRetryTable;
    policy.retry_ms_table_count = kRetryTableCount;
    policy.conceal_count = 6;
    policy.jitter_percent = 50;
}

void setIdlePolicy(lws_retry_bo_t& policy) {
    policy.secs_since_valid_ping = 3;
    policy.secs_since_valid_hangup = 10;
}

// Sets only these fields and clears nothing, so whatever the caller left in the others stays in
// force.
void initContextInfo(lws_context_creation_info& info, const struct lws_protocols* protocols) {
    info.iface = nullptr;
    info.protocols = protocols;
    info.port = CONTEXT_PORT_NO_LISTEN;
    info.gid = -1;
    info.uid = -1;
    info.options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
    info.fd_limit_per_thread = 3;
}

// address, path and protocol must stay alive and unchanged while info is in use: it keeps their
// c_str() pointers, not copies.
void initConnectInfo(lws_client_connect_info& info, struct lws_context* context, const std::string& address,
                     int port, const std::string& path, const std::string& protocol, const lws_retry_bo_t* policy,
                     void* tag) {
    std::memset(&info, 0, sizeof(info));
    info.context = context;
    info.address = address.c_str();
    info.port = port;
    info.ssl_connection = LCCSCF_USE_SSL;
    info.path = path.c_str();
    info.host = address.c_str();
    info.origin = nullptr;
    info.protocol = protocol.c_str();
    info.local_protocol_name = protocol.c_str();
    info.alpn = kAlpn;
    info.retry_and_idle_policy = policy;
    // No pwsi: the library would clear it when the attempt is freed, which may be long
    // after a newer attempt has taken its place.
    info.opaque_user_data = tag;
}

// `in` points to the write position in the handshake buffer and `len` is the room left there;
// adding the header moves that position on. If the credentials do not fit in value, nothing is
// added and rc keeps its old value.
AuthResult appendBasicAuthorization(struct lws* wsi, void* in, size_t len, const std::string& user,
                                    const std::string& password, int& rc) {
    char value[256];
    if (lws_http_basic_auth_gen(user.c_str(), password.c_str(), value, sizeof(value)) != 0) {
        std::memset(value, 0, sizeof(value));
        return AuthResult::TooLong;
    }
    auto** position = static_cast<unsigned char**>(in);
    unsigned char* end = *position + len;
    rc = lws_add_http_header_by_name(wsi, reinterpret_cast<const unsigned char*>("Authorization: "),
                                     reinterpret_cast<const unsigned char*>(value),
                                     static_cast<int>(std::strlen(value)), position, end);
    std::memset(value, 0, sizeof(value));
    return rc == 0 ? AuthResult::Added : AuthResult::HeaderFailed;
}

void sleepFully(std::chrono::milliseconds time) {
    struct timespec rest;
    // 2500 ms becomes 2 s and 500000000 ns, since tv_nsec must stay below one second.
    rest.tv_sec = static_cast<time_t>(time.count() / 1000);
    rest.tv_nsec = static_cast<long>((time.count() % 1000) * 1000000L);
    // nanosleep writes the time left into rest, so each round sleeps only the remainder.
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

}  // namespace lwsclient
}  // namespace orv
