/*
 * Turns the bytes of a client into one RTSP request and formats the text replies to it. parse()
 * consumes the request line first and then header blocks, and state_ records how far it got, so a
 * request split over several reads resumes on the next call. What it finds is copied into two
 * maps, which the getters read and from which each reply takes its CSeq. A name already stored
 * keeps its value until reset() empties the maps, so reset() belongs between two requests, after
 * the reply to the first has been built.
 */
#include "RtspServerMessage.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Indexed by the values of RtspMethod, so the order must match the enum. RTCP and NONE hold their
// places but are not accepted as methods from a client.
const char* const kMethodNames[] = {"OPTIONS", "DESCRIBE", "SETUP", "PLAY", "TEARDOWN",
                                    "GET_PARAMETER", "RTCP", "NONE", "PAUSE"};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Decimal digits at pos (at least one), no sign, at most max; advances pos.
bool readNumber(std::string_view s, size_t& pos, uint64_t max, uint64_t& value) {
    size_t i = pos;
    uint64_t v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        v = v * 10 + static_cast<uint64_t>(s[i] - '0');
        // Checking after each digit stops long input before v can overflow: the largest max used
        // is 32 bits wide, so one more digit still fits 64 bits. With max 65535, "70000" fails at
        // its fifth digit. A failure leaves pos and value as they were.
        if (v > max) return false;
        ++i;
    }
    if (i == pos) return false;
    pos = i;
    value = v;
    return true;
}

// From pos: at least one character other than ':', then ':', white space, a number.
bool readNumberAfterColon(std::string_view s, size_t pos, uint64_t max, uint64_t& value) {
    size_t colon = s.find(':', pos);
    // With pos at the start of "CSeq: 7" the colon is found at 4 and the number read is 7. A colon
    // right at pos would mean an empty name.
    if (colon == std::string_view::npos || colon == pos) return false;
    size_t i = colon + 1;
    while (i < s.size() && isSpace(s[i])) ++i;
    return readNumber(s, i, max, value);
}

// From pos: "<not ;>;<not ;>;<not =>=A-B" as in RTP/AVP/TCP;unicast;interleaved=0-1.
bool readTransportPair(std::string_view s, size_t pos, uint16_t& a, uint16_t& b) {
    size_t i = pos;
    // Each pass skips one non-empty part and its stop character. In
    // "RTP/AVP/TCP;unicast;interleaved=0-1" the passes end after "TCP;", "unicast;" and
    // "interleaved=", which leaves "0-1" for the numbers.
    for (char stop : {';', ';', '='}) {
        size_t start = i;
        while (i < s.size() && s[i] != stop) ++i;
        if (i == start || i >= s.size()) return false;
        ++i;
    }
    while (i < s.size() && isSpace(s[i])) ++i;
    uint64_t first, second;
    if (!readNumber(s, i, 65535, first)) return false;
    // The dash must follow the first number directly; white space is accepted only after it, as in
    // "5000- 5001".
    if (i >= s.size() || s[i] != '-') return false;
    ++i;
    while (i < s.size() && isSpace(s[i])) ++i;
    if (!readNumber(s, i, 65535, second)) return false;
    // The results are written only when both numbers were read, so a failure leaves the caller's
    // values alone. The limit of 65535 makes the casts lossless.
    a = static_cast<uint16_t>(first);
    b = static_cast<uint16_t>(second);
    return true;
}

bool contains(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

// The value of the first header line named name (at a line start, exact case), up to
// the first ';' or white space, as in "Session: 4242;timeout=60"; false when no line
// has that name.
bool headerToken(std::string_view block, std::string_view name, std::string_view& value) {
    size_t at = 0;
    while (at < block.size()) {
        size_t end = block.find("\r\n", at);
        // A last line without CR LF runs to the end of the block; at then lies past the end and
        // the loop stops.
        if (end == std::string_view::npos) end = block.size();
        const std::string_view line = block.substr(at, end - at);
        at = end + 2;
        if (line.substr(0, name.size()) != name) continue;
        size_t i = name.size();
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        // The prefix match alone is not enough: when looking for "Session", a line "Session-Id: 5"
        // passes it and is rejected here, because '-' follows the name instead of a colon.
        if (i >= line.size() || line[i] != ':') continue;
        ++i;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const size_t start = i;
        while (i < line.size() && !isSpace(line[i]) && line[i] != ';') ++i;
        // The value is a view into block, so the caller has to copy it before the block goes away.
        // A header with nothing after its colon yields an empty value and still counts as found.
        value = line.substr(start, i - start);
        return true;
    }
    return false;
}

size_t format(uint8_t* buf, size_t capacity, const char* fmt, ...) {
    if (capacity == 0) return 0;
    // The whole buffer is cleared, so capacity must not exceed its real size.
    std::memset(buf, 0, capacity);
    va_list args;
    va_start(args, fmt);
    int n = std::vsnprintf(reinterpret_cast<char*>(buf), capacity, fmt, args);
    va_end(args);
    if (n < 0) return 0;
    // vsnprintf returns the length the full text would have had, not what it wrote. For 25
    // characters and a capacity of 10 it returns 25, but 9 characters and the terminator are in
    // the buffer, so 9 is returned.
    return static_cast<size_t>(n) < capacity ? static_cast<size_t>(n) : capacity - 1;
}

}  // namespace

