// Peer control: the peer receiver thread, the dispatch of control packets
// that arrive on link sockets, keep-alives, PEER_CLOSE and the link tick.
//
// Every timer of a link, all checked by link_tick once per 50 ms main-loop
// cycle (so each fires at the first cycle after it is due); a stamp never set
// counts as due:
//  - link request (request_stamp): resent 2.5 s after the last one; 2.5 s
//    after the second without MSG_LINK_ANSWER the link fails (-6).
//  - peer details (request_stamp, now the answer's arrival): 3 s after the
//    answer without MSG_LINK_REQUEST details the link fails (-8).
//  - probe bursts (burst_stamp): one every 200 ms; 200 ms after burst 30
//    without an accepted reply the link fails (-7).
//  - keep-alive (echo_stamp, keepalive_stamp): nothing while the last echo is
//    younger than 6 s; then one PEER_KEEPALIVE every 300 ms until an echo or
//    a keep-alive of the far peer arrives; after 20 unanswered ones the link
//    fails (-3), a little under 12 s after the last echo.
//  - path-MTU probes and the queues' statistics: mtu_probe_tick, sendq_tick
//    and recvq_tick, on established links only.
#include <algorithm>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

#include "../engine.h"
#include "../net.h"
#include "../wire.h"

namespace {

constexpr int READ_SET_MAX = 1024;

struct LinksHold {
    LinksHold() { lock_enter(g_engine.links_lock); }
    ~LinksHold() { lock_leave(g_engine.links_lock); }
};

// The sockets that poll reported, sorted by number; a socket is taken out
// once it has been read, so each gives at most one batch per wait.
struct ReadySet {
    int fds[READ_SET_MAX];
    bool taken[READ_SET_MAX];
    int n = 0;
    bool take(int fd) {
        int *end = fds + n;
        int *it = std::lower_bound(fds, end, fd);
        if (it == end || *it != fd || taken[it - fds]) return false;
        taken[it - fds] = true;
        return true;
    }
};

// Datagrams taken from one socket per wake-up: a busy link costs one
// recvmmsg per batch instead of a poll and a receive per datagram.
constexpr int RECV_BATCH = 32;

struct RecvBatch {
    uint8_t data[RECV_BATCH][DATAGRAM_MAX];
    sockaddr_storage from[RECV_BATCH];
    iovec iov[RECV_BATCH];
    mmsghdr msgs[RECV_BATCH];
};

void dispatch_one(int sock, PeerLink *link, uint8_t *data, int n, const sockaddr_storage *from, socklen_t from_len) {
    if (n <= 0 || from_len > sizeof *from) return;
    const auto *src = reinterpret_cast<const sockaddr *>(from);
    if (data[0] == SIGNAL_MAGIC)
        peer_dispatch(sock, link, data, n, src, from_len);
    else if (data[0] == FRAME_MAGIC)
        frame_dispatch(sock, link, data, n, src, from_len);
}

// Reads what the socket holds, up to one batch, and dispatches it in arrival
// order. A datagram longer than the buffer is dropped rather than handled
// cut: MSG_TRUNC reports its real length.
void receive_batch(int sock, PeerLink *link, RecvBatch &b) {
    for (int i = 0; i < RECV_BATCH; ++i) {
        b.iov[i] = {b.data[i], sizeof b.data[i]};
        memset(&b.msgs[i].msg_hdr, 0, sizeof b.msgs[i].msg_hdr);
        b.msgs[i].msg_hdr.msg_name = &b.from[i];
        b.msgs[i].msg_hdr.msg_namelen = sizeof b.from[i];
        b.msgs[i].msg_hdr.msg_iov = &b.iov[i];
        b.msgs[i].msg_hdr.msg_iovlen = 1;
        b.msgs[i].msg_len = 0;
    }
    int got = recvmmsg(sock, b.msgs, RECV_BATCH, MSG_DONTWAIT | MSG_TRUNC, nullptr);
    for (int i = 0; i < got; ++i) {
        const msghdr &h = b.msgs[i].msg_hdr;
        unsigned n = b.msgs[i].msg_len;
        if (n > sizeof b.data[i] || (h.msg_flags & MSG_TRUNC)) continue;
        dispatch_one(sock, link, b.data[i], int(n), &b.from[i], h.msg_namelen);
        // A handler may have closed the socket (PEER_CLOSE, a refusal): the
        // rest of the batch went with it.
        if (link->sock4.load() != sock && link->sock6.load() != sock) return;
    }
}

}  // namespace

