/*
 * Provides the two blocking clients that the tests use to talk to a peer: one HTTPS request
 * through libcurl, and one WebSocket conversation through libwebsockets. The HTTP side builds a
 * fresh handle per call, and two callbacks fill the result while the transfer runs. The WebSocket
 * side is event driven: wsExchange keeps a WsState on its stack, hands its address to the
 * connection as opaque user data, and runs the service loop until the callback marks the state
 * done or the deadline passes.
 */
#include "KitClients.h"

#include <libwebsockets.h>

#include <cctype>
#include <cstring>

namespace kittest {

namespace {

// Appends by length because the data carries no terminating zero. Returning a count other than
// size * n would make libcurl abort the transfer.
size_t onBody(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

// libcurl calls this once per header line, the status line included; a line without a colon is
// skipped. "X-Kit: yes\r\n" is stored as "x-kit" -> "yes". When a name repeats, the last value
// wins.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
    std::string line(data, size * n);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        // tolower is undefined for negative values, so each char goes through unsigned char first.
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.pop_back();
        (*static_cast<std::map<std::string, std::string>*>(user))[name] = value;
    }
    return size * n;
}

struct WsState {
    // Borrowed from the caller of wsExchange, which blocks for as long as the pointer is used.
    const WsClientOptions* options;
    WsOutcome outcome;
    // Index of the next entry of options->send; it moves on by one for each writable callback that
    // sends.
    size_t nextSend = 0;
    bool done = false;
    bool closing = false;
};

// A nonzero return tells libwebsockets to drop the connection.
int callback(struct lws* wsi, enum lws_callback_reasons reason, void*, void* in, size_t len) {
    auto* st = static_cast<WsState*>(lws_get_opaque_user_data(wsi));
    // Events that do not belong to this client connection carry no state.
    if (!st) return 0;
    switch (reason) {
        case LWS_CALLBACK_CLIENT_APPEND_HANDSHAKE_HEADER: {
            if (st->options->user.empty()) break;
            auto** p = static_cast<unsigned char**>(in);
            // p is the write position in the handshake buffer and is advanced by the header call;
            // end keeps that call within the len bytes available.
            unsigned char* end = *p + len;
            char b[256];
            if (lws_http_basic_auth_gen(st->options->user.c_str(), st->options->password.c_str(), b, sizeof b) ||
                lws_add_http_header_by_token(wsi, WSI_TOKEN_HTTP_AUTHORIZATION, reinterpret_cast<unsigned char*>(b),
                                             static_cast<int>(std::strlen(b)), p, end))
                return -1;
            break;
        }
        case LWS_CALLBACK_CLIENT_FILTER_PRE_ESTABLISH: {
            char proto[128] = {0};
            // The server's choice is copied here because the handshake headers are only kept until
            // the connection is established.
            if (lws_hdr_copy(wsi, proto, sizeof proto, WSI_TOKEN_PROTOCOL) > 0) st->outcome.subprotocol = proto;
            break;
        }
        case LWS_CALLBACK_CLIENT_ESTABLISHED:
            st->outcome.established = true;
            // Writing is only done from the writable callback, so the first frame has to be asked
            // for.
            lws_callback_on_writable(wsi);
            break;
        case LWS_CALLBACK_CLIENT_WRITEABLE: {
            if (st->closing) {
                // The status set here goes out in the close frame once -1 is returned; the peer
                // sees code 1000.
                lws_close_reason(wsi, LWS_CLOSE_STATUS_NORMAL, reinterpret_cast<unsigned char*>(const_cast<char*>("bye")), 3);
                return -1;
            }
            if (st->nextSend < st->options->send.size()) {
                const std::string& m = st->options->send[st->nextSend++];
                // lws_write puts the frame header in front of the payload, so LWS_PRE bytes must
                // be free before the pointer it gets.
                std::vector<unsigned char> buf(LWS_PRE + m.size());
                std::memcpy(buf.data() + LWS_PRE, m.data(), m.size());
                if (lws_write(wsi, buf.data() + LWS_PRE, m.size(), LWS_WRITE_TEXT) < static_cast<int>(m.size())) return -1;
                // One frame goes out per callback; the rest wait for another one.
                if (st->nextSend < st->options->send.size()) lws_callback_on_writable(wsi);
            }
            break;
        }
        case LWS_CALLBACK_CLIENT_RECEIVE:
            st->outcome.received.emplace_back(static_cast<const char*>(in), len);
            // With closeAfter 0 the client never starts the close and waits for the server or the
            // timeout.
            if (st->options->closeAfter && st->outcome.received.size() >= st->options->closeAfter) {
                st->closing = true;
                lws_callback_on_writable(wsi);
            }
            break;
        case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
            st->outcome.error = in ? std::string(static_cast<const char*>(in), len) : std::string("error");
            st->done = true;
            break;
        case LWS_CALLBACK_CLIENT_CLOSED:
            st->outcome.closed = true;
            st->done = true;
            break;
        default:
            break;
    }
    return 0;
}

}  // namespace

