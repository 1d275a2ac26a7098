/*
 * Takes media frames for one stream, has the source of their channel turn them into packets, and
 * spreads the result to the clients. handleFrame passes a frame to its source, whose callback
 * leads to onFrame; that posts one event to each distinct loop found, and deliver then sends on
 * the loop's own thread. The client table has its own mutex and is shared with the posted events,
 * so these stay valid when the session is destroyed first. Sources belong in place before the
 * first getSdp, which keeps its text.
 */
#include "StreamSession.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unordered_map>
#include <utility>
#include <vector>

#include "IoScheduler.h"
#include "RtpSender.h"

namespace {
// Incremented before use, so the first session gets id 2. StreamingServer::addSession returns 0
// for failure.
std::atomic<uint32_t> lastSessionId{1};
constexpr size_t kSdpCapacity = 2048;

// Appends a formatted text, limited to what is left of the SDP buffer.
void appendLimited(std::string& out, const std::string& text) {
    // At most 2047 characters are kept: with 2040 present, 7 more fit. The comparison comes first
    // because the unsigned subtraction would wrap round on a text that is already too long.
    const size_t room = kSdpCapacity - 1 > out.size() ? kSdpCapacity - 1 - out.size() : 0;
    out.append(text, 0, room);
}
}  // namespace

std::unique_ptr<StreamSession> StreamSession::create(const std::string& suffix) {
    return std::make_unique<StreamSession>(suffix);
}

StreamSession::StreamSession(const std::string& suffix)
    : id_(++lastSessionId), suffix_(suffix), clients_(std::make_shared<ClientTable>()) {}

StreamSession::~StreamSession() = default;

bool StreamSession::addSource(int channel, std::unique_ptr<MediaTrackSource> source) {
    if (channel < 0 || channel >= kChannels) return false;
    // The callback can hold a plain this because the session owns the source. A null source is
    // accepted and empties the channel.
    if (source)
        source->setFrameCallback(
            [this](int ch, const std::shared_ptr<const RtpFrame>& frame) { return onFrame(ch, frame) ? 1 : 0; });
    sources_[channel] = std::move(source);
    return true;
}

// The pointer stays owned by the session and ends with it, or when addSource replaces the source
// of that channel.
MediaTrackSource* StreamSession::getSource(int channel) const {
    if (channel < 0 || channel >= kChannels) return nullptr;
    return sources_[channel].get();
}

std::string StreamSession::getSdp(const std::string& localIp, const std::string& sessionName) {
    if (!sdp_.empty()) return sdp_;
    std::string out;
    char line[600];
    std::snprintf(line, sizeof(line), "v=0\r\no=- 9%ld 1 IN IP4 %s\r\nt=0 0\r\na=control:*\r\n",
                  static_cast<long>(std::time(nullptr)), localIp.c_str());
    appendLimited(out, line);
    if (!sessionName.empty()) appendLimited(out, "s=" + sessionName + "\r\n");
    for (int i = 0; i < kChannels; ++i) {
        if (!sources_[i]) continue;
        appendLimited(out, sources_[i]->getMediaDescription(0) + "\r\n");
        appendLimited(out, sources_[i]->getAttribute() + "\r\n");
        // The number is the channel, not a running count: a session with audio alone announces
        // track1.
        std::snprintf(line, sizeof(line), "a=control:track%d\r\n", i);
        appendLimited(out, line);
    }
    sdp_ = out;
    return sdp_;
}

bool StreamSession::handleFrame(int channel, const MediaFrame& frame) {
    // Frames of both channels pass through here one at a time, whichever threads push them.
    std::lock_guard<std::mutex> lock(frameMutex_);
    if (channel < 0 || channel >= kChannels || !sources_[channel]) return false;
    sources_[channel]->handleFrame(channel, frame);
    return true;
}

bool StreamSession::addClient(int fd, const std::shared_ptr<RtpSender>& sender) {
    std::lock_guard<std::mutex> lock(clients_->mutex);
    if (clients_->clients.count(fd)) return false;
    // The loop is stored beside the weak sender so that onFrame can group clients without locking
    // each sender. A client without a sender has no loop: it is counted but gets no frames.
    clients_->clients.emplace(fd, Client{sender, sender ? sender->loop() : nullptr});
    // Runs with the table locked, so the callback must not call back into addClient, removeClient
    // or clientCount of this session.
    if (clientCallback_) clientCallback_(id_, static_cast<uint32_t>(clients_->clients.size()));
    return true;
}

void StreamSession::removeClient(int fd) {
    std::lock_guard<std::mutex> lock(clients_->mutex);
    // An unknown descriptor changes nothing and is not reported, so removing a client twice is
    // harmless.
    if (clients_->clients.erase(fd) == 0) return;
    if (clientCallback_) clientCallback_(id_, static_cast<uint32_t>(clients_->clients.size()));
}

void StreamSession::setClientCallback(ClientCallback callback) {
    std::lock_guard<std::mutex> lock(clients_->mutex);
    clientCallback_ = std::move(callback);
}

size_t StreamSession::clientCount() {
    std::lock_guard<std::mutex> lock(clients_->mutex);
    return clients_->clients.size();
}

bool StreamSession::onFrame(int channel, const std::shared_ptr<const RtpFrame>& frame) {
    if (!frame || frame->packets.empty()) return true;
    // The loops that serve clients, each once (a handful at most).
    constexpr size_t kMaxLoops = 16;
    std::shared_ptr<IoScheduler> loops[kMaxLoops];
    size_t count = 0;
    {
        std::lock_guard<std::mutex> lock(clients_->mutex);
        for (const auto& entry : clients_->clients) {
            const auto& loop = entry.second.loop;
            if (!loop) continue;
            bool seen = false;
            // Five clients spread over two loops give two entries here, and so two events per
            // frame instead of five.
            for (size_t i = 0; i < count && !seen; ++i) seen = loops[i] == loop;
            if (!seen && count < kMaxLoops) loops[count++] = loop;
        }
    }
    std::shared_ptr<ClientTable> table = clients_;
    for (size_t i = 0; i < count; ++i) {
        // The event uses this pointer only to compare addresses and never follows it.
        const IoScheduler* loop = loops[i].get();
        loops[i]->addTriggerEvent([table, loop, channel, frame] { deliver(table, loop, channel, frame); });
    }
    return true;
}

void StreamSession::deliver(const std::shared_ptr<ClientTable>& table, const IoScheduler* loop, int channel,
                            const std::shared_ptr<const RtpFrame>& frame) {
    // Collected first: a send may close its connection, which removes it from the table.
    // Kept from call to call (each loop thread has its own) so that nothing is allocated.
    thread_local std::vector<std::shared_ptr<RtpSender>> senders;
    {
        std::lock_guard<std::mutex> lock(table->mutex);
        for (auto& entry : table->clients) {
            if (entry.second.loop.get() != loop) continue;
            // A sender that has already been destroyed is passed over; the others are held by a
            // strong reference while the frame goes out.
            if (auto sender = entry.second.sender.lock()) senders.push_back(std::move(sender));
        }
    }
    // Served last-joined first, as the clients were always served.
    for (auto it = senders.rbegin(); it != senders.rend(); ++it) (*it)->sendFrame(channel, frame);
    // Without this the thread would keep the senders alive until its next delivery and then serve
    // them again. The vector keeps its memory.
    senders.clear();
}
