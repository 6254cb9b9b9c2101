// Link establishment: the link's own request to the server, probe bursts to
// the far peer's candidates in four path classes, the probe handlers and the
// choice of the path. Steps run in link_tick and handlers in the peer
// receiver, both with links_lock held.
#include <arpa/inet.h>
#include <cstring>

#include "../engine.h"
#include "../net.h"
#include "../wire.h"

namespace {

// Largest number of entries taken from any candidate list; list_split asks split_fields for one
// more and caps its result at this.
constexpr int LIST_ENTRIES = 20;

// Splits a copy of a comma list; only the first 20 entries count.
int list_split(const char *list, char *buf, size_t capacity, char **entries) {
    // split_fields writes into the text it splits, so the link's list is copied into the caller's
    // buffer first and stays as it was.
    text_copy(buf, capacity, list);
    int n = split_fields(buf, entries, LIST_ENTRIES + 1, ',');
    return n > LIST_ENTRIES ? LIST_ENTRIES : n;
}

// Endpoints are probed only when they are literals: a name would make the
// tick wait on a resolver with links_lock held.
bool endpoint_v4(const char *e, char addr[100], uint16_t *port) {
    int16_t p = 0;
    // Both the address and the port must be scanned, and addr_from_text then rejects anything that
    // is not an IPv4 literal.
    if (text_scan(e, ENDPOINT_V4_SCAN, addr, &p) != 2) return false;
    in_addr a;
    if (addr_from_text(AF_INET, addr, &a) != 1) return false;
    *port = uint16_t(p);
    return true;
}

bool endpoint_v6(const char *e, char addr[100], uint16_t *port) {
    int16_t p = 0;
    if (text_scan(e, ENDPOINT_V6_SCAN, addr, &p) != 2) return false;
    in6_addr a;
    if (addr_from_text(AF_INET6, addr, &a) != 1) return false;
    *port = uint16_t(p);
    return true;
}

// The PEER_PROBE text. Ports go out as 0..65535 so that the reply's port
// compares equal with the port a socket address carries.
void probe_text(char *out, size_t capacity, PeerLink *link, int cls, const char *addr, uint16_t port) {
    char identity[100];
    engine_identity(identity);
    // Fields: the far peer's name, its link id, our identity, our link id, the burst number, the
    // class, the target address and the target port. The first three are the ones probe_fields_for
    // checks on the far side.
    text_format(out, capacity, "%s|%d|%s|%d|%d|%d|%s|%d", link->peer_name, link->peer_link_id, identity, int(link->id),
                link->bursts, cls, addr, int(port));
}

void probe_v4(PeerLink *link, int cls, const char *addr, uint16_t port, bool nat64) {
    char text[DATAGRAM_MAX];
    probe_text(text, sizeof text, link, cls, addr, port);
    signal_send_host4(link->sock4.load(), addr, port, PEER_PROBE, text);
    int s6 = link->sock6.load();
    // With a NAT type of 64 and an open IPv6 socket, the same IPv4 target is also tried through
    // NAT64 on sock6.
    if (nat64 && g_engine.nat_type.load() == 64 && s6 > 0) signal_send_host64(s6, addr, port, PEER_PROBE, text);
}

void probe_v6(PeerLink *link, int cls, const char *addr, uint16_t port) {
    char text[DATAGRAM_MAX];
    probe_text(text, sizeof text, link, cls, addr, port);
    signal_send_host6(link->sock6.load(), addr, port, PEER_PROBE, text);
}

bool waited(MicroTime stamp, uint32_t us) {
    uint32_t e = uint32_t(elapsed_us(stamp));
    // An elapsed time of 0 counts as due, as for a stamp never set.
    return e == 0 || e >= us;
}

}  // namespace

void link_request_step(PeerLink *link) {
    uint32_t e = uint32_t(elapsed_us(link->request_stamp));
    // Resends only once more than 2.5 s have passed since the last request. link_tick calls this
    // step only while the link is not confirmed.
    if (e != 0 && e <= 2500000) return;
    // Two requests sent and 2.5 s more without MSG_LINK_ANSWER: the link fails with
    // LINK_NO_ANSWER.
    if (link->requests_sent >= 2) {
        link->state.store(LINK_NO_ANSWER);
        link_shutdown(link);
        return;
    }
    now_timeval(&link->request_stamp);
    link->requests_sent++;
    link_request_send(link);
}

