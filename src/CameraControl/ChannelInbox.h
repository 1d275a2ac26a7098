// The receiving side of a websocket client channel, kept apart from the libwebsockets
// plumbing: the list of received messages waiting for the consuming thread, the
// generation of the connection attempt they belong to, the camera's own requests whose
// answers are awaited, and the pacing of the lines that say what a peer made the channel
// refuse or drop.
//
// Every connection attempt gets a new generation. A received message is stamped with the
// generation of its connection, and an answer carries the generation of the request it
// answers, so whether an answer may still be written is one comparison: of its
// generation with the current one. Nothing is kept per request of the peer.
//
// The service thread starts generations and admits messages; the consuming thread takes
// them, each in one call that holds the list's mutex for its own duration, so an emptying
// in between can never make a take fail. The pacing state belongs to the service thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orv {
namespace lwsclient {

// Counts a run of events so that their log costs at most one line a second: the first of
// a run is written in full, the rest are counted, and the count is written once the
// period since the last line has passed.
class PacedNote {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kPeriod{1};

    // True when this event is to be written in full; otherwise it is counted.
    bool event(Clock::time_point now) {
        if (pending == 0 && (!lastLine || now - *lastLine >= kPeriod)) {
            lastLine = now;
            return true;
        }
        ++pending;
        return false;
    }
    // When the count is due, if any is pending.
    std::optional<Clock::time_point> due() const {
        if (pending == 0) return std::nullopt;
        return lastLine ? *lastLine + kPeriod : Clock::time_point{};
    }
    // The count to write now (0 when none is due yet).
    uint64_t take(Clock::time_point now) {
        if (pending == 0 || (lastLine && now < *lastLine + kPeriod)) return 0;
        const uint64_t n = pending;
        pending = 0;
        lastLine = now;
        return n;
    }

private:
    std::optional<Clock::time_point> lastLine;
    uint64_t pending = 0;
};

// What a channel logs about the messages a peer made it lose. The texts live here once;
// each channel writes them under its own name.
struct InboxNotes {
    static std::string listFull(size_t maxCount, size_t maxBytes) {
        return "Received list full (" + std::to_string(maxCount) + " messages or " + std::to_string(maxBytes) +
               " bytes): dropping received messages";
    }
    static std::string listNoLongerFull(uint64_t dropped) {
        return "Received list no longer full: " + std::to_string(dropped) + " received messages dropped";
    }
    static std::string tooLong(size_t maxBytes) {
        return "Received message longer than " + std::to_string(maxBytes) + " bytes dropped";
    }
    static std::string refusedCount(uint64_t refused) {
        return "Received messages refused since the last such line: " + std::to_string(refused) +
               " (malformed or too long, not logged)";
    }
};

template <typename Msg>
class ChannelInbox {
public:
    using Clock = std::chrono::steady_clock;

    // At most this many messages and this many bytes of their text wait: about 10 s of
    // work for a consumer that takes one message a tick, and a few of the largest
    // messages. What a peer sends beyond that is dropped.
    static constexpr size_t kMaxCount = 100;
    static constexpr size_t kMaxBytes = 1024 * 1024;
    // The camera's own requests of the current generation whose answers are awaited. The
    // camera has one or two outstanding at a time; the uuids are its own, short ones.
    static constexpr size_t kMaxAwaited = 8;
    static constexpr size_t kMaxAwaitedUuidBytes = 256;

    // ---- any thread

    // The generation of the current connection attempt; 0 before the first one.
    uint64_t generation() const { return current.load(); }

    bool hasMessages() {
        std::lock_guard<std::mutex> lock(mutex);
        return !queue.empty();
    }

    // The oldest message, or null when none waits.
    std::shared_ptr<Msg> take() {
        std::lock_guard<std::mutex> lock(mutex);
        if (queue.empty()) return nullptr;
        return takeAt(queue.begin());
    }

    // The oldest message for which `match` holds, or null.
    template <typename Match>
    std::shared_ptr<Msg> takeFirst(Match match) {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = queue.begin(); it != queue.end(); ++it) {
            if (match(*it->msg)) return takeAt(it);
        }
        return nullptr;
    }

    // ---- service thread

    // A new connection attempt: nothing received on an earlier one is handed out any
    // more, and no answer is awaited. Returns the new generation.
    uint64_t startGeneration() {
        std::lock_guard<std::mutex> lock(mutex);
        emptyLocked();
        awaited.clear();
        return ++current;
    }

    // The current connection ended: what it delivered and was not taken is discarded.
    void connectionEnded() {
        std::lock_guard<std::mutex> lock(mutex);
        emptyLocked();
        awaited.clear();
    }

