// One published stream: up to two track sources (channel 0 video, 1 audio), its SDP
// and its clients, to which it fans out every frame the sources packetise: one event
// per frame for each loop that serves clients, which then writes it to all of them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "MediaFrame.h"
#include "MediaTrackSource.h"
#include "RtpFrame.h"

class IoScheduler;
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
    bool onFrame(int channel, const std::shared_ptr<const RtpFrame>& frame);

    uint32_t id() const { return id_; }
    const std::string& suffix() const { return suffix_; }
    size_t clientCount();

private:
    struct Client {
        std::weak_ptr<RtpSender> sender;
        std::shared_ptr<IoScheduler> loop;
    };
    // Shared with the posted deliveries, which may run after the session has gone.
    struct ClientTable {
        std::mutex mutex;
        std::map<int, Client> clients;
    };
    // Runs on one loop: the frame goes to every client that loop serves.
    static void deliver(const std::shared_ptr<ClientTable>& table, const IoScheduler* loop, int channel,
                        const std::shared_ptr<const RtpFrame>& frame);

    const uint32_t id_;
    const std::string suffix_;
    std::string sdp_;
    std::unique_ptr<MediaTrackSource> sources_[kChannels];
    ClientCallback clientCallback_;
    std::mutex frameMutex_;
    std::shared_ptr<ClientTable> clients_;
};