void link_request_send(PeerLink *link) {
    char addrs[100];
    local_addresses(addrs, sizeof addrs);
    char identity[100];
    engine_identity(identity);
    char text[DATAGRAM_MAX];
    text_format(text, sizeof text, "%s|%d|%s|%d|%d|%d|%s|%d||%s|%s", link->peer_name, link->peer_link_id, identity,
                int(link->id), ENGINE_VERSION, g_engine.nat_type.load(), addrs, int(link->local_port),
                link->class3_endpoints, link->class4_endpoints);
    sockaddr_storage server;
    socklen_t server_len = 0;
    engine_server_addr(&server, &server_len);
    // The server is reached on sock6 when server_via_v6 is 1, else on sock4.
    int s = g_engine.server_via_v6.load() == 1 ? link->sock6.load() : link->sock4.load();
    signal_send(s, reinterpret_cast<sockaddr *>(&server), server_len, MSG_LINK_REQUEST, text);
}

void punch_step(PeerLink *link) {
    // peer_local_port stays 0 until on_link_notice stores the far peer's details. on_link_answer
    // restamps request_stamp, so this times out 3 s after the answer.
    if (link->peer_local_port == 0) {
        if (uint32_t(elapsed_us(link->request_stamp)) >= 3000000) {
            link->state.store(LINK_NO_PEER);
            link_shutdown(link);
        }
        return;
    }
    if (!waited(link->burst_stamp, 200000)) return;
    // bursts counts bursts already sent, and it is raised before the probes go out. The first
    // burst carries 1, and the 30th is followed by failure 200 ms later.
    if (link->bursts >= 30) {
        link->state.store(LINK_PUNCH_FAILED);
        link_shutdown(link);
        return;
    }
    now_timeval(&link->burst_stamp);
    link->bursts++;
    probe_class1(link);
    probe_class2(link);
    probe_class3(link);
    probe_class4(link);
}

void probe_class1(PeerLink *link) {
    // Class 1 goes to the far peer's own addresses on its local port, in bursts 1 to 3 only. A
    // local port of 0 or 1 disables this class.
    if (link->peer_local_port <= 1 || link->bursts > 3) return;
    char buf[100];
    char *e[LIST_ENTRIES + 1];
    int n = list_split(link->class1_addrs, buf, sizeof buf, e);
    for (int i = 0; i < n; ++i) {
        in_addr a4;
        in6_addr a6;
        if (is_ipv4_text(e[i]) && addr_from_text(AF_INET, e[i], &a4) == 1)
            probe_v4(link, 1, e[i], link->peer_local_port, false);
        else if (link->sock6.load() > 0 && addr_from_text(AF_INET6, e[i], &a6) == 1)
            probe_v6(link, 1, e[i], link->peer_local_port);
    }
}

void probe_class2(PeerLink *link) {
    if (link->bursts > 15 || strcmp(link->class2_endpoints, "127.0.0.1:1") == 0) return;
    char buf[200];
    char *e[LIST_ENTRIES + 1];
    int n = list_split(link->class2_endpoints, buf, sizeof buf, e);
    for (int i = 0; i < n; ++i) {
        char addr[100];
        uint16_t port;
        if (link->sock6.load() > 0 && endpoint_v6(e[i], addr, &port)) {
            if (link->bursts >= 2) probe_v6(link, 2, addr, port);
            continue;
        }
        if (!endpoint_v4(e[i], addr, &port)) continue;
        // A NAT that maps ports in sequence may have given the next ports.
        if (link->bursts <= 2) {
            probe_v4(link, 2, addr, uint16_t(port + 2), true);
            probe_v4(link, 2, addr, uint16_t(port + 1), true);
        }
        if (link->bursts >= 2) probe_v4(link, 2, addr, port, true);
    }
}

void probe_class3(PeerLink *link) {
    // Class 3 waits until burst 21 when the peer is above version 2 and has class 4 endpoints.
    // Otherwise it waits until burst 16 when the peer has a usable local port. For example, a
    // version 2 peer with local port 0 gets class 3 probes from burst 1.
    if (link->peer_version > 2 && link->class4_endpoints[0] && link->bursts <= 20) return;
    if (link->peer_local_port > 1 && link->bursts <= 15) return;
    char buf[200];
    char *e[LIST_ENTRIES + 1];
    int n = list_split(link->class3_endpoints, buf, sizeof buf, e);
    for (int i = 0; i < n; ++i) {
        char addr[100];
        uint16_t port;
        if (link->sock6.load() > 0 && endpoint_v6(e[i], addr, &port))
            probe_v6(link, 3, addr, port);
        else if (endpoint_v4(e[i], addr, &port))
            probe_v4(link, 3, addr, port, true);
    }
}

