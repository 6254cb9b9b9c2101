// pelvo-rendezvous on loopback, spoken to with raw control packets: the
// answers engines rely on, refusals, link pairing, and hostile datagrams.
// Each test starts its own service (tests may run in parallel).
#include <gtest/gtest.h>

#include "rendezvous_harness.h"

using rdv::Client;
using rdv::Service;

namespace {
const char *HOST = "127.0.0.1";

std::vector<std::string> split(const std::string &s, char sep = '|') {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t at = s.find(sep, start);
        out.push_back(s.substr(start, at - start));
        if (at == std::string::npos) return out;
        start = at + 1;
    }
}

struct Started {
    Service svc;
    uint16_t port = 0;
    explicit Started(std::vector<std::string> extra = {}) {
        port = rdv::free_port();
        std::vector<std::string> args = {"--listen", HOST, "--log-level", "debug"};
        args.insert(args.end(), extra.begin(), extra.end());
        ok = svc.start(port, args);
    }
    bool ok = false;
};
}  // namespace

TEST(RendezvousService, AnswersEveryRequestKind) {
    Started s({"--server-list", "127.0.0.1|10.1.2.3,2001:db8::1"});
    ASSERT_TRUE(s.ok) << s.svc.log();
    Client c;
    struct Case {
        uint16_t type;
        const char *text;
        uint16_t want_type;
        std::string want_text;
    } cases[] = {
        {MSG_SERVER_LIST_REQUEST, "1", MSG_SERVER_LIST, "127.0.0.1|10.1.2.3,2001:db8::1"},
        {MSG_PROBE, nullptr, MSG_PROBE_REPLY, c.endpoint_text()},
        {MSG_REGISTER, "GW-A", MSG_REGISTER_REPLY, "1|8|300|0-0|0|0|0"},
        {MSG_KEEPALIVE, "GW-A|130|4|2|0|0", MSG_KEEPALIVE_REPLY, "1|30|0"},
        {MSG_REGISTER, "GW-A", MSG_REGISTER_REPLY, "1|8|300|0-0|0|0|0"},  // the holder again
        {MSG_KEEPALIVE, "c0ffee|130|0|2|0|1", MSG_KEEPALIVE_REPLY, "1|30|0"},  // client-only, known from now on
        {MSG_KEEPALIVE, "GW-NONE|130|4|2|0|0", MSG_KEEPALIVE_REPLY, "0|30|0"},  // named but not registered
    };
    for (auto &k : cases) {
        auto r = c.ask(HOST, s.port, k.type, k.text);
        EXPECT_EQ(r.type, k.want_type) << std::hex << k.type;
        EXPECT_EQ(r.text, k.want_text) << std::hex << k.type;
        EXPECT_EQ(r.from, "127.0.0.1:" + std::to_string(s.port));
    }
    // Another host cannot take a live name, by registration or keep-alive.
    Client other("127.0.0.9");
    EXPECT_EQ(other.ask(HOST, s.port, MSG_REGISTER, "GW-A").text, "0|8|30|0-0|0|0|0");
    EXPECT_EQ(other.ask(HOST, s.port, MSG_KEEPALIVE, "GW-A|130|4|2|0|0").text, "0|30|0");
    EXPECT_EQ(other.ask(HOST, s.port, MSG_KEEPALIVE, "c0ffee|130|0|2|0|1").text, "0|30|0");
    EXPECT_TRUE(s.svc.wait_log("registered GW-A at " + c.endpoint_text(), 1000));
    EXPECT_TRUE(s.svc.wait_log("client c0ffee at " + c.endpoint_text(), 1000));
    // The same host on a new port is the holder restarted: it takes the name over.
    Client restarted;
    EXPECT_EQ(restarted.ask(HOST, s.port, MSG_REGISTER, "GW-A").text, "1|8|300|0-0|0|0|0");
    EXPECT_EQ(restarted.ask(HOST, s.port, MSG_KEEPALIVE, "GW-A|130|4|2|0|0").text, "1|30|0");
    EXPECT_EQ(c.ask(HOST, s.port, MSG_KEEPALIVE, "GW-A|130|4|2|0|0").text, "0|30|0");
    EXPECT_EQ(s.svc.stop(), 0);
}

