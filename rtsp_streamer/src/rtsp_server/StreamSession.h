// One published stream: up to two track sources (channel 0 video, 1 audio), its SDP
// and its clients, to which it fans out every RTP packet the sources produce.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "MediaFrame.h"
#include "MediaTrackSource.h"
#include "RtpPacket.h"

class RtpSender;

class StreamSession {
public:
    static constexpr int kChannels = 2;
    using ClientCallback = std::function<void(uint32_t sessionId, uint32_t clientCount)>;

    static std::unique_ptr<StreamSession> create(const std::string& suffix);
    explicit StreamSession(const std::string& suffix);
    ~StreamSession();
    StreamSession(const StreamSession&) = delete;
    StreamSession& operator=(const StreamSession&) = delete;

    bool addSource(int channel, std::unique_ptr<MediaTrackSource> source);
    MediaTrackSource* getSource(int channel) const;
    // Built once (time and address of the first request), then reused.
    std::string getSdp(const std::string& localIp, const std::string& sessionName);
    bool handleFrame(int channel, const MediaFrame& frame);
    bool addClient(int fd, const std::shared_ptr<RtpSender>& sender);
    void removeClient(int fd);
    void setClientCallback(ClientCallback callback);
    bool onPacket(int channel, const RtpPacket& packet);

    uint32_t id() const { return id_; }
    const std::string& suffix() const { return suffix_; }
    size_t clientCount();

private:
    const uint32_t id_;
    const std::string suffix_;
    std::string sdp_;
    std::unique_ptr<MediaTrackSource> sources_[kChannels];
    ClientCallback clientCallback_;
    std::mutex frameMutex_;
    std::mutex clientsMutex_;
    std::map<int, std::weak_ptr<RtpSender>> clients_;
};
