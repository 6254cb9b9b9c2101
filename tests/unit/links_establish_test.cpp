// Link establishment: link requests, probe bursts by class, probe handlers,
// the acceptance rules of probe replies and the learnt endpoints.
#include <set>

#include "links_fixture.h"

using Establish = LinksTest;

namespace {

// A PEER_PROBE_REPLY text for `link` whose probe left `rtt_us` ago.
std::string reply_text(const PeerLink *link, uint32_t rtt_us, const char *tail) {
    // Builds "me|<id>|peer|7|1|<seconds>|<micros>" plus the tail, with the send time rtt_us in the
    // past so the handler measures at least that rtt. The tail supplies fields 8 to 10.
    MicroTime sent = micro_ago(rtt_us);
    char text[400];
    snprintf(text, sizeof text, "me|%d|peer|7|1|%d|%d%s", int(link->id), int32_t(sent.seconds), int(sent.micros), tail);
    return text;
}

}  // namespace

TEST_F(Establish, LinkRequestTextAndTiming) {
    PeerLink *link = open_link("gw");
    text_copy(link->class3_endpoints, sizeof link->class3_endpoints, "3.3.3.3:30");
    // nat_type appears as field 5 of the request; field 4 is 130 and field 7 is the link's local
    // port.
    g_engine.nat_type = 4;
    link_request_step(link);
    ControlPacket pkt;
    ASSERT_EQ(server.recv_control(&pkt), MSG_LINK_REQUEST);
    auto f = fields_of(pkt.text);
    ASSERT_EQ(f.size(), 11u);
    EXPECT_EQ(f[0], "gw");
    EXPECT_EQ(f[1], "0");
    EXPECT_EQ(f[2], "me");
    EXPECT_EQ(f[3], std::to_string(link->id));
    EXPECT_EQ(f[4], "130");
    EXPECT_EQ(f[5], "4");
    EXPECT_EQ(f[7], std::to_string(link->local_port));
    EXPECT_EQ(f[8], "");
    EXPECT_EQ(f[9], "3.3.3.3:30");
    EXPECT_EQ(f[10], "");

    link_request_step(link);  // 2.5 s have not passed
    EXPECT_EQ(server.recv_control(&pkt, 50), -1);
    // The stamp is moved 2.6 s back, past the 2.5 s spacing, so the second request goes out.
    link->request_stamp = micro_ago(2600000);
    link_request_step(link);
    EXPECT_EQ(server.recv_control(&pkt), MSG_LINK_REQUEST);
    EXPECT_EQ(link->requests_sent, 2);
    // After two requests the next due step gives up instead, leaving LINK_NO_ANSWER with the
    // socket closed.
    link->request_stamp = micro_ago(2600000);
    link_request_step(link);
    EXPECT_EQ(link->state, LINK_NO_ANSWER);
    EXPECT_EQ(link->sock4, 0);
}

TEST_F(Establish, PunchStepFailures) {
    PeerLink *link = open_link();
    link->confirmed = 1;
    // The link is confirmed but has no peer addresses, so the step waits. Somewhere between 2 s
    // and 3.1 s after the answer it gives up with LINK_NO_PEER.
    link->request_stamp = micro_ago(2000000);
    punch_step(link);  // no details yet, 2 s after the answer
    EXPECT_EQ(link->state, LINK_ESTABLISHING);
    link->request_stamp = micro_ago(3100000);
    punch_step(link);
    EXPECT_EQ(link->state, LINK_NO_PEER);
    EXPECT_EQ(link->sock4, 0);

    TestSock far;
    link = open_link();
    link->confirmed = 1;
    link->peer_local_port = far.port;
    // A class-1 address and the peer's local port give the step something to probe, so it sends
    // burst 1 at once.
    text_copy(link->class1_addrs, sizeof link->class1_addrs, "127.0.0.1");
    punch_step(link);
    EXPECT_EQ(link->bursts, 1);
    punch_step(link);  // within 200 ms
    EXPECT_EQ(link->bursts, 1);
    // With 30 bursts sent and the last one 250 ms ago, the next step fails the link and closes its
    // socket.
    link->bursts = 30;
    link->burst_stamp = micro_ago(250000);
    punch_step(link);
    EXPECT_EQ(link->state, LINK_PUNCH_FAILED);
    EXPECT_EQ(link->sock4, 0);
}

