// Send queue: creation, segmenting, the credit gate, polls and their back-off,
// acknowledgement processing, window changes and the statistics step.
#include <gtest/gtest.h>

#include <thread>

#include "transport_fixture.h"

namespace {

// A new queue starts with credit 0 and max_window 0, and nothing is sent at credit 0. This sets
// both values directly instead of exchanging frames with the peer.
void open_queue(SendQueue *q, uint16_t credit = 40, uint16_t max_window = 20) {
    q->credit = credit;
    q->max_window = max_window;
}

// on_frame_ack takes a non-const pointer, so it gets a copy and the test's frame stays as built.
void ack(PeerLink *link, const std::vector<uint8_t> &f) {
    std::vector<uint8_t> copy = f;
    on_frame_ack(0, link, copy.data(), int(copy.size()), nullptr, 0);
}

}  // namespace

TEST(TransportQueues, CreateTakesWholePoolAndDefaults) {
    struct Case {
        uint16_t n;
        uint16_t slots;
    } cases[] = {{0, 40}, {1, 1}, {7, 7}, {300, 300}};
    for (const Case &c : cases) {
        SendQueue *s = sendq_create(c.n);
        RecvQueue *r = recvq_create(c.n);
        ASSERT_TRUE(s && r);
        EXPECT_EQ(s->slot_count, c.slots);
        // Every slot starts on the free list, and the window starts at 1.
        EXPECT_EQ(s->free_count, c.slots);
        EXPECT_EQ(list_seqs(s->free_list).size(), c.slots);
        EXPECT_EQ(s->window.load(), 1);
        EXPECT_EQ(s->probe_size, 1400);
        EXPECT_EQ(s->credit, 0);
        EXPECT_EQ(s->max_window, 0);
        EXPECT_EQ(s->segment_size.load(), 0);
        EXPECT_EQ(s->last_activity.seconds, 0u);
        EXPECT_EQ(r->slot_count, c.slots);
        EXPECT_EQ(r->free_count, c.slots);
        EXPECT_EQ(r->held_count, 0);
        EXPECT_EQ(r->delivered_seq.load(), 0u);
        sendq_free(s);
        recvq_free(r);
    }
    // Freeing a null queue must return without effect.
    sendq_free(nullptr);
    recvq_free(nullptr);
}

TEST(TransportSend, WriteCutsSegments) {
    // A segment_size of 0 cuts 1024-byte segments. Otherwise segments take segment_size bytes,
    // capped at 1400, and the last one takes the remainder: 3000 bytes at 1368 gives 1368 + 1368 +
    // 264.
    struct Case {
        uint16_t segment_size;
        int len;
        std::vector<int> lengths;
    } cases[] = {
        {0, 3000, {1024, 1024, 952}},
        {1368, 3000, {1368, 1368, 264}},
        {1400, 2800, {1400, 1400}},
        {0, 1, {1}},
        {1499, 1500, {1400, 100}},  // a slot never takes more than 1400
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.len);
        SendQueue *q = sendq_create(0);
        ASSERT_EQ(sendq_write(q, 0, "x", 1), 1);  // numbers continue after earlier writes
        q->segment_size = c.segment_size;
        // The window at write time is copied into byte 14 of each frame.
        q->window = 3;
        std::vector<uint8_t> data = payload_of(size_t(c.len));
        // Tag 9 goes into byte 15 of every frame.
        ASSERT_EQ(sendq_write(q, 9, data.data(), c.len), c.len);
        ASSERT_EQ(q->pending_count, c.lengths.size() + 1);
        EXPECT_EQ(q->free_count, 40 - c.lengths.size() - 1);
        // head is the one-byte segment from the first write, so the check starts at its successor,
        // numbered 2.
        Slot *s = q->pending_list.head->next;
        int offset = 0;
        for (size_t i = 0; i < c.lengths.size(); ++i, s = s->next) {
            ASSERT_NE(s, nullptr);
            FrameHeader h = frame_header_read(s->frame);
            EXPECT_EQ(h.magic, FRAME_MAGIC);
            EXPECT_EQ(h.version, 1);
            EXPECT_EQ(h.type, FRAME_DATA);
            EXPECT_EQ(h.payload_len, c.lengths[i]);
            EXPECT_EQ(s->length, c.lengths[i]);
            // The header checksum is crc16 over the payload alone, which starts at offset 16.
            EXPECT_EQ(h.checksum, crc16(data.data() + offset, size_t(c.lengths[i])));
            EXPECT_EQ(0, memcmp(s->frame + 16, data.data() + offset, size_t(c.lengths[i])));
            EXPECT_EQ(slot_seq(s), i + 2);
            // Byte 12 flags only the last segment of a write as final, and byte 13, the
            // retransmission count, starts at 0.
            EXPECT_EQ(s->frame[12], i + 1 == c.lengths.size() ? 1 : 0);
            EXPECT_EQ(s->frame[13], 0);
            EXPECT_EQ(s->frame[14], 3);
            EXPECT_EQ(s->frame[15], 9);
            offset += c.lengths[i];
        }
        // The pending list ends right after the last segment of this write.
        EXPECT_EQ(s, nullptr);
        EXPECT_EQ(q->last_seq, c.lengths.size() + 1);
        sendq_free(q);
    }
}

