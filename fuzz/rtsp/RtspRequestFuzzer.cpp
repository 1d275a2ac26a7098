// Feeds arbitrary bytes, cut into arbitrary pieces, to the request parser and to the
// receive path of a real RTSP connection.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "EpollIoScheduler.h"
#include "HevcTrackSource.h"
#include "IoLoopPool.h"
#include "PcmaTrackSource.h"
#include "RtspControlConnection.h"
#include "RtspServerMessage.h"
#include "StreamSession.h"
#include "StreamingServer.h"

namespace {

// One server with the session "ch0", holding an HEVC and a PCMA source, shared by every input of
// the process. The pool comes before the server because members are built in the order of
// declaration and the server needs it. The separate loop is turned by hand with runOnce.
struct World {
    IoLoopPool pool{1};
    std::shared_ptr<StreamingServer> server = StreamingServer::create(pool);
    std::shared_ptr<EpollIoScheduler> loop = std::make_shared<EpollIoScheduler>(0);
    World() {
        auto session = StreamSession::create("ch0");
        session->addSource(0, HevcTrackSource::create());
        session->addSource(1, PcmaTrackSource::create());
        server->addSession(session);
    }
};

void fuzzParser(const uint8_t* data, size_t size, size_t piece) {
    RtspServerMessage message;
    BufferedReader reader;
    uint8_t reply[4096];
    size_t offset = 0;
    while (offset < size) {
        size_t n = std::min(piece, size - offset);
        offset += reader.append(data + offset, n);
        // At most 64 passes for each piece, so a parser that keeps leaving bytes behind cannot
        // hold the run here.
        for (int guard = 0; guard < 64 && reader.readableBytes() > 0; ++guard) {
            const size_t before = reader.readableBytes();
            if (message.parse(reader) == 0) return;
            if (message.method() == RtspMethod::Rtcp) {
                // Takes up to four bytes out by hand, so the next pass sees different data.
                reader.retrieve(std::min<size_t>(reader.readableBytes(), 4));
            } else if (message.state() == RtspParseState::Complete) {
                // The builders get whatever values the request yielded; the replies themselves are
                // discarded.
                message.buildOptionsReply(reply, sizeof(reply));
                message.buildDescribeReply(reply, sizeof(reply), message.getUrlSuffix());
                message.buildSetupTcpReply(reply, sizeof(reply), message.getRtpChannel(), message.getRtcpChannel(), 1);
                message.buildSetupUdpReply(reply, sizeof(reply), message.getRtpPort(), message.getRtcpPort(), 2, 3, 1);
                message.buildPlayReply(reply, sizeof(reply), 1, message.getUrl());
                message.reset();
            } else if (reader.readableBytes() == before) {
                // Nothing was consumed and the request is incomplete, so only another piece can
                // help.
                break;
            }
        }
        if (reader.readableBytes() > 2048) reader.retrieveAll();
    }
}

void fuzzConnection(World& world, const uint8_t* data, size_t size, size_t piece) {
    int sv[2];
    // Both ends must be non-blocking: one thread plays client and server, and a blocking call
    // would wait for itself.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0) return;
    auto connection = SocketConnection::create<RtspControlConnection>(world.server, world.loop, sv[0]);
    uint8_t sink[65536];
    size_t offset = 0;
    while (offset < size && !connection->isClosed()) {
        ssize_t n = ::send(sv[1], data + offset, std::min(piece, size - offset), MSG_NOSIGNAL);
        if (n > 0) offset += static_cast<size_t>(n);
        connection->onRead();
        // Empties the replies, so a full socket buffer does not stall the connection's writes.
        while (::recv(sv[1], sink, sizeof(sink), 0) > 0) {
        }
        if (n <= 0 && offset < size) break;
    }
    for (int i = 0; i < 4 && !connection->isClosed(); ++i) connection->onRead();
    world.loop->runOnce(0);
    // Close first, then turn the loop so that work queued by the close can run, and only then drop
    // the reference. Only the client end is closed by hand below.
    connection->closeNow();
    world.loop->runOnce(0);
    connection.reset();
    ::close(sv[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World* world = new World();
    if (size == 0) return 0;
    // The first byte picks the piece size and is not fed on: 0 gives 1, 65 gives 38, and 63 gives
    // the largest, 2332.
    const size_t piece = 1 + data[0] % 64 * 37;
    fuzzParser(data + 1, size - 1, piece);
    fuzzConnection(*world, data + 1, size - 1, piece);
    return 0;
}
