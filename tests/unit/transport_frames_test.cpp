// Peer frames: dispatch, path-MTU probing, data and poll handling with their
// acknowledgements, datagram frames, and malformed frames of every type.
#include <gtest/gtest.h>

#include "transport_fixture.h"

namespace {

// Takes the frame by value so tests can pass temporaries; `from` becomes the sender address seen
// by frame_dispatch.
void dispatch(UdpEnd &own, PeerLink *link, std::vector<uint8_t> f, const UdpEnd &from) {
    frame_dispatch(own.fd, link, f.data(), int(f.size()), from.sa(), from.sa_len());
}

// Size field and frame length are set separately so tests can make them disagree.
std::vector<uint8_t> probe_frame(uint16_t size, int len) {
    std::vector<uint8_t> f(size_t(len), 0);
    f[0] = FRAME_MAGIC;
    f[1] = 1;
    put_u16(f.data() + 2, FRAME_PROBE);
    put_u16(f.data() + 4, size);
    return f;
}

// w47 goes as 32 bits at offset 4, then a nonzero w45 overwrites bytes 4 and 5; w811 fills offset
// 8 when the frame reaches 12 bytes.
std::vector<uint8_t> small_frame(uint16_t type, int len, uint16_t w45 = 0, uint32_t w47 = 0, uint32_t w811 = 0) {
    std::vector<uint8_t> f(size_t(len), 0);
    f[0] = FRAME_MAGIC;
    f[1] = 1;
    put_u16(f.data() + 2, type);
    if (len >= 8) put_u32(f.data() + 4, w47);
    if (len >= 6 && w45) put_u16(f.data() + 4, w45);
    if (len >= 12) put_u32(f.data() + 8, w811);
    return f;
}

// Same header as a data frame but only 8 bytes long, so the payload starts at 8.
std::vector<uint8_t> datagram_frame(const std::vector<uint8_t> &payload) {
    std::vector<uint8_t> f(8 + payload.size());
    frame_header_write(f.data(), FRAME_DATAGRAM, uint16_t(payload.size()), crc16(payload.data(), payload.size()));
    if (!payload.empty()) memcpy(f.data() + 8, payload.data(), payload.size());
    return f;
}

// Global, because on_frame takes a plain function pointer; tests reset it before use.
struct FrameSeen {
    int id = 0;
    int len = -1;
    std::vector<uint8_t> bytes;
    int calls = 0;
} g_seen;

int record_frame(int id, uint8_t *payload, int len) {
    g_seen.id = id;
    g_seen.len = len;
    // Bytes are copied during the call, since the pointer refers into the dispatched frame.
    g_seen.bytes.assign(payload, payload + len);
    ++g_seen.calls;
    return 0;
}

}  // namespace

TEST(TransportFrames, ProbeSizesStepDownToTheirFloor) {
    UdpEnd own, peer;
    TestLink link(own, peer);
    // Sizes step down by 32 from 1400 to a floor of 1016 and then repeat; each probe is 16 + size
    // bytes with bytes 8 to 15 zero.
    std::vector<int> expect = {1400, 1368, 1336, 1304, 1272, 1240, 1208, 1176, 1144,
                               1112, 1080, 1048, 1016, 1016, 1016};
    for (int size : expect) {
        // A zero stamp makes the next tick due at once.
        link->sendq->probe_time = MicroTime{0, 0};
        mtu_probe_tick(link.link);
        std::vector<uint8_t> f = peer.recv();
        ASSERT_EQ(f.size(), size_t(16 + size));
        EXPECT_EQ(get_u16(f.data() + 2), FRAME_PROBE);
        EXPECT_EQ(get_u16(f.data() + 4), size);
        EXPECT_EQ(get_u32(f.data() + 8), 0u);
        EXPECT_EQ(get_u32(f.data() + 12), 0u);
    }
    // Within 300 ms of the last probe nothing leaves; after it the next one does.
    mtu_probe_tick(link.link);
    EXPECT_TRUE(peer.recv(30).empty());
    // 301 ms is just past the 300 ms gap.
    link->sendq->probe_time = stamp_ago(301000);
    mtu_probe_tick(link.link);
    EXPECT_EQ(peer.recv().size(), 16u + 1016u);
}

