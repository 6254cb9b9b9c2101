// Peer control: dispatch, keep-alives and their timing, PEER_CLOSE, the link
// tick's choice of step, and the argument checks of the data calls.
#include <set>

#include "links_fixture.h"

using PeerControl = LinksTest;

namespace {

// A control packet as it arrives, scrambled, built by the engine's own sender.
std::vector<uint8_t> wire_packet(uint16_t type, const char *text) {
    // Sends through a real socket and reads the datagram back, so the bytes are exactly what
    // signal_send writes. A failed receive gives an empty vector.
    TestSock rx;
    int s = udp_open4(0);
    signal_send(s, rx.sa(), sizeof rx.addr, type, text);
    std::vector<uint8_t> buf(DATAGRAM_MAX);
    int n = rx.recv(buf.data(), int(buf.size()));
    udp_close(&s);
    buf.resize(n > 0 ? size_t(n) : 0);
    return buf;
}

}  // namespace

TEST_F(PeerControl, DispatchChecksLengthAndType) {
    TestSock far;
    PeerLink *link = open_link();
    // The echo carries a send time 30 ms old, so the measured rtt must be at least 30 ms. The 200
    // ms above that is slack for a slow run.
    auto echo = header_bytes(PEER_KEEPALIVE_ECHO, micro_ago(30000));
    // Set nonzero beforehand so that the reset to 0 proves the echo was taken.
    link->keepalives_unanswered = 7;
    peer_dispatch(link->sock4, link, echo.data(), int(echo.size()), far.sa(), sizeof far.addr);
    EXPECT_NE(link->echo_stamp.seconds, 0u);
    EXPECT_GE(link->rtt_us, 30000u);
    EXPECT_LT(link->rtt_us, 230000u);
    EXPECT_EQ(link->keepalives_unanswered, 0);

    // 20 bytes claiming 8 bytes of payload: dropped.
    PeerLink *other = open_link();
    other->keepalives_unanswered = 7;
    auto bad = header_bytes(PEER_KEEPALIVE_ECHO, micro_ago(30000), 8);
    peer_dispatch(other->sock4, other, bad.data(), int(bad.size()), far.sa(), sizeof far.addr);
    // The counter and echo stamp keep their old values, so the packet was dropped before any
    // handling.
    EXPECT_EQ(other->keepalives_unanswered, 7);
    EXPECT_EQ(other->echo_stamp.seconds, 0u);

    // A full-size probe whose payload holds no zero byte: handled within the datagram.
    std::vector<uint8_t> big(DATAGRAM_MAX, 'A');
    // The header claims a payload filling the rest of DATAGRAM_MAX. The test passes if handling
    // stays inside the buffer and no reply reaches far within 50 ms.
    auto h = header_bytes(PEER_PROBE, micro_ago(0), DATAGRAM_MAX - SIGNAL_HEADER_LEN);
    memcpy(big.data(), h.data(), h.size());
    peer_dispatch(other->sock4, other, big.data(), int(big.size()), far.sa(), sizeof far.addr);
    EXPECT_EQ(far.recv(big.data(), int(big.size()), 50), -1);

    // The server's link answer also arrives on link sockets.
    char text[40];
    snprintf(text, sizeof text, "1|%d", int(other->id));
    auto answer = wire_packet(MSG_LINK_ANSWER, text);
    peer_dispatch(other->sock4, other, answer.data(), int(answer.size()), far.sa(), sizeof far.addr);
    // A "1|<id>" answer naming this link sets confirmed to 1.
    EXPECT_EQ(other->confirmed, 1);
}

