// The server handlers and registration steps on the global record, without
// threads: each test sets the fields it needs and calls one operation.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "engine.h"
#include "net.h"
#include "wire.h"

namespace {
// Probe replies count only when they come from this port, as the second case of
// ProbeReplyIpv4Forms shows.
constexpr uint16_t SERVER_PORT = 8888;

// Built in sockaddr_storage so IPv4 and IPv6 senders pass through the same helpers.
sockaddr_storage v4_addr(const char *text, uint16_t port) {
    sockaddr_storage s{};
    auto *a = reinterpret_cast<sockaddr_in *>(&s);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, text, &a->sin_addr);
    return s;
}

sockaddr_storage v6_addr(const char *text, uint16_t port) {
    sockaddr_storage s{};
    auto *a = reinterpret_cast<sockaddr_in6 *>(&s);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, text, &a->sin6_addr);
    return s;
}

// on_probe_reply gets a length that matches the family; the delay defaults to 100.
void reply_from(const sockaddr_storage &from, const char *text, int32_t delay = 100) {
    socklen_t len = from.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    on_probe_reply(reinterpret_cast<const sockaddr *>(&from), len, text, delay);
}

// Walks the list from its head; on_server_list adds each new entry at the head, so this is the
// reverse of the text's order.
std::vector<std::string> list_v4() {
    std::vector<std::string> out;
    for (ServerEntry *s = g_engine.servers.load(); s; s = s->next) out.push_back(s->v4_text);
    return out;
}

// The entry whose IPv4 text is v4, or null.
ServerEntry *entry(const char *v4) {
    for (ServerEntry *s = g_engine.servers.load(); s; s = s->next)
        if (strcmp(s->v4_text, v4) == 0) return s;
    return nullptr;
}

// A loopback socket that stands for the rendezvous server.
struct Listener {
    int fd = -1;
    uint16_t port = 0;
    // Binds an ephemeral loopback port and reads it back, so the engine can be pointed at it.
    Listener() {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_storage a = v4_addr("127.0.0.1", 0);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(sockaddr_in));
        socklen_t l = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
        port = ntohs(reinterpret_cast<sockaddr_in *>(&a)->sin_port);
    }
    ~Listener() { close(fd); }
    // The next control packet within `ms`, decoded; type 0xFFFF when none came.
    ControlPacket next(int ms = 200) {
        ControlPacket p{};
        p.header.type = 0xFFFF;
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, ms) <= 0) return p;
        uint8_t buf[2048];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        // A datagram that control_receive rejects also reads as nothing.
        if (n <= 0 || control_receive(buf, int(n), &p) != 0) p.header.type = 0xFFFF;
        return p;
    }
};

class Handlers : public ::testing::Test {
protected:
    // Every test starts from a cleared record with these ports and a 30 s keep-alive interval.
    void SetUp() override {
        engine_state_clear();
        g_engine.server_port = SERVER_PORT;
        g_engine.local_port = 40000;
        g_engine.keepalive_interval = 30;
    }
    // Closes any sockets a test stored in the record before clearing it.
    void TearDown() override {
        int s4 = g_engine.sock4, s6 = g_engine.sock6;
        udp_close(&s4);
        udp_close(&s6);
        engine_state_clear();
    }
};
}  // namespace

TEST_F(Handlers, ServerListParsing) {
    std::string many;
    for (int i = 1; i <= 150; ++i) many += (i > 1 ? "|10.0." : "10.0.") + std::to_string(i / 100) + "." + std::to_string(i % 100 + 1);
    struct Case {
        std::string text;
        std::vector<std::string> want;  // head first
    } cases[] = {
        {"1.1.1.1|2.2.2.2,2001:db8::2|1.1.1.1", {"2.2.2.2", "1.1.1.1"}},
        {"host.example|0.1.2.3|1.2.3.4:80|1.2.3.4", {"1.2.3.4"}},
        {"", {}},
        {"|||5.5.5.5||", {"5.5.5.5"}},
        {"6.6.6.6,,,,,,,,,,,,,,x", {"6.6.6.6"}},
    };
    for (auto &c : cases) {
        engine_state_clear();
        g_engine.server_port = SERVER_PORT;
        g_engine.retries = 7;
        on_server_list(0, c.text.c_str());
        EXPECT_EQ(list_v4(), c.want) << c.text;
        // retries is cleared by every list, even an empty one.
        EXPECT_EQ(g_engine.retries, 0);
    }
    // The cap: the first 100 entries, each a clean literal.
    engine_state_clear();
    on_server_list(0, many.c_str());
    auto got = list_v4();
    ASSERT_EQ(got.size(), 100u);
    EXPECT_EQ(got.front(), "10.0.1.1");  // the 100th entry, last added
    EXPECT_EQ(got.back(), "10.0.0.2");
    for (auto &v : got) EXPECT_EQ(v.find('|'), std::string::npos) << v;
}