TEST(TransportFrames, ProbeAnsweredOnlyWhenItsSizeMatches) {
    struct Case {
        uint16_t size;
        int len;
        int state;
        bool answered;
    } cases[] = {
        {1400, 1416, LINK_ESTABLISHING, true},
        {1400, 1415, LINK_ESTABLISHING, false},
        {1400, 1417, LINK_ESTABLISHING, false},
        {0, 16, LINK_ESTABLISHING, true},
        {1016, 1032, LINK_UP, true},
        {20, 10, LINK_ESTABLISHING, false},
    };
    // A probe is answered only when its length equals size + 16; 1415 and 1417 bytes are ignored,
    // as is a frame shorter than the 16-byte header.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.len);
        UdpEnd own, path, source;
        TestLink link(own, path, c.state);
        dispatch(own, link.link, probe_frame(c.size, c.len), source);
        // Before the link is up the reply goes back to the source; after, along the path.
        UdpEnd &to = c.state == LINK_UP ? path : source;
        UdpEnd &other = c.state == LINK_UP ? source : path;
        // A short wait when no reply is expected keeps the test quick.
        std::vector<uint8_t> f = to.recv(c.answered ? 200 : 30);
        EXPECT_TRUE(other.recv(10).empty());
        if (!c.answered) {
            EXPECT_TRUE(f.empty());
            continue;
        }
        // The 16-byte reply echoes the probed size at offset 4.
        ASSERT_EQ(f.size(), 16u);
        EXPECT_EQ(get_u16(f.data() + 2), FRAME_PROBE_REPLY);
        EXPECT_EQ(get_u16(f.data() + 4), c.size);
    }
}

TEST(TransportFrames, ProbeReplyRaisesSegmentSizeWithinASlot) {
    struct Case {
        uint16_t current, reply;
        int len;
        uint16_t expect;
    } cases[] = {
        {0, 1400, 16, 1400},
        {0, 1016, 16, 1016},
        {1016, 1368, 16, 1368},
        {1368, 1336, 16, 1368},  // never down
        {0, 1499, 16, 1400},     // accepted, but a slot holds 1400
        {0, 1500, 16, 0},
        {0, 1400, 15, 0},        // short frame
    };
    // The result is the larger of current and the reply capped at 1400, for replies up to 1499 in
    // frames of at least 16 bytes; e.g. {0, 1499} gives 1400, while 1500 or a 15-byte frame leave
    // 0.
    for (const Case &c : cases) {
        UdpEnd own, peer;
        TestLink link(own, peer);
        link->sendq->segment_size = c.current;
        dispatch(own, link.link, small_frame(FRAME_PROBE_REPLY, c.len, c.reply), peer);
        EXPECT_EQ(link->sendq->segment_size.load(), c.expect) << c.reply;
    }
}

TEST(TransportFrames, DataAcknowledgedByItsInterval) {
    // Ack interval byte, and after how many data frames the first ack leaves.
    struct Case {
        uint8_t interval;
        int ack_after;
    } cases[] = {{0, 1}, {1, 1}, {0x80, 1}, {0xFF, 1}, {5, 5}, {20, 20}};
    // Intervals 0, 1, 0x80 and 0xFF all ack every frame; 5 and 20 ack after that many frames.
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.interval));
        UdpEnd own, peer;
        TestLink link(own, peer);
        for (int i = 1; i <= c.ack_after; ++i) {
            dispatch(own, link.link, data_frame(uint32_t(i), payload_of(10), 0, c.interval), peer);
            // Only the last frame waits long; the earlier ones check briefly that no ack left.
            std::vector<uint8_t> f = peer.recv(i == c.ack_after ? 200 : 5);
            if (i < c.ack_after) {
                EXPECT_TRUE(f.empty());
                continue;
            }
            ASSERT_EQ(f.size(), 20u);
            EXPECT_EQ(get_u16(f.data() + 2), FRAME_ACK);
            // Offset 8 carries the highest sequence received and the echo is 0 with no poll; the
            // ack also resets since_ack.
            EXPECT_EQ(get_u32(f.data() + 8), uint32_t(i));
            EXPECT_EQ(get_u32(f.data() + 12), 0u);
            EXPECT_EQ(link->recvq->since_ack, 0);
        }
        // No frame was read, so every one is still held.
        EXPECT_EQ(link->recvq->held_count, c.ack_after);
    }
}

