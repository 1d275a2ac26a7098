// Muxer groups: the output of the encoder channels bound to a group is queued
// by the encoder threads and written by the group's own thread, through
// libavformat, into the descriptors the caller hands over. That thread also
// raises the group's events, with no kit lock held, so the callback may call
// back into the kit (AW_MPI_MUX_SwitchFd above all).
//
// The muxer keeps its own duplicate of every descriptor it is handed and
// closes it when it is done with that file. A channel's end is asynchronous,
// so the caller may close its descriptor (or open another file under the same
// number) while the muxer is still finishing the file: neither may reach it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
}

#include "KitCore.h"
#include "mediakit_test.h"
#include "mpi_mux.h"

namespace kit {
namespace {

// API calls and encoder threads only append commands to a group's queue, and the group's writer
// thread takes them one by one, so a channel sees exactly the units queued between its Create and
// its Destroy. The limit applies to encoded units alone: sink() drops a unit that finds this many
// commands waiting, while Create, Destroy and Event are queued regardless. The group's lock covers
// the queue, and mutex() covers the table of groups. Events are raised with neither held.
constexpr size_t kMaxQueuedUnits = 4000;
// The next file is asked for this long before the current one is full.
constexpr int64_t kAskAheadUs = 1000 * 1000;
// From this point before the maximum the encoder is asked for a key frame, and
// the next key frame starts the next file.
constexpr int64_t kCutAheadUs = 150 * 1000;

// One open file of a channel; fd is the muxer's own duplicate.
struct MuxFile {
    // A plain struct with no destructor: copying it hands ctx and fd on, and just one copy may go
    // to closeFile(). A null ctx means no file is open.
    AVFormatContext* ctx = nullptr;
    int fd = -1;
    int videoIndex = -1;
    int audioIndex = -1;
    int64_t basePts = 0;  // microseconds of the first key frame
    // Last timestamp written per stream, video at 0 and audio at 1, in the stream's own time base.
    // Starting at -1 lets the first packet have timestamp 0.
    int64_t lastDts[2] = {-1, -1};
};

// firstFd and nextFd are the muxer's own duplicates until a file takes them.
struct MuxChannel {
    MuxChannel() = default;
    MuxChannel(const MuxChannel&) = delete;
    MuxChannel& operator=(const MuxChannel&) = delete;
    // Matters for a channel that never reached the queue, such as one refused because its number
    // is taken. finishChannel() sets both descriptors to -1, so nothing is closed twice.
    ~MuxChannel() {
        if (firstFd >= 0) ::close(firstFd);
        if (nextFd >= 0) ::close(nextFd);
    }
    int32_t id = 0;
    MUX_CHN_ATTR_S attr{};
    int firstFd = -1;  // writer thread only once the channel is queued
    // Under the group's lock:
    int nextFd = -1;
    // Tells "no answer yet" from an answer of -1, which means no further file. A cut needs both
    // this flag and a descriptor of 0 or more.
    bool nextFdKnown = false;
    // Writer thread only:
    MuxFile file;
    bool started = false;  // the first key frame has been written
    bool askedNext = false;
    bool idrRequested = false;
    int64_t lastPts = 0;
};

// Unit uses source, data, pts and keyFrame; Create and Destroy use channel; Event uses eventChn
// and event. The shared pointer keeps a channel alive after it has left the group's map, until the
// writer has finished it.
struct Command {
    enum Kind { Unit, Create, Destroy, Event } kind = Unit;
    MPP_CHN_S source{};
    std::vector<uint8_t> data;
    int64_t pts = 0;
    bool keyFrame = false;
    std::shared_ptr<MuxChannel> channel;
    int32_t eventChn = 0;
    int32_t event = 0;
};

// A final event held back by the test delay. It is lost if the group stops before it is due.
struct PendingEvent {
    Clock::time_point due;
    int32_t chn;
    int32_t event;
};

struct MuxGroup {
    int32_t id = 0;
    // Set before the thread starts and not changed afterwards, so the writer reads it without the
    // lock.
    MUX_GRP_ATTR_S attr{};
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Command> queue;
    // Changes at once when a channel is created or destroyed, while active follows only when the
    // writer reaches the command. A number can therefore be in use again here while the old
    // channel of that number is still being finished.
    std::map<int32_t, std::shared_ptr<MuxChannel>> channels;  // as the caller sees them
    MPPCallbackInfo callback{};
    std::string header;
    // Gates only the intake of encoded units in sink(). Commands are handled whether the group is
    // started or not.
    bool running = false;
    bool quit = false;
    uint64_t droppedUnits = 0;
    std::vector<PendingEvent> delayed;
    std::thread thread;
    // Writer thread only:
    std::vector<std::shared_ptr<MuxChannel>> active;
};

struct MuxTestState {
    std::mutex mu;
    // Atomic because the writer loop reads it under the group's lock, without taking mu.
    std::atomic<bool> holdWriters{false};
    int finalEventDelayMs = 0;
    bool dropFinalEvent = false;
    uint64_t cuts = 0;
};

// Allocated once and never freed, so a writer thread still running at process exit can read it.
MuxTestState& testState() {
    static MuxTestState* s = new MuxTestState;
    return *s;
}

// Never destroyed: a group still held by its owner during static destruction (the
// daemon's control object, made before the first group) must not lose its last other
// reference to the group's own thread, which cannot join itself.
std::shared_ptr<MuxGroup>& groupSlot(int grp) {
    static auto* groups = new std::shared_ptr<MuxGroup>[MUX_MAX_GRPS];
    return groups[grp];
}

bool validGroup(int grp) { return grp >= 0 && grp < MUX_MAX_GRPS; }

// Call with mutex() held. The returned pointer keeps the group alive after the lock is released,
// even if another thread destroys the group meanwhile.
std::shared_ptr<MuxGroup> lookup(int grp) {
    if (!validGroup(grp)) return nullptr;
    return groupSlot(grp);
}

// The encoder channel (of a module) bound to the group, -1 when none.
int boundChannel(int module, int grp, int maxChannels) {
    for (int c = 0; c < maxChannels; ++c) {
        MPP_CHN_S dst{};
        if (boundDestination(MPP_CHN_S{module, 0, c}, &dst) && dst.mModId == MOD_ID_MUX && dst.mChnId == grp)
            return c;
    }
    return -1;
}

// Write callback of libavformat. A write may take only part of the buffer, so it loops until
// everything is out, and a call interrupted by a signal is repeated. It returns the full size or a
// negative AVERROR.
int writeToFd(void* opaque, uint8_t* buf, int size) {
    const int fd = *static_cast<int*>(opaque);
    int done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, buf + done, size_t(size - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return AVERROR(errno ? errno : EIO);
        done += int(n);
    }
    return size;
}

int64_t seekFd(void* opaque, int64_t offset, int whence) {
    const int fd = *static_cast<int*>(opaque);
    // libavformat asks for the file size through the seek callback; this must not move the file
    // position.
    if (whence == AVSEEK_SIZE) {
        struct stat st {};
        return fstat(fd, &st) == 0 ? int64_t(st.st_size) : AVERROR(errno);
    }
    // AVSEEK_FORCE is a hint libavformat may add to whence. lseek() does not know it, so it is
    // masked out.
    off_t r = ::lseek(fd, off_t(offset), whence & ~AVSEEK_FORCE);
    return r < 0 ? AVERROR(errno) : int64_t(r);
}

// AV_CODEC_ID_NONE has two readers: openFile() then adds no audio stream, and AW_MPI_MUX_CreateGrp
// refuses a nonzero type that maps to it.
AVCodecID audioCodec(int32_t type) {
    switch (type) {
        case PT_AAC: return AV_CODEC_ID_AAC;
        case PT_G711A: return AV_CODEC_ID_PCM_ALAW;
        case PT_LPCM: return AV_CODEC_ID_PCM_S16LE;
        case PT_MP3: return AV_CODEC_ID_MP3;
        default: return AV_CODEC_ID_NONE;
    }
}

// The header starts with twelve set bits. The lowest bit of the second byte is set when there is
// no checksum, which gives 7 bytes, otherwise 9. Zero means no ADTS header was found, and the
// caller then leaves the data as it is.
size_t adtsHeaderLength(const uint8_t* d, size_t n) {
    if (n < 7 || d[0] != 0xFF || (d[1] & 0xF0) != 0xF0) return 0;
    return (d[1] & 0x01) ? 7 : 9;
}

// AudioSpecificConfig of AAC-LC for MP4 files (ADTS carries it in-band).
std::vector<uint8_t> aacConfig(int sampleRate, int channels) {
    static const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
    // A rate missing from the table falls back to index 11, which is 8000 Hz.
    int index = 11;
    for (int i = 0; i < 13; ++i)
        if (rates[i] == sampleRate) index = i;
    // Five bits of object type (2 is AAC-LC), four of rate index, four of channel count. 16000 Hz
    // mono has index 8: 4096 + 1024 + 8 = 5128 = 0x1408, stored as the bytes 0x14 and 0x08.
    const int v = (2 << 11) | (index << 7) | ((channels & 0xF) << 3);
    return {uint8_t(v >> 8), uint8_t(v & 0xFF)};
}

// The order matters: the trailer and the flush still write through the I/O context and its
// descriptor, so those go afterwards. The buffer is freed through io->buffer because libavformat
// may have replaced the one it was given. The final reset makes a second call do nothing. With
// finish false no trailer is written, which is needed when the header never succeeded.
void closeFile(MuxFile& f, bool finish) {
    if (!f.ctx) return;
    if (finish) av_write_trailer(f.ctx);
    AVIOContext* io = f.ctx->pb;
    if (io) {
        avio_flush(io);
        av_freep(&io->opaque);
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
    avformat_free_context(f.ctx);
    if (f.fd >= 0) ::close(f.fd);
    f = MuxFile{};
}

// A channel leaves the writer: its file is completed and every descriptor it
// still holds is closed.
void finishChannel(MuxGroup& g, MuxChannel& ch) {
    closeFile(ch.file, true);
    if (ch.firstFd >= 0) ::close(ch.firstFd);
    ch.firstFd = -1;
    std::lock_guard<std::mutex> lk(g.mu);
    if (ch.nextFd >= 0) ::close(ch.nextFd);
    ch.nextFd = -1;
    ch.nextFdKnown = false;
}

// The muxer's own duplicate of a caller's descriptor, -1 when it cannot be made.
int ownCopy(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

// On success the new file owns fd and the caller must forget its copy. On failure fd stays open
// and stays with the caller, and out is untouched. The streams follow the group's attributes,
// while the container follows the channel's.
bool openFile(MuxGroup& g, MuxChannel& ch, int fd, int64_t basePts, MuxFile& out) {
    const bool ts = ch.attr.mediaFileFormat == MEDIA_FILE_FORMAT_TS;
    AVFormatContext* ctx = nullptr;
    if (avformat_alloc_output_context2(&ctx, nullptr, ts ? "mpegts" : "mp4", nullptr) < 0 || !ctx) return false;
    const int bufSize = 64 * 1024;
    auto* buffer = static_cast<uint8_t*>(av_malloc(bufSize));
    // The callbacks get the descriptor through a heap integer rather than a pointer into MuxFile,
    // since that struct is copied when openFile() returns and again at a cut.
    auto* opaque = static_cast<int*>(av_malloc(sizeof(int)));
    *opaque = fd;
    // MP4 needs seeking because sizes and offsets are filled in after the media data. A transport
    // stream is written straight through, so it gets no seek callback.
    ctx->pb = avio_alloc_context(buffer, bufSize, 1, opaque, nullptr, writeToFd, ts ? nullptr : seekFd);
    ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
    MuxFile f;
    f.ctx = ctx;
    f.fd = fd;
    f.basePts = basePts;
    if (g.attr.videoEncodeType == PT_H265) {
        AVStream* s = avformat_new_stream(ctx, nullptr);
        // Only a request: avformat_write_header() may pick another time base, which is why
        // writeUnit() rescales with the stream's value.
        s->time_base = AVRational{1, 1000000};
        s->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
        s->codecpar->codec_id = AV_CODEC_ID_HEVC;
        s->codecpar->width = g.attr.videoWidth;
        s->codecpar->height = g.attr.videoHeight;
        // The rate is given in thousandths of a frame per second, so 25000 becomes 25000/1000 =
        // 25.
        if (g.attr.videoFrameRate > 0) s->avg_frame_rate = AVRational{g.attr.videoFrameRate, 1000};
        if (!g.header.empty()) {
            // libavformat frees extradata with the context, so it must come from its own
            // allocator, with the zeroed padding its parsers may read past the end.
            s->codecpar->extradata = static_cast<uint8_t*>(av_mallocz(g.header.size() + AV_INPUT_BUFFER_PADDING_SIZE));
            std::memcpy(s->codecpar->extradata, g.header.data(), g.header.size());
            s->codecpar->extradata_size = int(g.header.size());
        }
        f.videoIndex = s->index;
    }
    const AVCodecID ac = audioCodec(g.attr.audioEncodeType);
    if (ac != AV_CODEC_ID_NONE) {
        AVStream* s = avformat_new_stream(ctx, nullptr);
        s->time_base = AVRational{1, 1000000};
        s->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
        s->codecpar->codec_id = ac;
        s->codecpar->sample_rate = g.attr.audioSampleRate;
        av_channel_layout_default(&s->codecpar->ch_layout, std::max(1, g.attr.audioChannels));
        if (ac == AV_CODEC_ID_PCM_ALAW) {
            s->codecpar->bits_per_coded_sample = 8;
            s->codecpar->block_align = std::max(1, g.attr.audioChannels);
        } else if (ac == AV_CODEC_ID_PCM_S16LE) {
            s->codecpar->bits_per_coded_sample = 16;
            s->codecpar->block_align = 2 * std::max(1, g.attr.audioChannels);
        }
        if (ac == AV_CODEC_ID_AAC && !ts) {
            std::vector<uint8_t> asc = aacConfig(g.attr.audioSampleRate, g.attr.audioChannels);
            s->codecpar->extradata = static_cast<uint8_t*>(av_mallocz(asc.size() + AV_INPUT_BUFFER_PADDING_SIZE));
            std::memcpy(s->codecpar->extradata, asc.data(), asc.size());
            s->codecpar->extradata_size = int(asc.size());
        }
        f.audioIndex = s->index;
    }
    if (avformat_write_header(ctx, nullptr) < 0) {
        f.fd = -1;  // still the caller's: a later key frame tries it again
        closeFile(f, false);
        note("MUX: cannot start a file (codec not supported by the container?)");
        return false;
    }
    out = f;
    return true;
}

// Drops the unit silently when the file has no stream of that kind. header may be empty, in which
// case key frames are written as they came.
void writeUnit(MuxFile& f, bool video, const Command& u, const std::string& header) {
    const int index = video ? f.videoIndex : f.audioIndex;
    if (index < 0 || !f.ctx) return;
    std::vector<uint8_t> bytes;
    const uint8_t* data = u.data.data();
    size_t size = u.data.size();
    if (video && u.keyFrame && !header.empty()) {
        // Key frames carry their parameter sets, so every file (and every
        // point a reader joins a stream) decodes on its own.
        size_t p = (size > 3 && data[2] == 1) ? 3 : 4;
        // An Annex-B unit starts with 00 00 01 or 00 00 00 01, so the first NAL header is at
        // offset 3 or 4. The HEVC type is the six bits below the top one: 0x40 gives 32, a VPS,
        // meaning the encoder has already put the parameter sets in front.
        const bool hasVps = size > p && ((data[p] >> 1) & 0x3F) == 32;
        if (!hasVps) {
            bytes.reserve(header.size() + size);
            bytes.insert(bytes.end(), header.begin(), header.end());
            bytes.insert(bytes.end(), data, data + size);
            data = bytes.data();
            size = bytes.size();
        }
    }
    // MP4 describes AAC in the stream's extradata and wants bare frames, so the ADTS header is cut
    // off. A transport stream keeps it.
    if (!video && f.ctx->streams[index]->codecpar->codec_id == AV_CODEC_ID_AAC &&
        f.ctx->oformat && std::strcmp(f.ctx->oformat->name, "mpegts") != 0) {
        const size_t h = adtsHeaderLength(data, size);
        data += h;
        size -= h;
    }
    if (size == 0) return;
    AVStream* s = f.ctx->streams[index];
    // Times count from the file's first unit. In a transport stream, with its 90 kHz clock, a unit
    // 40000 microseconds after basePts gets 3600.
    int64_t ts = av_rescale_q(u.pts - f.basePts, AVRational{1, 1000000}, s->time_base);
    // Timestamps must rise strictly within a stream or libavformat refuses the packet. Two units
    // that both map to 3600 are written as 3600 and 3601.
    if (ts <= f.lastDts[video ? 0 : 1]) ts = f.lastDts[video ? 0 : 1] + 1;
    f.lastDts[video ? 0 : 1] = ts;
    AVPacket* pkt = av_packet_alloc();
    pkt->data = const_cast<uint8_t*>(data);
    pkt->size = int(size);
    pkt->stream_index = index;
    pkt->pts = pkt->dts = ts;
    if (video && u.keyFrame) pkt->flags |= AV_PKT_FLAG_KEY;
    if (!video) pkt->flags |= AV_PKT_FLAG_KEY;
    // The packet only points at the data and has no reference count, so libavformat makes its own
    // copy if it has to keep the packet for interleaving. That lets bytes and the command be
    // released right after.
    av_interleaved_write_frame(f.ctx, pkt);
    av_packet_free(&pkt);
}

// The callback is copied under the lock and called without it, because it may call functions that
// take the same lock. The source names the group; the channel number is passed by pointer and is
// valid only during the call.
void raiseEvent(MuxGroup& g, int32_t chn, int32_t event) {
    MPPCallbackInfo cb;
    {
        std::lock_guard<std::mutex> lk(g.mu);
        cb = g.callback;
    }
    if (!cb.callback) return;
    MPP_CHN_S source{MOD_ID_MUX, 0, g.id};
    int32_t data = chn;
    cb.callback(cb.cookie, &source, event, &data);
}

// The last report of a channel, as the test controls want it.
void raiseFinal(MuxGroup& g, int32_t chn) {
    int delayMs;
    bool drop;
    {
        MuxTestState& t = testState();
        std::lock_guard<std::mutex> lk(t.mu);
        delayMs = t.finalEventDelayMs;
        drop = t.dropFinalEvent;
    }
    if (drop) return;
    if (delayMs > 0) {
        std::lock_guard<std::mutex> lk(g.mu);
        // No wake-up is needed: this runs on the writer thread, which works out its next deadline
        // from this list before it waits again.
        g.delayed.push_back(PendingEvent{Clock::now() + std::chrono::milliseconds(delayMs), chn, MPP_EVENT_RECORD_DONE});
        return;
    }
    raiseEvent(g, chn, MPP_EVENT_RECORD_DONE);
}

// Hands one unit to each active channel, opening and cutting files on the way. For a maximum of
// 60000 ms the next descriptor is asked for at 59.0 s, a key frame at 59.85 s, and the first key
// frame after that starts the new file. Without a next descriptor the current file simply grows
// on.
void handleUnit(MuxGroup& g, const Command& u) {
    const bool video = u.source.mModId == MOD_ID_VENC;
    const bool hasVideo = g.attr.videoEncodeType == PT_H265;
    // Files start and are cut at video key frames (at any audio frame in a
    // group without video).
    const bool cutPoint = hasVideo ? (video && u.keyFrame) : !video;
    // In a group with video, audio never asks for a descriptor or cuts; it goes to whichever file
    // is open.
    const bool drives = hasVideo ? video : true;
    std::string header;
    {
        std::lock_guard<std::mutex> lk(g.mu);
        header = g.header;
    }
    if (hasVideo && header.empty() && video) header = vencHeader(u.source.mChnId);
    for (const auto& chp : g.active) {
        MuxChannel& ch = *chp;
        if (!ch.started) {
            if (!cutPoint) continue;
            // After a failure the channel stays unstarted with its descriptor, and the next cut
            // point tries again.
            if (!openFile(g, ch, ch.firstFd, u.pts, ch.file)) continue;
            ch.firstFd = -1;  // the file holds it now
            ch.started = true;
        }
        // The duration is in milliseconds, timestamps in microseconds. Zero means no limit, so the
        // file ends only with its channel or group.
        const int64_t maxUs = ch.attr.maxFileDuration * 1000;
        if (drives && maxUs > 0) {
            const int64_t rel = u.pts - ch.file.basePts;
            int nextFd = -1;
            bool known;
            {
                std::lock_guard<std::mutex> lk(g.mu);
                known = ch.nextFdKnown;
                nextFd = ch.nextFd;
            }
            if (known && nextFd >= 0 && rel >= maxUs - kCutAheadUs) {
                if (cutPoint) {
                    MuxFile next;
                    // The new file is opened before the old one is closed. If that fails, the unit
                    // goes into the current file below and the cut is tried again at the next cut
                    // point.
                    if (openFile(g, ch, nextFd, u.pts, next)) {
                        closeFile(ch.file, true);
                        ch.file = next;
                        {
                            std::lock_guard<std::mutex> lk(g.mu);
                            // Cleared before the event is raised: the callback may call
                            // AW_MPI_MUX_SwitchFd at once, and clearing later would wipe out the
                            // descriptor it just handed over.
                            ch.nextFd = -1;
                            ch.nextFdKnown = false;
                        }
                        ch.askedNext = false;
                        ch.idrRequested = false;
                        {
                            MuxTestState& t = testState();
                            std::lock_guard<std::mutex> lk(t.mu);
                            ++t.cuts;
                        }
                        // The key frame that causes the cut goes only into the new file. The
                        // finished file is reported after its trailer is written and its
                        // descriptor closed.
                        writeUnit(ch.file, video, u, header);
                        raiseEvent(g, ch.id, MPP_EVENT_RECORD_DONE);
                        continue;
                    }
                } else if (!ch.idrRequested && video) {
                    vencRequestIdr(u.source.mChnId);
                    ch.idrRequested = true;
                }
            }
            writeUnit(ch.file, video, u, header);
            // Asked once per file, since only a cut resets askedNext. With a maximum of one second
            // or less, the first unit already asks.
            if (!ch.askedNext && rel >= maxUs - kAskAheadUs) {
                ch.askedNext = true;
                raiseEvent(g, ch.id, MPP_EVENT_NEED_NEXT_FD);
            }
            continue;
        }
        // Audio from before the file's first picture has no place in it.
        if (u.pts < ch.file.basePts) continue;
        writeUnit(ch.file, video, u, header);
    }
}

// Takes the group by value, so the thread's own reference keeps it alive even when it is destroyed
// from a callback.
void groupLoop(std::shared_ptr<MuxGroup> gp) {
    nameKitThread("kit mux");
    MuxGroup& g = *gp;
    for (;;) {
        Command c;
        std::vector<PendingEvent> due;
        {
            std::unique_lock<std::mutex> lk(g.mu);
            // Waits at most 100 ms, less if a delayed event is due sooner. This also picks up a
            // cleared holdWriters that came without a notification.
            auto nextDue = Clock::now() + std::chrono::milliseconds(100);
            for (const auto& e : g.delayed) nextDue = std::min(nextDue, e.due);
            g.cv.wait_until(lk, nextDue, [&] { return g.quit || (!g.queue.empty() && !testState().holdWriters); });
            // Checked before the queue, so units still waiting when the group stops are discarded.
            if (g.quit) break;
            const auto now = Clock::now();
            for (auto it = g.delayed.begin(); it != g.delayed.end();) {
                if (it->due <= now) {
                    due.push_back(*it);
                    it = g.delayed.erase(it);
                } else {
                    ++it;
                }
            }
            if (!g.queue.empty() && !testState().holdWriters) {
                c = std::move(g.queue.front());
                g.queue.pop_front();
            } else {
                // Woken with nothing to take: an event number of 0 makes the switch below do
                // nothing.
                c.kind = Command::Event;
                c.event = 0;
            }
        }
        for (const auto& e : due) raiseEvent(g, e.chn, e.event);
        switch (c.kind) {
            case Command::Unit:
                handleUnit(g, c);
                break;
            case Command::Create:
                g.active.push_back(c.channel);
                break;
            case Command::Destroy: {
                // Searched by pointer, not by number, because a new channel may already carry the
                // same number.
                auto it = std::find(g.active.begin(), g.active.end(), c.channel);
                if (it != g.active.end()) g.active.erase(it);
                finishChannel(g, *c.channel);
                raiseFinal(g, c.channel->id);
                break;
            }
            case Command::Event:
                if (c.event != 0) raiseEvent(g, c.eventChn, c.event);
                break;
        }
    }
    // The group goes: files are completed, nobody is told any more.
    for (auto& ch : g.active) finishChannel(g, *ch);
    g.active.clear();
    std::deque<Command> left;
    {
        std::lock_guard<std::mutex> lk(g.mu);
        left.swap(g.queue);
    }
    // Channels whose Create or Destroy was never handled still hold descriptors. No final event is
    // raised for them.
    for (auto& c : left)
        if (c.kind == Command::Destroy || c.kind == Command::Create) finishChannel(g, *c.channel);
}

void push(MuxGroup& g, Command c) {
    std::lock_guard<std::mutex> lk(g.mu);
    g.queue.push_back(std::move(c));
    g.cv.notify_all();
}

// Called on encoder threads, no kit lock held.
void sink(const EncodedUnit& u) {
    std::shared_ptr<MuxGroup> g;
    {
        std::lock_guard<std::mutex> lk(mutex());
        g = lookup(u.destination.mChnId);
    }
    if (!g) return;
    std::lock_guard<std::mutex> lk(g->mu);
    if (!g->running || g->quit) return;
    if (g->queue.size() >= kMaxQueuedUnits) {
        ++g->droppedUnits;
        return;
    }
    Command c;
    c.kind = Command::Unit;
    c.source = u.source;
    c.data.assign(u.data, u.data + u.size);
    c.pts = int64_t(u.pts);
    c.keyFrame = u.keyFrame;
    g->queue.push_back(std::move(c));
    g->cv.notify_all();
}

// Call with neither mutex() nor the group's lock held: the thread being joined may be inside a
// callback that needs them. It returns after the files are complete, except when called from the
// group's own thread.
void stopGroup(const std::shared_ptr<MuxGroup>& g) {
    {
        std::lock_guard<std::mutex> lk(g->mu);
        g->quit = true;
        g->running = false;
    }
    g->cv.notify_all();
    if (!g->thread.joinable()) return;
    if (g->thread.get_id() == std::this_thread::get_id())
        g->thread.detach();  // destroyed from its own callback: it ends after the callback returns
    else
        g->thread.join();
}

std::string chnAttrText(int grp, int chn, const MUX_CHN_ATTR_S* a, int fd) {
    if (!a) return args({grp, chn}) + ",null," + std::to_string(fd);
    return args({grp, chn, a->muxChnId, a->mediaFileFormat, (long long)a->maxFileDuration, a->writeMode, fd});
}

}  // namespace

// Groups are taken out of the table under the lock and stopped outside it, so callbacks still
// running can take mutex().
void muxTeardownAll() {
    std::vector<std::shared_ptr<MuxGroup>> all;
    {
        std::lock_guard<std::mutex> lk(mutex());
        for (int i = 0; i < MUX_MAX_GRPS; ++i) {
            if (groupSlot(i)) all.push_back(std::move(groupSlot(i)));
            groupSlot(i).reset();
        }
    }
    for (auto& g : all) stopGroup(g);
}

void muxResetTestState() {
    MuxTestState& t = testState();
    std::lock_guard<std::mutex> lk(t.mu);
    t.finalEventDelayMs = 0;
    t.dropFinalEvent = false;
    t.cuts = 0;
    t.holdWriters = false;
}

}  // namespace kit

using namespace kit;

// Declares g in the calling function and returns from that function on a bad or unused number.
// mutex() is released again before the caller takes the group's own lock.
#define MUX_GET(grp, g)                                       \
    std::shared_ptr<MuxGroup> g;                              \
    {                                                         \
        std::lock_guard<std::mutex> lk_(mutex());             \
        if (!validGroup(grp)) return err(MOD_ID_MUX, EN_ERR_INVALID_DEVID); \
        g = lookup(grp);                                      \
        if (!g) return err(MOD_ID_MUX, EN_ERR_UNEXIST);       \
    }

extern "C" ERRORTYPE AW_MPI_MUX_CreateGrp(int grp, const MUX_GRP_ATTR_S* pAttr) {
    KIT_ENTER("AW_MPI_MUX_CreateGrp",
              pAttr ? args({grp, pAttr->videoWidth, pAttr->videoHeight, pAttr->videoFrameRate, pAttr->videoEncodeType,
                            pAttr->audioChannels, pAttr->audioSampleRate, pAttr->audioEncodeType})
                    : args({grp}) + ",null");
    if (!pAttr) return err(MOD_ID_MUX, EN_ERR_NULL_PTR);
    if (!validGroup(grp)) return err(MOD_ID_MUX, EN_ERR_INVALID_DEVID);
    if (pAttr->videoEncodeType != 0 && pAttr->videoEncodeType != PT_H265) return err(MOD_ID_MUX, EN_ERR_NOT_SUPPORT);
    if (pAttr->audioEncodeType != 0 && audioCodec(pAttr->audioEncodeType) == AV_CODEC_ID_NONE)
        return err(MOD_ID_MUX, EN_ERR_NOT_SUPPORT);
    // Installed once per process and before mutex() is taken. It serves all groups, since sink()
    // finds the group from the unit's destination.
    static std::once_flag sinkOnce;
    std::call_once(sinkOnce, [] { setBoundSink(MOD_ID_MUX, sink); });
    std::lock_guard<std::mutex> lk(mutex());
    if (!systemReady()) return err(MOD_ID_MUX, EN_ERR_SYS_NOTREADY);
    if (groupSlot(grp)) return err(MOD_ID_MUX, EN_ERR_EXIST);
    auto g = std::make_shared<MuxGroup>();
    g->id = grp;
    g->attr = *pAttr;
    g->thread = std::thread(groupLoop, g);
    groupSlot(grp) = g;
    return SUCCESS;
}

extern "C" ERRORTYPE AW_MPI_MUX_DestroyGrpEx(int grp, int flag) {
    KIT_ENTER("AW_MPI_MUX_DestroyGrpEx", args({grp, flag}));
    std::shared_ptr<MuxGroup> g;
    {
        std::lock_guard<std::mutex> lk(mutex());
        if (!validGroup(grp)) return err(MOD_ID_MUX, EN_ERR_INVALID_DEVID);
        // The number is free for a new group from here on, while the old one may still be
        // completing its files.
        g = std::move(groupSlot(grp));
        groupSlot(grp).reset();
        if (!g) return err(MOD_ID_MUX, EN_ERR_UNEXIST);
    }
    stopGroup(g);
    return SUCCESS;
}

extern "C" ERRORTYPE AW_MPI_MUX_RegisterCallback(int grp, const MPPCallbackInfo* pCallback) {
    KIT_ENTER("AW_MPI_MUX_RegisterCallback", args({grp}));
    MUX_GET(grp, g);
    if (!pCallback) return err(MOD_ID_MUX, EN_ERR_NULL_PTR);
    std::lock_guard<std::mutex> lk(g->mu);
    g->callback = *pCallback;
    return SUCCESS;
}

extern "C" ERRORTYPE AW_MPI_MUX_SetH264SpsPpsInfo(int grp, const VencHeaderData* pHeader) {
    KIT_ENTER("AW_MPI_MUX_SetH264SpsPpsInfo", args({grp, pHeader ? (long long)pHeader->nLength : -1}));
    MUX_GET(grp, g);
    if (!pHeader || (!pHeader->pBuffer && pHeader->nLength)) return err(MOD_ID_MUX, EN_ERR_NULL_PTR);
    std::lock_guard<std::mutex> lk(g->mu);
    // Copied, so the caller may free its buffer. Key frames written from now on use the new
    // header.
    g->header.assign(reinterpret_cast<const char*>(pHeader->pBuffer), pHeader->nLength);
    return SUCCESS;
}

extern "C" ERRORTYPE AW_MPI_MUX_StartGrp(int grp) {
    KIT_ENTER("AW_MPI_MUX_StartGrp", args({grp}));
    MUX_GET(grp, g);
    std::lock_guard<std::mutex> lk(g->mu);
    if (g->running) return err(MOD_ID_MUX, EN_ERR_BUSY);
    g->running = true;
    return SUCCESS;
}

extern "C" ERRORTYPE AW_MPI_MUX_StopGrp(int grp) {
    KIT_ENTER("AW_MPI_MUX_StopGrp", args({grp}));
    MUX_GET(grp, g);
    std::lock_guard<std::mutex> lk(g->mu);
    if (!g->running) return err(MOD_ID_MUX, EN_ERR_NOT_PERM);
    // Files stay open and commands already queued are still carried out; only new units are
    // refused until the group is started again.
    g->running = false;
    return SUCCESS;
}

extern "C" ERRORTYPE AW_MPI_MUX_CreateChn(int grp, int chn, const MUX_CHN_ATTR_S* pAttr, int fd) {
    KIT_ENTER("AW_MPI_MUX_CreateChn", chnAttrText(grp, chn, pAttr, fd));
    MUX_GET(grp, g);
    if (!pAttr) return err(MOD_ID_MUX, EN_ERR_NULL_PTR);
    if (chn < 0 || chn >= MUX_MAX_CHNS) return err(MOD_ID_MUX, EN_ERR_INVALID_CHNID);
    // F_GETFL changes nothing and fails on a number that is not an open descriptor.
    if (fd < 0 || fcntl(fd, F_GETFL) < 0) return err(MOD_ID_MUX, EN_ERR_ILLEGAL_PARAM);
    if (pAttr->mediaFileFormat != MEDIA_FILE_FORMAT_MP4 && pAttr->mediaFileFormat != MEDIA_FILE_FORMAT_TS)
        return err(MOD_ID_MUX, EN_ERR_ILLEGAL_PARAM);
    if (pAttr->maxFileDuration < 0) return err(MOD_ID_MUX, EN_ERR_ILLEGAL_PARAM);
    auto ch = std::make_shared<MuxChannel>();
    ch->id = chn;
    ch->attr = *pAttr;
    ch->firstFd = ownCopy(fd);
    if (ch->firstFd < 0) return err(MOD_ID_MUX, EN_ERR_NOMEM);
    {
        std::lock_guard<std::mutex> lk(g->mu);
        if (g->channels.count(chn)) return err(MOD_ID_MUX, EN_ERR_EXIST);
        g->channels[chn] = ch;
        Command c;
        c.kind = Command::Create;
        c.channel = ch;
        g->queue.push_back(std::move(c));
        g->cv.notify_all();
    }
    // A file starts with a key frame: ask the bound encoder for one now.
    int venc;
    {
        std::lock_guard<std::mutex> lk(mutex());
        venc = boundChannel(MOD_ID_VENC, grp, VENC_MAX_CHNS);
    }
    // Asked only after the Create command is queued. A key frame that came earlier would stand
    // before it in the queue, and the channel would miss it and wait for the next one.
    if (venc >= 0) vencRequestIdr(venc);
    return SUCCESS;
}

extern "C" ERRORTYPE AW_MPI_MUX_SwitchFd(int grp, int chn, int fd, int eventChn) {
    KIT_ENTER("AW_MPI_MUX_SwitchFd", args({grp, chn, fd, eventChn}));
    MUX_GET(grp, g);
    std::lock_guard<std::mutex> lk(g->mu);
    auto it = g->channels.find(chn);
    if (it == g->channels.end()) return err(MOD_ID_MUX, EN_ERR_UNEXIST);
    if (fd >= 0 && fcntl(fd, F_GETFL) < 0) return err(MOD_ID_MUX, EN_ERR_ILLEGAL_PARAM);
    // Duplicated before the old value is touched, so a failure leaves an earlier descriptor in
    // place. A negative fd is a valid answer that withdraws it and means no next file.
    const int own = fd < 0 ? -1 : ownCopy(fd);
    if (fd >= 0 && own < 0) return err(MOD_ID_MUX, EN_ERR_NOMEM);
    MuxChannel& ch = *it->second;
    if (ch.nextFd >= 0) ::close(ch.nextFd);  // handed earlier and never used
    ch.nextFd = own;
    ch.nextFdKnown = true;
    return SUCCESS;
}

extern "C" ERRORTYPE AW_MPI_MUX_DestroyChnEx(int grp, int chn, int flag) {
    KIT_ENTER("AW_MPI_MUX_DestroyChnEx", args({grp, chn, flag}));
    MUX_GET(grp, g);
    std::lock_guard<std::mutex> lk(g->mu);
    auto it = g->channels.find(chn);
    if (it == g->channels.end()) return err(MOD_ID_MUX, EN_ERR_UNEXIST);
    Command c;
    c.kind = Command::Destroy;
    c.channel = it->second;
    // From here the number can be created again. Units queued earlier still reach the old file,
    // because its Destroy stands behind them in the queue.
    g->channels.erase(it);
    g->queue.push_back(std::move(c));
    g->cv.notify_all();
    return SUCCESS;
}

namespace mediakit_test {

void setMuxFinalEventDelay(int milliseconds) {
    MuxTestState& t = testState();
    std::lock_guard<std::mutex> lk(t.mu);
    t.finalEventDelayMs = milliseconds;
}

void setMuxFinalEventDropped(bool dropped) {
    MuxTestState& t = testState();
    std::lock_guard<std::mutex> lk(t.mu);
    t.dropFinalEvent = dropped;
}

// Goes through the queue, so the callback runs on the writer thread after everything queued before
// it. The channel need not exist, and an event of 0 is not raised.
bool raiseMuxEvent(int grp, int32_t chnId, int32_t event) {
    std::shared_ptr<MuxGroup> g;
    {
        std::lock_guard<std::mutex> lk(mutex());
        g = lookup(grp);
    }
    if (!g) return false;
    Command c;
    c.kind = Command::Event;
    c.eventChn = chnId;
    c.event = event;
    push(*g, std::move(c));
    return true;
}

// Holding lets a command already in progress finish, and delayed events still go out. Releasing
// notifies each group so that it resumes without waiting for its timeout.
void holdMuxWriters(bool held) {
    testState().holdWriters = held;
    if (held) return;
    std::vector<std::shared_ptr<MuxGroup>> all;
    {
        std::lock_guard<std::mutex> lk(mutex());
        for (int i = 0; i < MUX_MAX_GRPS; ++i)
            if (groupSlot(i)) all.push_back(groupSlot(i));
    }
    for (auto& g : all) {
        std::lock_guard<std::mutex> lk(g->mu);
        g->cv.notify_all();
    }
}

// Does not count the command the writer is working on. An unknown group gives 0, the same as an
// empty queue.
size_t muxQueuedCommands(int grp) {
    std::shared_ptr<MuxGroup> g;
    {
        std::lock_guard<std::mutex> lk(mutex());
        g = lookup(grp);
    }
    if (!g) return 0;
    std::lock_guard<std::mutex> lk(g->mu);
    return g->queue.size();
}

// Counts the cuts of all groups together since the last muxResetTestState().
uint64_t muxCuts() {
    MuxTestState& t = testState();
    std::lock_guard<std::mutex> lk(t.mu);
    return t.cuts;
}

}  // namespace mediakit_test