TEST(RendezvousService, ProbeReplyOverIpv6) {
    if (!rdv::has_ipv6_loopback()) GTEST_SKIP() << "no ::1";
    Service svc;
    uint16_t port = rdv::free_port({"127.0.0.1", "::1"});
    ASSERT_TRUE(svc.start(port, {"--listen", "127.0.0.1,::1", "--public-v6", "::1"})) << svc.log();
    Client c("::1");
    auto r = c.ask("::1", port, MSG_PROBE, nullptr);
    EXPECT_EQ(r.type, MSG_PROBE_REPLY);
    EXPECT_EQ(r.text, "::1-" + std::to_string(c.port()));
    EXPECT_EQ(c.ask("::1", port, MSG_SERVER_LIST_REQUEST, "1").text, "127.0.0.1,::1");
}

// Listening on every address, answers leave from the address that was asked,
// which is what engines compare with the server list.
TEST(RendezvousService, WildcardAnswersFromAddressAsked) {
    Service svc;
    uint16_t port = rdv::free_port({"0.0.0.0"});
    ASSERT_TRUE(svc.start(port, {"--listen", "0.0.0.0", "--public-v4", "127.0.0.1"})) << svc.log();
    Client c;
    for (const char *addr : {"127.0.0.1", "127.0.0.24"}) {
        auto r = c.ask(addr, port, MSG_PROBE, nullptr);
        EXPECT_EQ(r.type, MSG_PROBE_REPLY);
        EXPECT_EQ(r.from, std::string(addr) + ":" + std::to_string(port));
    }
    EXPECT_EQ(c.ask("127.0.0.24", port, MSG_SERVER_LIST_REQUEST, "1").text, "127.0.0.1");
}

TEST(RendezvousService, NatProbeTestPacketFromProbeAddress) {
    Started s({"--probe-address", "127.0.0.21"});
    ASSERT_TRUE(s.ok) << s.svc.log();
    Client c;
    c.send(HOST, s.port, MSG_NAT_PROBE, "127.0.0.21|8888|1");
    auto r = c.next();
    EXPECT_EQ(r.type, MSG_NAT_PROBE_REPLY);
    EXPECT_EQ(r.from, "127.0.0.21:8888");
    EXPECT_GT(r.payload_len, 0);
    // Another probe host than this service's is not acted on.
    c.send(HOST, s.port, MSG_NAT_PROBE, "127.0.0.99|8888|1");
    EXPECT_EQ(c.next(300).type, 0xFFFF);
    // The probe ports take the mapping-opening packets and say nothing.
    c.send("127.0.0.21", 8889, 0, nullptr);
    c.send("127.0.0.21", 8888, 0, nullptr);
    EXPECT_EQ(c.next(300).type, 0xFFFF);
    EXPECT_TRUE(s.svc.running());
}

