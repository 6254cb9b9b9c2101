// The link table: opening, ids, the server's link messages, query, close.
#include "links_fixture.h"

using LinkTable = LinksTest;

TEST_F(LinkTable, OpenNeedsALiveEngine) {
    // Each refusal below for a dead engine returns 0 and adds nothing to link_count.
    g_engine.reg_state = REG_NONE;
    EXPECT_EQ(p2p_open("peer"), 0);
    g_engine.reg_state = REG_CLIENT_ONLY;
    g_engine.keepalive_acked_at = MicroTime{uint32_t(now_seconds() - 61), 0};  // older than interval + 30
    EXPECT_EQ(p2p_open("peer"), 0);
    EXPECT_EQ(g_engine.link_count, 0);
    g_engine.keepalive_acked_at = MicroTime{uint32_t(now_seconds()), 0};
    // A null peer name returns -1 rather than 0, once the engine counts as alive again.
    EXPECT_EQ(p2p_open(nullptr), -1);

    // On a clean record the first link gets id 1, a port in [2000, 65000), an open IPv4 socket and
    // both queues.
    PeerLink *link = open_link("gw-1");
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->id, 1u);
    EXPECT_EQ(link->state, LINK_ESTABLISHING);
    EXPECT_STREQ(link->peer_name, "gw-1");
    EXPECT_GE(link->local_port, 2000);
    EXPECT_LT(link->local_port, 65000);
    EXPECT_GT(link->sock4, 0);
    ASSERT_NE(link->sendq, nullptr);
    ASSERT_NE(link->recvq, nullptr);
    EXPECT_EQ(link->sendq->slot_count, 40);
}

TEST_F(LinkTable, IdsWrapAfterTheLargestAndSkipIdsInUse) {
    PeerLink *first = open_link();
    ASSERT_EQ(first->id, 1u);
    // Set so the next open takes 2147483647, INT32_MAX, the largest positive value of p2p_open's
    // int result; the open after it wraps back to the low ids.
    g_engine.next_link_id = 2147483646u;
    EXPECT_EQ(open_link()->id, 2147483647u);
    EXPECT_EQ(open_link()->id, 2u);  // 1 is still held by the first link
    EXPECT_EQ(g_engine.link_count, 3);

    int ids[8];
    // p2p_links copies ids newest first, at most the given capacity, and returns how many it
    // wrote; a null array gives 0.
    ASSERT_EQ(p2p_links(ids, 8), 3);
    EXPECT_EQ(ids[0], 2);  // newest first
    EXPECT_EQ(p2p_links(ids, 2), 2);
    EXPECT_EQ(p2p_links(nullptr, 2), 0);
}

// Notice fields: identity, own link id, peer name, peer link id, version, NAT type, class-1
// addresses, peer local port, then up to three endpoint lists for classes 2 to 4; fewer than nine
// fields or another identity changes nothing.
TEST_F(LinkTable, LinkNoticeForOwnLink) {
    struct Case {
        const char *name;
        const char *text;  // %d: the link's id
        int want_port;
        const char *c2, *c3, *c4;
        int want_state;
    } cases[] = {
        {"8 fields: ignored", "me|%d|peer|7|130|4|10.0.0.2,10.0.1.2|5000", 0, "", "", "", LINK_ESTABLISHING},
        {"9 fields", "me|%d|peer|7|130|4|10.0.0.2|5000|1.2.3.4:6000", 5000, "1.2.3.4:6000", "", "", LINK_ESTABLISHING},
        {"11 fields", "me|%d|peer|7|130|4|10.0.0.2|5000|1.2.3.4:6000|5.6.7.8:7000|9.9.9.9:8000", 5000, "1.2.3.4:6000",
         "5.6.7.8:7000", "9.9.9.9:8000", LINK_ESTABLISHING},
        {"other identity", "you|%d|peer|7|130|4|10.0.0.2|5000|1.2.3.4:6000", 0, "", "", "", LINK_ESTABLISHING},
        {"peer cannot link", "me|%d|peer|-1|130|4|10.0.0.2|5000|1.2.3.4:6000", 0, "", "", "", LINK_PEER_GONE},
    };
    // Each case opens its own link, so five remain at the end.
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        PeerLink *link = open_link();
        ASSERT_NE(link, nullptr);
        char text[300];
        snprintf(text, sizeof text, c.text, int(link->id));
        on_link_notice(nullptr, text);
        EXPECT_EQ(link->state, c.want_state);
        EXPECT_EQ(link->peer_local_port, c.want_port);
        EXPECT_STREQ(link->class2_endpoints, c.c2);
        EXPECT_STREQ(link->class3_endpoints, c.c3);
        EXPECT_STREQ(link->class4_endpoints, c.c4);
        if (c.want_port) {
            EXPECT_EQ(link->peer_link_id, 7);
            EXPECT_EQ(link->peer_version, 130);
            EXPECT_EQ(link->peer_nat_type, 4);
            EXPECT_STREQ(link->class1_addrs, "10.0.0.2");
            EXPECT_STREQ(link->peer_name, "peer");
        }
        // A peer link id of -1 ends the link as LINK_PEER_GONE and closes both sockets, but the
        // entry stays and p2p_query still finds it.
        if (c.want_state == LINK_PEER_GONE) {
            EXPECT_EQ(link->sock4, 0);
            EXPECT_EQ(link->sock6, 0);
            PeerInfo info{};
            EXPECT_EQ(p2p_query(int(link->id), &info), 0);
            EXPECT_EQ(info.state, LINK_PEER_GONE);
        } else {
            EXPECT_GT(link->sock4, 0);
        }
    }
    on_link_notice(nullptr, "me|999|peer|7|130|4|10.0.0.2|5000|1.2.3.4:6000");  // no such link: nothing
    EXPECT_EQ(g_engine.link_count, 5);
}

