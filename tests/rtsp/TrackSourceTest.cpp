// H.265 and A-law packetisation, track clocks and stream sessions.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "HevcTrackSource.h"
#include "PcmaTrackSource.h"
#include "RtpSender.h"
#include "RtspTestSupport.h"
#include "StreamSession.h"

namespace {

// Feeds one frame to the source and returns copies of the packets it hands over, in order; the 1
// returned from the callback lets the source carry on. The callback still refers to the local
// vector after this function returns, so the source needs a new callback, or null, before it
// handles another frame.
std::vector<RtpPacket> packetise(MediaTrackSource& source, const MediaFrame& frame, int* result = nullptr) {
    std::vector<RtpPacket> packets;
    source.setSendCallback([&](int, const RtpPacket& p) {
        packets.push_back(p);
        return 1;
    });
    int r = source.handleFrame(0, frame);
    if (result) *result = r;
    return packets;
}

// Builds a frame with no start code in front. Neighbouring fill bytes differ by 7, so two zeros
// never meet and no start code arises by chance, while a lost or shifted byte shows up in a
// comparison. The size must be at least 2, because the two NAL header bytes overwrite the fill;
// the default 0x26 is NAL type 19 (0x26 >> 1).
MediaFrame bare(size_t size, uint8_t first = 0x26, uint8_t type = 1) {
    MediaFrame f;
    f.data = std::shared_ptr<uint8_t[]>(new uint8_t[size]);
    for (size_t i = 0; i < size; ++i) f.data[i] = static_cast<uint8_t>(i * 7 + 3);
    f.data[0] = first;
    f.data[1] = 0x01;
    f.size = static_cast<uint32_t>(size);
    f.type = type;
    f.timestamp = 1234;
    return f;
}

const uint8_t* payload(const RtpPacket& p) { return p.data.get() + RtpPacket::kPayloadOffset; }

}  // namespace

// First so that it sees the first session of the process.
TEST(StreamSession, FirstSessionIdIsTwoAndEmptySessionStillDescribes) {
    auto session = StreamSession::create("ch0");
    EXPECT_EQ(session->id(), 2u);
    std::string sdp = session->getSdp("10.1.2.3", "");
    EXPECT_EQ(sdp.substr(0, 9), "v=0\r\no=- ");
    EXPECT_NE(sdp.find(" 1 IN IP4 10.1.2.3\r\nt=0 0\r\na=control:*\r\n"), std::string::npos);
    EXPECT_EQ(sdp.find("m="), std::string::npos);
    EXPECT_EQ(sdp.find("s="), std::string::npos);
    EXPECT_EQ(session->getSdp("10.9.9.9", "name"), sdp);  // built once, then reused
}

TEST(StreamSession, ClientsAreCountedOnce) {
    auto session = StreamSession::create("clients");
    std::vector<uint32_t> counts;
    // The callback gets the new count only when the set of clients changes: the second add of 5,
    // the unknown 99 and the second removal of 5 leave no entry.
    session->setClientCallback([&](uint32_t, uint32_t n) { counts.push_back(n); });
    auto sender = std::make_shared<RtpSender>(std::weak_ptr<SocketConnection>());
    EXPECT_TRUE(session->addClient(5, sender));
    EXPECT_FALSE(session->addClient(5, sender));
    EXPECT_TRUE(session->addClient(6, sender));
    session->removeClient(99);
    session->removeClient(5);
    session->removeClient(5);
    EXPECT_EQ(counts, (std::vector<uint32_t>{1, 2, 1}));
}

TEST(StreamSession, SdpOfBothTracks) {
    auto session = StreamSession::create("sdp");
    session->addSource(0, HevcTrackSource::create());
    session->addSource(1, PcmaTrackSource::create());
    std::string sdp = session->getSdp("127.0.0.1", "");
    // The number in the origin line is not fixed, so only the text after it is compared in full.
    // The tracks follow the channel numbers given to addSource.
    const std::string tail =
        " 1 IN IP4 127.0.0.1\r\nt=0 0\r\na=control:*\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\n"
        "a=control:track0\r\nm=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000/1\r\na=control:track1\r\n";
    ASSERT_GT(sdp.size(), tail.size());
    EXPECT_EQ(sdp.substr(sdp.size() - tail.size()), tail);
    EXPECT_EQ(sdp.substr(0, 10), "v=0\r\no=- 9");
}

