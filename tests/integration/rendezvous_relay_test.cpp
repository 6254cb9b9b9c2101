// The service's relay: two raw link sockets paired through the real service
// get one relay port each (field 11 of their details); what one sends to its
// port reaches the other unchanged from the other port. Only the first source
// on each port counts; PEER_RELEASE, idleness, the relay cap and the byte rate
// end or limit it. Then a real engine against a scripted far peer whose
// direct path stays silent: the link comes up through the relay (class 4) and
// moves to the direct path once that answers faster.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine.h"
#include "p2p.h"
#include "rendezvous_harness.h"

namespace {
using rdv::Client;
const char *HOST = "127.0.0.1";

std::vector<std::string> split(const std::string &t, char sep = '|') {
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
        size_t bar = t.find(sep, at);
        out.push_back(t.substr(at, bar - at));
        if (bar == std::string::npos) return out;
        at = bar + 1;
    }
}

struct Raw {
    std::vector<uint8_t> bytes;
    std::string from;  // "a.b.c.d:port", empty when nothing came
};

Raw recv_raw(int fd, int ms) {
    Raw r;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return r;
    uint8_t buf[2048];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
    if (n < 0) return r;
    r.bytes.assign(buf, buf + n);
    char a[32];
    inet_ntop(AF_INET, &from.sin_addr, a, sizeof a);
    r.from = std::string(a) + ":" + std::to_string(ntohs(from.sin_port));
    return r;
}

int count_raw(int fd, int ms) {
    int n = 0;
    while (!recv_raw(fd, ms).from.empty()) ++n;
    return n;
}

void send_to(const Client &c, const std::string &endpoint, const std::vector<uint8_t> &bytes) {
    auto f = split(endpoint, ':');
    socklen_t l;
    sockaddr_storage s = rdv::endpoint(f[0].c_str(), uint16_t(std::stoi(f[1])), &l);
    sendto(c.fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&s), l);
}

std::vector<uint8_t> bytes_of(const std::string &t) { return {t.begin(), t.end()}; }

std::vector<uint8_t> release_packet() {
    std::vector<uint8_t> p(SIGNAL_HEADER_LEN, 0);
    p[0] = SIGNAL_MAGIC;
    p[1] = 1;
    put_u16(p.data() + 2, PEER_RELEASE);
    return p;
}

struct Relayed : ::testing::Test {
    rdv::Service svc;
    uint16_t port = 0;
    Client gw, cl;  // the gateway's registered socket, the client's keep-alive socket

    void start(std::vector<std::string> args) {
        port = rdv::free_port();
        args.insert(args.begin(), {"--listen", HOST, "--log-level", "debug"});
        ASSERT_TRUE(svc.start(port, args)) << svc.log();
        ASSERT_EQ(gw.ask(HOST, port, MSG_REGISTER, "GW-R").type, MSG_REGISTER_REPLY);
        ASSERT_EQ(cl.ask(HOST, port, MSG_KEEPALIVE, "cl1|130|5|2|0|1").text, "1|30|0");
    }

    // Pairs the client's link `id` (socket a) with a gateway link (socket b);
    // the relay endpoints of both sides, "" where the details have none.
    std::pair<std::string, std::string> pair(Client &a, Client &b, int id) {
        std::string req = "GW-R|0|cl1|" + std::to_string(id) + "|130|5|10.0.0.5|5000||||";
        EXPECT_EQ(a.ask(HOST, port, MSG_LINK_REQUEST, req.c_str()).text, "1|" + std::to_string(id));
        EXPECT_EQ(gw.next().type, MSG_LINK_REQUEST);  // the invitation
        std::string own = "cl1|" + std::to_string(id) + "|GW-R|" + std::to_string(100 + id) + "|130|5|10.1.0.2|6000||||";
        EXPECT_EQ(b.ask(HOST, port, MSG_LINK_REQUEST, own.c_str()).text, "1|" + std::to_string(100 + id));
        auto db = split(b.next().text), da = split(a.next().text);
        EXPECT_EQ(da.size(), 11u);
        EXPECT_EQ(db.size(), 11u);
        if (da.size() < 11 || db.size() < 11) return {"", ""};
        return {da[10], db[10]};
    }
};