RtspServerMessage::RtspServerMessage() = default;

const char* RtspServerMessage::methodName(RtspMethod method) {
    int i = static_cast<int>(method);
    return i >= 0 && i <= 8 ? kMethodNames[i] : "NONE";
}

// Makes the parser ready for the next request line. The method, track index and transport mode
// keep their last values; the next accepted request line sets the method anew.
void RtspServerMessage::reset() {
    state_ = RtspParseState::RequestLine;
    lineValues_.clear();
    headerValues_.clear();
}

// emplace does nothing when the name is present, so the first value wins, even across several
// header blocks of one request.
void RtspServerMessage::insertLine(const std::string& name, RtspValue value) { lineValues_.emplace(name, std::move(value)); }
void RtspServerMessage::insertHeader(const std::string& name, RtspValue value) {
    headerValues_.emplace(name, std::move(value));
}

int RtspServerMessage::parse(BufferedReader& reader) {
    std::string_view unread(reinterpret_cast<const char*>(reader.peek()), reader.readableBytes());
    // Tested before the state, since an interleaved frame can arrive between requests. Nothing is
    // consumed here: the caller sees the Rtcp method and has to skip the frame itself.
    if (!unread.empty() && unread[0] == '$') {
        method_ = RtspMethod::Rtcp;
        return 1;
    }
    int result = 1;
    // Until reset() is called, a finished request is not parsed over: input is dropped up to the
    // last empty line, or entirely if there is none.
    if (state_ == RtspParseState::Complete) {
        size_t end = unread.rfind("\r\n\r\n");
        if (end == std::string_view::npos)
            reader.retrieveAll();
        else
            reader.retrieve(end + 4);
        return 1;
    }
    if (state_ == RtspParseState::RequestLine) {
        size_t end = unread.find("\r\n");
        // An unfinished line stays in the reader and is searched again on the next call, until
        // more than kMaxPending bytes are waiting.
        if (end == std::string_view::npos) return unread.size() > kMaxPending ? 0 : result;
        if (end > kMaxPending) return 0;
        result = parseRequestLine(unread.substr(0, end));
        // Retrieved only after parsing, because the line is a view into the reader's memory;
        // parseRequestLine copies what it keeps.
        reader.retrieve(end + 2);
        // An ignored line leaves the state at RequestLine, so the bytes after it wait for the next
        // call.
        if (result == 0 || state_ != RtspParseState::Headers) return result;
        unread = std::string_view(reinterpret_cast<const char*>(reader.peek()), reader.readableBytes());
    }
    // Headers: one block, up to the first empty line. A block that does not complete
    // its request leaves it waiting for more header text.
    size_t blockLength, consumed;
    // An immediate empty line is a block of length 0. It needs its own case because the search
    // below expects two CR LF in a row.
    if (unread.size() >= 2 && unread[0] == '\r' && unread[1] == '\n') {
        blockLength = 0;
        consumed = 2;
    } else {
        size_t end = unread.find("\r\n\r\n");
        if (end == std::string_view::npos) return unread.size() > kMaxPending ? 0 : result;
        if (end + 2 > kMaxPending) return 0;
        // The block keeps the CR LF of its last line, while consumed also covers the empty line.
        // For "CSeq: 7" followed by two CR LF, end is 7, blockLength 9 and consumed 11.
        blockLength = end + 2;
        consumed = end + 4;
    }
    // Copied first, as the view must not be used once the reader has moved on.
    std::string block(unread.substr(0, blockLength));
    reader.retrieve(consumed);
    return parseHeaderBlock(block);
}