void probe_class4(PeerLink *link) {
    // Class 4 starts at burst 11 and only for peers of version 2 or later; only IPv4 endpoints are
    // probed.
    if (link->peer_version < 2 || link->bursts <= 10) return;
    char buf[200];
    char *e[LIST_ENTRIES + 1];
    int n = list_split(link->class4_endpoints, buf, sizeof buf, e);
    for (int i = 0; i < n; ++i) {
        char addr[100];
        uint16_t port;
        if (endpoint_v4(e[i], addr, &port)) probe_v4(link, 4, addr, port, true);
    }
}

// Splits a probe or a probe reply into buf/f and checks that it is for this
// link: field 1 our name, field 2 this link's id, field 3 the far peer's name.
// Returns the field count, or 0 when it is not for us or has fewer than `min`.
static int probe_fields_for(PeerLink *link, const char *text, char (&buf)[SIGNAL_MAX_PAYLOAD + 1], char *(&f)[20], int min) {
    text_copy(buf, sizeof buf, text);
    int n = split_fields(buf, f, 20, '|');
    if (n < min) return 0;
    char identity[100];
    engine_identity(identity);
    if (strcmp(f[0], identity) != 0 || strcmp(f[2], link->peer_name) != 0 || parse_int(f[1]) != int(link->id)) return 0;
    return n;
}

void on_peer_probe(int sock, PeerLink *link, const uint8_t *packet, const char *text, const sockaddr *from,
                   socklen_t from_len) {
    char buf[SIGNAL_MAX_PAYLOAD + 1];
    char *f[20];
    int n = probe_fields_for(link, text, buf, f, 5);
    if (n == 0) return;
    // A link created from the server's notice already holds this id; otherwise the probe's own
    // link id is adopted.
    if (link->peer_link_id == 0) link->peer_link_id = parse_int(f[3]);
    char src[100] = "";
    uint16_t src_port = 0;
    addr_to_text(from, from_len, src, sizeof src, &src_port);
    // The probe's source address joins the class 2 list, unless it is already in a list, so later
    // bursts also probe it.
    endpoint_learn(link, src, src_port);

    SignalHeader h = signal_header_read(packet);
    char reply[DATAGRAM_MAX];
    // Fields 0 to 3 are swapped so that the reply passes the prober's own probe_fields_for check.
    // The probe header's send time is echoed back, and the prober turns it into a round-trip time.
    text_format(reply, sizeof reply, "%s|%s|%s|%s|%s|%d|%d|%d|%s|%d", f[2], f[3], f[0], f[1], f[4], int32_t(h.sent.seconds),
                int(h.sent.micros), n > 5 ? parse_int(f[5]) : 0, n > 6 ? f[6] : "", n > 7 ? parse_int(f[7]) : 0);
    // Once the link is up, the reply follows the chosen path on the link's socket instead of going
    // back to the probe's source.
    if (link->state.load() == LINK_UP)
        signal_send(link_socket(link), reinterpret_cast<const sockaddr *>(&link->path_sockaddr),
                    socklen_t(link->path_sockaddr_len), PEER_PROBE_REPLY, reply);
    else
        signal_send(sock, from, from_len, PEER_PROBE_REPLY, reply);
}