TEST_F(Relayed, ForwardsUnchangedBetweenTheFirstSources) {
    start({});
    Client a, b;
    auto [ra, rb] = pair(a, b, 1);
    ASSERT_EQ(ra.rfind("127.0.0.1:", 0), 0u) << ra;
    ASSERT_EQ(rb.rfind("127.0.0.1:", 0), 0u) << rb;
    EXPECT_NE(ra, rb);
    EXPECT_NE(ra, std::string(HOST) + ":" + std::to_string(port));
    // A repeated request is answered with the same relay, never a second one.
    EXPECT_EQ(b.ask(HOST, port, MSG_LINK_REQUEST, "cl1|1|GW-R|101|130|5|10.1.0.2|6000||||").text, "1|101");
    EXPECT_EQ(split(b.next().text).back(), rb);

    // Until the other side has used its port, there is nowhere to forward to.
    send_to(a, ra, bytes_of("early"));
    EXPECT_TRUE(recv_raw(b.fd, 200).from.empty());
    send_to(b, rb, bytes_of("from b"));
    Raw got = recv_raw(a.fd, 1000);
    EXPECT_EQ(got.bytes, bytes_of("from b"));
    EXPECT_EQ(got.from, ra);  // the relay is a's far peer
    std::vector<uint8_t> big(1400);
    for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 31 + 7);
    send_to(a, ra, big);
    got = recv_raw(b.fd, 1000);
    EXPECT_EQ(got.bytes, big);
    EXPECT_EQ(got.from, rb);

    // Other sockets, from the same host or another address, are ignored on
    // either port, and never answered.
    Client intruder, other_host("127.0.0.3");
    for (Client *c : {&intruder, &other_host}) {
        send_to(*c, ra, bytes_of("hijack a"));
        send_to(*c, rb, bytes_of("hijack b"));
    }
    EXPECT_TRUE(recv_raw(a.fd, 200).from.empty());
    EXPECT_TRUE(recv_raw(b.fd, 50).from.empty());
    EXPECT_TRUE(recv_raw(intruder.fd, 50).from.empty());
    send_to(b, rb, bytes_of("still b"));
    EXPECT_EQ(recv_raw(a.fd, 1000).bytes, bytes_of("still b"));

    // The first source must come from where the side's link request came from.
    Client a2, b2;
    auto [ra2, rb2] = pair(a2, b2, 2);
    send_to(other_host, ra2, bytes_of("first, but from elsewhere"));
    send_to(a2, ra2, bytes_of("lock a2"));
    // The two ports are served in any order: b2 tries until a2's port is locked.
    EXPECT_TRUE(rdv::wait_until(
        [&] {
            send_to(b2, rb2, bytes_of("b2"));
            return recv_raw(a2.fd, 100).bytes == bytes_of("b2");
        },
        2000));
    EXPECT_TRUE(recv_raw(other_host.fd, 50).from.empty());

    // PEER_RELEASE from either side ends the relay: nothing passes afterwards.
    send_to(b, rb, release_packet());
    ASSERT_TRUE(svc.wait_log("ended (released by the asked side)", 2000)) << svc.log();
    send_to(a, ra, bytes_of("after release"));
    EXPECT_TRUE(recv_raw(b.fd, 200).from.empty());
    send_to(a2, ra2, release_packet());
    ASSERT_TRUE(svc.wait_log("ended (released by the asking side)", 2000)) << svc.log();
    EXPECT_TRUE(recv_raw(b2.fd, 100).from.empty());  // the release itself is not passed on
    EXPECT_EQ(svc.stop(), 0);
    EXPECT_NE(svc.log().find("relays=2 "), std::string::npos) << svc.log();
}

// Slow (about 4 s): the cap on relays, the byte rate, the idle end.
TEST_F(Relayed, CapRateAndIdleEnd) {
    start({"--max-relays", "1", "--relay-rate", "4", "--relay-idle", "2"});
    Client a, b, a2, b2, a3, b3;
    auto [ra, rb] = pair(a, b, 1);
    ASSERT_FALSE(ra.empty());
    // The one relay is taken: the next pair is still made, without relay.
    auto [ra2, rb2] = pair(a2, b2, 2);
    EXPECT_EQ(ra2, "");
    EXPECT_EQ(rb2, "");

    // 4 KiB per second for the whole service, one second of it saved up:
    // of 20 datagrams of 1000 bytes sent at once only about four pass.
    send_to(a, ra, bytes_of("lock a"));
    EXPECT_TRUE(recv_raw(b.fd, 200).from.empty());  // b has not used its port yet
    send_to(b, rb, bytes_of("lock b"));
    EXPECT_EQ(recv_raw(a.fd, 1000).bytes, bytes_of("lock b"));
    for (int i = 0; i < 20; ++i) send_to(a, ra, std::vector<uint8_t>(1000, uint8_t(i)));
    int passed = count_raw(b.fd, 300);
    EXPECT_GE(passed, 3);
    EXPECT_LE(passed, 5);

    // Two seconds without traffic end the relay, and its slot serves the next pair.
    ASSERT_TRUE(svc.wait_log("ended (idle)", 5000)) << svc.log();
    send_to(b, rb, bytes_of("too late"));
    EXPECT_TRUE(recv_raw(a.fd, 200).from.empty());
    auto [ra3, rb3] = pair(a3, b3, 3);
    EXPECT_FALSE(ra3.empty());
    EXPECT_FALSE(rb3.empty());
    EXPECT_EQ(svc.stop(), 0);
}