TEST_F(PeerControl, FirstKeepAliveOpensTheSendQueue) {
    struct Case {
        const char *text;
        uint16_t slots;
        int want_credit, want_max;
    } cases[] = {
        {"10|0|0", 40, 10, 10},
        {"64|5|1", 40, 64, 20},
        {"8|0|0", 4, 8, 4},
        {"0|0|0", 40, 0, 0},    // grants nothing: stays closed
        {"-3|0|0", 40, 0, 0},   // nor does a negative count
        {"10|0", 40, 0, 0},     // does not scan: ignored
    };
    // Each case gets a fresh link. slot_count is set first because max_window depends on it, as
    // the rows with 40 and 4 slots show.
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        PeerLink *link = open_link();
        link->sendq->slot_count = c.slots;
        // The reset of this counter is checked only in rows that open the queue.
        link->keepalives_unanswered = 3;
        auto h = header_bytes(PEER_KEEPALIVE, micro_ago(0), 8);
        TestSock far;
        on_peer_keepalive(link->sock4, link, h.data(), c.text, far.sa(), sizeof far.addr);
        EXPECT_EQ(link->sendq->credit, c.want_credit);
        EXPECT_EQ(link->sendq->max_window, c.want_max);
        if (c.want_max) {
            EXPECT_EQ(link->keepalives_unanswered, 0);
            // A later keep-alive granting 30 leaves credit and max_window as the first one set
            // them.
            on_peer_keepalive(link->sock4, link, h.data(), "30|0|0", far.sa(), sizeof far.addr);
            EXPECT_EQ(link->sendq->credit, c.want_credit);  // only the first one opens
            EXPECT_EQ(link->sendq->max_window, c.want_max);
        }
    }
    PeerLink *link = open_link();
    auto h = header_bytes(PEER_KEEPALIVE, micro_ago(0), 16);
    TestSock far;
    // The second and third fields land in the receive queue's peer counters.
    on_peer_keepalive(link->sock4, link, h.data(), "40|1234|56", far.sa(), sizeof far.addr);
    EXPECT_EQ(link->recvq->peer_frames_sent, 1234u);
    EXPECT_EQ(link->recvq->peer_retransmissions, 56u);
}

TEST_F(PeerControl, KeepAliveEchoes) {
    TestSock path, stranger;
    MicroTime sent = micro_ago(5000);
    auto h = header_bytes(PEER_KEEPALIVE, sent, 8);
    uint8_t buf[DATAGRAM_MAX];

    // Established: the echo goes to the path; a source that is the path gets nothing more.
    PeerLink *link = open_link();
    make_up(link, path);
    on_peer_keepalive(link->sock4, link, h.data(), "10|0|0", path.sa(), sizeof path.addr);
    // The echo is a bare header: the type at offset 2, bytes 4 to 15 copied from the keep-alive,
    // and the 16-bit field at offset 16 zero.
    ASSERT_EQ(path.recv(buf, sizeof buf), SIGNAL_HEADER_LEN);
    EXPECT_EQ(get_u16(buf + 2), PEER_KEEPALIVE_ECHO);
    EXPECT_EQ(get_u16(buf + 16), 0);
    EXPECT_EQ(memcmp(buf + 4, h.data() + 4, 12), 0);  // its time and sequence
    EXPECT_EQ(path.recv(buf, sizeof buf, 50), -1);

    // Establishing: no echo to the (empty) path, one back to the source.
    PeerLink *young = open_link();
    on_peer_keepalive(young->sock4, young, h.data(), "10|0|0", stranger.sa(), sizeof stranger.addr);
    EXPECT_EQ(young->sendq->max_window, 10);
    sockaddr_in from;
    // The reply leaves from the link's own local port.
    ASSERT_EQ(stranger.recv(buf, sizeof buf, 300, &from), SIGNAL_HEADER_LEN);
    EXPECT_EQ(ntohs(from.sin_port), young->local_port);
    EXPECT_EQ(stranger.recv(buf, sizeof buf, 50), -1);

    // Class-4 path elsewhere: a keep-alive from another address is probed, not echoed.
    PeerLink *relayed = open_link();
    make_up(relayed, path, 4);
    // Both text addresses point elsewhere, so the stranger is neither the path nor the observed
    // address. The path's socket address from make_up is left as it was.
    text_copy(relayed->path_addr, sizeof relayed->path_addr, "9.9.9.9");
    text_copy(relayed->observed_addr, sizeof relayed->observed_addr, "9.9.9.9");
    on_peer_keepalive(relayed->sock4, relayed, h.data(), "10|0|0", stranger.sa(), sizeof stranger.addr);
    ControlPacket pkt;
    ASSERT_EQ(stranger.recv_control(&pkt), PEER_PROBE);
    auto f = fields_of(pkt.text);
    // Fields 5 to 7 ask for a class-2 probe of the address and port the keep-alive came from.
    EXPECT_EQ(f[5], "2");
    EXPECT_EQ(f[6], "127.0.0.1");
    EXPECT_EQ(f[7], std::to_string(stranger.port));
    EXPECT_EQ(stranger.recv(buf, sizeof buf, 50), -1);
    EXPECT_EQ(path.recv_control(&pkt), PEER_KEEPALIVE_ECHO);  // state 1: echo to the path as well
}

