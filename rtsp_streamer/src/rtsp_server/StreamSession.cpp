#include "StreamSession.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unordered_map>
#include <utility>
#include <vector>

#include "RtpSender.h"

namespace {
std::atomic<uint32_t> lastSessionId{1};
constexpr size_t kSdpCapacity = 2048;

// Appends a formatted text, limited to what is left of the SDP buffer.
void appendLimited(std::string& out, const std::string& text) {
    const size_t room = kSdpCapacity - 1 > out.size() ? kSdpCapacity - 1 - out.size() : 0;
    out.append(text, 0, room);
}
}  // namespace

std::unique_ptr<StreamSession> StreamSession::create(const std::string& suffix) {
    return std::make_unique<StreamSession>(suffix);
}

StreamSession::StreamSession(const std::string& suffix) : id_(++lastSessionId), suffix_(suffix) {}

StreamSession::~StreamSession() = default;

bool StreamSession::addSource(int channel, std::unique_ptr<MediaTrackSource> source) {
    if (channel < 0 || channel >= kChannels) return false;
    if (source)
        source->setSendCallback([this](int ch, const RtpPacket& packet) { return onPacket(ch, packet) ? 1 : 0; });
    sources_[channel] = std::move(source);
    return true;
}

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
        std::snprintf(line, sizeof(line), "a=control:track%d\r\n", i);
        appendLimited(out, line);
    }
    sdp_ = out;
    return sdp_;
}

bool StreamSession::handleFrame(int channel, const MediaFrame& frame) {
    std::lock_guard<std::mutex> lock(frameMutex_);
    if (channel < 0 || channel >= kChannels || !sources_[channel]) return false;
    sources_[channel]->handleFrame(channel, frame);
    return true;
}

bool StreamSession::addClient(int fd, const std::shared_ptr<RtpSender>& sender) {
    std::lock_guard<std::mutex> lock(clientsMutex_);
    if (clients_.count(fd)) return false;
    clients_.emplace(fd, sender);
    if (clientCallback_) clientCallback_(id_, static_cast<uint32_t>(clients_.size()));
    return true;
}

void StreamSession::removeClient(int fd) {
    std::lock_guard<std::mutex> lock(clientsMutex_);
    if (clients_.erase(fd) == 0) return;
    if (clientCallback_) clientCallback_(id_, static_cast<uint32_t>(clients_.size()));
}

void StreamSession::setClientCallback(ClientCallback callback) {
    std::lock_guard<std::mutex> lock(clientsMutex_);
    clientCallback_ = std::move(callback);
}

size_t StreamSession::clientCount() {
    std::lock_guard<std::mutex> lock(clientsMutex_);
    return clients_.size();
}

bool StreamSession::onPacket(int channel, const RtpPacket& packet) {
    std::vector<std::pair<std::shared_ptr<RtpSender>, int>> targets;
    std::unordered_map<int, RtpPacket> copies;  // one copy per loop, shared by its clients
    {
        std::lock_guard<std::mutex> lock(clientsMutex_);
        for (auto it = clients_.begin(); it != clients_.end();) {
            auto sender = it->second.lock();
            if (!sender) {
                it = clients_.erase(it);
                continue;
            }
            const int loop = sender->loopId();
            if (loop >= 0) {
                if (!copies.count(loop)) {
                    RtpPacket copy = RtpPacket::allocate();
                    const uint32_t size = packet.size <= RtpPacket::kBufferSize ? packet.size : RtpPacket::kBufferSize;
                    std::memcpy(copy.data.get(), packet.data.get(), size);
                    copy.size = size;
                    copy.timestamp = packet.timestamp;
                    copy.frameType = packet.frameType;
                    copy.marker = packet.marker;
                    copies.emplace(loop, std::move(copy));
                }
                targets.emplace_back(std::move(sender), loop);
            }
            ++it;
        }
    }
    for (auto it = targets.rbegin(); it != targets.rend(); ++it) it->first->sendPacket(channel, copies[it->second]);
    return true;
}