// An own link id of 0, or an empty one, makes the notice a request from the peer that creates a
// link, unconfirmed and with its socket open; an identical second request adds nothing.
TEST_F(LinkTable, PeerRequestCreatesOneLink) {
    on_link_notice(nullptr, "me|0|far|12|130|2|10.0.0.9|4000");  // 8 fields
    EXPECT_EQ(g_engine.link_count, 0);
    const char *req = "me|0|far|12|130|2|10.0.0.9|4000|1.2.3.4:4000";
    on_link_notice(nullptr, req);
    on_link_notice(nullptr, req);  // seen before
    ASSERT_EQ(g_engine.link_count, 1);
    // The new link sits at the head of g_engine.links.
    PeerLink *link = g_engine.links;
    EXPECT_STREQ(link->peer_name, "far");
    EXPECT_EQ(link->peer_link_id, 12);
    EXPECT_EQ(link->peer_nat_type, 2);
    EXPECT_EQ(link->peer_local_port, 4000);
    EXPECT_STREQ(link->class2_endpoints, "1.2.3.4:4000");
    EXPECT_STREQ(link->class3_endpoints, "");
    EXPECT_EQ(link->confirmed, 0);
    EXPECT_GT(link->sock4, 0);

    on_link_notice(nullptr, "me||far|13|130|2|10.0.0.9|4000|1.2.3.4:4000|3.3.3.3:1|4.4.4.4:2");  // empty id: a request
    ASSERT_EQ(g_engine.link_count, 2);
    EXPECT_STREQ(g_engine.links->class4_endpoints, "4.4.4.4:2");

    // Quota: link_quota + link_quota_extra + 5 links at most.
    for (int i = 0; i < 10; ++i) {
        char text[100];
        // The trailing | makes a ninth, empty field, so each request is complete but carries no
        // endpoints; each uses a new peer link id.
        snprintf(text, sizeof text, "me|0|far|%d|130|2|10.0.0.9|4000|", 100 + i);
        on_link_notice(nullptr, text);
    }
    EXPECT_EQ(g_engine.link_count, 5);

    // Quotas at the ends of their range (the server sends any number): the
    // sum does not wrap, so the largest admit one more and the smallest none.
    g_engine.link_quota = INT32_MAX;
    g_engine.link_quota_extra = INT32_MAX;
    // INT32_MAX + INT32_MAX + 5 would overflow an int; the test expects the limit to stay large,
    // so one more link is admitted.
    on_link_notice(nullptr, "me|0|far|200|130|2|10.0.0.9|4000|");
    EXPECT_EQ(g_engine.link_count, 6);
    g_engine.link_quota = INT32_MIN;
    g_engine.link_quota_extra = INT32_MIN;
    // With both at INT32_MIN the limit is below the current count, so nothing is added.
    on_link_notice(nullptr, "me|0|far|201|130|2|10.0.0.9|4000|");
    EXPECT_EQ(g_engine.link_count, 6);
}

