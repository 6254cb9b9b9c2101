// A live link for the peer and frame targets: link 7 to "peer" (its link 9),
// both queues, sockets bound to 127.0.0.1 and ::1, its path leading to a far
// socket of the target, and the only entry of g_engine's link table (so the
// link messages find it and links_free_all takes it down with its sockets).
#pragma once

#include "engine.h"
#include "fuzz_common.h"

constexpr uint32_t FUZZ_LINK_ID = 7;

// Bits of `shape`: 0 up (else establishing), 1-3 path class (mod 5), 4-5 far
// version (0, 2, 3, 20), 6 a measured round trip already, 7 a path delay limit.
inline PeerLink *fuzz_link_create(uint8_t shape, const sockaddr_in &far) {
    EngineState &e = g_engine;
    auto *link = new PeerLink();
    link->id = FUZZ_LINK_ID;
    sockaddr_in own;
    link->sock4 = fuzz_loopback_socket(&own);
    link->local_port = ntohs(own.sin_port);
    int s6 = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in6 any6 = fuzz_v6("::1", 0);
    if (s6 >= 0 && bind(s6, reinterpret_cast<sockaddr *>(&any6), sizeof any6) != 0) {
        close(s6);
        s6 = 0;
    }
    link->sock6 = s6 > 0 ? s6 : 0;
    link->sendq = sendq_create(0);
    link->recvq = recvq_create(0);
    text_copy(link->peer_name, sizeof link->peer_name, "peer");
    link->peer_link_id = 9;
    link->confirmed = 1;
    link->state = (shape & 1) ? LINK_UP : LINK_ESTABLISHING;
    link->path_class = ((shape >> 1) & 7) % 5;
    static const int versions[4] = {0, 2, 3, 20};
    link->peer_version = versions[(shape >> 4) & 3];
    link->rtt_us = (shape & 64) ? 50000 : 0;
    e.path_delay_limit_ms = (shape & 128) ? 1 : 0;
    uint16_t far_port = ntohs(far.sin_port);
    link->peer_local_port = far_port;
    text_copy(link->class1_addrs, sizeof link->class1_addrs, "127.0.0.1");
    text_format(link->class2_endpoints, sizeof link->class2_endpoints, "127.0.0.1:%u", far_port);
    text_copy(link->path_addr, sizeof link->path_addr, "127.0.0.1");
    text_copy(link->observed_addr, sizeof link->observed_addr, "127.0.0.1");
    link->path_port = far_port;
    link_set_path(link, &far, sizeof far, 0);
    e.links = link;
    e.link_count = 1;
    e.next_link_id = FUZZ_LINK_ID;
    return link;
}

// The engine as the link handlers expect it: client-only, named "me", alive.
inline void fuzz_engine_setup(int server_sock, const sockaddr_in &server) {
    EngineState &e = g_engine;
    engine_state_clear();
    text_copy(e.identity, sizeof e.identity, "me");
    e.sock4 = server_sock;
    e.reg_state = REG_CLIENT_ONLY;
    memcpy(&e.server_addr, &server, sizeof server);
    e.server_addr_len = sizeof server;
}

// Queue records must account for every slot: free, pending, in flight / held.
inline bool fuzz_queues_whole(const PeerLink *link) {
    auto length = [](const SlotList &l) {
        int n = 0;
        const Slot *prev = nullptr;
        for (const Slot *s = l.head; s && n <= 100000; s = s->next, ++n) {
            if (s->prev != prev) return -1;
            prev = s;
        }
        return l.tail == prev ? n : -1;
    };
    if (const SendQueue *q = link->sendq) {
        int f = length(q->free_list), p = length(q->pending_list), i = length(q->inflight_list);
        if (f != q->free_count || p != q->pending_count || i != q->inflight_count) return false;
        if (f + p + i != q->slot_count) return false;
    }
    if (const RecvQueue *q = link->recvq) {
        int f = length(q->free_list), h = length(q->reorder_list);
        if (f != q->free_count || h != q->held_count) return false;
        if (uint32_t(f + h) != q->slot_count) return false;
    }
    return true;
}
