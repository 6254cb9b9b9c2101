// server_dispatch with every server handler (probe reply, server list,
// registration and keep-alive replies, link notice and link answer) on
// g_engine as the server receiver calls it: sock4 a loopback socket, sock6 0.
//
// Input: one setup byte, then records (fuzz_common.h); bits 4-5 of a
// record's flags pick the sender: the listed server 127.0.0.1:8888,
// 127.0.0.2:8888, [::1]:8888, or 127.0.0.1 on another port.
// Setup bits: 0 client-only, 1 no identity yet, 2 NAT type 6 already, 3 a
// listed server with an IPv6 text, 4 an own link (id 1) in the table.
#include "engine.h"
#include "fuzz_common.h"

namespace {
constexpr uint16_t SERVER_PORT = 8888;
constexpr int MAX_RECORDS = 32;
int sock4 = -1;
uint16_t local_port = 0;

void check(bool ok, const char *what) {
    if (ok) return;
    fprintf(stderr, "server: %s\n", what);
    abort();
}

void setup(uint8_t bits) {
    EngineState &e = g_engine;
    e.sock4 = sock4;
    e.sock6 = 0;
    e.server_port = SERVER_PORT;
    e.local_port = local_port;
    e.reg_state = (bits & 1) ? REG_CLIENT_ONLY : REG_NONE;
    if (!(bits & 2)) text_copy(e.identity, sizeof e.identity, "me");
    e.nat_type = (bits & 4) ? 6 : 0;
    if (bits & 8) {
        auto *s = new ServerEntry{};
        text_copy(s->v4_text, sizeof s->v4_text, "127.0.0.1");
        text_copy(s->v6_text, sizeof s->v6_text, "::1");
        e.servers = s;
    }
    if (bits & 16) {
        auto *link = new PeerLink();
        link->id = 1;
        link->sock4 = fuzz_loopback_socket(nullptr);
        link->local_port = 40000;
        text_copy(link->peer_name, sizeof link->peer_name, "peer");
        e.links = link;
        e.link_count = 1;
        e.next_link_id = 1;
    }
}

// Everything between inputs goes: the links (and their sockets) and the server list.
void teardown() {
    links_free_all();
    server_entry_free_all();
    engine_state_clear();
}

void check_state() {
    const EngineState &e = g_engine;
    check(memchr(e.identity, 0, sizeof e.identity) != nullptr, "identity not terminated");
    check(memchr(e.server_text, 0, sizeof e.server_text) != nullptr, "server text not terminated");
    check(e.server_addr_len <= sizeof e.server_addr, "server address length past its record");
    int n = 0;
    for (ServerEntry *s = e.servers.load(); s; s = s->next, ++n) {
        check(memchr(s->v4_text, 0, sizeof s->v4_text) && memchr(s->v6_text, 0, sizeof s->v6_text) &&
                  memchr(s->v6_given, 0, sizeof s->v6_given) && memchr(s->mapped_text, 0, sizeof s->mapped_text),
              "server entry text not terminated");
        for (ServerEntry *t = s->next; t; t = t->next) check(strcmp(s->v4_text, t->v4_text) != 0, "server listed twice");
    }
    int links = 0;
    for (PeerLink *l = e.links; l; l = l->next) ++links;
    check(links == e.link_count, "link count disagrees with the list");
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_require_isolated_network();
    sockaddr_in a;
    sock4 = fuzz_loopback_socket(&a);
    if (sock4 < 0) abort();
    local_port = ntohs(a.sin_port);
    engine_state_clear();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    setup(data[0]);
    ++data;
    --size;
    sockaddr_in from_v4[3] = {fuzz_v4("127.0.0.1", SERVER_PORT), fuzz_v4("127.0.0.2", SERVER_PORT),
                              fuzz_v4("127.0.0.1", 9999)};
    sockaddr_in6 from_v6 = fuzz_v6("::1", SERVER_PORT);
    FuzzRecord r;
    for (int i = 0; i < MAX_RECORDS && fuzz_next_record(data, size, &r); ++i) {
        uint8_t built[DATAGRAM_MAX + 200];
        int len = fuzz_datagram(r, built, sizeof built);
        // Exactly the bytes that arrived, so a read or write past them is caught.
        uint8_t *dgram = static_cast<uint8_t *>(malloc(size_t(len > 0 ? len : 1)));
        if (len > 0) memcpy(dgram, built, size_t(len));
        int who = (r.flags >> 4) & 3;
        const sockaddr *from = who == 2 ? reinterpret_cast<const sockaddr *>(&from_v6)
                                        : reinterpret_cast<const sockaddr *>(&from_v4[who == 3 ? 2 : who]);
        socklen_t from_len = who == 2 ? sizeof from_v6 : sizeof(sockaddr_in);
        server_dispatch(sock4, dgram, len, from, from_len);
        free(dgram);
        check_state();
    }
    teardown();
    return 0;
}