TEST_F(PeerControl, KeepAliveStepTiming) {
    struct Case {
        const char *name;
        uint32_t echo_age_us, keepalive_age_us;  // 0: never
        int unanswered;
        int want_result;
        bool want_send;
        int want_state;
    } cases[] = {
        {"fresh echo", 1000000, 100000, 0, 1, false, LINK_UP},
        {"never: due", 0, 0, 0, 0, true, LINK_UP},
        {"echo old, last keep-alive recent", 6100000, 100000, 5, 1, false, LINK_UP},
        {"echo old, last keep-alive 300 ms ago", 6100000, 310000, 5, 0, true, LINK_UP},
        {"19 unanswered", 8000000, 310000, 19, 0, true, LINK_UP},
        {"20 unanswered", 12000000, 310000, 20, -1, true, LINK_LOST},  // fails, PEER_CLOSE to the path
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        TestSock far;
        PeerLink *link = open_link();
        make_up(link, far);
        link->echo_stamp = c.echo_age_us ? micro_ago(c.echo_age_us) : MicroTime{0, 0};
        link->keepalive_stamp = c.keepalive_age_us ? micro_ago(c.keepalive_age_us) : MicroTime{0, 0};
        link->keepalives_unanswered = c.unanswered;
        link->sendq->frames_sent = 12;
        link->sendq->retransmissions = 3;
        // Result 1 means nothing was due, 0 means a keep-alive was sent, and -1 means the link
        // failed, as the case table pairs them.
        EXPECT_EQ(keepalive_step(link), c.want_result);
        EXPECT_EQ(link->state, c.want_state);
        ControlPacket pkt;
        // Waits 300 ms when a packet is expected, and only 50 ms to confirm silence.
        int type = far.recv_control(&pkt, c.want_send ? 300 : 50);
        if (!c.want_send) {
            EXPECT_EQ(type, -1);
        } else if (c.want_state == LINK_LOST) {
            EXPECT_EQ(type, PEER_CLOSE);
            EXPECT_EQ(link->sock4, 0);
        } else {
            EXPECT_EQ(type, PEER_KEEPALIVE);
            // The last two fields are the frames_sent and retransmissions values set above.
            EXPECT_STREQ(pkt.text, "40|12|3");
            EXPECT_EQ(link->keepalives_unanswered, c.unanswered + 1);
        }
    }
}

TEST_F(PeerControl, PeerCloseAnswersOnceAndFails) {
    TestSock far;
    PeerLink *link = open_link();
    make_up(link, far);
    auto h = header_bytes(PEER_CLOSE, micro_ago(0));
    peer_dispatch(link->sock4, link, h.data(), int(h.size()), far.sa(), sizeof far.addr);
    EXPECT_EQ(link->state, LINK_CLOSED_BY_PEER);
    // Failing closes the link socket, and far still receives a single PEER_CLOSE answer.
    EXPECT_EQ(link->sock4, 0);
    ControlPacket pkt;
    EXPECT_EQ(far.recv_control(&pkt), PEER_CLOSE);
    // Both data calls return -2 on a link the peer closed.
    EXPECT_EQ(p2p_send(int(link->id), "x", 1), -2);
    EXPECT_EQ(p2p_recv(int(link->id), pkt.text, 10), -2);
}