TEST_F(Handlers, ServerEntryIpv6Text) {
    // Without an IPv6 socket the given text is kept but not resolved.
    on_server_list(0, "2.2.2.2,2001:db8::2");
    ServerEntry *s = entry("2.2.2.2");
    ASSERT_TRUE(s);
    EXPECT_STREQ(s->v6_given, "2001:db8::2");
    EXPECT_STREQ(s->v6_text, "");
    // With one, the text is the engine's own form of the resolved address.
    engine_state_clear();
    g_engine.server_port = SERVER_PORT;
    int s6 = udp_open6(0);
    if (s6 <= 0) GTEST_SKIP() << "no IPv6";
    g_engine.sock6 = s6;
    on_server_list(0, "3.3.3.3,2001:0db8:0:0:0:0:0:0002|4.4.4.4");
    ASSERT_TRUE(entry("3.3.3.3"));
    EXPECT_STREQ(entry("3.3.3.3")->v6_text, "2001:db8::2");
    EXPECT_STREQ(entry("4.4.4.4")->v6_text, "");  // arrived on another socket than sock6: no NAT64 synthesis
    // Called directly with an IPv4 part that is already listed, server_entry_add returns 0.
    EXPECT_EQ(server_entry_add(0, "3.3.3.3,::1"), 0);
}

// The cases run in order on shared state: a reply from an unknown address or from a port other
// than SERVER_PORT changes nothing but retries, an unparsable text does not count, and each entry
// is counted once however often it answers. The first entry to answer becomes the server in use
// and a later one does not replace it.
TEST_F(Handlers, ProbeReplyIpv4Forms) {
    on_server_list(0, "10.0.0.1|10.0.0.2");
    struct Case {
        const char *from;
        uint16_t port;
        const char *text;
        int32_t delay;
        int answered;
        const char *server_text;
        const char *mapped;  // of the sender's entry; null: untouched
        // int16_t, so port 40000 is stored as -25536.
        int16_t mapped_port;
    } cases[] = {
        {"10.0.0.9", SERVER_PORT, "1.2.3.4:40000", 50, 0, "", nullptr, 0},             // no such server
        {"10.0.0.1", SERVER_PORT + 1, "1.2.3.4:40000", 50, 0, "", nullptr, 0},         // another port
        {"10.0.0.1", SERVER_PORT, "garbage", 50, 0, "", "", 0},                        // does not scan: not counted
        {"10.0.0.1", SERVER_PORT, "1.2.3.4:40000", 0, 1, "10.0.0.1", "1.2.3.4", int16_t(40000)},  // delay 0 counts once
        {"10.0.0.1", SERVER_PORT, "1.2.3.4:40000", 70, 1, "10.0.0.1", "1.2.3.4", int16_t(40000)},  // counted once
        {"10.0.0.2", SERVER_PORT, "1.2.3.4:40000", 60, 2, "10.0.0.1", "1.2.3.4", int16_t(40000)},  // first stays in use
    };
    for (auto &c : cases) {
        g_engine.retries = 3;
        reply_from(v4_addr(c.from, c.port), c.text, c.delay);
        // Every reply clears retries, matched or not.
        EXPECT_EQ(g_engine.retries, 0);
        EXPECT_EQ(g_engine.servers_answered, c.answered) << c.from << " " << c.text;
        char t[100];
        p2p_server_address(t, sizeof t);
        EXPECT_STREQ(t, c.server_text) << c.text;
        if (c.mapped) {
            ServerEntry *s = entry(c.from);
            ASSERT_TRUE(s);
            EXPECT_STREQ(s->mapped_text, c.mapped);
            EXPECT_EQ(s->mapped_port, c.mapped_port);
        }
    }
    EXPECT_EQ(g_engine.nat_type, 0);  // same port from both
    EXPECT_EQ(entry("10.0.0.1")->delay_us, 1u);  // a delay of 0 is kept as 1: counted
    EXPECT_EQ(g_engine.server_via_v6, 0);
}