int RtspServerMessage::parseRequestLine(std::string_view line) {
    std::vector<std::string_view> tokens;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isSpace(line[i])) ++i;
        if (i >= line.size()) break;
        size_t start = i;
        while (i < line.size() && !isSpace(line[i])) ++i;
        tokens.push_back(line.substr(start, i - start));
        // A fourth token already proves that this is no request line, so the rest need not be
        // split.
        if (tokens.size() > 3) break;
    }
    // A stray empty line between requests has no tokens and is passed over here too.
    if (tokens.size() != 3) return 1;  // not a request line: ignored

    const std::string_view methodText = tokens[0], url = tokens[1], version = tokens[2];
    method_ = RtspMethod::None;
    for (int m = 0; m <= 8; ++m) {
        // Without this skip, a client sending the word "RTCP" as its method would be taken for an
        // interleaved frame.
        if (m == static_cast<int>(RtspMethod::Rtcp) || m == static_cast<int>(RtspMethod::None)) continue;
        if (methodText == kMethodNames[m]) method_ = static_cast<RtspMethod>(m);
    }
    if (method_ == RtspMethod::None) return 0;
    if (methodText.size() > kMaxMethod || url.size() > kMaxUrl || version.size() > kMaxVersion) return 0;

    constexpr std::string_view kScheme = "rtsp://";
    if (url.substr(0, kScheme.size()) != kScheme) return 0;
    const std::string_view rest = url.substr(kScheme.size());

    std::string_view host, suffix;
    uint64_t port = 554;
    bool matched = false;
    // host:port/suffix
    size_t colon = rest.find(':');
    // "cam:8554/live/track1" gives host "cam", port 8554 and suffix "live/track1". In "cam/a:b" no
    // number follows the colon, so the form without a port applies: host "cam", suffix "a:b", port
    // 554.
    if (colon != std::string_view::npos && colon > 0) {
        size_t p = colon + 1;
        uint64_t value;
        if (readNumber(rest, p, 65535, value) && p < rest.size() && rest[p] == '/' && p + 1 < rest.size()) {
            host = rest.substr(0, colon);
            port = value;
            suffix = rest.substr(p + 1);
            matched = true;
        }
    }
    // host/suffix
    if (!matched) {
        size_t slash = rest.find('/');
        if (slash == std::string_view::npos || slash == 0 || slash + 1 >= rest.size()) return 0;
        host = rest.substr(0, slash);
        suffix = rest.substr(slash + 1);
        port = 554;
    }
    if (host.size() > kMaxHost || suffix.size() > kMaxSuffix) return 0;

    insertLine("url", RtspValue{std::string(url), 0});
    insertLine("url_ip", RtspValue{std::string(host), 0});
    insertLine("url_port", RtspValue{"", static_cast<uint32_t>(port)});
    insertLine("url_suffix", RtspValue{std::string(suffix), 0});
    insertLine("version", RtspValue{std::string(version), 0});
    insertLine("method", RtspValue{std::string(methodText), 0});
    // Reached only when every check has passed, so a refused line stores nothing and does not
    // advance the state.
    state_ = RtspParseState::Headers;
    return 1;
}

int RtspServerMessage::parseHeaderBlock(std::string_view block) {
    // Every request needs a CSeq, but a later block may omit it if an earlier one supplied it. One
    // whose number is unreadable or above 32 bits is stored as 0.
    size_t cseq = block.find("CSeq");
    if (cseq != std::string_view::npos) {
        uint64_t value = 0;
        if (!readNumberAfterColon(block, cseq, 0xFFFFFFFFull, value)) value = 0;
        insertHeader("cseq", RtspValue{"", static_cast<uint32_t>(value)});
    } else if (headerValues_.count("cseq") == 0) {
        return 0;
    }
    std::string_view session;
    if (headerToken(block, "Session", session)) insertHeader("session", RtspValue{std::string(session), 0});
    bool complete = false;
    switch (method_) {
        // A PLAY without a Session header is a request all the same: it is answered
        // (the connection tells which session it lacks), never left waiting.
        case RtspMethod::Options:
        case RtspMethod::Play:
        case RtspMethod::Teardown:
        case RtspMethod::GetParameter:
        case RtspMethod::Pause:
            complete = true;
            break;
        case RtspMethod::Describe:
            // Both words must be in the same block; otherwise the request stays in the Headers
            // state and waits for another block.
            complete = contains(block, "Accept") && contains(block, "sdp");
            break;
        case RtspMethod::Setup:
            if (parseTransport(block)) {
                complete = true;
                trackIndex_ = contains(getUrl(), "track1") ? 1 : 0;
            }
            break;
        default:
            break;
    }
    if (complete) state_ = RtspParseState::Complete;
    // 1 does not mean that the request is complete: the caller has to check state().
    return 1;
}