TEST_F(PeerControl, LinkTickStepsByState) {
    TestSock far;
    PeerLink *unconfirmed = open_link();
    PeerLink *punching = open_link();
    punching->confirmed = 1;
    punching->peer_local_port = far.port;
    text_copy(punching->class1_addrs, sizeof punching->class1_addrs, "127.0.0.1");
    PeerLink *up = open_link();
    make_up(up, far);
    PeerLink *failed = open_link();
    // A "0|<id>" answer leaves this link where the tick sends no request, as requests_sent 0 below
    // shows.
    on_link_answer(nullptr, ("0|" + std::to_string(failed->id)).c_str());

    // One tick steps each link by its state. The unconfirmed link sends a request, the punching
    // one a probe burst (class 1 to far), and the up one a keep-alive; the failed one does
    // nothing.
    link_tick();
    EXPECT_EQ(unconfirmed->requests_sent, 1);
    EXPECT_EQ(punching->bursts, 1);
    EXPECT_EQ(up->keepalives_unanswered, 1);
    EXPECT_EQ(failed->requests_sent, 0);
    ControlPacket pkt;
    EXPECT_EQ(server.recv_control(&pkt), MSG_LINK_REQUEST);
    std::multiset<int> got;
    for (auto &p : far.drain(100)) got.insert(p.header.type);
    // far gets exactly one probe and one keep-alive, in either order.
    EXPECT_EQ(got, (std::multiset<int>{PEER_PROBE, PEER_KEEPALIVE}));
}

TEST_F(PeerControl, SendFrameArguments) {
    TestSock far;
    PeerLink *up = open_link();
    make_up(up, far);
    PeerLink *young = open_link();
    PeerLink *dead = open_link();
    // A "2|<id>" answer marks this link so that sends to it return -2.
    on_link_answer(nullptr, ("2|" + std::to_string(dead->id)).c_str());
    std::vector<uint8_t> data(1600, 0xab);
    struct Case {
        int id;
        const void *payload;
        int len;
        int want;
        int want_wire;  // bytes on the wire, -1 none
    } cases[] = {
        {int(up->id), data.data(), 1492, 1492, 1500},
        {int(up->id), data.data(), 1, 1, 9},
        {int(up->id), data.data(), 1493, -3, -1},
        {int(up->id), data.data(), 0, -3, -1},
        {int(up->id), nullptr, 10, -3, -1},
        {-1, data.data(), 10, -3, -1},
        {9999, data.data(), 10, -4, -1},
        {int(young->id), data.data(), 10, -1, -1},
        {int(dead->id), data.data(), 10, -2, -1},
    };
    uint8_t buf[2000];
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.id << " " << c.len);
        // Read before each call, so only an accepted frame can raise it by one.
        uint32_t frames = up->sendq->frames_sent;
        // A 1492-byte payload fits and goes out as 1500 bytes (8 bytes of header). A length of
        // 1493 or 0, a null payload or a negative id give -3; an unknown id gives -4; a link not
        // yet up gives -1; and the link marked by answer 2 gives -2.
        EXPECT_EQ(p2p_send_frame(c.id, c.payload, c.len), c.want);
        int n = far.recv(buf, sizeof buf, c.want_wire < 0 ? 50 : 300);
        EXPECT_EQ(n, c.want_wire);
        if (n > 0) {
            // Frame layout: magic at byte 0, type at 2, payload length at 4, crc16 of the payload
            // at 6, payload from 8.
            EXPECT_EQ(buf[0], FRAME_MAGIC);
            EXPECT_EQ(get_u16(buf + 2), FRAME_DATAGRAM);
            EXPECT_EQ(get_u16(buf + 4), c.len);
            EXPECT_EQ(get_u16(buf + 6), crc16(buf + 8, size_t(c.len)));
            EXPECT_EQ(up->sendq->frames_sent, frames + 1);
        }
    }
    // bytes_sent counts the wire bytes of the two accepted frames only.
    EXPECT_EQ(up->sendq->bytes_sent, 1500 + 9);
    // The reliable path queues on a link that is not up yet.
    EXPECT_EQ(p2p_send(int(young->id), data.data(), 100), 100);
    // An unknown id gives -1 here, unlike the -4 from p2p_send_frame. Nothing has arrived on
    // young, so its receive returns 0.
    EXPECT_EQ(p2p_send(9999, data.data(), 100), -1);
    EXPECT_EQ(p2p_recv(int(young->id), buf, sizeof buf), 0);
    EXPECT_EQ(p2p_recv(9999, buf, sizeof buf), -1);
}
