// peer_dispatch on a live link: probe, probe reply, keep-alive, echo, close,
// and the link notice and answer that also arrive on link sockets.
//
// Input: one byte shaping the link (fuzz_link.h), then records
// (fuzz_common.h); bits 4-5 of a record's flags pick the sender: the link's
// path (the far socket), 127.0.0.1 on another port, 127.0.0.2 on the far
// port, or [::1] on the far port; bit 6 has it arrive on the link's IPv6
// socket. Every control packet the link sends to the far socket must pass
// the receive check (what the engine builds, the engine reads).
#include "fuzz_link.h"

namespace {
constexpr int MAX_RECORDS = 32;
int far_sock = -1, server_sock = -1;
sockaddr_in far_addr, server_addr;

void check(bool ok, const char *what) {
    if (ok) return;
    fprintf(stderr, "peer: %s\n", what);
    abort();
}

void check_sent(const uint8_t *d, int n) {
    if (n <= 0) return;
    uint8_t *exact = static_cast<uint8_t *>(malloc(size_t(n)));
    memcpy(exact, d, size_t(n));
    if (exact[0] == SIGNAL_MAGIC) {
        ControlPacket p;
        check(control_receive(exact, n, &p) == 0, "the link sent a control packet that fails the receive check");
    } else {
        check(exact[0] == FRAME_MAGIC && n >= FRAME_HEADER_LEN, "the link sent neither a control packet nor a frame");
    }
    free(exact);
}

void check_link(const PeerLink *link) {
    check(memchr(link->class2_endpoints, 0, sizeof link->class2_endpoints) != nullptr, "endpoint list not terminated");
    check(memchr(link->path_addr, 0, sizeof link->path_addr) != nullptr, "path address not terminated");
    check(memchr(link->observed_addr, 0, sizeof link->observed_addr) != nullptr, "observed address not terminated");
    check(link->path_sockaddr_len <= sizeof link->path_sockaddr, "path length past its record");
    check(link->path_class >= 0 && link->path_class <= 4, "path class out of range");
    check(fuzz_queues_whole(link), "queue slots lost or doubled");
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_require_isolated_network();
    far_sock = fuzz_loopback_socket(&far_addr);
    server_sock = fuzz_loopback_socket(&server_addr);
    if (far_sock < 0 || server_sock < 0) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    fuzz_engine_setup(server_sock, server_addr);
    PeerLink *link = fuzz_link_create(data[0], far_addr);
    ++data;
    --size;
    uint16_t far_port = ntohs(far_addr.sin_port);
    sockaddr_in from_v4[3] = {far_addr, fuzz_v4("127.0.0.1", 9999), fuzz_v4("127.0.0.2", far_port)};
    sockaddr_in6 from_v6 = fuzz_v6("::1", far_port);
    FuzzRecord r;
    for (int i = 0; i < MAX_RECORDS && fuzz_next_record(data, size, &r); ++i) {
        uint8_t built[DATAGRAM_MAX + 200];
        int len = fuzz_datagram(r, built, sizeof built);
        // The peer receiver hands over only datagrams of at most 1500 bytes, starting with 'V'.
        if (len <= 0 || len > DATAGRAM_MAX || built[0] != SIGNAL_MAGIC) continue;
        uint8_t *dgram = static_cast<uint8_t *>(malloc(size_t(len)));
        memcpy(dgram, built, size_t(len));
        int who = (r.flags >> 4) & 3;
        const sockaddr *from = who == 3 ? reinterpret_cast<const sockaddr *>(&from_v6)
                                        : reinterpret_cast<const sockaddr *>(&from_v4[who]);
        socklen_t from_len = who == 3 ? sizeof from_v6 : sizeof(sockaddr_in);
        // Once the link closed its sockets (close, refused answer) nothing
        // more reaches it; it stays in the table, as a failed link does.
        int sock = (r.flags & 64) ? link->sock6.load() : link->sock4.load();
        if (sock <= 0) {
            free(dgram);
            continue;
        }
        lock_enter(g_engine.links_lock);
        peer_dispatch(sock, link, dgram, len, from, from_len);
        lock_leave(g_engine.links_lock);
        free(dgram);
        check_link(link);
    }
    links_free_all();
    fuzz_drain(far_sock, check_sent);
    fuzz_drain(server_sock, check_sent);
    return 0;
}