TEST(TransportFrames, RepeatsOfDeliveredAndHeldSegments) {
    UdpEnd own, peer;
    TestLink link(own, peer);
    RecvQueue *q = link->recvq;
    // Final flag 1 and interval 2: this frame counts once toward an ack after two, so no ack yet.
    dispatch(own, link.link, data_frame(1, payload_of(10), 1, 2), peer);
    uint8_t buf[64];
    ASSERT_EQ(recvq_read(q, nullptr, buf, sizeof buf), 10);
    EXPECT_EQ(q->since_ack, 1);
    // Delivered already: dropped, not counted, never acknowledged.
    dispatch(own, link.link, data_frame(1, payload_of(10), 1, 1), peer);
    EXPECT_EQ(q->since_ack, 1);
    EXPECT_TRUE(peer.recv(30).empty());
    // Held but not delivered: not stored twice, but it counts toward the next ack.
    dispatch(own, link.link, data_frame(3, payload_of(10), 0, 3), peer);
    EXPECT_EQ(q->since_ack, 2);
    dispatch(own, link.link, data_frame(3, payload_of(10), 0, 3), peer);
    std::vector<uint8_t> f = peer.recv();
    // 24 bytes is the 20-byte ack plus one missing entry, seq 2, with acked reporting 3.
    ASSERT_EQ(f.size(), 24u);
    EXPECT_EQ(get_u32(f.data() + 8), 3u);
    EXPECT_EQ(get_u32(f.data() + 20), 2u);
    EXPECT_EQ(q->held_count, 1);
}

TEST(TransportFrames, PollAnsweredWithEchoAndNumber) {
    struct Case {
        uint32_t poll, echo, acked;
        std::vector<uint32_t> missing;
    } cases[] = {{0, 0, 3, {2}}, {0, 9, 3, {2}}, {5, 4, 5, {2, 4, 5}}};
    for (const Case &c : cases) {
        UdpEnd own, peer;
        TestLink link(own, peer);
        dispatch(own, link.link, data_frame(1, payload_of(4)), peer);
        dispatch(own, link.link, data_frame(3, payload_of(4)), peer);
        // Poll number goes at offset 4 and echo at 8; the reply returns the echo at offset 12.
        dispatch(own, link.link, small_frame(FRAME_POLL, 20, 0, c.poll, c.echo), peer);
        std::vector<uint8_t> f = peer.recv();
        ASSERT_EQ(f.size(), 20 + 4 * c.missing.size());
        // A poll number above the highest received raises acked to it and lists the gaps; e.g.
        // poll 5 after seqs 1 and 3 gives acked 5, missing 2, 4 and 5.
        EXPECT_EQ(get_u32(f.data() + 8), c.acked);
        EXPECT_EQ(get_u32(f.data() + 12), c.echo);
        // The free-slot field reads 38 in every case, unaffected by the poll fields.
        EXPECT_EQ(get_u16(f.data() + 4), 38);
        for (size_t i = 0; i < c.missing.size(); ++i) EXPECT_EQ(get_u32(f.data() + 20 + 4 * i), c.missing[i]);
    }
}

TEST(TransportFrames, DatagramCountedAndHandedOverInPlace) {
    UdpEnd own, peer;
    TestLink link(own, peer, LINK_UP, 42);
    g_seen = FrameSeen{};
    // Callbacks are saved and restored so the hook does not reach other tests.
    EngineCallbacks saved = g_engine.callbacks;
    g_engine.callbacks.on_frame = record_frame;
    auto p = payload_of(100);
    dispatch(own, link.link, datagram_frame(p), peer);
    EXPECT_EQ(g_seen.calls, 1);
    EXPECT_EQ(g_seen.id, 42);
    EXPECT_EQ(g_seen.len, 100);
    EXPECT_EQ(g_seen.bytes, p);
    // Counts the whole frame: 100 payload bytes plus the 8-byte header is 108.
    EXPECT_EQ(link->recvq->bytes_received, 108);
    EXPECT_EQ(link->recvq->interval_bytes, 108u);
    // 1492 is the largest datagram payload; 1493 is refused in the malformed test.
    dispatch(own, link.link, datagram_frame(payload_of(1492)), peer);
    EXPECT_EQ(g_seen.len, 1492);
    // An empty payload still reaches the callback, with length 0.
    dispatch(own, link.link, datagram_frame({}), peer);
    EXPECT_EQ(g_seen.calls, 3);
    EXPECT_EQ(g_seen.len, 0);

    g_engine.callbacks.on_frame = nullptr;
    dispatch(own, link.link, datagram_frame(p), peer);  // counted only
    // 108 + (1492 + 8) + (0 + 8) + 108: every frame counts, with or without a callback.
    EXPECT_EQ(link->recvq->bytes_received, 108 + 1500 + 8 + 108);
    g_engine.callbacks = saved;
}