TEST_F(Establish, ClassesProbedByBurst) {
    TestSock far;
    char ep[40];
    snprintf(ep, sizeof ep, "127.0.0.1:%u", far.port);
    // Each row sets the burst number, the peer's version, the peer's local port (1 sends class-1
    // probes away from far) and whether a class-4 list exists. It then names the classes whose
    // probes reach far.
    struct Case {
        int burst, version;
        uint16_t peer_port;  // 0: "far.port"
        bool with_class4;
        std::set<int> want;
    } cases[] = {
        {1, 130, 0, true, {1}},        {3, 130, 0, true, {1}},    {4, 130, 0, true, {}},
        {11, 130, 0, true, {4}},       {16, 130, 0, true, {4}},   {21, 130, 0, true, {3, 4}},
        {16, 130, 0, false, {3}},      {11, 1, 0, true, {}},      {11, 2, 0, true, {4}},
        {16, 2, 0, true, {3, 4}},      {1, 130, 1, false, {3}},   {1, 130, 1, true, {}},
    };
    PeerLink *link = open_link();
    link->confirmed = 1;
    text_copy(link->class1_addrs, sizeof link->class1_addrs, "127.0.0.1");
    text_copy(link->class2_endpoints, sizeof link->class2_endpoints, "127.0.0.1:1");  // class 2 off
    text_copy(link->class3_endpoints, sizeof link->class3_endpoints, ep);
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "burst " << c.burst << " version " << c.version << " port " << c.peer_port
                                        << " class4 " << c.with_class4);
        link->bursts = c.burst;
        link->peer_version = c.version;
        link->peer_local_port = c.peer_port ? c.peer_port : far.port;
        text_copy(link->class4_endpoints, sizeof link->class4_endpoints, c.with_class4 ? ep : "");
        // All four class probes run every time; only the burst and peer data decide which of them
        // send. Class 1 sends in bursts 1 to 3, and class 4 from burst 11 unless the version is 1.
        // Class 3 sends at burst 16 when there is no class-4 list or the version is 2, and
        // otherwise at 21. It also sends at burst 1 when class 1 cannot reach far and no class-4
        // list exists.
        probe_class1(link);
        probe_class2(link);
        probe_class3(link);
        probe_class4(link);
        std::set<int> got;
        for (auto &p : far.drain(50)) {
            ASSERT_EQ(p.header.type, PEER_PROBE);
            auto f = fields_of(p.text);
            ASSERT_EQ(f.size(), 8u);
            EXPECT_EQ(f[0], "peer");
            EXPECT_EQ(f[2], "me");
            EXPECT_EQ(f[3], std::to_string(link->id));
            EXPECT_EQ(f[4], std::to_string(c.burst));
            // Fields 6 and 7 name the destination, which here is always far.
            EXPECT_EQ(f[6], "127.0.0.1");
            EXPECT_EQ(f[7], std::to_string(far.port));
            // Field 5 is the class the probe was sent for.
            got.insert(std::stoi(f[5]));
        }
        EXPECT_EQ(got, c.want);
    }
}

