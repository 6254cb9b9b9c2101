// The link table: PeerLink records in g_engine.links, link ids, the link calls
// of the engine interface (p2p_open, p2p_close, p2p_query, p2p_links), the
// server's link messages (on_link_notice, on_link_answer) and teardown.
//
// How links stay alive while threads use them (one mechanism, everywhere):
//  - The list's shape (g_engine.links, every `next`, link_count, next_link_id)
//    changes only under links_lock, and insert/unlink also take list_guard, a
//    small mutex of this file.
//  - link_tick, the peer receiver, the transport pump and the control-plane
//    calls (p2p_query, p2p_links, on_link_notice/on_link_answer on the server
//    receiver thread) hold links_lock (re-entrant) for their lookups and their
//    writes to link fields, so they never race one another.
//  - The data calls (p2p_send, p2p_recv, p2p_send_frame: tunnel thread and TAP
//    reader) never take links_lock. They find a link with link_acquire, which
//    walks the list under list_guard and raises the link's reference count,
//    and drop it with link_release. They touch only atomic words, the queues
//    (through the queue locks) and the path (through path_lock).
//  - p2p_close and links_free_all unlink under links_lock, run link_shutdown,
//    and free the record only once its references are gone.
//  - The path (path_sockaddr, path_sockaddr_len, path_v6) and the sockets are
//    changed under links_lock and path_lock; a data call reads and sends on
//    them under path_lock, so it never sends on a socket number that was
//    closed and handed out again.
#include <cstring>
#include <new>
#include <sys/socket.h>

#include "../engine.h"
#include "../net.h"
#include "../wire.h"

