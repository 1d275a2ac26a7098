// The RTSP request parser and reply formatter of one client connection.
//
// Parsing is bounded: every token has a fixed limit, a request line or header block
// that grows beyond kMaxPending bytes without its end is refused, numbers are read
// with range checks. Lines end with CR LF; names are matched case-sensitively.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "BufferedReader.h"

enum class RtspMethod : int {
    Options = 0,
    Describe = 1,
    Setup = 2,
    Play = 3,
    Teardown = 4,
    GetParameter = 5,
    Rtcp = 6,  // the unread bytes start an interleaved data frame ('$')
    None = 7,
    Pause = 8,
};

enum class RtspParseState : int { RequestLine = 0, Headers = 1, Complete = 2 };

struct RtspValue {
    std::string text;
    uint32_t number = 0;
};

class RtspServerMessage {
public:
    // Longest request line or header block waited for.
    static constexpr size_t kMaxPending = 2048;
    static constexpr size_t kMaxMethod = 63;
    static constexpr size_t kMaxUrl = 511;
    static constexpr size_t kMaxVersion = 63;
    static constexpr size_t kMaxHost = 63;
    static constexpr size_t kMaxSuffix = 63;

    RtspServerMessage();

    // 0: the request is unusable and the connection must close; 1: go on.
    int parse(BufferedReader& reader);
    void reset();

    uint32_t getCSeq() const;
    std::string getUrl() const;
    std::string getUrlIp() const;
    uint16_t getUrlPort() const;
    std::string getUrlSuffix() const;
    uint8_t getRtpChannel() const;
    uint8_t getRtcpChannel() const;
    uint16_t getRtpPort() const;
    uint16_t getRtcpPort() const;
    // The session named by the request's Session header (its text up to any ';').
    bool hasSession() const;
    std::string getSession() const;

    RtspMethod method() const { return method_; }
    RtspParseState state() const { return state_; }
    int trackIndex() const { return trackIndex_; }
    int transportMode() const { return transportMode_; }
    static const char* methodName(RtspMethod method);

    // Reply builders: write the reply (cut at capacity - 1) and return its length.
    size_t buildOptionsReply(uint8_t* buf, size_t capacity) const;
    size_t buildDescribeReply(uint8_t* buf, size_t capacity, const std::string& sdp) const;
    size_t buildSetupTcpReply(uint8_t* buf, size_t capacity, int rtpChannel, int rtcpChannel, uint32_t session) const;
    size_t buildSetupUdpReply(uint8_t* buf, size_t capacity, uint16_t clientRtpPort, uint16_t clientRtcpPort,
                              uint16_t serverRtpPort, uint16_t serverRtcpPort, uint32_t session) const;
    // timeoutSeconds: the session time-out announced to the client.
    size_t buildPlayReply(uint8_t* buf, size_t capacity, uint32_t session, const std::string& extraHeader = "",
                          uint32_t timeoutSeconds = 60) const;
    // GET_PARAMETER, TEARDOWN and PAUSE.
    size_t buildSessionReply(uint8_t* buf, size_t capacity, uint32_t session) const;
    size_t buildNotFoundReply(uint8_t* buf, size_t capacity) const;
    size_t buildServerErrorReply(uint8_t* buf, size_t capacity) const;
    // The connection holds no session, or not the one the request names.
    size_t buildSessionNotFoundReply(uint8_t* buf, size_t capacity) const;
    // The session is in no state for the request (PLAY or PAUSE with no track set up).
    size_t buildMethodNotValidReply(uint8_t* buf, size_t capacity) const;
    size_t buildUnsupportedTransportReply(uint8_t* buf, size_t capacity) const;

private:
    int parseRequestLine(std::string_view line);
    int parseHeaderBlock(std::string_view block);
    bool parseTransport(std::string_view block);
    void insertLine(const std::string& name, RtspValue value);
    void insertHeader(const std::string& name, RtspValue value);

    RtspMethod method_ = RtspMethod::None;
    int trackIndex_ = 0;
    int transportMode_ = 0;
    std::map<std::string, RtspValue> lineValues_;
    std::map<std::string, RtspValue> headerValues_;
    RtspParseState state_ = RtspParseState::RequestLine;
};