TEST_F(Establish, ClassTwoGuessesTheNextPortsInTheFirstBursts) {
    // Three consecutive loopback ports stand for p, p + 1 and p + 2.
    std::unique_ptr<TestSock> s[3];
    // Neighbouring ports are retried up to 50 times, since p + 1 or p + 2 may be taken. p stays
    // below 65000, so p + 2 cannot wrap.
    for (int tries = 0; tries < 50; ++tries) {
        s[0] = std::make_unique<TestSock>();
        s[1] = std::make_unique<TestSock>(uint16_t(s[0]->port + 1));
        s[2] = std::make_unique<TestSock>(uint16_t(s[0]->port + 2));
        if (s[1]->fd >= 0 && s[2]->fd >= 0 && s[0]->port < 65000) break;
    }
    ASSERT_GE(s[2]->fd, 0);
    uint16_t p = s[0]->port;
    PeerLink *link = open_link();
    link->peer_local_port = 1;  // no class 1, no class 3 before burst 16
    snprintf(link->class2_endpoints, sizeof link->class2_endpoints, "127.0.0.1:%u", p);
    struct Case {
        int burst;
        std::vector<int> want;  // offsets from p, in sending order
    } cases[] = {{1, {2, 1}}, {2, {2, 1, 0}}, {3, {0}}, {15, {0}}, {16, {}}};
    // Burst 1 probes only the guesses p + 2 and p + 1, and burst 2 adds p itself. Bursts 3 to 15
    // probe p alone, and burst 16 probes none.
    for (auto &c : cases) {
        SCOPED_TRACE(c.burst);
        link->bursts = c.burst;
        probe_class2(link);
        std::vector<int> got;
        for (int i = 0; i < 3; ++i)
            for (auto &pkt : s[i]->drain(50)) {
                auto f = fields_of(pkt.text);
                EXPECT_EQ(f[5], "2");
                EXPECT_EQ(f[7], std::to_string(p + i));  // the port it was sent to, guess included
                got.push_back(i);
            }
        // Compared as multisets, so the order within a burst is not checked.
        std::multiset<int> a(got.begin(), got.end()), b(c.want.begin(), c.want.end());
        EXPECT_EQ(a, b);
    }
    text_copy(link->class2_endpoints, sizeof link->class2_endpoints, "127.0.0.1:1");
    link->bursts = 3;
    probe_class2(link);
    snprintf(link->class2_endpoints, sizeof link->class2_endpoints, "999.1.1.1:%u,1.2.3:%u,host:%u", p, p, p);
    probe_class2(link);
    for (auto &t : s) EXPECT_TRUE(t->drain(50).empty());
}

TEST_F(Establish, ProbeIsAnsweredAndItsSourceLearnt) {
    TestSock far;
    PeerLink *link = open_link();
    sockaddr_in to = link_addr(link);
    // The probe's send time comes back in the reply's fields 5 and 6.
    MicroTime sent = micro_ago(1000);
    auto h = header_bytes(PEER_PROBE, sent);
    char text[200];
    snprintf(text, sizeof text, "me|%d|peer|7|3|2|127.0.0.1|%u", int(link->id), link->local_port);
    // The probe names this link by id and its peer's link as 7. Its source, unknown to every class
    // list, is appended to the empty class-2 list after a comma.
    on_peer_probe(link->sock4, link, h.data(), text, far.sa(), sizeof far.addr);
    EXPECT_EQ(link->peer_link_id, 7);
    EXPECT_EQ(std::string(link->class2_endpoints), ",127.0.0.1:" + std::to_string(far.port));
    ControlPacket pkt;
    ASSERT_EQ(far.recv_control(&pkt), PEER_PROBE_REPLY);
    auto f = fields_of(pkt.text);
    // The reply swaps the two name and id pairs, keeps field 4, adds the probe's send time and
    // copies fields 5 to 7 of the probe.
    std::vector<std::string> want = {"peer", "7", "me", std::to_string(link->id), "3", std::to_string(sent.seconds),
                                     std::to_string(sent.micros), "2", "127.0.0.1", std::to_string(link->local_port)};
    EXPECT_EQ(f, want);

    // Foreign names or ids, or too few fields: no answer.
    const char *bad[] = {"you|%d|peer|7|3", "me|%d|other|7|3", "me|%d|peer|7"};
    for (const char *b : bad) {
        snprintf(text, sizeof text, b, int(link->id));
        on_peer_probe(link->sock4, link, h.data(), text, far.sa(), sizeof far.addr);
    }
    snprintf(text, sizeof text, "me|%d|peer|7|3", int(link->id) + 1);
    on_peer_probe(link->sock4, link, h.data(), text, far.sa(), sizeof far.addr);
    EXPECT_EQ(far.recv_control(&pkt, 50), -1);

    // Five fields only: fields 8 to 10 of the reply are empty or 0.
    snprintf(text, sizeof text, "me|%d|peer|7|3", int(link->id));
    on_peer_probe(link->sock4, link, h.data(), text, far.sa(), sizeof far.addr);
    ASSERT_EQ(far.recv_control(&pkt), PEER_PROBE_REPLY);
    f = fields_of(pkt.text);
    // The missing fields come back as 0, empty and 0.
    EXPECT_EQ(f[7], "0");
    EXPECT_EQ(f[8], "");
    EXPECT_EQ(f[9], "0");
    (void)to;
}