TEST_F(Handlers, ProbeReplyNatHints) {
    // Two servers seeing two ports: symmetric.
    on_server_list(0, "10.0.0.1|10.0.0.2");
    reply_from(v4_addr("10.0.0.1", SERVER_PORT), "1.2.3.4:40000");
    reply_from(v4_addr("10.0.0.2", SERVER_PORT), "1.2.3.4:40001");
    // nat_type 5 when the two entries saw different mapped ports.
    EXPECT_EQ(g_engine.nat_type, 5);

    // The host's own address and port: no NAT; another port leaves it open.
    char locals[1024];
    // Only the first listed local address is used, and only if it is IPv4.
    if (local_addresses(locals, sizeof locals) > 0) {
        char *comma = strchr(locals, ',');
        if (comma) *comma = 0;
        if (is_ipv4_text(locals)) {
            for (int port : {40000, 40001}) {
                engine_state_clear();
                g_engine.server_port = SERVER_PORT;
                g_engine.local_port = 40000;
                on_server_list(0, "10.0.0.1");
                reply_from(v4_addr("10.0.0.1", SERVER_PORT), (std::string(locals) + ":" + std::to_string(port)).c_str());
                // Mapped to the host's own address and to local_port 40000, the reply gives
                // nat_type 1; the same address with port 40001 leaves it 0.
                EXPECT_EQ(g_engine.nat_type, port == 40000 ? 1 : 0) << locals << ":" << port;
                EXPECT_EQ(g_engine.servers_answered, 1);
            }
        }
    }
}

// Matching here is by the entry's v6_text, set by hand since no IPv6 socket is open. The cases
// show the forms: address-port for an IPv6 mapping gives nat_type 6, an IPv4 mapping over IPv6
// gives 64, and an unparsable text still sets server_via_v6.
TEST_F(Handlers, ProbeReplyOverIpv6) {
    struct Case {
        const char *text;
        int nat_type;
        const char *mapped;
    } cases[] = {
        {"2001:db8::5-40000", 6, "2001:db8::5"},
        {"1.2.3.4:40000", 64, "1.2.3.4"},
        {"???", 0, ""},  // sets the server in use without a NAT type
    };
    for (auto &c : cases) {
        engine_state_clear();
        g_engine.server_port = SERVER_PORT;
        on_server_list(0, "10.0.0.1");
        text_copy(g_engine.servers.load()->v6_text, 100, "2001:db8::1");
        reply_from(v6_addr("2001:db8::1", SERVER_PORT), c.text);
        EXPECT_EQ(g_engine.nat_type, c.nat_type) << c.text;
        EXPECT_EQ(g_engine.server_via_v6, 1);
        EXPECT_EQ(g_engine.servers_answered, 1);
        EXPECT_STREQ(g_engine.servers.load()->mapped_text, c.mapped);
        char t[100];
        p2p_server_address(t, sizeof t);
        EXPECT_STREQ(t, "2001:db8::1");
    }
    // An IPv6 answer takes the server over from an IPv4 one.
    engine_state_clear();
    g_engine.server_port = SERVER_PORT;
    on_server_list(0, "10.0.0.1|10.0.0.2");
    text_copy(entry("10.0.0.2")->v6_text, 100, "2001:db8::2");
    reply_from(v4_addr("10.0.0.1", SERVER_PORT), "1.2.3.4:40000");
    reply_from(v6_addr("2001:db8::2", SERVER_PORT), "2001:db8::5-40000");
    sockaddr_storage a;
    socklen_t l;
    engine_server_addr(&a, &l);
    EXPECT_EQ(a.ss_family, AF_INET6);
    EXPECT_EQ(l, socklen_t(sizeof(sockaddr_in6)));
}