// A scripted far peer on 127.0.0.2: registered, it answers the engine's link
// through the service and replies to probes that come through the relay,
// 30 ms late so that the relayed path is the slow one. Direct probes are left
// unanswered until `direct` is set.
struct ScriptedPeer {
    Client reg{"127.0.0.2"}, link{"127.0.0.2"};
    std::string relay;                    // our relay endpoint
    std::atomic<bool> direct{false}, stop{false};
    std::atomic<int> engine_port{0}, relayed_probes{0}, direct_probes{0};
    std::thread thread;

    void reply(const ControlPacket &pkt, const sockaddr_in &to) {
        char buf[SIGNAL_MAX_PAYLOAD + 1];
        text_copy(buf, sizeof buf, pkt.text);
        char *f[20];
        int n = split_fields(buf, f, 20, '|');
        if (n < 8) return;
        char text[DATAGRAM_MAX];
        text_format(text, sizeof text, "%s|%s|%s|%s|%s|%d|%d|%s|%s|%s", f[2], f[3], f[0], f[1], f[4],
                    int32_t(pkt.header.sent.seconds), int(pkt.header.sent.micros), f[5], f[6], f[7]);
        signal_send(link.fd, reinterpret_cast<const sockaddr *>(&to), sizeof to, PEER_PROBE_REPLY, text);
    }

    void run() {
        send_to(link, relay, bytes_of("lock"));
        while (!stop) {
            pollfd p{link.fd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            uint8_t buf[2048];
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            ssize_t n = recvfrom(link.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
            ControlPacket pkt;
            if (n <= 0 || control_receive(buf, int(n), &pkt) != 0 || pkt.header.type != PEER_PROBE) continue;
            char a[32];
            inet_ntop(AF_INET, &from.sin_addr, a, sizeof a);
            std::string src = std::string(a) + ":" + std::to_string(ntohs(from.sin_port));
            if (src == relay) {
                relayed_probes++;
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                reply(pkt, from);
            } else {
                engine_port = ntohs(from.sin_port);
                direct_probes++;
                if (direct) reply(pkt, from);
            }
        }
    }
};

TEST_F(Relayed, EngineTakesTheRelayThenTheFasterDirectPath) {
    port = rdv::free_port({HOST, "127.0.0.2"});
    ASSERT_TRUE(svc.start(port, {"--listen", HOST, "--log-level", "debug"})) << svc.log();
    ScriptedPeer peer;
    ASSERT_EQ(peer.reg.ask(HOST, port, MSG_REGISTER, "GW-S").type, MSG_REGISTER_REPLY);
    ASSERT_EQ(p2p_start(HOST, port, nullptr, nullptr), 0);
    ASSERT_TRUE(rdv::wait_until([] { return p2p_status() == 1; }, 10000)) << svc.log();
    int id = p2p_open("GW-S");
    ASSERT_GT(id, 0);

    auto inv = split(peer.reg.next(3000).text);
    ASSERT_GE(inv.size(), 4u) << svc.log();
    std::string own = inv[2] + "|" + inv[3] + "|GW-S|9|130|5||" + std::to_string(peer.link.port()) + "||||";
    ASSERT_EQ(peer.link.ask(HOST, port, MSG_LINK_REQUEST, own.c_str()).text, "1|9");
    auto details = split(peer.link.next(1000).text);
    ASSERT_EQ(details.size(), 11u);
    peer.relay = details[10];
    ASSERT_FALSE(peer.relay.empty()) << svc.log();
    peer.thread = std::thread([&] { peer.run(); });

    // Class 4 is probed from burst 11, about two seconds in.
    PeerInfo info{};
    EXPECT_TRUE(rdv::wait_until([&] { return p2p_query(id, &info) == 0 && info.state == LINK_UP; }, 8000))
        << svc.log();
    EXPECT_EQ(info.path_class, 4);
    EXPECT_STREQ(info.addr, HOST);
    EXPECT_GT(peer.relayed_probes.load(), 0);
    EXPECT_GT(peer.direct_probes.load(), 0);  // the silent direct path was tried
    ASSERT_GT(peer.engine_port.load(), 0);

    // The far peer now speaks directly: a keep-alive from a source other than
    // the relay makes the engine probe it, and the faster reply takes over.
    peer.direct = true;
    socklen_t l;
    sockaddr_storage eng = rdv::endpoint(HOST, uint16_t(peer.engine_port.load()), &l);
    EXPECT_TRUE(rdv::wait_until(
        [&] {
            signal_send(peer.link.fd, reinterpret_cast<sockaddr *>(&eng), l, PEER_KEEPALIVE, "40|0|0");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return p2p_query(id, &info) == 0 && info.path_class == 2;
        },
        5000));
    EXPECT_EQ(info.state, LINK_UP);
    EXPECT_STREQ(info.addr, "127.0.0.2");
    EXPECT_EQ(info.port, peer.link.port());
    peer.stop = true;
    peer.thread.join();
    p2p_close(id);
    p2p_shutdown();
}
}  // namespace