TEST_F(Establish, ProbeReplyAcceptance) {
    TestSock far;
    struct Case {
        const char *name;
        uint32_t rtt_us, rtt;  // link's current rtt_us, reply's rtt
        int path_class, version, limit_ms;
        std::string tail;  // fields 8 to 10; %P is the far port
        bool accept;
        int want_class;
    } cases[] = {
        {"first reply", 0, 50000, 0, 130, 0, "|2|127.0.0.1|%P", true, 2},
        {"slower", 50000, 80000, 2, 130, 0, "|1|127.0.0.1|%P", false, 2},
        {"faster, same class", 50000, 40000, 2, 130, 0, "|2|127.0.0.1|%P", false, 2},
        {"faster, better class", 50000, 40000, 2, 130, 0, "|1|127.0.0.1|%P", true, 1},
        {"faster, worse class", 50000, 40000, 2, 130, 0, "|3|127.0.0.1|%P", false, 2},
        {"class 4 path: any faster class", 50000, 40000, 4, 130, 0, "|3|127.0.0.1|%P", true, 3},
        {"class 4 path: faster class 4", 50000, 40000, 4, 130, 0, "|4|127.0.0.1|%P", true, 4},
        {"class 4 over delay limit", 0, 300000, 0, 130, 250, "|4|127.0.0.1|%P", false, 0},
        {"class 4 without limit", 0, 300000, 0, 130, 0, "|4|127.0.0.1|%P", true, 4},
        {"class 4, old peer ignores limit", 0, 300000, 0, 16, 250, "|4|127.0.0.1|%P", true, 4},
        {"class 3 over delay limit", 0, 300000, 0, 130, 250, "|3|127.0.0.1|%P", true, 3},
        {"no fields 8 to 10", 0, 50000, 0, 130, 0, "", true, 2},
        {"class 0", 0, 50000, 0, 130, 0, "|0|127.0.0.1|%P", true, 2},
        {"unusable destination", 0, 50000, 0, 130, 0, "|2|nowhere|%P", false, 0},
        {"class never probed", 0, 50000, 0, 130, 0, "|9|127.0.0.1|%P", false, 0},
        {"negative class", 0, 50000, 0, 130, 0, "|-1|127.0.0.1|%P", false, 0},
    };
    // The first usable reply is taken. On a path already in use, a later reply needs a shorter rtt
    // and, unless the path is class 4, a lower class number. A class-4 reply over
    // path_delay_limit_ms is refused only when a limit is set and the peer is version 130, not 16,
    // and the limit does not touch class 3. A missing or 0 class counts as 2. An unparsable
    // destination or class 9 or -1 is refused.
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        PeerLink *link = open_link();
        link->peer_version = c.version;
        link->rtt_us = c.rtt_us;
        link->path_class = c.path_class;
        // A nonzero class stands for a path already in use, so the state is set up to match.
        if (c.path_class) link->state = LINK_UP;
        g_engine.path_delay_limit_ms = c.limit_ms;
        std::string tail = c.tail;
        if (auto at = tail.find("%P"); at != std::string::npos) tail.replace(at, 2, std::to_string(far.port));
        auto text = reply_text(link, c.rtt, tail.c_str());
        auto h = header_bytes(PEER_PROBE_REPLY, micro_ago(0));
        on_peer_probe_reply(link->sock4, link, h.data(), text.c_str(), far.sa(), sizeof far.addr);
        EXPECT_EQ(link->path_class, c.want_class);
        if (c.accept) {
            EXPECT_EQ(link->state, LINK_UP);
            // The rtt is measured from the send time in the text, so it is at least the reply's
            // rtt, plus up to 200 ms of slack.
            EXPECT_GE(link->rtt_us, c.rtt);
            EXPECT_LT(link->rtt_us, c.rtt + 200000);
            EXPECT_STREQ(link->path_addr, "127.0.0.1");
            EXPECT_EQ(link->path_port, far.port);
            EXPECT_EQ(link->path_v6, 0);
            EXPECT_EQ(link->path_sockaddr_len, sizeof(sockaddr_in));
        } else {
            // A refused reply leaves the rtt and the path address untouched.
            EXPECT_EQ(link->rtt_us, c.rtt_us);
            EXPECT_STREQ(link->path_addr, "");
        }
    }
}