// Packet sizes count 16 bytes on top of the payload, which holds at most 1420. A larger NAL unit
// drops its 2 header bytes and is cut into pieces of 1417, each behind 3 fragmentation bytes. For
// 1421 that leaves 1419 = 1417 + 2, giving 16 + 3 + 1417 = 1436 and 16 + 3 + 2 = 21. For 2836 the
// 2834 bytes fill two packets exactly, and no empty third one may follow.
TEST(HevcTrackSource, SizeVectorsOfASingleNalFrame) {
    struct Case {
        size_t frame;
        std::vector<uint32_t> sizes;
    } cases[] = {
        {1420, {1436}},
        {1421, {1436, 21}},
        {4254, {1436, 1436, 1436, 20}},
        {2836, {1436, 1436}},
        {100, {116}},
    };
    HevcTrackSource source;
    for (const auto& c : cases) {
        auto packets = packetise(source, bare(c.frame));
        std::vector<uint32_t> sizes;
        for (const auto& p : packets) sizes.push_back(p.size);
        EXPECT_EQ(sizes, c.sizes) << c.frame;
        for (size_t i = 0; i < packets.size(); ++i) {
            EXPECT_EQ(packets[i].marker, i + 1 == packets.size() ? 1 : 0);
            EXPECT_EQ(packets[i].timestamp, 1234u);
            EXPECT_EQ(packets[i].frameType, 1);
        }
    }
}

TEST(HevcTrackSource, FragmentationHeaders) {
    HevcTrackSource source;
    auto frame = bare(4254, 0x26);
    auto packets = packetise(source, frame);
    ASSERT_EQ(packets.size(), 4u);
    // The low six bits carry the original NAL type 19 (0x13); 0x80 marks the first fragment and
    // 0x40 the last. The type in the packet's own header is 49, the fragmentation unit: 0x62 >> 1.
    const uint8_t fu[] = {0x93, 0x13, 0x13, 0x53};
    // The comparison starts behind the frame's NAL header, which is not sent as data because the
    // fragmentation bytes carry its type.
    size_t offset = 2;
    for (size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(payload(packets[i])[0], 0x62);
        EXPECT_EQ(payload(packets[i])[1], 0x01);
        EXPECT_EQ(payload(packets[i])[2], fu[i]);
        size_t data = packets[i].size - 19;
        EXPECT_EQ(std::memcmp(payload(packets[i]) + 3, frame.data.get() + offset, data), 0);
        offset += data;
    }
    EXPECT_EQ(offset, 4254u);
}