TEST(TransportSend, FullFreeListTakesWhatFits) {
    SendQueue *q = sendq_create(0);
    std::vector<uint8_t> data = payload_of(50000);
    // Forty 1024-byte segments fill every slot, so 40960 of the 50000 bytes are taken and the rest
    // is left to the caller.
    EXPECT_EQ(sendq_write(q, 0, data.data(), 50000), 40960);
    EXPECT_EQ(q->free_count, 0);
    EXPECT_EQ(q->pending_count, 40);
    // A write cut short by the pool marks no segment final, not even the last one taken.
    for (Slot *s = q->pending_list.head; s; s = s->next) EXPECT_EQ(s->frame[12], 0);
    // A full pool, a null buffer, a zero length and a null queue each return 0.
    EXPECT_EQ(sendq_write(q, 0, data.data(), 10), 0);
    EXPECT_EQ(sendq_write(q, 0, nullptr, 10), 0);
    EXPECT_EQ(sendq_write(q, 0, data.data(), 0), 0);
    EXPECT_EQ(sendq_write(nullptr, 0, data.data(), 10), 0);
    sendq_free(q);
}

TEST(TransportSend, ConcurrentWritersKeepPendingAscending) {
    SendQueue *q = sendq_create(2000);
    auto writer = [q](uint8_t tag) {
        std::vector<uint8_t> d = payload_of(100, tag);
        // With 2000 slots neither writer runs out, and each 100-byte write is one segment.
        for (int i = 0; i < 400; ++i) ASSERT_EQ(sendq_write(q, tag, d.data(), 100), 100);
    };
    std::thread a(writer, 1), b(writer, 2);
    a.join();
    b.join();
    std::vector<uint32_t> seqs = list_seqs(q->pending_list);
    ASSERT_EQ(seqs.size(), 800u);
    // The pending list must hold 1..800 in list order with no gap, whichever thread wrote each
    // segment.
    for (size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], i + 1);
    sendq_free(q);
}

TEST(TransportSend, NothingLeavesBeforeThePeerOpensTheQueue) {
    UdpEnd own, peer;
    TestLink link(own, peer);
    SendQueue *q = link->sendq;
    ASSERT_EQ(sendq_write(q, 0, "hello", 5), 5);
    for (uint32_t rtt : {0u, 5000u, 500000u})
        EXPECT_EQ(sendq_pump(q, own.fd, peer.sa(), peer.sa_len(), rtt), 0);
    EXPECT_TRUE(peer.recv(50).empty());
    EXPECT_EQ(q->last_activity.seconds, 0u);
    EXPECT_EQ(q->pending_count, 1);

    // What the first keep-alive of the peer grants.
    open_queue(q);
    EXPECT_EQ(sendq_pump(q, own.fd, peer.sa(), peer.sa_len(), 0), 5);
    std::vector<uint8_t> f = peer.recv();
    // The frame is the 16-byte header plus the 5 payload bytes, and the pump returns payload
    // bytes, not frame bytes.
    ASSERT_EQ(f.size(), 21u);
    EXPECT_EQ(get_u16(f.data() + 2), FRAME_DATA);
    // Byte 14 carries the window, still at its default of 1.
    EXPECT_EQ(f[14], 1);
    // Each segment sent uses one unit of credit.
    EXPECT_EQ(q->credit, 39);
    EXPECT_EQ(q->inflight_count, 1);
    EXPECT_EQ(q->pending_count, 0);
    EXPECT_NE(q->last_activity.seconds, 0u);
}