TEST_F(Establish, ReplyFromAnotherPortKeepsTheProbedDestination) {
    PeerLink *link = open_link();
    // The reply arrives from port 4001 but names destination 4000, the port that was probed.
    sockaddr_in from = v4_addr("5.6.7.8", 4001);
    auto text = reply_text(link, 1000, "|2|5.6.7.8|4000");
    auto h = header_bytes(PEER_PROBE_REPLY, micro_ago(0));
    on_peer_probe_reply(link->sock4, link, h.data(), text.c_str(), reinterpret_cast<sockaddr *>(&from), sizeof from);
    ASSERT_EQ(link->state, LINK_UP);
    EXPECT_STREQ(link->path_addr, "5.6.7.8");
    // The probed port 4000 is kept both in path_port and in the socket address, while
    // observed_addr records the source address.
    EXPECT_EQ(link->path_port, 4000);
    EXPECT_STREQ(link->observed_addr, "5.6.7.8");
    auto *a = reinterpret_cast<sockaddr_in *>(&link->path_sockaddr);
    EXPECT_EQ(ntohs(a->sin_port), 4000);

    // Same address and port (a port above 32767 included): the source as received.
    link = open_link();
    from = v4_addr("5.6.7.8", 40000);
    text = reply_text(link, 1000, "|2|5.6.7.8|40000");
    on_peer_probe_reply(link->sock4, link, h.data(), text.c_str(), reinterpret_cast<sockaddr *>(&from), sizeof from);
    EXPECT_EQ(link->path_port, 40000);
    // The stored socket address equals the received source byte for byte.
    EXPECT_EQ(memcmp(&link->path_sockaddr, &from, sizeof from), 0);

    // A wrong identity, name or id is ignored.
    link = open_link();
    // These are refused: own name "you", peer name "x", link id 0, and six fields instead of
    // seven.
    std::string bad[] = {"you|" + std::to_string(link->id) + "|peer|7|1|1|1", "me|" + std::to_string(link->id) + "|x|7|1|1|1",
                         "me|0|peer|7|1|1|1", "me|" + std::to_string(link->id) + "|peer|7|1|1"};
    for (auto &b : bad) on_peer_probe_reply(link->sock4, link, h.data(), b.c_str(), reinterpret_cast<sockaddr *>(&from), sizeof from);
    // None of them moves the link out of LINK_ESTABLISHING.
    EXPECT_EQ(link->state, LINK_ESTABLISHING);
}