TEST(HevcTrackSource, AnnexBFramesAreSplitIntoNalUnits) {
    HevcTrackSource source;
    auto frame = rtsptest::keyFrame(3000);
    auto packets = packetise(source, frame);
    // VPS, SPS, PPS as single packets, then the 3000-byte IDR in three fragments.
    ASSERT_EQ(packets.size(), 6u);
    EXPECT_EQ(payload(packets[0])[0], 0x40);
    EXPECT_EQ(packets[0].size, 16u + 22);
    EXPECT_EQ(payload(packets[1])[0], 0x42);
    EXPECT_EQ(payload(packets[2])[0], 0x44);
    EXPECT_EQ(payload(packets[3])[2], 0x80 | 20);
    EXPECT_EQ(payload(packets[4])[2], 20);
    EXPECT_EQ(payload(packets[5])[2], 0x40 | 20);
    // The 3000-byte unit loses its 2 header bytes, and each fragment adds 19 bytes that are not
    // frame data.
    EXPECT_EQ(packets[3].size + packets[4].size + packets[5].size - 3 * 19, 2998u);
    // The marker ends the whole frame, not each NAL unit, so the parameter sets go out without it.
    for (size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(packets[i].marker, i == 5 ? 1 : 0) << i;

    // Three-byte start codes and zero bytes before a start code.
    const uint8_t mixed[] = {0, 0, 1, 0x40, 0x01, 0xAA, 0, 0, 0, 0, 1, 0x02, 0x01, 0xBB, 0, 0, 1, 0x28, 0x01, 0xCC};
    // Each pair is offset and length without the start code. The first unit ends at 0xAA: the
    // extra zeros before the next start code belong to neither unit.
    auto units = HevcTrackSource::splitNalUnits(mixed, sizeof(mixed));
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(units[0], std::make_pair(size_t(3), size_t(3)));
    EXPECT_EQ(units[1], std::make_pair(size_t(11), size_t(3)));
    EXPECT_EQ(units[2], std::make_pair(size_t(17), size_t(3)));
    EXPECT_TRUE(HevcTrackSource::containsKeyFrame(mixed, sizeof(mixed)));
    // The first 14 bytes stop before the third unit, whose 0x28 is type 20; types 32 and 1 remain,
    // and neither is a key frame.
    EXPECT_FALSE(HevcTrackSource::containsKeyFrame(mixed, 14));
    EXPECT_TRUE(HevcTrackSource::isKeyFrameNalType(19));
    EXPECT_TRUE(HevcTrackSource::isKeyFrameNalType(20));
    EXPECT_FALSE(HevcTrackSource::isKeyFrameNalType(21));
}

TEST(HevcTrackSource, CallbackRefusalStopsTheFrameAndZeroTimestampIsStamped) {
    HevcTrackSource source;
    int calls = 0;
    // The second packet is refused. A 5000-byte frame makes four fragments, so two calls prove
    // that the rest was not offered.
    source.setSendCallback([&](int, const RtpPacket&) { return ++calls < 2 ? 1 : 0; });
    EXPECT_EQ(source.handleFrame(0, bare(5000)), 0);
    EXPECT_EQ(calls, 2);

    auto frame = bare(100);
    frame.timestamp = 0;
    const uint32_t before = HevcTrackSource::now();
    auto packets = packetise(source, frame);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_GE(packets[0].timestamp - before, 0u);
    // The unsigned difference stays right when the clock wraps, and a stamp earlier than the first
    // reading would turn into a huge value and fail. The limit is one minute of 90 kHz ticks.
    EXPECT_LT(packets[0].timestamp - before, 90u * 60000);
    source.setSendCallback(nullptr);
    EXPECT_EQ(source.handleFrame(0, bare(5000)), 1);  // built and dropped
}

TEST(PcmaTrackSource, OnePacketPerFrame) {
    PcmaTrackSource source;
    int result = -1;
    auto packets = packetise(source, rtsptest::audioFrame(160, 0), &result);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(packets[0].size, 176u);
    EXPECT_EQ(packets[0].marker, 1);
    EXPECT_EQ(packets[0].timestamp, 0u);  // audio is never stamped by the source
    // One byte more than a payload can hold: audio is not fragmented, so the frame is refused
    // whole with result 0.
    EXPECT_TRUE(packetise(source, rtsptest::audioFrame(1421), &result).empty());
    EXPECT_EQ(result, 0);
    EXPECT_EQ(source.getMediaDescription(0), "m=audio 0 RTP/AVP 8");
    EXPECT_EQ(source.getAttribute(), "a=rtpmap:8 PCMA/8000/1");
}

TEST(TrackClocks, VideoAndAudioClocksShareTheirOrigin) {
    const uint32_t video = HevcTrackSource::now();
    const uint32_t audio = PcmaTrackSource::now();
    // Dividing by 8 and by 90 ticks per millisecond brings both clocks to one unit; the signed
    // types allow either to be ahead.
    const int64_t ms = static_cast<int64_t>(audio / 8) - static_cast<int64_t>(video / 90);
    // Both are milliseconds of the same clock; wrapping aside they are within moments.
    if (video < 0x7FFFFFFFu && audio < 0x7FFFFFFFu) {
        EXPECT_LT(std::llabs(ms), 60000);
    }
    EXPECT_EQ(HevcTrackSource().getMediaDescription(554), "m=video 554 RTP/AVP 96");
}