TEST(TransportSend, PumpSendsWithinWindowAndCredit) {
    struct Case {
        uint16_t window, credit;
        int expect_sent;
    } cases[] = {{1, 40, 1}, {5, 40, 5}, {20, 3, 3}, {20, 40, 10}};
    for (const Case &c : cases) {
        UdpEnd own, peer;
        TestLink link(own, peer);
        SendQueue *q = link->sendq;
        std::vector<uint8_t> d = payload_of(10 * 1024);
        ASSERT_EQ(sendq_write(q, 0, d.data(), int(d.size())), 10 * 1024);
        open_queue(q, c.credit);
        q->window = c.window;
        EXPECT_EQ(sendq_pump(q, own.fd, peer.sa(), peer.sa_len(), 0), c.expect_sent * 1024);
        EXPECT_EQ(q->inflight_count, c.expect_sent);
        EXPECT_EQ(peer.drain().size(), size_t(c.expect_sent));
        EXPECT_EQ(q->frames_sent, uint32_t(c.expect_sent));
        // bytes_sent counts payload bytes, 1024 per segment.
        EXPECT_EQ(q->bytes_sent, c.expect_sent * 1024);
        EXPECT_EQ(list_seqs(q->inflight_list).front(), 1u);
    }
}

TEST(TransportSend, PollBackOffUsesClampedRto) {
    // Each case: round-trip time, polls already outstanding, credit, in-flight
    // segments against the window, and the wait in rto units before a poll.
    struct Case {
        uint32_t rtt_us;
        uint64_t rto_us;
        uint16_t polls;
        uint16_t credit;
        bool window_full;
        uint64_t factor;
    } cases[] = {
        {2000, 5000, 0, 0, false, 3},        // 2 ms is used as 5 ms
        {800000, 500000, 0, 0, false, 3},    // 800 ms as 500 ms
        {100000, 100000, 0, 0, false, 3},    // credit 0: 300 ms ...
        {100000, 100000, 1, 0, false, 4},    // ... then 400 ms
        {100000, 100000, 2, 0, false, 5},    // ... and 500 ms
        {100000, 100000, 0, 10, true, 1},    // window full: 1 x rto
        {100000, 100000, 2, 10, true, 3},
        {100000, 100000, 0, 10, false, 3},   // nothing pending, something in flight
    };
    // The wait before a poll is rto times a factor, where rto is the round-trip time clamped to
    // 5..500 ms. The factor is 3 plus the outstanding polls at credit 0, 1 plus the outstanding
    // polls when the in-flight segment fills a window of 1, and 3 when the window has room but
    // nothing is pending.
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.rtt_us << " polls " << c.polls << " credit " << c.credit);
        // Each case runs twice: with the last activity at 80 percent of that wait, which must send
        // no poll, and at 120 percent, which must send one.
        for (double share : {0.8, 1.2}) {
            UdpEnd own, peer;
            TestLink link(own, peer);
            SendQueue *q = link->sendq;
            open_queue(q, 40);
            ASSERT_EQ(sendq_write(q, 0, "abc", 3), 3);
            // One 3-byte segment, numbered 1, goes in flight first so that the poll has something
            // to report.
            ASSERT_EQ(sendq_pump(q, own.fd, peer.sa(), peer.sa_len(), 0), 3);
            ASSERT_EQ(peer.recv().size(), 19u);
            q->window = c.window_full ? 1 : 2;
            q->credit = c.credit;
            q->polls_outstanding = c.polls;
            // With poll_cycle at 4, the poll below carries 5 when no poll is outstanding and 4
            // otherwise.
            q->poll_cycle = 4;
            uint64_t wait = c.rto_us * c.factor;
            q->last_activity = stamp_ago(uint64_t(double(wait) * share));
            EXPECT_EQ(sendq_pump(q, own.fd, peer.sa(), peer.sa_len(), c.rtt_us), 0);
            // A shorter receive wait is used when no poll is expected.
            std::vector<uint8_t> f = peer.recv(share < 1 ? 30 : 200);
            if (share < 1) {
                EXPECT_TRUE(f.empty());
                EXPECT_EQ(q->polls_outstanding, c.polls);
                continue;
            }
            ASSERT_EQ(f.size(), 20u);
            EXPECT_EQ(get_u16(f.data() + 2), FRAME_POLL);
            EXPECT_EQ(get_u32(f.data() + 4), 1u);  // highest in flight
            EXPECT_EQ(get_u32(f.data() + 8), c.polls == 0 ? 5u : 4u);  // the poll cycle
            // Bytes 12 to 19 hold last_activity, seconds then microseconds, as it stands after the
            // pump.
            EXPECT_EQ(get_u32(f.data() + 12), q->last_activity.seconds);
            EXPECT_EQ(get_u32(f.data() + 16), q->last_activity.micros);
            EXPECT_EQ(q->polls_outstanding, c.polls + 1);
        }
    }
}