// An empty identity is filled on the first probe reply with 32 lowercase hex characters and kept
// on later replies.
TEST_F(Handlers, IdentityGeneratedOnceFromFirstReply) {
    reply_from(v4_addr("10.9.9.9", SERVER_PORT), "1.2.3.4:1");  // no list, no matching entry: still names the engine
    char id[100];
    engine_identity(id);
    ASSERT_EQ(strlen(id), 32u);
    EXPECT_EQ(strspn(id, "0123456789abcdef"), 32u);
    reply_from(v4_addr("10.9.9.9", SERVER_PORT), "5.6.7.8:2");
    char again[100];
    engine_identity(again);
    EXPECT_STREQ(id, again);
    // A given name is never replaced.
    engine_state_clear();
    text_copy(g_engine.identity, sizeof g_engine.identity, "GW-1");
    reply_from(v4_addr("10.9.9.9", SERVER_PORT), "1.2.3.4:1");
    engine_identity(id);
    EXPECT_STREQ(id, "GW-1");
}

// Each entry's mapped_port is compared with the head's, zero included: {100, 0, 101} and {0, 100}
// give 5, while all equal or a single entry give 0.
TEST_F(Handlers, CheckMappedPortsUsesHeadAsReference) {
    struct Case {
        std::vector<int16_t> ports;  // head first
        int want;
    } cases[] = {
        {{100, 100, 100}, 0}, {{100, 0, 101}, 5}, {{0, 100}, 5}, {{0, 0}, 0}, {{100}, 0}, {{int16_t(-25536), int16_t(-25536)}, 0},
    };
    for (auto &c : cases) {
        engine_state_clear();
        std::string list;
        for (size_t i = c.ports.size(); i-- > 0;) {
            if (!list.empty()) list += '|';
            list += "10.0.0.";
            list += std::to_string(i + 1);
        }
        on_server_list(0, list.c_str());
        int i = 0;
        for (ServerEntry *s = g_engine.servers.load(); s; s = s->next) s->mapped_port = c.ports[size_t(i++)];
        check_mapped_ports();
        EXPECT_EQ(g_engine.nat_type, c.want);
    }
}

// Reply fields: verdict, link quota, re-register interval, three more, then the extra quota. A
// leading 1 registers and anything else refuses; a missing or empty field ends the scan and leaves
// that field and the later ones unchanged; every reply sets registered_at and clears retries.
TEST_F(Handlers, RegisterReplies) {
    struct Case {
        const char *text;
        int reg_state, quota, interval, extra;
    } cases[] = {
        {"1|3|600|1000-2000|0|0|2", REG_REGISTERED, 3, 600, 2},
        {"0|3|600|1000-2000|0|0|2", REG_REFUSED, 3, 600, 2},
        {"1|4|120", REG_REGISTERED, 4, 120, -7},  // missing fields keep their values
        {"", REG_REFUSED, -7, -7, -7},
        {"x|1|1", REG_REFUSED, -7, -7, -7},
        {"1|5|60||0|0|9", REG_REGISTERED, 5, 60, -7},  // empty field 4 stops the scan
    };
    for (auto &c : cases) {
        g_engine.reg_state = REG_NONE;
        g_engine.link_quota = -7;
        g_engine.reregister_interval = -7;
        g_engine.link_quota_extra = -7;
        g_engine.retries = 4;
        g_engine.registered_at = 0;
        on_register_reply(c.text);
        EXPECT_EQ(g_engine.reg_state, c.reg_state) << c.text;
        EXPECT_EQ(g_engine.link_quota, c.quota) << c.text;
        EXPECT_EQ(g_engine.reregister_interval, c.interval) << c.text;
        EXPECT_EQ(g_engine.link_quota_extra, c.extra) << c.text;
        EXPECT_EQ(g_engine.retries, 0);
        EXPECT_NEAR(double(g_engine.registered_at), double(now_seconds()), 2.0);
    }
    // A client-only engine never registered: a stray reply changes nothing.
    g_engine.reg_state = REG_CLIENT_ONLY;
    g_engine.registered_at = 0;
    on_register_reply("0|1|1|0|0|0|0");
    EXPECT_EQ(g_engine.reg_state, REG_CLIENT_ONLY);
    EXPECT_EQ(g_engine.registered_at, 0);
}