TEST(RendezvousService, MalformedDatagramsChangeNothing) {
    Started s;
    ASSERT_TRUE(s.ok) << s.svc.log();
    Client owner, attacker("127.0.0.9");
    ASSERT_EQ(owner.ask(HOST, s.port, MSG_REGISTER, "GW-M").text, "1|8|300|0-0|0|0|0");

    // A valid packet to alter: a keep-alive that, if accepted, would take GW-M.
    auto valid = [&](uint16_t type, const char *text) {
        Client tmp;
        Client sink;
        socklen_t l;
        sockaddr_storage to = rdv::endpoint(HOST, sink.port(), &l);
        signal_send(tmp.fd, reinterpret_cast<sockaddr *>(&to), l, type, text);
        pollfd p{sink.fd, POLLIN, 0};
        poll(&p, 1, 1000);
        std::vector<uint8_t> b(2048);
        ssize_t n = recv(sink.fd, b.data(), b.size(), 0);
        b.resize(n > 0 ? size_t(n) : 0);
        return b;
    };
    auto ka = valid(MSG_REGISTER, "GW-X");
    ASSERT_GT(ka.size(), 20u);
    // An unterminated text: 8 payload bytes without a zero, scrambled properly.
    std::vector<uint8_t> unterminated(ka.begin(), ka.begin() + 20);
    put_u16(unterminated.data() + 16, 8);
    for (int i = 0; i < 8; ++i) unterminated.push_back('A');
    payload_encode(unterminated.data() + 20, 8, unterminated.data());
    std::vector<std::vector<uint8_t>> bad = {
        [&] { auto b = ka; b[0] = 'P'; return b; }(),                 // wrong magic
        [&] { auto b = ka; b.pop_back(); return b; }(),               // shorter than its header says
        [&] { auto b = ka; b.push_back(0); return b; }(),             // longer
        [&] { auto b = ka; put_u16(b.data() + 16, 0x7fff); return b; }(),
        std::vector<uint8_t>(ka.begin(), ka.begin() + 19),            // less than a header
        std::vector<uint8_t>(),                                       // empty
        unterminated,
        std::vector<uint8_t>(1600, 0x56),                             // oversized garbage
        [] { std::vector<uint8_t> g(300); for (size_t i = 0; i < g.size(); ++i) g[i] = uint8_t(i * 37 + 11); return g; }(),
    };
    for (auto &b : bad) attacker.send_raw(HOST, s.port, b);
    // Well-formed but wrong: fields that do not check out.
    const char *wrong[][2] = {
        {"", "register: empty name"},
        {"has space", "register: space"},
    };
    for (auto &w : wrong) attacker.send(HOST, s.port, MSG_REGISTER, w[0]);
    attacker.send(HOST, s.port, MSG_KEEPALIVE, "GW-M|130|4|2|0");       // five fields
    attacker.send(HOST, s.port, MSG_KEEPALIVE, "GW-M|130|4|2|0|7");     // bad flag
    attacker.send(HOST, s.port, MSG_LINK_REQUEST, "GW-M|0|me|0|130|0||1||");  // own link id 0
    attacker.send(HOST, s.port, MSG_LINK_REQUEST, "GW-M|0|me|1|130|0|bad addr|1||");
    attacker.send(HOST, s.port, 0x1011, "1");                           // a type nobody sends here
    EXPECT_EQ(attacker.next(300).type, 0xFFFF);  // none of them is answered

    // The service still answers, and the name still belongs to its holder.
    EXPECT_EQ(owner.ask(HOST, s.port, MSG_KEEPALIVE, "GW-M|130|4|2|0|0").text, "1|30|0");
    EXPECT_EQ(attacker.ask(HOST, s.port, MSG_KEEPALIVE, "GW-M|130|4|2|0|0").text, "0|30|0");
    EXPECT_EQ(attacker.ask(HOST, s.port, MSG_PROBE, nullptr).text, attacker.endpoint_text());
    EXPECT_EQ(s.svc.stop(), 0);
    // Every hostile datagram was counted (the oversized one too, truncated on receipt).
    size_t want = bad.size() + 2 + 2 + 2;
    EXPECT_NE(s.svc.log().find("malformed=" + std::to_string(want) + " unexpected=1"), std::string::npos)
        << s.svc.log();
}