void *peer_receiver(void *) {
    static thread_local pollfd set[READ_SET_MAX];
    static thread_local ReadySet ready;
    static thread_local RecvBatch batch;
    while (g_engine.running.load() == 1) {
        int count = 0;
        {
            LinksHold hold;
            for (PeerLink *l = g_engine.links; l; l = l->next) {
                int socks[2] = {l->sock4.load(), l->sock6.load()};
                for (int s : socks) {
                    if (s <= 0 || count >= READ_SET_MAX) continue;
                    set[count].fd = s;
                    set[count].events = POLLIN;
                    set[count].revents = 0;
                    ++count;
                }
            }
        }
        // Each socket once, whatever the list holds.
        std::sort(set, set + count, [](const pollfd &a, const pollfd &b) { return a.fd < b.fd; });
        count = int(std::unique(set, set + count, [](const pollfd &a, const pollfd &b) { return a.fd == b.fd; }) - set);
        int r = poll(set, nfds_t(count), 20);
        if (r < 0) {
            wait_us(10000);
            continue;
        }
        if (r == 0) continue;
        ready.n = 0;
        for (int i = 0; i < count; ++i)
            if (set[i].revents & (POLLIN | POLLERR)) ready.fds[ready.n++] = set[i].fd;
        std::sort(ready.fds, ready.fds + ready.n);
        std::fill(ready.taken, ready.taken + ready.n, false);
        LinksHold hold;
        for (PeerLink *l = g_engine.links; l; l = l->next) {
            // A handler may close this link's sockets: read them afresh each time.
            int s4 = l->sock4.load();
            if (s4 > 0 && ready.take(s4)) receive_batch(s4, l, batch);
            int s6 = l->sock6.load();
            if (s6 > 0 && ready.take(s6)) receive_batch(s6, l, batch);
        }
    }
    return nullptr;
}

void peer_dispatch(int sock, PeerLink *link, uint8_t *data, int len, const sockaddr *from, socklen_t from_len) {
    ControlPacket pkt;
    if (control_receive(data, len, &pkt) != 0) return;
    switch (pkt.header.type) {
    case MSG_LINK_REQUEST: on_link_notice(data, pkt.text); break;
    case MSG_LINK_ANSWER: on_link_answer(data, pkt.text); break;
    case PEER_PROBE: on_peer_probe(sock, link, data, pkt.text, from, from_len); break;
    case PEER_PROBE_REPLY: on_peer_probe_reply(sock, link, data, pkt.text, from, from_len); break;
    case PEER_KEEPALIVE: on_peer_keepalive(sock, link, data, pkt.text, from, from_len); break;
    case PEER_KEEPALIVE_ECHO: on_peer_keepalive_echo(sock, link, data, pkt.text, from, from_len); break;
    case PEER_CLOSE: on_peer_close(sock, link, data, pkt.text, from, from_len); break;
    default: break;
    }
}