// Reply fields: verdict, interval, delay limit. With verdict 1 an interval from 6 to 60 is taken
// and any other becomes 30, e.g. 5 and 61, and a missing limit becomes 0. Any other numeric
// verdict sets the interval to 0 and leaves the rest; a text with fewer than two fields changes
// nothing. Only a verdict of 1 clears retries and stamps the acknowledgement.
TEST_F(Handlers, KeepaliveReplies) {
    struct Case {
        const char *text;
        int interval, limit, retries;
        bool acked;
    } cases[] = {
        {"1|5|0", 30, 0, 0, true},      {"1|45|800", 45, 800, 0, true}, {"1|6|0", 6, 0, 0, true},
        {"1|60|0", 60, 0, 0, true},     {"1|61|0", 30, 0, 0, true},     {"1|20", 20, 0, 0, true},
        {"0|30|0", 0, -1, 4, false},    {"1", 17, -1, 4, false},        {"", 17, -1, 4, false},
        {"2|30|0", 0, -1, 4, false},
    };
    for (auto &c : cases) {
        g_engine.keepalive_interval = 17;
        g_engine.path_delay_limit_ms = -1;
        g_engine.retries = 4;
        g_engine.keepalive_acked_at = MicroTime{0, 0};
        on_keepalive_reply(c.text);
        EXPECT_EQ(g_engine.keepalive_interval, c.interval) << c.text;
        EXPECT_EQ(g_engine.path_delay_limit_ms, c.limit) << c.text;
        EXPECT_EQ(g_engine.retries, c.retries) << c.text;
        EXPECT_EQ(g_engine.keepalive_acked_at.load().seconds != 0, c.acked) << c.text;
    }
}

TEST_F(Handlers, NatProbeReplyLowestWins) {
    // Builds a signal packet with the given type and payload length field and all payload bytes
    // zero.
    auto packet = [](uint16_t type, uint16_t payload) {
        std::vector<uint8_t> p(SIGNAL_HEADER_LEN + payload, 0);
        p[0] = SIGNAL_MAGIC;
        put_u16(p.data() + 2, type);
        put_u16(p.data() + 16, payload);
        return p;
    };
    auto good = packet(MSG_NAT_PROBE_REPLY, 8);
    struct Case {
        std::vector<int> sockets;
        int start, want;
    } cases[] = {
        {{2, 0}, 0, 2}, {{0, 2}, 0, 2}, {{2, 1}, 0, 3}, {{2}, 0, 4}, {{1, 2}, 0, 3}, {{2}, -4, 4}, {{}, 0, 0},
    };
    for (auto &c : cases) {
        g_engine.nat_type = c.start;
        for (int k : c.sockets) nat_probe_reply(good.data(), int(good.size()), k);
        EXPECT_EQ(g_engine.nat_type, c.want);
    }
    struct Bad {
        std::vector<uint8_t> p;
        int len;
    } bad[] = {
        {packet(MSG_NAT_PROBE_REPLY, 0), SIGNAL_HEADER_LEN},
        {packet(MSG_PROBE_REPLY, 8), 28},
        {packet(MSG_NAT_PROBE_REPLY, 8), 19},
    };
    for (auto &b : bad) {
        g_engine.nat_type = 0;
        nat_probe_reply(b.p.data(), b.len, 0);
        EXPECT_EQ(g_engine.nat_type, 0);
    }
}