void on_peer_probe_reply(int sock, PeerLink *link, const uint8_t *, const char *text, const sockaddr *from,
                         socklen_t from_len) {
    char buf[SIGNAL_MAX_PAYLOAD + 1];
    char *f[20];
    int n = probe_fields_for(link, text, buf, f, 7);
    if (n == 0) return;

    // Fields 5 and 6 carry the header time of our own probe, so rtt covers the whole round trip.
    MicroTime sent{uint32_t(parse_int(f[5])), uint32_t(parse_int(f[6]))};
    uint32_t rtt = uint32_t(elapsed_us(sent));
    int cls = n > 7 ? parse_int(f[7]) : 0;
    // Our probes name classes 1 to 4 (0 from peers that leave it out); any
    // other value answers no probe of ours.
    if (cls < 0 || cls > 4) return;
    const char *t = n > 8 ? f[8] : "";
    int p = n > 9 ? parse_int(f[9]) : 0;
    char s[100] = "";
    uint16_t q = 0;
    addr_to_text(from, from_len, s, sizeof s, &q);

    int limit = g_engine.path_delay_limit_ms.load();
    // A configured limit of 150 ms drops a class 4 reply slower than 150000 µs, but only from
    // peers above version 16.
    if (cls == 4 && link->peer_version > 16 && limit > 0 && rtt > uint32_t(limit) * 1000u) return;
    // A reply replaces the path only when it is faster than the current path and, while that path
    // is class 1 to 3, of a lower class. For example, with a class 2 path at 40000 µs, a class 1
    // reply at 30000 µs is taken, while class 3 at 20000 µs or class 1 at 50000 µs is not.
    if (link->rtt_us != 0 && rtt >= link->rtt_us) return;
    if (link->path_class != 0 && link->path_class != 4 && cls >= link->path_class) return;

    sockaddr_storage path{};
    uint32_t path_len;
    const char *path_text;
    if (p > 0 && !(strcmp(t, s) == 0 && p == int(q))) {
        // The reply came back from another address than the probe went to:
        // keep sending where the probe went.
        auto *a6 = reinterpret_cast<sockaddr_in6 *>(&path);
        auto *a4 = reinterpret_cast<sockaddr_in *>(&path);
        in6_addr l6;
        in_addr l4;
        bool v6_literal = addr_from_text(AF_INET6, t, &l6) == 1;
        bool v4_literal = addr_from_text(AF_INET, t, &l4) == 1;
        // On the IPv6 socket the target is resolved as an IPv6 literal, or as an IPv4 literal
        // through NAT64. Any other socket needs an IPv4 literal.
        if (sock == link->sock6.load() && ((v6_literal && resolve_v6(t, uint16_t(p), a6)) ||
                                          (v4_literal && resolve_nat64(t, uint16_t(p), a6))))
            path_len = sizeof(sockaddr_in6);
        else if (v4_literal && resolve_v4(t, uint16_t(p), a4))
            path_len = sizeof(sockaddr_in);
        else
            return;  // nowhere to send: keep the link as it is
        path_text = t;
    } else {
        // Keeps the copy of the source address within the storage.
        if (from_len > sizeof path) return;
        memcpy(&path, from, from_len);
        path_len = from_len;
        path_text = s;
    }
    text_copy(link->path_addr, sizeof link->path_addr, path_text);
    // The pointer comparison tells which branch chose the address: the probe's target port p or
    // the source port q.
    link->path_port = uint16_t(path_text == t ? p : q);
    // The real source is kept even when the path uses the probe's target; on_peer_keepalive
    // compares senders against both.
    text_copy(link->observed_addr, sizeof link->observed_addr, s);
    // The socket follows the address family actually resolved (an IPv4 text
    // reached through NAT64 goes out on sock6).
    link_set_path(link, &path, path_len, path.ss_family == AF_INET6 ? 1 : 0);
    // A class of 0, from peers that leave it out, is recorded as class 2.
    link->path_class = cls == 0 ? 2 : cls;
    link->rtt_us = rtt;
    link->state.store(LINK_UP);
}

void endpoint_learn(PeerLink *link, const char *addr, int port) {
    if (!addr || !*addr) return;
    // A plain substring test: an address found anywhere in the class 1, 3 or 4 lists is not added.
    if (strstr(link->class1_addrs, addr) || strstr(link->class3_endpoints, addr) || strstr(link->class4_endpoints, addr))
        return;
    char e[100];
    text_format(e, sizeof e, strchr(addr, ':') ? "%s-%d" : "%s:%d", addr, port);
    if (strstr(link->class2_endpoints, e)) return;
    size_t have = strlen(link->class2_endpoints);
    // The 2 covers the comma and the terminator; when the entry does not fit, the list is left as
    // it was.
    if (have + strlen(e) + 2 >= sizeof link->class2_endpoints) return;
    link->class2_endpoints[have] = ',';
    text_copy(link->class2_endpoints + have + 1, sizeof link->class2_endpoints - have - 1, e);
}

int endpoint_class(PeerLink *link, const char *addr) {
    // Tested from class 4 down, so an address in several lists gets the highest class.
    if (strstr(link->class4_endpoints, addr)) return 4;
    if (strstr(link->class3_endpoints, addr)) return 3;
    if (strstr(link->class2_endpoints, addr)) return 2;
    if (strstr(link->class1_addrs, addr)) return 1;
    return 0;
}

void probe_source(int sock, PeerLink *link, const sockaddr *from, socklen_t from_len) {
    char a[100] = "";
    uint16_t port = 0;
    addr_to_text(from, from_len, a, sizeof a, &port);
    int k = endpoint_class(link, a);
    // An unknown source is learned into the class 2 list and probed as class 2.
    if (k == 0) {
        endpoint_learn(link, a, port);
        k = 2;
    }
    char text[DATAGRAM_MAX];
    probe_text(text, sizeof text, link, k, a, port);
    signal_send(sock, from, from_len, PEER_PROBE, text);
}