bool RtspServerMessage::parseTransport(std::string_view block) {
    if (!contains(block, "Transport")) return false;
    uint16_t a = 0, b = 0;
    // The TCP form is tried first because "RTP/AVP" is also the beginning of "RTP/AVP/TCP" and
    // would match it.
    size_t tcp = block.find("RTP/AVP/TCP");
    if (tcp != std::string_view::npos) {
        transportMode_ = 1;
        if (!readTransportPair(block, tcp, a, b)) return false;
        insertHeader("rtp_channel", RtspValue{"", a});
        insertHeader("rtcp_channel", RtspValue{"", b});
        return true;
    }
    size_t avp = block.find("RTP/AVP");
    if (avp == std::string_view::npos) return false;
    if (block.find("unicast", avp) != std::string_view::npos) {
        transportMode_ = 2;
        // "RTP/AVP;unicast;client_port=5000-5001" gives a = 5000 and b = 5001.
        if (!readTransportPair(block, avp, a, b)) return false;
    } else if (block.find("multicast", avp) != std::string_view::npos) {
        // No ports are read for multicast, so both are stored as 0 below.
        transportMode_ = 3;
    } else {
        return false;
    }
    insertHeader("rtp_port", RtspValue{"", a});
    insertHeader("rtcp_port", RtspValue{"", b});
    return true;
}

// Like the other getters, returns 0 or an empty text when nothing was stored, which looks the same
// as a stored 0 or empty value.
uint32_t RtspServerMessage::getCSeq() const {
    auto it = headerValues_.find("cseq");
    return it == headerValues_.end() ? 0 : it->second.number;
}
std::string RtspServerMessage::getUrl() const {
    auto it = lineValues_.find("url");
    return it == lineValues_.end() ? std::string() : it->second.text;
}
std::string RtspServerMessage::getUrlIp() const {
    auto it = lineValues_.find("url_ip");
    return it == lineValues_.end() ? std::string() : it->second.text;
}
uint16_t RtspServerMessage::getUrlPort() const {
    auto it = lineValues_.find("url_port");
    return it == lineValues_.end() ? 0 : static_cast<uint16_t>(it->second.number);
}
std::string RtspServerMessage::getUrlSuffix() const {
    auto it = lineValues_.find("url_suffix");
    return it == lineValues_.end() ? std::string() : it->second.text;
}
// Tells a missing Session header from an empty one, which getSession() cannot.
bool RtspServerMessage::hasSession() const { return headerValues_.count("session") != 0; }
std::string RtspServerMessage::getSession() const {
    auto it = headerValues_.find("session");
    return it == headerValues_.end() ? std::string() : it->second.text;
}
uint8_t RtspServerMessage::getRtpChannel() const {
    auto it = headerValues_.find("rtp_channel");
    return it == headerValues_.end() ? 0 : static_cast<uint8_t>(it->second.number);
}
uint8_t RtspServerMessage::getRtcpChannel() const {
    auto it = headerValues_.find("rtcp_channel");
    return it == headerValues_.end() ? 0 : static_cast<uint8_t>(it->second.number);
}
uint16_t RtspServerMessage::getRtpPort() const {
    auto it = headerValues_.find("rtp_port");
    return it == headerValues_.end() ? 0 : static_cast<uint16_t>(it->second.number);
}
uint16_t RtspServerMessage::getRtcpPort() const {
    auto it = headerValues_.find("rtcp_port");
    return it == headerValues_.end() ? 0 : static_cast<uint16_t>(it->second.number);
}

// CSeq is printed unsigned in every reply: a client's sequence number is never negative.
size_t RtspServerMessage::buildOptionsReply(uint8_t* buf, size_t capacity) const {
    return format(buf, capacity,
                  "RTSP/1.0 200 OK\r\nCSeq: %u\r\nPublic: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE\r\n\r\n",
                  getCSeq());
}