// Each case captures a real MSG_REGISTER_REPLY, alters it and passes it to server_dispatch; only
// the intact one registers, so the magic byte and an exact length are checked before the handler
// runs.
TEST_F(Handlers, DispatchChecksBeforeHandling) {
    // Real packets through signal_send, then altered.
    Listener rx;
    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_storage to = v4_addr("127.0.0.1", rx.port);
    auto capture = [&](uint16_t type, const char *text) {
        signal_send(tx, reinterpret_cast<sockaddr *>(&to), sizeof(sockaddr_in), type, text);
        uint8_t buf[2048];
        pollfd pf{rx.fd, POLLIN, 0};
        poll(&pf, 1, 500);
        ssize_t n = recv(rx.fd, buf, sizeof buf, 0);
        // A timed-out recv yields an empty vector, which the size check then fails.
        return std::vector<uint8_t>(buf, buf + (n > 0 ? n : 0));
    };
    sockaddr_storage from = v4_addr("127.0.0.1", SERVER_PORT);
    struct Case {
        const char *name;
        void (*alter)(std::vector<uint8_t> &);
        bool applied;
    } cases[] = {
        {"intact", [](std::vector<uint8_t> &) {}, true},
        {"bad magic", [](std::vector<uint8_t> &p) { p[0] = 'P'; }, false},
        {"short by 8", [](std::vector<uint8_t> &p) { p.resize(p.size() - 8); }, false},
        {"longer", [](std::vector<uint8_t> &p) { p.resize(p.size() + 8, 0); }, false},
        {"header only", [](std::vector<uint8_t> &p) { p.resize(19); }, false},
    };
    for (auto &c : cases) {
        g_engine.reg_state = REG_NONE;
        auto p = capture(MSG_REGISTER_REPLY, "1|3|600|0|0|0|0");
        ASSERT_GT(p.size(), 20u);
        c.alter(p);
        server_dispatch(g_engine.sock4, p.data(), int(p.size()), reinterpret_cast<sockaddr *>(&from),
                        sizeof(sockaddr_in));
        EXPECT_EQ(g_engine.reg_state, c.applied ? REG_REGISTERED : REG_NONE) << c.name;
    }
    // An unknown type changes nothing.
    auto p = capture(0x1011, "1|3|600|0|0|0|0");
    g_engine.reg_state = REG_NONE;
    server_dispatch(0, p.data(), int(p.size()), reinterpret_cast<sockaddr *>(&from), sizeof(sockaddr_in));
    EXPECT_EQ(g_engine.reg_state, REG_NONE);
    close(tx);
}

// p2p_status gives -1 without sock4, -2 when refused, 0 with REG_NONE, and otherwise 1 only while
// the last acknowledgement is younger than the interval plus 30 s: with interval 30, 59 s gives 1
// and 61 s gives 0; with interval 0, 29 s gives 1 and 31 s gives 0.
TEST_F(Handlers, StatusTable) {
    MicroTime now;
    now_timeval(&now);
    struct Case {
        int sock4, reg_state, acked_ago, interval, want;
    } cases[] = {
        {0, REG_REGISTERED, 0, 30, -1},  {3, REG_REFUSED, 0, 30, -2},      {3, REG_NONE, 0, 30, 0},
        {3, REG_REGISTERED, 10, 30, 1},  {3, REG_CLIENT_ONLY, 59, 30, 1},  {3, REG_CLIENT_ONLY, 61, 30, 0},
        {3, REG_CLIENT_ONLY, -1, 30, 0},  // never acked
        {3, REG_REGISTERED, 31, 0, 0},   {3, REG_REGISTERED, 29, 0, 1},
    };
    for (auto &c : cases) {
        g_engine.sock4 = c.sock4;
        g_engine.reg_state = c.reg_state;
        g_engine.keepalive_interval = c.interval;
        g_engine.keepalive_acked_at = c.acked_ago < 0 ? MicroTime{0, 0} : MicroTime{now.seconds - uint32_t(c.acked_ago), 0};
        EXPECT_EQ(p2p_status(), c.want) << c.reg_state << " " << c.acked_ago;
    }
    // Cleared so TearDown does not close descriptor 3, which this test never opened.
    g_engine.sock4 = 0;
}

// A null host or port 0 is refused before any socket opens or the engine starts running.
TEST_F(Handlers, StartRefusesBadArguments) {
    EXPECT_EQ(p2p_start(nullptr, 8888, nullptr, nullptr), -1);
    EXPECT_EQ(p2p_start("127.0.0.1", 0, nullptr, nullptr), -1);
    EXPECT_EQ(g_engine.running, 0);
    EXPECT_EQ(g_engine.sock4, 0);
}

