// Receive queue: storing in sequence order, missing lists and
// acknowledgements, in-order reads by message and tag, and giving slots back.
#include <gtest/gtest.h>

#include "transport_fixture.h"

namespace {

// Passes a whole frame to recvq_insert. In these tests 1 means accepted, including duplicates and
// already delivered numbers. 0 means dropped for want of a free slot, -2 malformed input and -1 a
// null queue.
int insert(RecvQueue *q, const std::vector<uint8_t> &f) { return recvq_insert(q, f.data(), int(f.size())); }

// Each missing number fills four bytes of output, so the buffer holds 4 * capacity bytes and only
// the count that recvq_missing returns is decoded. The default of 370 equals the longest list an
// acknowledgement carries.
std::vector<uint32_t> missing(RecvQueue *q, uint32_t poll, int capacity = 370) {
    std::vector<uint8_t> out(4 * size_t(capacity));
    uint16_t n = recvq_missing(q, poll, out.data(), capacity);
    std::vector<uint32_t> v;
    for (int i = 0; i < n; ++i) v.push_back(get_u32(out.data() + 4 * i));
    return v;
}

// Only room bytes are offered to recvq_read, one fewer than the buffer holds. A negative result
// fails the expectation and comes back as an empty vector, so loops that stop on empty also stop
// on an error.
std::vector<uint8_t> read_all(RecvQueue *q, int room, uint8_t *tag = nullptr) {
    std::vector<uint8_t> buf(size_t(room) + 1);
    int n = recvq_read(q, tag, buf.data(), room);
    EXPECT_GE(n, 0);
    buf.resize(size_t(n < 0 ? 0 : n));
    return buf;
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (auto &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

}  // namespace

TEST(TransportRecv, OutOfOrderArrivalIsReadInOrder) {
    // Final flags of segments 1, 2, 3 and how many of them one large read returns.
    struct Case {
        uint8_t f1, f2, f3;
        int first_read;
    } cases[] = {{0, 0, 0, 3}, {0, 0, 1, 3}, {1, 0, 1, 1}, {0, 1, 1, 2}};
    for (const Case &c : cases) {
        RecvQueue *q = recvq_create(0);
        auto p1 = payload_of(700, 1), p2 = payload_of(500, 2), p3 = payload_of(300, 3);
        // Segment 3 arrives first and is stored, not refused, even though 1 and 2 are still
        // absent.
        EXPECT_EQ(insert(q, data_frame(3, p3, c.f3)), 1);
        EXPECT_EQ(insert(q, data_frame(2, p2, c.f2)), 1);
        EXPECT_EQ(read_all(q, 4096).size(), 0u);  // 1 is missing
        // With nothing delivered and 3 the highest stored, the only gap is 1, since 2 and 3 are
        // held.
        EXPECT_EQ(missing(q, 0), (std::vector<uint32_t>{1}));
        EXPECT_EQ(q->highest_seq, 3u);
        EXPECT_EQ(insert(q, data_frame(1, p1, c.f1)), 1);
        // The reorder list is kept in ascending order whatever the arrival order was.
        EXPECT_EQ(list_seqs(q->reorder_list), (std::vector<uint32_t>{1, 2, 3}));
        std::vector<uint8_t> got;
        // Reading goes on until an empty read, because a final flag on segment 1 or 2 ends a read
        // before the rest.
        for (auto r = read_all(q, 4096); !r.empty(); r = read_all(q, 4096)) {
            if (got.empty()) {
                EXPECT_EQ(r.size(), c.first_read == 1 ? 700u : c.first_read == 2 ? 1200u : 1500u);
            }
            got.insert(got.end(), r.begin(), r.end());
        }
        EXPECT_EQ(got, concat({p1, p2, p3}));
        // Once every byte is read, all three numbers count as delivered and each slot returns to
        // the pool of 40 that recvq_create(0) makes.
        EXPECT_EQ(q->delivered_seq.load(), 3u);
        EXPECT_EQ(q->free_count, 40);
        EXPECT_EQ(q->held_count, 0);
        recvq_free(q);
    }
}

TEST(TransportRecv, MissingListCoversGapsAndPoll) {
    RecvQueue *q = recvq_create(0);
    q->delivered_seq = 4;
    for (uint32_t s : {10u, 6u, 7u}) ASSERT_EQ(insert(q, data_frame(s, payload_of(10))), 1);
    // Gaps run from delivered_seq + 1 up to the highest stored number. With 4 delivered and 6, 7
    // and 10 held, that is 5, 8 and 9.
    EXPECT_EQ(missing(q, 0), (std::vector<uint32_t>{5, 8, 9}));
    // A poll above the highest stored number adds every number after it up to the poll, here 11
    // and 12.
    EXPECT_EQ(missing(q, 12), (std::vector<uint32_t>{5, 8, 9, 11, 12}));
    EXPECT_EQ(missing(q, 9), (std::vector<uint32_t>{5, 8, 9}));  // an old poll adds nothing
    // A capacity of 2 keeps the first two numbers in ascending order and drops the rest.
    EXPECT_EQ(missing(q, 12, 2), (std::vector<uint32_t>{5, 8}));

    UdpEnd own, peer;
    // since_ack is set non-zero to show that sending an acknowledgement resets it.
    q->since_ack = 3;
    // The acknowledgement is a 20-byte header followed by the five missing numbers at four bytes
    // each, 40 bytes in all. Offset 4 carries the free slots (40 minus 3 held = 37), offset 6 the
    // list length, offset 8 the acknowledged number (the poll, 12) and offset 12 the echoed 77.
    EXPECT_EQ(recvq_ack(q, own.fd, peer.sa(), peer.sa_len(), 12, 77), 1);
    std::vector<uint8_t> f = peer.recv();
    ASSERT_EQ(f.size(), 40u);
    EXPECT_EQ(get_u16(f.data() + 2), FRAME_ACK);
    EXPECT_EQ(get_u16(f.data() + 4), 37);
    EXPECT_EQ(get_u16(f.data() + 6), 5);
    EXPECT_EQ(get_u32(f.data() + 8), 12u);
    EXPECT_EQ(get_u32(f.data() + 12), 77u);
    EXPECT_EQ(get_u32(f.data() + 16), 0u);
    EXPECT_EQ(get_u32(f.data() + 20), 5u);
    EXPECT_EQ(get_u32(f.data() + 36), 12u);
    EXPECT_EQ(q->since_ack, 0);

    // Without a poll the acknowledged number is the highest stored.
    recvq_ack(q, own.fd, peer.sa(), peer.sa_len(), 0, 0);
    f = peer.recv();
    // Without the poll only 5, 8 and 9 remain missing, so the frame is 20 + 3 * 4 = 32 bytes.
    ASSERT_EQ(f.size(), 32u);
    EXPECT_EQ(get_u32(f.data() + 8), 10u);
    recvq_free(q);
}

TEST(TransportRecv, FarAheadNumberCannotOverclaimInAnAck) {
    // A hostile number leaves more gaps than an acknowledgement can list: the
    // list is cut at 370 and the ack vouches for nothing past its last entry.
    RecvQueue *q = recvq_create(0);
    // After this single insert, numbers 1 to 99999 are all missing.
    ASSERT_EQ(insert(q, data_frame(100000, payload_of(5))), 1);
    EXPECT_EQ(missing(q, 0).size(), 370u);
    UdpEnd own, peer;
    // The frame reaches 20 + 370 * 4 = 1500 bytes. The poll claims every number, yet the
    // acknowledged number is 370, the last listed entry.
    recvq_ack(q, own.fd, peer.sa(), peer.sa_len(), 0xFFFFFFFFu, 0);
    std::vector<uint8_t> f = peer.recv();
    ASSERT_EQ(f.size(), 1500u);
    EXPECT_EQ(get_u16(f.data() + 6), 370);
    EXPECT_EQ(get_u32(f.data() + 8), 370u);
    EXPECT_EQ(get_u32(f.data() + 20 + 4 * 369), 370u);
    recvq_free(q);
}

TEST(TransportRecv, PartialReadsKeepTheirPlace) {
    RecvQueue *q = recvq_create(0);
    auto p = payload_of(1024);
    // A single final segment of 1024 bytes, read 100 bytes at a time.
    ASSERT_EQ(insert(q, data_frame(1, p, 1)), 1);
    std::vector<uint8_t> got;
    for (int i = 0; i < 10; ++i) {
        auto r = read_all(q, 100);
        ASSERT_EQ(r.size(), 100u);
        got.insert(got.end(), r.begin(), r.end());
        // Until its last byte is read the segment stays held: it is not counted as delivered and
        // its slot is not given back.
        EXPECT_EQ(q->delivered_seq.load(), 0u);
        EXPECT_EQ(q->free_count, 39);
    }
    auto r = read_all(q, 100);
    // Ten reads took 1000 bytes, so 24 remain.
    ASSERT_EQ(r.size(), 24u);
    got.insert(got.end(), r.begin(), r.end());
    EXPECT_EQ(got, p);
    EXPECT_EQ(q->delivered_seq.load(), 1u);
    EXPECT_EQ(q->free_count, 40);
    EXPECT_EQ(read_all(q, 100).size(), 0u);

    // A read that ends inside the second segment gives back only the first.
    auto a = payload_of(300, 4), b = payload_of(300, 5);
    ASSERT_EQ(insert(q, data_frame(2, a)), 1);
    ASSERT_EQ(insert(q, data_frame(3, b, 1)), 1);
    // Segment 2 is not final, so the read carries on into segment 3 and stops only when the 400
    // bytes of room run out: 300 from a and 100 from b. Segment 2 is then delivered and freed,
    // while segment 3 keeps its slot.
    EXPECT_EQ(read_all(q, 400), concat({a, std::vector<uint8_t>(b.begin(), b.begin() + 100)}));
    EXPECT_EQ(q->delivered_seq.load(), 2u);
    EXPECT_EQ(q->free_count, 39);
    EXPECT_EQ(read_all(q, 400), std::vector<uint8_t>(b.begin() + 100, b.end()));
    EXPECT_EQ(q->free_count, 40);
    recvq_free(q);
}

TEST(TransportRecv, TagsAreNeverMixed) {
    RecvQueue *q = recvq_create(0);
    q->delivered_seq = 4;
    auto p5 = payload_of(200, 5), p6 = payload_of(200, 6), p7 = payload_of(200, 7);
    // The last argument sets the tag: segment 5 carries tag 0, and segments 6 and 7 carry tag 1.
    // None of them is final.
    ASSERT_EQ(insert(q, data_frame(5, p5, 0, 20, 0)), 1);
    ASSERT_EQ(insert(q, data_frame(6, p6, 0, 20, 1)), 1);
    ASSERT_EQ(insert(q, data_frame(7, p7, 0, 20, 1)), 1);
    uint8_t tag = 99;
    // Segment 5 comes back alone though it is not final, because the next segment has another tag.
    // The tag is written through the pointer, replacing 99.
    EXPECT_EQ(read_all(q, 4096, &tag), p5);
    EXPECT_EQ(tag, 0);
    EXPECT_EQ(read_all(q, 4096, &tag), concat({p6, p7}));
    EXPECT_EQ(tag, 1);
    recvq_free(q);
}

TEST(TransportRecv, FullPoolDropsAndAdvertisesZero) {
    RecvQueue *q = recvq_create(0);
    // Numbers 2 to 41 take all 40 slots, leaving 1 as the only gap.
    for (uint32_t s = 2; s <= 41; ++s) ASSERT_EQ(insert(q, data_frame(s, payload_of(8))), 1);
    EXPECT_EQ(q->free_count, 0);
    EXPECT_EQ(q->held_count, 40);
    // With no free slot even the next number in order is dropped (0). A new highest number is
    // dropped too, which leaves highest_seq at 41.
    EXPECT_EQ(insert(q, data_frame(1, payload_of(8))), 0);
    EXPECT_EQ(insert(q, data_frame(42, payload_of(8))), 0);
    EXPECT_EQ(q->highest_seq, 41u);
    UdpEnd own, peer;
    recvq_ack(q, own.fd, peer.sa(), peer.sa_len(), 0, 0);
    std::vector<uint8_t> f = peer.recv();
    // The frame is a 20-byte header plus one missing number, and the advertised free slots at
    // offset 4 are 0.
    ASSERT_EQ(f.size(), 24u);
    EXPECT_EQ(get_u16(f.data() + 4), 0);
    EXPECT_EQ(get_u32(f.data() + 20), 1u);
    recvq_free(q);
}

TEST(TransportRecv, InsertRefusesDuplicatesAndMalformedFrames) {
    RecvQueue *q = recvq_create(0);
    auto p = payload_of(50);
    ASSERT_EQ(insert(q, data_frame(2, p)), 1);
    // A second copy of a held number is accepted but neither stored again nor added to
    // bytes_received.
    EXPECT_EQ(insert(q, data_frame(2, payload_of(50, 9))), 1);  // already held
    EXPECT_EQ(q->held_count, 1);
    EXPECT_EQ(q->bytes_received, 50);
    q->delivered_seq = 1;
    // A number at or below delivered_seq is also accepted without being stored.
    EXPECT_EQ(insert(q, data_frame(1, p)), 1);  // already delivered
    EXPECT_EQ(q->held_count, 1);

    auto good = data_frame(3, p);
    auto longer = good;
    longer.push_back(0);
    // A payload of 1401 bytes, one more than a slot carries.
    auto over = data_frame(3, payload_of(1401));
    std::vector<std::vector<uint8_t>> bad = {
        std::vector<uint8_t>(good.begin(), good.end() - 1),   // shorter than its length field
        longer,                                               // longer than its length field
        std::vector<uint8_t>(good.begin(), good.begin() + 15),
        over,                                                 // beyond a slot
    };
    // Each of these is refused with -2 and stores nothing. The 15-byte one is shorter than the
    // 16-byte header that precedes the payload.
    for (auto &f : bad) EXPECT_EQ(insert(q, f), -2);
    // A null frame pointer counts as malformed (-2), while a null queue gives -1.
    EXPECT_EQ(recvq_insert(q, nullptr, 66), -2);
    EXPECT_EQ(recvq_insert(nullptr, good.data(), int(good.size())), -1);
    EXPECT_EQ(q->held_count, 1);
    EXPECT_EQ(q->free_count, 39);
    // Reading needs a queue and gives -1 without one, while a null buffer just yields 0.
    EXPECT_EQ(recvq_read(nullptr, nullptr, good.data(), 10), -1);
    EXPECT_EQ(recvq_read(q, nullptr, nullptr, 10), 0);
    recvq_free(q);
}

TEST(TransportRecv, ReleaseGivesBackHeadThroughSlot) {
    RecvQueue *q = recvq_create(0);
    for (uint32_t s = 1; s <= 5; ++s) ASSERT_EQ(insert(q, data_frame(s, payload_of(8))), 1);
    // Releasing through a null slot moves nothing.
    recvq_release(q, nullptr);
    EXPECT_EQ(q->held_count, 5);
    // Release runs from the head of the reorder list through the given slot, so pointing at the
    // third slot frees 1, 2 and 3.
    recvq_release(q, q->reorder_list.head->next->next);
    EXPECT_EQ(list_seqs(q->reorder_list), (std::vector<uint32_t>{4, 5}));
    EXPECT_EQ(q->held_count, 2);
    EXPECT_EQ(q->free_count, 38);
    Slot stray{};
    recvq_release(q, &stray);  // not held: nothing moves
    EXPECT_EQ(q->held_count, 2);
    // Releasing through the tail empties the list and nulls head and tail, and the free list again
    // holds all 40 slots.
    recvq_release(q, q->reorder_list.tail);
    EXPECT_EQ(q->held_count, 0);
    EXPECT_EQ(q->reorder_list.head, nullptr);
    EXPECT_EQ(q->reorder_list.tail, nullptr);
    EXPECT_EQ(q->free_count, 40);
    EXPECT_EQ(list_seqs(q->free_list).size(), 40u);
    recvq_free(q);
}

TEST(TransportRecv, StatisticsWaitForThePeersCount) {
    RecvQueue *q = recvq_create(0);
    int64_t now = now_seconds();
    q->created = now - 4;
    q->stats_time = now - 2;
    q->bytes_received = 8192;
    q->interval_bytes = 8192;
    // peer_frames_sent is still 0, so this tick leaves both rates at 0 and keeps the interval
    // bytes.
    recvq_tick(q);
    EXPECT_EQ(q->avg_rate, 0.0f);
    EXPECT_EQ(q->interval_rate, 0.0f);
    EXPECT_EQ(q->interval_bytes, 8192u);
    // The interval is set back to two seconds, whatever the first tick did to stats_time.
    q->stats_time = now - 2;
    q->peer_frames_sent = 10;
    q->peer_retransmissions = 1;
    recvq_tick(q);
    // 8192 bytes over the 2-second interval is 4096 per second, which is 4.0 in units of 1024.
    // Over the 4 seconds since creation it is 2.0, and one retransmission in 10 frames gives 10
    // percent.
    EXPECT_FLOAT_EQ(q->interval_rate, 4.0f);
    EXPECT_FLOAT_EQ(q->avg_rate, 2.0f);
    EXPECT_FLOAT_EQ(q->peer_retransmit_pct, 10.0f);
    EXPECT_EQ(q->interval_bytes, 0u);
    recvq_free(q);
}