namespace {

std::mutex list_guard;

struct LinksHold {
    LinksHold() { lock_enter(g_engine.links_lock); }
    ~LinksHold() { lock_leave(g_engine.links_lock); }
};

// Value-initialised: every field zero, the mutex constructed.
PeerLink *link_new() { return new (std::nothrow) PeerLink(); }

void link_delete(PeerLink *link) { delete link; }

void link_close_sockets(PeerLink *link) {
    std::lock_guard<std::mutex> g(link->path_lock);
    int s4 = link->sock4.exchange(0);
    int s6 = link->sock6.exchange(0);
    udp_close(&s4);
    udp_close(&s6);
}

// A burst of frames outruns a receiver that is off the processor for a few
// milliseconds, and the default buffers hold only about a hundred datagrams.
// 1 MB rides out such a pause without queueing much more than that.
constexpr int LINK_SOCKET_BUFFER = 1 << 20;

void link_socket_buffers(int s) {
    int size = LINK_SOCKET_BUFFER;
    // The FORCE forms pass the system limit, for a process allowed to.
    if (setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (setsockopt(s, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
        setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

// Sockets and queues of a new link: 0, or -3 (no IPv4 socket), -4 (send
// queue), -5 (receive queue); on failure nothing is left open.
int link_open(PeerLink *link) {
    seed_random();
    int s4 = 0;
    for (int i = 0; i < 1024 && s4 <= 0; ++i) {
        link->local_port = uint16_t(random_range(2000, 65000));
        s4 = udp_open4(link->local_port);
    }
    if (s4 <= 0) return -3;
    set_nonblocking(s4);
    link_socket_buffers(s4);
    int s6 = udp_open6(link->local_port);
    if (s6 > 0) {
        set_nonblocking(s6);
        link_socket_buffers(s6);
    }
    link->sock4.store(s4);
    link->sock6.store(s6);
    link->sendq = sendq_create(g_engine.sendq_slots);
    if (!link->sendq) {
        link_shutdown(link);
        return -4;
    }
    link->recvq = recvq_create(g_engine.recvq_slots);
    if (!link->recvq) {
        sendq_free(link->sendq);
        link->sendq = nullptr;
        link_shutdown(link);
        return -5;
    }
    return 0;
}

// Caller holds links_lock.
bool link_id_used(uint32_t id) {
    for (PeerLink *l = g_engine.links; l; l = l->next)
        if (l->id == id) return true;
    return false;
}

// Caller holds links_lock. After 2^31 - 1 the ids start again at 1; an id
// that a long-lived link still holds is passed over.
void link_insert(PeerLink *link) {
    uint32_t id = g_engine.next_link_id;
    for (int tries = 0; tries <= g_engine.link_count; ++tries) {
        id = id + 1;
        if (int32_t(id) <= 0) id = 1;
        if (!link_id_used(id)) break;
    }
    g_engine.next_link_id = id;
    link->id = id;
    std::lock_guard<std::mutex> g(list_guard);
    link->next = g_engine.links;
    g_engine.links = link;
    g_engine.link_count = g_engine.link_count + 1;
}

// Frees an unlinked link once no data call holds it.
void link_destroy(PeerLink *link) {
    while (link->refs.load() > 0) wait_us(1000);
    if (link->sendq) sendq_free(link->sendq);
    link->sendq = nullptr;
    if (link->recvq) recvq_free(link->recvq);
    link->recvq = nullptr;
    link_delete(link);
}

}  // namespace

int link_socket(const PeerLink *link) { return link->path_v6 ? link->sock6.load() : link->sock4.load(); }

int link_path(PeerLink *link, LinkPath *out) {
    std::lock_guard<std::mutex> g(link->path_lock);
    out->sock = link_socket(link);
    memcpy(&out->addr, &link->path_sockaddr, sizeof out->addr);
    out->len = socklen_t(link->path_sockaddr_len);
    return out->sock > 0 ? 0 : -1;
}

void link_set_path(PeerLink *link, const void *addr, uint32_t len, int v6) {
    if (len > sizeof link->path_sockaddr) len = sizeof link->path_sockaddr;
    std::lock_guard<std::mutex> g(link->path_lock);
    memset(&link->path_sockaddr, 0, sizeof link->path_sockaddr);
    if (addr) memcpy(&link->path_sockaddr, addr, len);
    link->path_sockaddr_len = len;
    link->path_v6 = v6;
}

PeerLink *link_find(uint32_t id) {
    for (PeerLink *l = g_engine.links; l; l = l->next)
        if (l->id == id) return l;
    return nullptr;
}

PeerLink *link_acquire(uint32_t id) {
    std::lock_guard<std::mutex> g(list_guard);
    for (PeerLink *l = g_engine.links; l; l = l->next)
        if (l->id == id) {
            l->refs.fetch_add(1);
            return l;
        }
    return nullptr;
}

void link_release(PeerLink *link) {
    if (link) link->refs.fetch_sub(1);
}

void link_shutdown(PeerLink *link) {
    if (link->sock4.load() <= 0) return;
    if (link->path_class > 0) {
        int s = link_socket(link);
        const auto *to = reinterpret_cast<const sockaddr *>(&link->path_sockaddr);
        signal_send(s, to, socklen_t(link->path_sockaddr_len), PEER_CLOSE, nullptr);
        if (link->path_class >= 3) signal_send(s, to, socklen_t(link->path_sockaddr_len), PEER_RELEASE, nullptr);
    }
    link_close_sockets(link);
}

int p2p_open(const char *peer_name) {
    if (p2p_status() <= 0) return 0;
    if (!peer_name) return -1;
    PeerLink *link = link_new();
    if (!link) return -2;
    text_copy(link->peer_name, sizeof link->peer_name, peer_name);
    int r = link_open(link);
    if (r < 0) {
        link_delete(link);
        return r;
    }
    LinksHold hold;
    link_insert(link);
    return int(link->id);
}

void p2p_close(int link_id) {
    if (link_id <= 0) return;
    PeerLink *link = nullptr;
    {
        LinksHold hold;
        {
            std::lock_guard<std::mutex> g(list_guard);
            for (PeerLink **pp = &g_engine.links; *pp; pp = &(*pp)->next)
                if ((*pp)->id == uint32_t(link_id)) {
                    link = *pp;
                    *pp = link->next;
                    link->next = nullptr;
                    g_engine.link_count = g_engine.link_count - 1;
                    break;
                }
        }
        if (!link) return;
        link_shutdown(link);
    }
    // Outside links_lock: a data call may still hold the link for a moment.
    link_destroy(link);
}

void links_free_all() {
    PeerLink *list;
    {
        LinksHold hold;
        std::lock_guard<std::mutex> g(list_guard);
        list = g_engine.links;
        g_engine.links = nullptr;
    }
    while (list) {
        PeerLink *link = list;
        list = link->next;
        {
            LinksHold hold;
            link_shutdown(link);
            g_engine.link_count = g_engine.link_count - 1;
        }
        link_destroy(link);
    }
}

int p2p_query(int link_id, PeerInfo *out) {
    if (link_id <= 0) return -1;
    LinksHold hold;
    PeerLink *link = link_find(uint32_t(link_id));
    if (!link) return -1;
    if (!out) return 0;
    out->state = link->state.load();
    if (out->state != LINK_UP) return 0;
    out->path_class = link->path_class;
    out->nat_type = g_engine.nat_type.load();
    out->peer_nat_type = link->peer_nat_type;
    text_copy(out->addr, sizeof out->addr, link->path_addr);
    out->port = link->path_port;
    if (SendQueue *q = link->sendq) {
        lock_enter(q->stats_lock);
        out->send_avg_rate = q->avg_rate;
        out->send_rate = q->interval_rate;
        out->frames_sent = q->frames_sent;
        out->retransmissions = q->retransmissions;
        out->retransmit_pct = q->retransmit_pct;
        lock_leave(q->stats_lock);
    }
    if (RecvQueue *q = link->recvq) {
        lock_enter(q->stats_lock);
        out->recv_avg_rate = q->avg_rate;
        out->recv_rate = q->interval_rate;
        out->peer_frames_sent = q->peer_frames_sent;
        out->peer_retransmissions = q->peer_retransmissions;
        out->peer_retransmit_pct = q->peer_retransmit_pct;
        lock_leave(q->stats_lock);
    }
    return 0;
}

int p2p_links(int *ids, int capacity) {
    if (!ids || capacity <= 0) return 0;
    LinksHold hold;
    int n = 0;
    for (PeerLink *l = g_engine.links; l && n < capacity; l = l->next) ids[n++] = int(l->id);
    return n;
}

// MSG_LINK_REQUEST from the server: details of a link we opened, or a far
// peer asking for a new link.
void on_link_notice(const uint8_t *, const char *text) {
    if (!text) return;
    char buf[SIGNAL_MAX_PAYLOAD + 1];
    text_copy(buf, sizeof buf, text);
    char *f[30];
    int n = split_fields(buf, f, 30, '|');
    if (n < 9) return;
    char identity[100];
    engine_identity(identity);
    if (strcmp(f[0], identity) != 0) return;

    LinksHold hold;
    int own_id = parse_int(f[1]);
    if (own_id > 0) {
        PeerLink *link = link_find(uint32_t(own_id));
        // A failed link keeps its failure; its sockets are closed already.
        if (!link || link->sock4.load() <= 0) return;
        link->peer_link_id = parse_int(f[3]);
        if (link->peer_link_id < 0) {
            link->state.store(LINK_PEER_GONE);
            link_close_sockets(link);
            return;
        }
        link->peer_version = parse_int(f[4]);
        link->peer_nat_type = parse_int(f[5]);
        text_copy(link->class1_addrs, sizeof link->class1_addrs, f[6]);
        link->peer_local_port = uint16_t(parse_int(f[7]));
        text_copy(link->class2_endpoints, sizeof link->class2_endpoints, f[8]);
        if (n > 9) text_copy(link->class3_endpoints, sizeof link->class3_endpoints, f[9]);
        if (n > 10) text_copy(link->class4_endpoints, sizeof link->class4_endpoints, f[10]);
        return;
    }

    int peer_id = parse_int(f[3]);
    for (PeerLink *l = g_engine.links; l; l = l->next)
        if (l->peer_link_id == peer_id && strcmp(l->peer_name, f[2]) == 0) return;
    // The quotas are the server's numbers, any int: summed wide so they cannot wrap.
    if (int64_t(g_engine.link_count) >= int64_t(g_engine.link_quota.load()) + g_engine.link_quota_extra.load() + 5) return;
    PeerLink *link = link_new();
    if (!link) return;
    text_copy(link->peer_name, sizeof link->peer_name, f[2]);
    link->peer_link_id = peer_id;
    link->peer_nat_type = parse_int(f[5]);
    link->peer_version = parse_int(f[4]);
    text_copy(link->class1_addrs, sizeof link->class1_addrs, f[6]);
    link->peer_local_port = uint16_t(parse_int(f[7]));
    text_copy(link->class2_endpoints, sizeof link->class2_endpoints, f[8]);
    if (n > 9) text_copy(link->class3_endpoints, sizeof link->class3_endpoints, f[9]);
    if (n > 10) text_copy(link->class4_endpoints, sizeof link->class4_endpoints, f[10]);
    if (link_open(link) < 0) {
        link_delete(link);
        return;
    }
    link_insert(link);
}

// MSG_LINK_ANSWER: the server's verdict on one of our link requests.
void on_link_answer(const uint8_t *, const char *text) {
    if (!text) return;
    int verdict = 0, id = 0;
    if (text_scan(text, "%d|%d", &verdict, &id) != 2) return;
    if (id <= 0) return;
    LinksHold hold;
    PeerLink *link = link_find(uint32_t(id));
    if (!link || link->sock4.load() <= 0) return;
    now_timeval(&link->request_stamp);
    if (verdict == 1) {
        link->confirmed = 1;
        return;
    }
    link->state.store(verdict == 0 ? LINK_REFUSED : LINK_REJECTED);
    link_close_sockets(link);
}