    // Discards everything (the channel is going away).
    void clear() { connectionEnded(); }

    // True when a message of `bytes` finds no room whatever it is: the list is full and
    // no answer is awaited, so a flood can be dropped unread.
    bool refusesUnread(size_t bytes) {
        std::lock_guard<std::mutex> lock(mutex);
        return fullLocked(bytes) && awaited.empty();
    }

    // The camera wrote its own request with `uuid` in the current generation: one answer
    // to it is let in even when the list is full of the peer's messages.
    void awaitAnswer(const std::string& uuid) {
        if (uuid.size() > kMaxAwaitedUuidBytes) return;
        std::lock_guard<std::mutex> lock(mutex);
        if (awaited.size() >= kMaxAwaited) awaited.erase(awaited.begin());
        awaited.push_back(uuid);
    }

    // Whether a received message of `bytes` finds room. `answerUuid` is its uuid when it is
    // an answer (null otherwise): an answer to a request the camera awaits gets in even
    // when the list is full of the peer's messages.
    bool accepts(size_t bytes, const std::string* answerUuid) {
        std::lock_guard<std::mutex> lock(mutex);
        if (answerUuid && std::find(awaited.begin(), awaited.end(), *answerUuid) != awaited.end()) return true;
        return !fullLocked(bytes);
    }

    // Queues a message that accepts() let in, stamped with the current generation. An
    // awaited answer uses up its request: a second answer to it has no such privilege.
    // (The service thread is the only one to add, so nothing can take the room between
    // the two calls.)
    void admit(std::shared_ptr<Msg> msg, size_t bytes, const std::string* answerUuid) {
        std::lock_guard<std::mutex> lock(mutex);
        if (answerUuid) {
            const auto it = std::find(awaited.begin(), awaited.end(), *answerUuid);
            if (it != awaited.end()) awaited.erase(it);
        }
        msg->setGeneration(current.load());
        queue.push_back(Received{std::move(msg), bytes});
        queuedBytes += bytes;
    }

    // ---- service thread: the pacing of what the peer made the channel lose

    // A message found the list full. True when the series of drops starts here and its
    // first line is to be written now.
    bool noteDropped(Clock::time_point now) {
        ++dropCount;
        lastDrop = now;
        if (dropSeries) return false;
        dropSeries = true;
        if (!lastDropLine || now - *lastDropLine >= PacedNote::kPeriod) {
            lastDropLine = now;
            return true;
        }
        return false;
    }

    // A message refused as malformed or too long. True when it is to be written in full.
    bool noteRefused(Clock::time_point now) { return refusals.event(now); }

    // When the next paced line is due, if any is pending.
    std::optional<Clock::time_point> notesDue() const {
        std::optional<Clock::time_point> due = refusals.due();
        if (dropSeries) {
            const Clock::time_point dropDue =
                std::max(lastDrop, lastDropLine.value_or(Clock::time_point{})) + PacedNote::kPeriod;
            if (!due || dropDue < *due) due = dropDue;
        }
        return due;
    }

    // The paced counts due now: drops of a series that has ended (a period without any),
    // and refusals counted since the last line. Each is 0 when nothing is to be written.
    struct DueCounts {
        uint64_t dropped = 0;
        uint64_t refused = 0;
    };
    DueCounts takeDueNotes(Clock::time_point now) {
        DueCounts out;
        if (dropSeries && now >= std::max(lastDrop, lastDropLine.value_or(Clock::time_point{})) + PacedNote::kPeriod) {
            out.dropped = dropCount;
            dropCount = 0;
            dropSeries = false;
            lastDropLine = now;
        }
        out.refused = refusals.take(now);
        return out;
    }

private:
    struct Received {
        std::shared_ptr<Msg> msg;
        size_t bytes;
    };

    // Under the mutex.
    std::shared_ptr<Msg> takeAt(typename std::deque<Received>::iterator it) {
        std::shared_ptr<Msg> msg = std::move(it->msg);
        queuedBytes -= it->bytes;
        queue.erase(it);
        return msg;
    }
    bool fullLocked(size_t bytes) const { return queue.size() >= kMaxCount || queuedBytes + bytes > kMaxBytes; }
    void emptyLocked() {
        queue.clear();
        queuedBytes = 0;
    }

    std::atomic<uint64_t> current{0};
    std::mutex mutex;
    std::deque<Received> queue;
    size_t queuedBytes = 0;
    std::vector<std::string> awaited;

    // Service-thread state of the paced lines.
    bool dropSeries = false;
    uint64_t dropCount = 0;
    Clock::time_point lastDrop{};
    std::optional<Clock::time_point> lastDropLine;
    PacedNote refusals;
};

}  // namespace lwsclient
}  // namespace orv