int keepalive_step(PeerLink *link) {
    uint32_t e = uint32_t(elapsed_us(link->echo_stamp));
    if (e != 0 && e < 6000000) return 1;
    if (link->keepalives_unanswered >= 20) {
        link->state.store(LINK_LOST);
        link_shutdown(link);
        return -1;
    }
    e = uint32_t(elapsed_us(link->keepalive_stamp));
    if (e != 0 && e < 300000) return 1;
    now_timeval(&link->keepalive_stamp);
    link->keepalives_unanswered++;
    uint32_t slots = link->recvq ? link->recvq->slot_count : 0;
    uint32_t sent = 0, resent = 0;
    if (SendQueue *q = link->sendq) {
        lock_enter(q->stats_lock);
        sent = q->frames_sent;
        resent = q->retransmissions;
        lock_leave(q->stats_lock);
    }
    char text[64];
    text_format(text, sizeof text, "%d|%d|%d", int(slots), int(sent), int(resent));
    signal_send(link_socket(link), reinterpret_cast<const sockaddr *>(&link->path_sockaddr),
                socklen_t(link->path_sockaddr_len), PEER_KEEPALIVE, text);
    return 0;
}

void on_peer_keepalive(int sock, PeerLink *link, const uint8_t *packet, const char *text, const sockaddr *from,
                       socklen_t from_len) {
    short w = 0;
    unsigned frames = 0, resent = 0;
    if (text_scan(text, "%hd|%u|%u", &w, &frames, &resent) != 3) return;
    if (RecvQueue *q = link->recvq) {
        lock_enter(q->stats_lock);
        q->peer_frames_sent = frames;
        q->peer_retransmissions = resent;
        lock_leave(q->stats_lock);
    }
    char src[100] = "";
    addr_to_text(from, from_len, src, sizeof src, nullptr);
    link->keepalives_unanswered = 0;

    uint8_t echo[SIGNAL_HEADER_LEN];
    memcpy(echo, packet, SIGNAL_HEADER_LEN);
    put_u16(echo + 2, PEER_KEEPALIVE_ECHO);
    put_u16(echo + 16, 0);
    if (link->state.load() == LINK_UP)
        udp_send(link_socket(link), echo, SIGNAL_HEADER_LEN, reinterpret_cast<const sockaddr *>(&link->path_sockaddr),
                 socklen_t(link->path_sockaddr_len));

    // The far peer's first keep-alive grants the send queue its window; a
    // slot count below 1 grants nothing and leaves the queue closed.
    SendQueue *q = link->sendq;
    if (q && q->max_window == 0 && w >= 1) {
        q->credit = uint16_t(w);
        uint16_t m = std::min<uint16_t>(uint16_t(w), q->slot_count);
        q->max_window = std::min<uint16_t>(m, 20);
    }

    if (sock == link->sock6.load()) return;
    if (link->path_class == 4 && strcmp(src, link->path_addr) != 0) {
        probe_source(sock, link, from, from_len);
        return;
    }
    if (strcmp(src, link->path_addr) != 0 && strcmp(src, link->observed_addr) != 0)
        udp_send(sock, echo, SIGNAL_HEADER_LEN, from, from_len);
}

void on_peer_keepalive_echo(int, PeerLink *link, const uint8_t *packet, const char *, const sockaddr *, socklen_t) {
    SignalHeader h = signal_header_read(packet);
    now_timeval(&link->echo_stamp);
    link->rtt_us = uint32_t(elapsed_us(h.sent));
    link->keepalives_unanswered = 0;
}

void on_peer_close(int, PeerLink *link, const uint8_t *, const char *, const sockaddr *, socklen_t) {
    link->state.store(LINK_CLOSED_BY_PEER);
    link_shutdown(link);
}

int link_tick() {
    LinksHold hold;
    for (PeerLink *l = g_engine.links; l; l = l->next) {
        if (l->sock4.load() <= 0) continue;
        if (l->confirmed == 0) {
            link_request_step(l);
        } else if (l->state.load() == LINK_ESTABLISHING) {
            punch_step(l);
        } else if (l->state.load() == LINK_UP) {
            int r = keepalive_step(l);
            if (r == 1 && l->sendq && l->sendq->segment_size.load() == 0) mtu_probe_tick(l);
            if (l->sendq) sendq_tick(l->sendq);
            if (l->recvq) recvq_tick(l->recvq);
        }
    }
    return 0;
}