// Content-Length is the size of the whole sdp, so capacity must have room for the headers, the sdp
// and a terminator.
size_t RtspServerMessage::buildDescribeReply(uint8_t* buf, size_t capacity, const std::string& sdp) const {
    return format(buf, capacity,
                  "RTSP/1.0 200 OK\r\nCSeq: %u\r\nContent-Length: %d\r\nContent-Type: application/sdp\r\n\r\n%s",
                  getCSeq(), static_cast<int>(sdp.size()), sdp.c_str());
}

// The session is printed as plain decimal: 4242 goes out as "4242", the text getSession() returns
// when the client sends it back.
size_t RtspServerMessage::buildSetupTcpReply(uint8_t* buf, size_t capacity, int rtpChannel, int rtcpChannel,
                                             uint32_t session) const {
    return format(buf, capacity,
                  "RTSP/1.0 200 OK\r\nCSeq: %u\r\nTransport: RTP/AVP/TCP;unicast;interleaved=%d-%d\r\nSession: "
                  "%u\r\n\r\n",
                  getCSeq(), rtpChannel, rtcpChannel, session);
}

size_t RtspServerMessage::buildSetupUdpReply(uint8_t* buf, size_t capacity, uint16_t clientRtpPort,
                                             uint16_t clientRtcpPort, uint16_t serverRtpPort,
                                             uint16_t serverRtcpPort, uint32_t session) const {
    return format(buf, capacity,
                  "RTSP/1.0 200 OK\r\nCSeq: %u\r\nTransport: "
                  "RTP/AVP;unicast;client_port=%hu-%hu;server_port=%hu-%hu\r\nSession: %u\r\n\r\n",
                  getCSeq(), clientRtpPort, clientRtcpPort, serverRtpPort, serverRtcpPort, session);
}

size_t RtspServerMessage::buildPlayReply(uint8_t* buf, size_t capacity, uint32_t session,
                                         const std::string& extraHeader, uint32_t timeoutSeconds) const {
    // The extra header comes without a final CR LF, which the second format adds. An empty one
    // passed there would leave a stray CR LF after the end of the reply, hence the separate
    // format.
    if (extraHeader.empty())
        return format(buf, capacity,
                      "RTSP/1.0 200 OK\r\nCSeq: %u\r\nRange: npt=0.000-\r\nSession: %u; timeout=%u\r\n\r\n", getCSeq(),
                      session, timeoutSeconds);
    return format(buf, capacity,
                  "RTSP/1.0 200 OK\r\nCSeq: %u\r\nRange: npt=0.000-\r\nSession: %u; timeout=%u\r\n%s\r\n\r\n",
                  getCSeq(), session, timeoutSeconds, extraHeader.c_str());
}

size_t RtspServerMessage::buildSessionReply(uint8_t* buf, size_t capacity, uint32_t session) const {
    return format(buf, capacity, "RTSP/1.0 200 OK\r\nCSeq: %u\r\nSession: %u\r\n\r\n", getCSeq(), session);
}

// This and the error replies below consist of a status line and the CSeq, with no Session header
// and no body.
size_t RtspServerMessage::buildNotFoundReply(uint8_t* buf, size_t capacity) const {
    return format(buf, capacity, "RTSP/1.0 404 Stream Not Found\r\nCSeq: %u\r\n\r\n", getCSeq());
}

size_t RtspServerMessage::buildServerErrorReply(uint8_t* buf, size_t capacity) const {
    return format(buf, capacity, "RTSP/1.0 500 Internal Server Error\r\nCSeq: %u\r\n\r\n", getCSeq());
}

size_t RtspServerMessage::buildSessionNotFoundReply(uint8_t* buf, size_t capacity) const {
    return format(buf, capacity, "RTSP/1.0 454 Session Not Found\r\nCSeq: %u\r\n\r\n", getCSeq());
}

size_t RtspServerMessage::buildMethodNotValidReply(uint8_t* buf, size_t capacity) const {
    return format(buf, capacity, "RTSP/1.0 455 Method Not Valid in This State\r\nCSeq: %u\r\n\r\n", getCSeq());
}

size_t RtspServerMessage::buildUnsupportedTransportReply(uint8_t* buf, size_t capacity) const {
    return format(buf, capacity, "RTSP/1.0 461 Unsupported transport\r\nCSeq: %u\r\n\r\n", getCSeq());
}