TEST(TransportSend, AckReleasesRangeMarksMissingAndSetsCredit) {
    UdpEnd own, peer;
    TestLink link(own, peer);
    SendQueue *q = link->sendq;
    open_queue(q);
    // A window of 10 and credit 40 let all eight segments go in flight in one pump.
    q->window = 10;
    std::vector<uint8_t> d = payload_of(8 * 1024);
    ASSERT_EQ(sendq_write(q, 0, d.data(), int(d.size())), 8 * 1024);
    ASSERT_EQ(sendq_pump(q, own.fd, peer.sa(), peer.sa_len(), 0), 8 * 1024);
    peer.drain();
    q->polls_outstanding = 2;

    // 1..6 acknowledged, 3 and 5 missing; 7 and 8 still on their way.
    ack(link.link, ack_frame(30, 6, 0, {3, 5}));
    // Numbers up to 6 that are not listed as missing (1, 2, 4 and 6) are released. 3 and 5 stay in
    // flight with their resend flag set, beside 7 and 8.
    EXPECT_EQ(list_seqs(q->inflight_list), (std::vector<uint32_t>{3, 5, 7, 8}));
    EXPECT_EQ(q->inflight_count, 4);
    EXPECT_EQ(q->free_count, 36);
    // Credit is the advertised 30 less the in-flight segments numbered above the acknowledged 6,
    // here 7 and 8.
    EXPECT_EQ(q->credit, 30 - 2);
    // A processed acknowledgement clears outstanding polls, and one with a missing list counts as
    // lossy.
    EXPECT_EQ(q->polls_outstanding, 0);
    EXPECT_EQ(q->lossy_acks, 1);
    for (Slot *s = q->inflight_list.head; s; s = s->next) EXPECT_EQ(s->resend, slot_seq(s) == 3 || slot_seq(s) == 5);

    // The next pump resends exactly the marked ones, counted as frames only.
    int64_t bytes_before = q->bytes_sent;
    uint32_t frames_before = q->frames_sent;
    EXPECT_EQ(sendq_pump(q, own.fd, peer.sa(), peer.sa_len(), 0), 0);
    auto frames = peer.drain();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(get_u32(frames[0].data() + 8), 3u);
    EXPECT_EQ(get_u32(frames[1].data() + 8), 5u);
    EXPECT_EQ(frames[0][13], 1);  // retransmission count
    EXPECT_EQ(q->bytes_sent, bytes_before);
    EXPECT_EQ(q->frames_sent, frames_before + 2);
    // Only the resent frames advance the retransmissions counter. bytes_sent stays put because the
    // payload was counted when first sent.
    EXPECT_EQ(q->retransmissions, 2u);

    // An acknowledged number far beyond anything sent releases only what is in flight.
    ack(link.link, ack_frame(40, 0xFFFFFFFFu, 0));
    EXPECT_EQ(q->inflight_count, 0);
    EXPECT_EQ(q->free_count, 40);
    // With nothing left in flight above the acknowledged number, credit is the full 40 advertised.
    EXPECT_EQ(q->credit, 40);
    // A further range release finds nothing in flight and returns 0.
    EXPECT_EQ(sendq_ack_range(q, 0xFFFFFFFFu, 0, nullptr), 0);
}