TEST_F(Establish, EndpointLearnAndClass) {
    PeerLink *link = open_link();
    // Each row fills the four class lists, then checks the class of addr and the class-2 list
    // after learning addr:port.
    struct Case {
        const char *c1, *c2, *c3, *c4, *addr;
        int port;
        const char *want_c2;
        int want_class;  // endpoint_class before learning
    } cases[] = {
        {"", "", "", "", "fe80::1", 7000, ",fe80::1-7000", 0},
        {"", "", "", "", "5.6.7.8", 4000, ",5.6.7.8:4000", 0},
        {"", "127.0.0.1:1", "", "", "5.6.7.8", 4000, "127.0.0.1:1,5.6.7.8:4000", 0},
        {"10.0.0.2,5.6.7.8", "", "", "", "5.6.7.8", 4000, "", 1},
        {"", "", "5.6.7.8:9", "", "5.6.7.8", 4000, "", 3},
        {"", "", "", "5.6.7.8:9", "5.6.7.8", 4000, "", 4},
        {"", "1.1.1.1:1,5.6.7.8:4000", "", "", "5.6.7.8", 4000, "1.1.1.1:1,5.6.7.8:4000", 2},
        // Plain substring search: 5.6.7.8:4000 counts as present inside 5.6.7.8:40001.
        {"", "1.1.1.1:1,5.6.7.8:40001", "", "", "5.6.7.8", 4000, "1.1.1.1:1,5.6.7.8:40001", 2},
    };
    // endpoint_class takes only the address, so a class-3 or class-4 entry with another port still
    // matches, and an address found in any list is not learnt. An unknown address (class 0) is
    // appended to the class-2 list after a comma, with an IPv6 address joined to its port by '-'
    // instead of ':'.
    for (auto &c : cases) {
        SCOPED_TRACE(c.addr);
        text_copy(link->class1_addrs, sizeof link->class1_addrs, c.c1);
        text_copy(link->class2_endpoints, sizeof link->class2_endpoints, c.c2);
        text_copy(link->class3_endpoints, sizeof link->class3_endpoints, c.c3);
        text_copy(link->class4_endpoints, sizeof link->class4_endpoints, c.c4);
        EXPECT_EQ(endpoint_class(link, c.addr), c.want_class);
        endpoint_learn(link, c.addr, c.port);
        EXPECT_STREQ(link->class2_endpoints, c.want_c2);
    }
    // No room: the list is left as it was, and stays terminated.
    std::string full(190, '1');
    text_copy(link->class1_addrs, sizeof link->class1_addrs, "");
    text_copy(link->class2_endpoints, sizeof link->class2_endpoints, full.c_str());
    endpoint_learn(link, "5.6.7.8", 4000);
    EXPECT_EQ(std::string(link->class2_endpoints), full);
    full.resize(186);
    text_copy(link->class2_endpoints, sizeof link->class2_endpoints, full.c_str());
    endpoint_learn(link, "5.6.7.8", 4000);  // 186 + 12 + 2 = 200: no room
    EXPECT_EQ(std::string(link->class2_endpoints), full);
    full.resize(185);
    text_copy(link->class2_endpoints, sizeof link->class2_endpoints, full.c_str());
    endpoint_learn(link, "5.6.7.8", 4000);
    EXPECT_EQ(std::string(link->class2_endpoints), full + ",5.6.7.8:4000");
}

TEST_F(Establish, LongEndpointsAreSkipped) {
    TestSock far;
    PeerLink *link = open_link();
    // Port 1 and burst 3 leave class 2 as the only class whose probes reach far. At burst 3 it
    // probes each listed endpoint without port guesses.
    link->peer_local_port = 1;
    link->bursts = 3;
    std::string longaddr(120, '1');
    std::string list = longaddr + ":" + std::to_string(far.port) + ",127.0.0.1:" + std::to_string(far.port);
    text_copy(link->class2_endpoints, sizeof link->class2_endpoints, list.c_str());
    probe_class2(link);
    auto got = far.drain(50);
    // The 120-character address is skipped while the entry after it is still probed, so exactly
    // one probe arrives.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(fields_of(got[0].text)[6], "127.0.0.1");
}