// Two engines' link sockets and registered endpoints, played with raw sockets.
TEST(RendezvousService, LinkPairing) {
    Started s({"--link-quota", "2", "--max-relays", "0"});  // relays: rendezvous_relay_test
    ASSERT_TRUE(s.ok) << s.svc.log();
    Client gw, gw_link, cl, cl_link;
    ASSERT_EQ(gw.ask(HOST, s.port, MSG_REGISTER, "GW-L").text, "1|2|300|0-0|0|0|0");
    ASSERT_EQ(cl.ask(HOST, s.port, MSG_KEEPALIVE, "cl1|130|0|2|0|1").text, "1|30|0");

    // Unknown far name: offline.
    auto r = cl_link.ask(HOST, s.port, MSG_LINK_REQUEST, "GW-NONE|0|cl1|7|130|0|10.0.0.5|5000||||");
    EXPECT_EQ(r.type, MSG_LINK_ANSWER);
    EXPECT_EQ(r.text, "0|7");

    // The client asks for the gateway: accepted, and the gateway is invited
    // at its registered endpoint with the client's details.
    const char *request = "GW-L|0|cl1|3|130|0|10.0.0.5,fd00::5|5000||x|y";
    r = cl_link.ask(HOST, s.port, MSG_LINK_REQUEST, request);
    EXPECT_EQ(r.type, MSG_LINK_ANSWER);
    EXPECT_EQ(r.text, "1|3");
    auto inv = gw.next();
    EXPECT_EQ(inv.type, MSG_LINK_REQUEST);
    EXPECT_EQ(inv.text, "GW-L||cl1|3|130|0|10.0.0.5,fd00::5|5000|" + cl_link.endpoint_text() + "||");
    // A repeat is answered again and the invitation repeated, nothing more.
    EXPECT_EQ(cl_link.ask(HOST, s.port, MSG_LINK_REQUEST, request).text, "1|3");
    EXPECT_EQ(gw.next().type, MSG_LINK_REQUEST);

    // The gateway's own request for that link completes the pair.
    const char *answer = "cl1|3|GW-L|9|130|2|192.168.1.2|6000||||";
    r = gw_link.ask(HOST, s.port, MSG_LINK_REQUEST, answer);
    EXPECT_EQ(r.text, "1|9");
    auto gw_details = gw_link.next();
    auto cl_details = cl_link.next();
    EXPECT_EQ(gw_details.type, MSG_LINK_REQUEST);
    EXPECT_EQ(gw_details.text, "GW-L|9|cl1|3|130|0|10.0.0.5,fd00::5|5000|" + cl_link.endpoint_text() + "||");
    EXPECT_EQ(cl_details.text, "cl1|3|GW-L|9|130|2|192.168.1.2|6000|" + gw_link.endpoint_text() + "||");
    EXPECT_EQ(split(cl_details.text).size(), 11u);

    // Repeats on either side are answered, never paired twice.
    EXPECT_EQ(gw_link.ask(HOST, s.port, MSG_LINK_REQUEST, answer).text, "1|9");
    EXPECT_EQ(gw_link.next().text, gw_details.text);
    EXPECT_EQ(cl_link.ask(HOST, s.port, MSG_LINK_REQUEST, request).text, "1|3");
    EXPECT_EQ(cl_link.next().text, cl_details.text);
    EXPECT_EQ(gw.next(200).type, 0xFFFF);
    // Another link of the gateway cannot take the same request.
    Client gw_link2;
    EXPECT_EQ(gw_link2.ask(HOST, s.port, MSG_LINK_REQUEST, "cl1|3|GW-L|10|130|2|192.168.1.2|6001||||").text, "2|10");
    // A far link id that names no request.
    EXPECT_EQ(gw_link2.ask(HOST, s.port, MSG_LINK_REQUEST, "cl1|77|GW-L|11|130|2|192.168.1.2|6001||||").text, "0|11");

    // Quota 2: the second new request for the gateway is still accepted, the
    // third gets a negative far link id.
    Client l2, l3;
    EXPECT_EQ(l2.ask(HOST, s.port, MSG_LINK_REQUEST, "GW-L|0|cl1|4|130|0|10.0.0.5|5001||||").text, "1|4");
    EXPECT_EQ(gw.next().type, MSG_LINK_REQUEST);
    EXPECT_EQ(l3.ask(HOST, s.port, MSG_LINK_REQUEST, "GW-L|0|cl1|5|130|0|10.0.0.5|5002||||").text, "1|5");
    auto over = l3.next();
    EXPECT_EQ(over.type, MSG_LINK_REQUEST);
    auto f = split(over.text);
    ASSERT_GE(f.size(), 9u);
    EXPECT_EQ(f[0], "cl1");
    EXPECT_EQ(f[1], "5");
    EXPECT_EQ(f[2], "GW-L");
    EXPECT_LT(std::stoi(f[3]), 0);
    EXPECT_EQ(gw.next(200).type, 0xFFFF);  // the gateway is not bothered

    EXPECT_EQ(s.svc.stop(), 0);
    EXPECT_NE(s.svc.log().find("paired=1"), std::string::npos) << s.svc.log();
}

// Slow: registrations expire after three missed keep-alive intervals (6 s here).
TEST(RendezvousService, RegistrationsExpire) {
    Started s({"--keepalive-interval", "6"});
    ASSERT_TRUE(s.ok) << s.svc.log();
    Client gw, kept, other, link;
    ASSERT_EQ(gw.ask(HOST, s.port, MSG_REGISTER, "GW-E").text, "1|8|300|0-0|0|0|0");
    ASSERT_EQ(kept.ask(HOST, s.port, MSG_REGISTER, "GW-K").text, "1|8|300|0-0|0|0|0");
    auto t0 = std::chrono::steady_clock::now();
    // GW-K keeps alive; GW-E goes silent.
    bool expired = rdv::wait_until(
        [&] {
            kept.ask(HOST, s.port, MSG_KEEPALIVE, "GW-K|130|4|2|0|0", 200);
            return s.svc.log().find("expired name GW-E") != std::string::npos;
        },
        25000);
    double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_TRUE(expired);
    EXPECT_GE(after, 17.0);
    EXPECT_EQ(s.svc.log().find("expired name GW-K"), std::string::npos);
    // Gone: links to it are refused and another endpoint may take the name.
    EXPECT_EQ(link.ask(HOST, s.port, MSG_LINK_REQUEST, "GW-E|0|GW-K|1|130|0||1||||").text, "0|1");
    EXPECT_EQ(other.ask(HOST, s.port, MSG_REGISTER, "GW-E").text, "1|8|300|0-0|0|0|0");
}