TEST(TransportSend, CreditNeverWrapsBelowZero) {
    UdpEnd own, peer;
    TestLink link(own, peer);
    SendQueue *q = link->sendq;
    open_queue(q, 2);
    q->window = 10;
    std::vector<uint8_t> d = payload_of(5 * 1024);
    ASSERT_EQ(sendq_write(q, 0, d.data(), int(d.size())), 5 * 1024);
    // Credit 2 lets two of the five segments out, leaving credit 0.
    EXPECT_EQ(sendq_pump(q, own.fd, peer.sa(), peer.sa_len(), 0), 2 * 1024);
    EXPECT_EQ(q->credit, 0);
    q->credit = 3;
    // Three more go out at credit 3, so 1..5 are all in flight.
    EXPECT_EQ(sendq_pump(q, own.fd, peer.sa(), peer.sa_len(), 0), 3 * 1024);
    // Acknowledged 1, free slots 2, but 4 more segments are still on their way.
    ack(link.link, ack_frame(2, 1, 0));
    // The advertised 2 less the four in-flight segments above 1 would be negative, so credit stops
    // at 0.
    EXPECT_EQ(q->credit, 0);
    // Resending a marked segment at credit 1 leaves 0, not 65535.
    ack(link.link, ack_frame(10, 4, 0, {2}));
    // Acknowledging 4 with 2 missing leaves 5 as the only segment in flight above 4, so credit is
    // 10 - 1 = 9.
    EXPECT_EQ(q->credit, 9);
    q->credit = 1;
    // Nothing is pending, so this pump only resends segment 2, and the resend takes its unit of
    // credit.
    sendq_pump(q, own.fd, peer.sa(), peer.sa_len(), 0);
    EXPECT_EQ(q->credit, 0);
}

TEST(TransportSend, WindowFollowsRunsOfCleanAndLossyAcks) {
    // 'c' clean, 'l' lossy acknowledgement.
    struct Case {
        uint16_t window, max_window;
        const char *acks;
        uint16_t expect;
    } cases[] = {
        {1, 20, "ccccccccccccccccccc", 1},     // 19 clean
        {1, 20, "cccccccccccccccccccc", 2},    // 20 clean
        {1, 20, "cccccccccccccccccccccccccccccccccccccccc", 3},
        {1, 1, "cccccccccccccccccccc", 1},     // at max_window
        {20, 20, "cccccccccccccccccccc", 20},
        {3, 20, "ll", 3},
        {3, 20, "lll", 2},
        {3, 20, "llllll", 1},
        {1, 20, "lllllllll", 1},               // never below 1
        {3, 20, "llcll", 3},                   // a clean one restarts the count
        {2, 20, "lllccccccccccccccccccc", 1},  // lossy run also resets the clean run
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.acks);
        UdpEnd own, peer;
        TestLink link(own, peer);
        SendQueue *q = link->sendq;
        open_queue(q, 40, c.max_window);
        q->window = c.window;
        // A clean acknowledgement has an empty missing list, while a lossy one lists number 1.
        // Twenty clean ones in a row widen the window by 1, up to max_window. Three lossy ones in
        // a row narrow it by 1, never below 1.
        for (const char *a = c.acks; *a; ++a)
            ack(link.link, *a == 'c' ? ack_frame(40, 0, 0) : ack_frame(40, 0, 0, {1}));
        EXPECT_EQ(q->window.load(), c.expect);
    }
}