// Answer text is verdict|link id: 1 confirms, 0 refuses, any other number rejects; refusal and
// rejection close the sockets, and a text without a numeric verdict and an id is ignored.
TEST_F(LinkTable, LinkAnswerVerdicts) {
    struct Case {
        const char *text;  // %d: the link's id
        int want_confirmed, want_state;
        bool sockets_open;
    } cases[] = {
        {"1|%d", 1, LINK_ESTABLISHING, true},
        {"0|%d", 0, LINK_REFUSED, false},
        {"2|%d", 0, LINK_REJECTED, false},
        {"-5|%d", 0, LINK_REJECTED, false},
        {"1", 0, LINK_ESTABLISHING, true},  // one number: ignored
        {"x|%d", 0, LINK_ESTABLISHING, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        PeerLink *link = open_link();
        char text[50];
        snprintf(text, sizeof text, c.text, int(link->id));
        on_link_answer(nullptr, text);
        EXPECT_EQ(link->confirmed, c.want_confirmed);
        EXPECT_EQ(link->state, c.want_state);
        EXPECT_EQ(link->sock4 > 0, c.sockets_open);
        // request_stamp is set exactly when the answer was acted on: a confirmation, or a verdict
        // that closed the link.
        EXPECT_EQ(link->request_stamp.seconds != 0, c.want_confirmed || !c.sockets_open);
    }
}

TEST_F(LinkTable, QueryWritesOnlyTheStateUntilUp) {
    PeerInfo info;
    // The 0x5a fill shows which fields p2p_query writes.
    memset(&info, 0x5a, sizeof info);
    EXPECT_EQ(p2p_query(42, &info), -1);
    EXPECT_EQ(info.state, 0x5a5a5a5a);

    PeerLink *link = open_link();
    // A null info is accepted and only reports that the link exists.
    EXPECT_EQ(p2p_query(int(link->id), nullptr), 0);
    EXPECT_EQ(p2p_query(int(link->id), &info), 0);
    // While the link is being established only state is written, as 0; path_class keeps the fill.
    EXPECT_EQ(info.state, 0);
    EXPECT_EQ(info.path_class, 0x5a5a5a5a);

    TestSock far;
    make_up(link, far, 3);
    link->peer_nat_type = 5;
    g_engine.nat_type = 2;
    link->recvq->peer_frames_sent = 9;
    EXPECT_EQ(p2p_query(int(link->id), &info), 0);
    // Once up, state is 1 and the path fields come from make_up; frames_sent is 0 as nothing was
    // sent, while peer_frames_sent is read from the receive queue.
    EXPECT_EQ(info.state, 1);
    EXPECT_EQ(info.path_class, 3);
    EXPECT_EQ(info.nat_type, 2);
    EXPECT_EQ(info.peer_nat_type, 5);
    EXPECT_STREQ(info.addr, "127.0.0.1");
    EXPECT_EQ(info.port, far.port);
    EXPECT_EQ(info.frames_sent, 0u);
    EXPECT_EQ(info.peer_frames_sent, 9u);
}

// p2p_close removes the link at once; the far end hears nothing from a link not yet up, PEER_CLOSE
// from an up link, and PEER_RELEASE after it when the path class is 3 or 4.
TEST_F(LinkTable, CloseTellsTheFarEndByPathClass) {
    struct Case {
        int state, path_class;
        std::vector<int> want;
    } cases[] = {
        {LINK_ESTABLISHING, 0, {}},
        {LINK_UP, 2, {PEER_CLOSE}},
        {LINK_UP, 3, {PEER_CLOSE, PEER_RELEASE}},
        {LINK_UP, 4, {PEER_CLOSE, PEER_RELEASE}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.path_class);
        TestSock far;
        PeerLink *link = open_link();
        if (c.state == LINK_UP) make_up(link, far, c.path_class);
        int id = int(link->id);
        int before = g_engine.link_count;
        p2p_close(id);
        EXPECT_EQ(g_engine.link_count, before - 1);
        EXPECT_EQ(p2p_query(id, nullptr), -1);
        std::vector<int> got;
        // drain collects packets until 100 ms pass with none.
        for (auto &p : far.drain()) got.push_back(p.header.type);
        EXPECT_EQ(got, c.want);
    }
    p2p_close(12345);  // unknown: ignored
}