// The steps against a socket that stands for the server: the gate, the
// give-up rule and the texts they send.
TEST_F(Handlers, StepsGateGiveUpAndTexts) {
    Listener server;
    g_engine.sock4 = udp_open4(0);
    g_engine.sock6 = 0;
    g_engine.server_port = server.port;
    text_copy(g_engine.server_host, sizeof g_engine.server_host, "127.0.0.1");

    // The first step sends a server-list request with text 1 and counts one retry; a second call
    // right away is held back.
    discover_step();
    ControlPacket p = server.next();
    EXPECT_EQ(p.header.type, MSG_SERVER_LIST_REQUEST);
    EXPECT_STREQ(p.text, "1");
    EXPECT_EQ(g_engine.retries, 1);
    discover_step();  // inside the gate
    EXPECT_EQ(server.next(50).header.type, 0xFFFF);
    EXPECT_EQ(g_engine.retries, 1);
    g_engine.discover_sent_at = now_seconds() + 100;  // a clock that went back opens the gate
    discover_step();
    EXPECT_EQ(server.next().header.type, MSG_SERVER_LIST_REQUEST);

    // The tenth unanswered send is the last: the next opening restarts on a new port.
    g_engine.retries = 10;
    g_engine.discover_sent_at = 0;
    int old_sock = g_engine.sock4;
    uint16_t old_port = g_engine.local_port;
    g_engine.nat_type = 3;
    // With retries at 10 the step sends nothing and instead clears retries and nat_type and opens
    // a fresh socket on a new port in [2000, 65000).
    discover_step();
    EXPECT_EQ(server.next(50).header.type, 0xFFFF);
    EXPECT_EQ(g_engine.retries, 0);
    EXPECT_EQ(g_engine.nat_type, 0);
    EXPECT_GT(g_engine.sock4, 0);
    EXPECT_NE(g_engine.local_port, old_port);
    EXPECT_GE(g_engine.local_port, 2000);
    EXPECT_LT(g_engine.local_port, 65000);
    (void)old_sock;

    // Keep-alive texts of a client-only and of a named engine.
    sockaddr_storage srv = v4_addr("127.0.0.1", server.port);
    {
        // Set while holding servers_lock.m, as the tests do wherever they write server_addr.
        std::lock_guard<std::recursive_mutex> g(g_engine.servers_lock.m);
        g_engine.server_addr = srv;
        g_engine.server_addr_len = sizeof(sockaddr_in);
        text_copy(g_engine.identity, sizeof g_engine.identity, "GW-7");
    }
    struct Case {
        int reg_state;
        const char *want;
    } cases[] = {{REG_CLIENT_ONLY, "GW-7|130|4|2|0|1"}, {REG_REGISTERED, "GW-7|130|4|2|0|0"}};
    for (auto &c : cases) {
        g_engine.reg_state = c.reg_state;
        g_engine.nat_type = 4;
        g_engine.keepalive_sent_at = 0;
        g_engine.keepalive_acked_at = MicroTime{0, 0};
        g_engine.retries = 0;
        server_keepalive_step();
        p = server.next();
        EXPECT_EQ(p.header.type, MSG_KEEPALIVE);
        EXPECT_STREQ(p.text, c.want);
    }
    // Acknowledged a second ago: not due.
    MicroTime now;
    now_timeval(&now);
    // With the 30 s interval from SetUp, an acknowledgement one second old means no keep-alive is
    // due.
    g_engine.keepalive_acked_at = MicroTime{now.seconds - 1, now.micros};
    g_engine.keepalive_sent_at = 0;
    server_keepalive_step();
    EXPECT_EQ(server.next(50).header.type, 0xFFFF);

    // Registration sends the name.
    g_engine.reg_state = REG_NONE;
    g_engine.register_sent_at = 0;
    // register_step sends MSG_REGISTER whose text is the identity alone.
    register_step();
    p = server.next();
    EXPECT_EQ(p.header.type, MSG_REGISTER);
    EXPECT_STREQ(p.text, "GW-7");
}

// nat_probe_step sets nat_type to -1 when the probe host is empty, does not resolve, or resolves
// to the server address itself.
TEST_F(Handlers, NatProbeHostThatCannotServe) {
    struct Case {
        const char *host;
        int want;
    } cases[] = {{"", -1}, {"no-such-host.invalid", -1}, {"127.0.0.1", -1}};  // the last is the server itself
    sockaddr_storage srv = v4_addr("127.0.0.1", SERVER_PORT);
    {
        std::lock_guard<std::recursive_mutex> g(g_engine.servers_lock.m);
        g_engine.server_addr = srv;
        g_engine.server_addr_len = sizeof(sockaddr_in);
    }
    // Copied so the probe host found at the start can be put back when the test ends.
    std::string before = nat_probe_host();
    for (auto &c : cases) {
        p2p_set_nat_probe_host(c.host);
        EXPECT_STREQ(nat_probe_host(), c.host);
        g_engine.nat_type = 0;
        nat_probe_step();
        EXPECT_EQ(g_engine.nat_type, c.want) << c.host;
    }
    p2p_set_nat_probe_host(before.c_str());
}