TEST(TransportFrames, MalformedFramesHaveNoEffect) {
    auto good_data = data_frame(1, payload_of(100), 1, 1);
    auto bad_crc = good_data;
    // Byte 20 is the fifth payload byte of the data frame, so the CRC no longer matches.
    bad_crc[20] ^= 1;
    auto data_long = good_data;
    data_long.push_back(0);
    // 1401 and 1493 are one over the data and datagram payload limits.
    auto data_over = data_frame(1, payload_of(1401), 1, 1);
    auto good_dgram = datagram_frame(payload_of(100));
    auto dgram_crc = good_dgram;
    // Byte 9 is the second payload byte of the datagram.
    dgram_crc[9] ^= 1;
    auto dgram_long = good_dgram;
    dgram_long.push_back(0);
    auto dgram_over = datagram_frame(payload_of(1493));
    auto unknown = good_data;
    put_u16(unknown.data() + 2, 0x2011);
    std::vector<std::pair<const char *, std::vector<uint8_t>>> cases = {
        {"data shorter than its length", std::vector<uint8_t>(good_data.begin(), good_data.end() - 1)},
        {"data longer than its length", data_long},
        {"data above 1400", data_over},
        {"data header cut", std::vector<uint8_t>(good_data.begin(), good_data.begin() + 12)},
        {"data bad crc", bad_crc},
        {"datagram shorter than its length", std::vector<uint8_t>(good_dgram.begin(), good_dgram.end() - 1)},
        {"datagram longer than its length", dgram_long},
        {"datagram above 1492", dgram_over},
        {"datagram bad crc", dgram_crc},
        {"poll cut", small_frame(FRAME_POLL, 19, 0, 5, 0)},
        {"probe reply cut", small_frame(FRAME_PROBE_REPLY, 8, 1400)},
        {"probe cut", small_frame(FRAME_PROBE, 10, 1400)},
        {"ack cut", small_frame(FRAME_ACK, 16, 40)},
        {"unknown type", unknown},
        {"header cut", std::vector<uint8_t>(good_data.begin(), good_data.begin() + 5)},
    };
    g_seen = FrameSeen{};
    EngineCallbacks saved = g_engine.callbacks;
    g_engine.callbacks.on_frame = record_frame;
    // Each case uses a fresh link and checks that nothing was sent, held, counted, raised or
    // handed to the callback.
    for (auto &[name, f] : cases) {
        SCOPED_TRACE(name);
        UdpEnd own, peer;
        TestLink link(own, peer);
        dispatch(own, link.link, f, peer);
        EXPECT_TRUE(peer.recv(20).empty());
        EXPECT_EQ(link->recvq->held_count, 0);
        EXPECT_EQ(link->recvq->since_ack, 0);
        EXPECT_EQ(link->recvq->bytes_received, 0);
        EXPECT_EQ(link->sendq->segment_size.load(), 0);
        EXPECT_EQ(link->sendq->credit, 0);
        EXPECT_EQ(g_seen.calls, 0);
    }
    UdpEnd own, peer;
    TestLink link(own, peer);
    // A null link or a null buffer must return without effect; the test passes by not crashing.
    frame_dispatch(own.fd, nullptr, good_data.data(), int(good_data.size()), peer.sa(), peer.sa_len());
    frame_dispatch(own.fd, link.link, nullptr, 100, peer.sa(), peer.sa_len());
    g_engine.callbacks = saved;
}