HttpResult httpRequest(const std::string& url, const std::string& method, const std::string& body,
                       const std::vector<std::string>& headers) {
    HttpResult r;
    CURL* c = curl_easy_init();
    char err[CURL_ERROR_SIZE] = {0};
    struct curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Ignores proxy settings from the environment, so requests go straight to the peer.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 20L);
    // There is no limit on the total time; a transfer is given up when it stays below 1 byte per
    // second for 30 seconds.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 30L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
    if (list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    if (method == "HEAD") {
        // With only the verb changed to HEAD, libcurl would wait for a body that never comes.
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (method == "POST" || method == "PUT") {
        // libcurl keeps this pointer without copying, so body must live until the transfer ends.
        // The explicit size lets zero bytes through.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        if (method == "PUT") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PUT");
    } else if (method != "GET") {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    r.code = curl_easy_perform(c);
    // Stays 0 when no response arrived, as after a failed TLS handshake.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    r.error = err;
    curl_slist_free_all(list);
    curl_easy_cleanup(c);
    return r;
}

WsOutcome wsExchange(const WsClientOptions& options) {
    WsState st;
    st.options = &options;
    // Static because the context keeps the pointer; the entry with a null name ends the table.
    static const struct lws_protocols protocols[] = {{"pro-camera-control-service", callback, 0, 4096, 0, nullptr, 0},
                                                     {nullptr, nullptr, 0, 0, 0, nullptr, 0}};
    lws_set_log_level(LLL_ERR | LLL_WARN, nullptr);
    struct lws_context_creation_info info;
    std::memset(&info, 0, sizeof info);
    info.port = CONTEXT_PORT_NO_LISTEN;
    info.protocols = protocols;
    info.options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
    struct lws_context* ctx = lws_create_context(&info);
    if (!ctx) {
        st.outcome.error = "no context";
        return st.outcome;
    }
    struct lws_client_connect_info cc;
    std::memset(&cc, 0, sizeof cc);
    cc.context = ctx;
    cc.address = options.host.c_str();
    cc.port = options.port;
    cc.path = options.path.c_str();
    cc.host = options.host.c_str();
    cc.origin = options.host.c_str();
    cc.protocol = options.subprotocol.c_str();
    // Ties the connection to the callback above whatever subprotocol the options offer.
    cc.local_protocol_name = protocols[0].name;
    // No flag that relaxes certificate checks is added, so an untrusted peer ends in
    // CONNECTION_ERROR.
    cc.ssl_connection = LCCSCF_USE_SSL;
    cc.alpn = "http/1.1";
    cc.opaque_user_data = &st;
    if (!lws_client_connect_via_info(&cc)) {
        st.outcome.error = "connect failed";
        // Skips the loop and keeps the timeout text from replacing this error.
        st.done = true;
    }
    auto deadline = std::chrono::steady_clock::now() + options.timeout;
    while (!st.done && std::chrono::steady_clock::now() < deadline) lws_service(ctx, 50);
    if (!st.done) st.outcome.error = "timed out";
    // Destroying the context can still run the callback, so st has to be alive here.
    lws_context_destroy(ctx);
    return st.outcome;
}

}  // namespace kittest