TEST(TransportSend, StaleEchoIgnored) {
    struct Case {
        uint32_t echo;
        bool processed;
    } cases[] = {{5, false}, {1, false}, {0, true}, {6, true}, {7, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.echo);
        UdpEnd own, peer;
        TestLink link(own, peer);
        SendQueue *q = link->sendq;
        open_queue(q, 1);
        q->poll_cycle = 6;
        q->polls_outstanding = 3;
        ASSERT_EQ(sendq_write(q, 0, "abc", 3), 3);
        ASSERT_EQ(sendq_pump(q, own.fd, peer.sa(), peer.sa_len(), 0), 3);
        // last_activity is moved ten seconds back so that any update by the acknowledgement
        // changes its seconds.
        MicroTime before = q->last_activity = stamp_ago(10000000);
        ack(link.link, ack_frame(25, 1, c.echo));
        EXPECT_EQ(q->polls_outstanding, c.processed ? 0 : 3);
        // Credit 1 was spent on the one segment, so an ignored acknowledgement leaves it at 0.
        EXPECT_EQ(q->credit, c.processed ? 25 : 0);
        EXPECT_EQ(q->inflight_count, c.processed ? 0 : 1);
        EXPECT_EQ(q->clean_acks, c.processed ? 1 : 0);
        EXPECT_EQ(q->last_activity.seconds != before.seconds, c.processed);
    }
}

TEST(TransportSend, MalformedAcksChangeNothing) {
    UdpEnd own, peer;
    TestLink link(own, peer);
    SendQueue *q = link->sendq;
    open_queue(q, 1);
    ASSERT_EQ(sendq_write(q, 0, "abc", 3), 3);
    ASSERT_EQ(sendq_pump(q, own.fd, peer.sa(), peer.sa_len(), 0), 3);
    // The header is 20 bytes and each listed number adds four. A frame whose list is shorter than
    // its count says is refused whole.
    std::vector<uint8_t> good = ack_frame(40, 1, 0, {1, 2});
    std::vector<std::vector<uint8_t>> bad = {
        std::vector<uint8_t>(good.begin(), good.begin() + 19),  // shorter than the header
        std::vector<uint8_t>(good.begin(), good.end() - 1),     // list cut short
        std::vector<uint8_t>(good.begin(), good.begin() + 20),  // n = 2, no list
    };
    for (auto &f : bad) {
        on_frame_ack(0, link.link, f.data(), int(f.size()), nullptr, 0);
        // A refused frame leaves credit, the in-flight segment and the lossy count as they were.
        EXPECT_EQ(q->credit, 0);
        EXPECT_EQ(q->inflight_count, 1);
        EXPECT_EQ(q->lossy_acks, 0);
    }
    // Nothing is checked after these calls with a null link or null data; they only have to
    // return.
    on_frame_ack(0, nullptr, good.data(), int(good.size()), nullptr, 0);
    on_frame_ack(0, link.link, nullptr, 40, nullptr, 0);
}

TEST(TransportSend, LaunchAndReleaseMoveOnlyWhatTheyFind) {
    // Four slots, and 3000 bytes make three pending segments numbered 1 to 3.
    SendQueue *q = sendq_create(4);
    ASSERT_EQ(sendq_write(q, 0, payload_of(3000).data(), 3000), 3000);
    // Launch moves a pending segment, found by number, to in flight and returns 1. A number that
    // is not pending, whether already launched or never written, returns 0.
    EXPECT_EQ(sendq_launch(q, 2), 1);
    EXPECT_EQ(sendq_launch(q, 2), 0);
    EXPECT_EQ(sendq_launch(q, 9), 0);
    EXPECT_EQ(q->pending_count, 2);
    EXPECT_EQ(q->inflight_count, 1);
    // Release only takes in-flight segments, and 1 is still pending, so it returns 0.
    EXPECT_EQ(sendq_release(q, 1), 0);
    EXPECT_EQ(sendq_release(q, 2), 1);
    EXPECT_EQ(q->inflight_count, 0);
    // The two pending slots stay taken, so two of the four are free.
    EXPECT_EQ(q->free_count, 2);
    uint8_t list[8];
    put_u32(list, 7);
    put_u32(list + 4, 1);
    sendq_mark_lost(q, 2, list);  // neither is in flight
    // Marking touches only in-flight segments, so the pending ones keep resend at 0.
    for (Slot *s = q->pending_list.head; s; s = s->next) EXPECT_EQ(s->resend, 0);
    sendq_free(q);
}

TEST(TransportSend, StatisticsStepEveryTwoSeconds) {
    SendQueue *q = sendq_create(0);
    int64_t now = now_seconds();
    q->stats_time = now - 1;
    q->interval_bytes = 4096;
    q->frames_sent = 4;
    // With one second since stats_time, the tick changes nothing.
    sendq_tick(q);
    EXPECT_EQ(q->stats_time, now - 1);
    EXPECT_EQ(q->interval_rate, 0.0f);

    q->created = now - 10;
    q->stats_time = now - 2;
    q->bytes_sent = 20 * 1024 + 1000;
    q->retransmissions = 1;
    // 4096 bytes over two seconds is 2.0 in units of 1024 bytes per second, and one retransmission
    // in four frames gives 25 percent. The tick then clears interval_bytes and moves stats_time up
    // to now.
    sendq_tick(q);
    EXPECT_FLOAT_EQ(q->interval_rate, 2.0f);
    EXPECT_FLOAT_EQ(q->avg_rate, 2.0f);
    EXPECT_FLOAT_EQ(q->retransmit_pct, 25.0f);
    EXPECT_EQ(q->interval_bytes, 0u);
    EXPECT_GE(q->stats_time, now);

    SendQueue *idle = sendq_create(0);
    idle->stats_time = now - 5;
    idle->interval_bytes = 100;
    // After five seconds with no frames sent, the tick moves stats_time forward but computes no
    // rate and keeps interval_bytes.
    sendq_tick(idle);
    EXPECT_GE(idle->stats_time, now);
    EXPECT_EQ(idle->interval_bytes, 100u);
    EXPECT_EQ(idle->interval_rate, 0.0f);
    sendq_free(q);
    sendq_free(idle);
}

TEST(TransportSend, PumpPassServesOnlyLiveLinksWithWork) {
    struct Case {
        int state;
        bool socket;
        bool queued;
        bool sends;
    } cases[] = {
        {LINK_UP, true, true, true},
        {LINK_ESTABLISHING, true, true, false},
        {LINK_LOST, true, true, false},
        {LINK_UP, false, true, false},
        {LINK_UP, true, false, false},
    };
    // Only a link that is up, has a non-zero sock4 and has data queued is pumped. The pass returns
    // the payload bytes sent, 4 here.
    for (const Case &c : cases) {
        UdpEnd own, peer;
        TestLink link(own, peer, c.state);
        if (!c.socket) link->sock4 = 0;
        open_queue(link->sendq);
        if (c.queued) {
            ASSERT_EQ(sendq_write(link->sendq, 0, "abcd", 4), 4);
        }
        // The test link is put at the head of the engine's list under links_lock. The saved list
        // is restored afterwards so later cases see the list as it was.
        lock_enter(g_engine.links_lock);
        PeerLink *saved = g_engine.links;
        link->next = saved;
        g_engine.links = link.link;
        lock_leave(g_engine.links_lock);
        EXPECT_EQ(transport_pump_pass(), c.sends ? 4 : 0);
        EXPECT_EQ(!peer.recv(c.sends ? 200 : 30).empty(), c.sends);
        lock_enter(g_engine.links_lock);
        g_engine.links = saved;
        lock_leave(g_engine.links_lock);
    }
}
