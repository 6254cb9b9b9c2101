// The service's sockets and its one loop: epoll over the listening sockets,
// the two NAT-probe sockets, the relay ports (relay.cpp) and a signalfd;
// datagrams come in by recvmmsg in batches, answers are queued while a batch
// is handled and leave by sendmmsg at its end. All buffers are static:
// nothing is allocated per packet.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "runtime.h"
#include "service.h"
#include "wire.h"

namespace {
// Datagrams taken by one recvmmsg call, and the length of each receive array below.
constexpr int BATCH = 64;
constexpr int ROUNDS_PER_WAKE = 16;  // batches per socket before the others get their turn
// Room for the answers of a full batch; if it still fills, out_slot flushes early.
constexpr int OUT_MAX = 4 * BATCH;   // a link request can give three answers
constexpr int RX_BUFFER = 2048;      // above 1500: longer datagrams fail the length check
// Ancillary bytes per message, enough for one IPv4 or IPv6 packet-info message.
constexpr int CTRL_SPACE = 64;
constexpr int SOCKET_MAX = LISTEN_MAX + 2;
constexpr int EVENTS_MAX = 64;  // relay ports make the set larger than SOCKET_MAX

// One bound UDP socket; its index in socks is its epoll tag and the sock field of Local and
// OutMsg.
struct Sock {
    int fd;
    int family;
    bool wildcard;  // answers need the local address set explicitly
    bool discard;   // the probe sockets: whatever arrives is only counted
};

// A queued answer: the whole datagram, its destination and, for wildcard sockets, the local
// address it must leave from.
struct OutMsg {
    int16_t sock;
    Peer to;
    Local src;
    uint16_t len;
    uint8_t buf[DATAGRAM_MAX];
};

Sock socks[SOCKET_MAX];
int sock_count = 0;
// -1 while no probe address is configured, and out_probe then sends nothing.
int probe_sock = -1;  // index of the probe socket on port 8888

OutMsg out[OUT_MAX];
int out_count = 0;
// Counts every built message across all sockets and wraps at 2^32.
uint32_t seq = 0;
// Both times are set by clock_refresh once per received batch and once per wake, so every message
// and expiry check in a batch sees the same time.
MicroTime batch_wall{};
int64_t batch_mono = 0;

// Shared by every socket and round: a datagram's bytes stay valid only until the next recvmmsg, so
// handlers must copy whatever they keep.
uint8_t rx_buf[BATCH][RX_BUFFER];
sockaddr_storage rx_addr[BATCH];
alignas(cmsghdr) uint8_t rx_ctrl[BATCH][CTRL_SPACE];
iovec rx_iov[BATCH];
mmsghdr rx_msg[BATCH];

mmsghdr tx_msg[OUT_MAX];
iovec tx_iov[OUT_MAX];
alignas(cmsghdr) uint8_t tx_ctrl[OUT_MAX][CTRL_SPACE];

void clock_refresh() {
    now_timeval(&batch_wall);
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    batch_mono = int64_t(ts.tv_sec);
}

int open_socket(const char *addr, uint16_t port, bool reuse, bool pktinfo) {
    sockaddr_storage ss{};
    socklen_t len;
    int family;
    auto *a4 = reinterpret_cast<sockaddr_in *>(&ss);
    auto *a6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    // IPv4 text is tried first, then IPv6; any other text fails before a socket is made.
    if (inet_pton(AF_INET, addr, &a4->sin_addr) == 1) {
        family = AF_INET;
        a4->sin_family = AF_INET;
        a4->sin_port = htons(port);
        len = sizeof *a4;
    } else if (inet_pton(AF_INET6, addr, &a6->sin6_addr) == 1) {
        family = AF_INET6;
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(port);
        len = sizeof *a6;
    } else {
        return -1;
    }
    int fd = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1, big = 4 << 20;
    if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (reuse) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Packet info is asked for only on wildcard sockets, whose answers must name their source
    // address.
    if (pktinfo) {
        if (family == AF_INET) setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
        else setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
    }
    // 4 MiB is asked for each way; the kernel may grant less, and failures of these options are
    // ignored.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
        // errno is saved across close so that the caller's message reports the bind error.
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

bool is_wildcard(const char *addr) { return strcmp(addr, "0.0.0.0") == 0 || strcmp(addr, "::") == 0; }

// The local address a datagram was sent to, from its packet-info message.
void local_from_cmsg(msghdr *m, Local *local) {
    // Every control message is walked; with no packet-info message local keeps family 0, and flush
    // then sends that answer without a source.
    for (cmsghdr *c = CMSG_FIRSTHDR(m); c; c = CMSG_NXTHDR(m, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo pi;
            memcpy(&pi, CMSG_DATA(c), sizeof pi);
            local->family = AF_INET;
            local->ifindex = 0;
            memcpy(local->addr, &pi.ipi_addr, 4);
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo pi;
            memcpy(&pi, CMSG_DATA(c), sizeof pi);
            local->family = AF_INET6;
            local->ifindex = int32_t(pi.ipi6_ifindex);
            memcpy(local->addr, &pi.ipi6_addr, 16);
        }
    }
}

// Writes the packet-info message that makes an answer leave from `src`.
socklen_t source_cmsg(uint8_t *ctrl, const Local &src) {
    // The msghdr only lets the CMSG macros place the header at the start of ctrl; the caller
    // stores the returned length.
    msghdr m{};
    m.msg_control = ctrl;
    if (src.family == AF_INET) {
        m.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
        cmsghdr *c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo pi{};
        // ipi_spec_dst sets the source address, and ipi_ifindex left at 0 lets routing pick the
        // interface.
        memcpy(&pi.ipi_spec_dst, src.addr, 4);
        memcpy(CMSG_DATA(c), &pi, sizeof pi);
    } else {
        m.msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
        cmsghdr *c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = IPPROTO_IPV6;
        c->cmsg_type = IPV6_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
        in6_pktinfo pi{};
        memcpy(&pi.ipi6_addr, src.addr, 16);
        pi.ipi6_ifindex = unsigned(src.ifindex);
        memcpy(CMSG_DATA(c), &pi, sizeof pi);
    }
    return socklen_t(m.msg_controllen);
}

void flush() {
    // Messages go out in runs of consecutive entries for the same socket, keeping their order:
    // sockets 0,0,1,0 take three sendmmsg calls, of two, one and one messages.
    int i = 0;
    while (i < out_count) {
        int s = out[i].sock;
        int n = 0;
        while (i + n < out_count && out[i + n].sock == s) {
            OutMsg &o = out[i + n];
            mmsghdr &m = tx_msg[n];
            m = mmsghdr{};
            tx_iov[n] = iovec{o.buf, o.len};
            m.msg_hdr.msg_iov = &tx_iov[n];
            m.msg_hdr.msg_iovlen = 1;
            m.msg_hdr.msg_name = &o.to.sa;
            m.msg_hdr.msg_namelen = o.to.len;
            // A source is attached only on a wildcard socket and only when the recorded address
            // has the socket's family.
            if (socks[s].wildcard && o.src.family == socks[s].family) {
                m.msg_hdr.msg_control = tx_ctrl[n];
                m.msg_hdr.msg_controllen = source_cmsg(tx_ctrl[n], o.src);
            }
            ++n;
        }
        int done = 0;
        while (done < n) {
            // sendmmsg returns how many messages left, and fails only when the first of the
            // remaining ones cannot go.
            int r = sendmmsg(socks[s].fd, tx_msg + done, unsigned(n - done), 0);
            if (r > 0) {
                done += r;
                g_counters.sent += uint64_t(r);
            } else if (r < 0 && errno == EINTR) {
                continue;
            } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // The socket's buffer is full: UDP answers are dropped, not held.
                g_counters.send_dropped += uint64_t(n - done);
                done = n;
            } else {
                // This one destination failed (unreachable, bad address); go on with the rest.
                g_counters.send_dropped++;
                done++;
            }
        }
        i += n;
    }
    // The queue is emptied even when answers were dropped; nothing is retried.
    out_count = 0;
}

OutMsg *out_slot() {
    // A full queue is sent mid-batch, so a handler can always queue one more answer.
    if (out_count == OUT_MAX) flush();
    return &out[out_count++];
}

void out_build(OutMsg *o, uint16_t type, const char *text) {
    uint8_t *p = o->buf;
    // Header layout: magic, 1 at offset 1, type at 2, wall seconds at 4, microseconds at 8,
    // sequence at 12, payload length at 16, every other header byte zero.
    memset(p, 0, SIGNAL_HEADER_LEN);
    p[0] = SIGNAL_MAGIC;
    p[1] = 1;
    put_u16(p + 2, type);
    put_u32(p + 4, batch_wall.seconds);
    put_u32(p + 8, batch_wall.micros);
    put_u32(p + 12, ++seq);
    uint32_t payload = 0;
    if (text) {
        char *dst = reinterpret_cast<char *>(p + SIGNAL_HEADER_LEN);
        // Text beyond SIGNAL_MAX_TEXT is cut off. The terminating zero and the padding to a
        // multiple of 8 follow it: for l = 13 the memset clears 3 bytes, up to offset 16.
        uint32_t l = uint32_t(strnlen(text, SIGNAL_MAX_TEXT));
        memcpy(dst, text, l);
        // The zero and the pad bytes are zero rather than whatever the slot held before.
        memset(dst + l, 0, ((l + 1 + 7) & ~7u) - l);
        // payload_encode gets the l + 1 bytes and the header, and its result is the length written
        // at offset 16; a null text leaves the length 0.
        payload = payload_encode(p + SIGNAL_HEADER_LEN, l + 1, p);
    }
    put_u16(p + 16, uint16_t(payload));
    o->len = uint16_t(SIGNAL_HEADER_LEN + payload);
}

void serve(int s) {
    // At most ROUNDS_PER_WAKE × BATCH = 1024 datagrams are taken from one socket per wake; the
    // epoll set is level-triggered, so a socket with data left is reported again.
    for (int round = 0; round < ROUNDS_PER_WAKE; ++round) {
        for (int i = 0; i < BATCH; ++i) {
            // Headers are rebuilt every round because recvmmsg overwrites msg_namelen,
            // msg_controllen and msg_flags.
            rx_iov[i] = iovec{rx_buf[i], RX_BUFFER};
            msghdr &h = rx_msg[i].msg_hdr;
            h.msg_name = &rx_addr[i];
            h.msg_namelen = sizeof rx_addr[i];
            h.msg_iov = &rx_iov[i];
            h.msg_iovlen = 1;
            h.msg_control = socks[s].wildcard ? rx_ctrl[i] : nullptr;
            h.msg_controllen = socks[s].wildcard ? CTRL_SPACE : 0;
            h.msg_flags = 0;
        }
        int r = recvmmsg(socks[s].fd, rx_msg, BATCH, MSG_DONTWAIT, nullptr);
        // Nothing left (EAGAIN) or an error: the socket waits for its next epoll event.
        if (r <= 0) return;
        clock_refresh();
        g_counters.received += uint64_t(r);
        for (int i = 0; i < r; ++i) {
            msghdr &h = rx_msg[i].msg_hdr;
            int len = int(rx_msg[i].msg_len);
            // Probe-socket datagrams are counted as received and otherwise ignored.
            if (socks[s].discard) continue;
            // MSG_TRUNC marks a datagram longer than RX_BUFFER.
            if ((h.msg_flags & MSG_TRUNC) || len > DATAGRAM_MAX) {
                g_counters.malformed++;
                continue;
            }
            Peer from{};
            socklen_t alen = h.msg_namelen;
            int fam = reinterpret_cast<sockaddr *>(&rx_addr[i])->sa_family;
            // Only complete IPv4 and IPv6 sender addresses go on; other datagrams are dropped
            // without a counter.
            if ((fam != AF_INET || alen < sizeof(sockaddr_in)) && (fam != AF_INET6 || alen < sizeof(sockaddr_in6)))
                continue;
            from.len = fam == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
            memcpy(&from.sa, &rx_addr[i], from.len);
            Local via{};
            via.sock = int16_t(s);
            if (socks[s].wildcard) local_from_cmsg(&h, &via);
            handle_datagram(via, from, rx_buf[i], len);
        }
        // This round's answers leave before the next recvmmsg reuses the receive buffers.
        flush();
        // A short batch means the socket is drained.
        if (r < BATCH) return;
    }
}
}  // namespace

// The monotonic second of the last clock_refresh, not a fresh clock read.
int64_t mono_seconds() { return batch_mono; }

void out_control(const Local &via, const Peer &to, uint16_t type, const char *text) {
    // Answers leave by the socket the request came in on; an out-of-range index or a peer of the
    // other family is dropped before queueing.
    if (via.sock < 0 || via.sock >= sock_count || to.sa.sa_family != socks[via.sock].family) return;
    OutMsg *o = out_slot();
    o->sock = via.sock;
    o->to = to;
    // Keeping the request's local address lets a wildcard socket answer from the address that was
    // asked.
    o->src = via;
    out_build(o, type, text);
}

void out_probe(const Peer &to, uint16_t type, const char *text) {
    if (probe_sock < 0) return;
    OutMsg *o = out_slot();
    o->sock = int16_t(probe_sock);
    o->to = to;
    o->src = Local{};
    out_build(o, type, text);
}

namespace {
// Set only in service_run's loop, when the signalfd reports a signal.
volatile sig_atomic_t stop_requested = 0;
}

int service_run(const ServiceConfig &cfg) {
    // The clock is read first, so messages built before the first batch still carry a time.
    clock_refresh();
    log_set_level(cfg.log_level);
    handlers_init(cfg);
    if (registry_init(cfg.max_registrations, cfg.keepalive_interval) != 0 ||
        pairing_init(cfg.max_pairings, cfg.link_quota) != 0) {
        log_line(LOG_ERROR, "out of memory for %d registrations", cfg.max_registrations);
        return 1;
    }
    bool probe_on_port = false;
    for (int i = 0; i < cfg.listen_count; ++i) {
        bool wild = is_wildcard(cfg.listen[i]);
        // A wildcard socket shares its port with the probe socket on the same
        // port, which needs SO_REUSEADDR on both.
        bool reuse = wild && cfg.probe_address[0] && (cfg.port == NAT_PROBE_PORT || cfg.port == NAT_PROBE_PORT_ALT);
        // Becomes true if any listener shares a probe port, and then both probe sockets are bound
        // with SO_REUSEADDR.
        probe_on_port |= reuse;
        int fd = open_socket(cfg.listen[i], cfg.port, reuse, wild);
        if (fd < 0) {
            log_line(LOG_ERROR, "cannot listen on %s port %u: %s", cfg.listen[i], cfg.port, strerror(errno));
            return 1;
        }
        // The family comes from the listen text: text holding ':' counts as IPv6.
        socks[sock_count++] = Sock{fd, strchr(cfg.listen[i], ':') ? AF_INET6 : AF_INET, wild, false};
        log_line(LOG_INFO, "listening on %s port %u", cfg.listen[i], cfg.port);
    }
    if (cfg.probe_address[0]) {
        for (uint16_t port : {NAT_PROBE_PORT, NAT_PROBE_PORT_ALT}) {
            int fd = open_socket(cfg.probe_address, port, probe_on_port, false);
            if (fd < 0) {
                log_line(LOG_ERROR, "cannot bind the NAT probe on %s port %u: %s", cfg.probe_address, port,
                         strerror(errno));
                return 1;
            }
            // Answers go out by the socket on NAT_PROBE_PORT; the one on NAT_PROBE_PORT_ALT only
            // receives.
            if (port == NAT_PROBE_PORT) probe_sock = sock_count;
            socks[sock_count++] = Sock{fd, AF_INET, false, true};
        }
        log_line(LOG_INFO, "NAT probe on %s ports %u and %u", cfg.probe_address, NAT_PROBE_PORT, NAT_PROBE_PORT_ALT);
    }
    log_line(LOG_INFO, "announcing servers %s; keep-alive %d s; link quota %d; registry %d entries of %zu bytes",
             cfg.server_list, cfg.keepalive_interval, cfg.link_quota, cfg.max_registrations,
             registry_bytes_per_entry());

    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    // The signals are blocked before the signalfd is made, so they arrive only as data to read,
    // between batches.
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    int sfd = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    if (sfd < 0 || ep < 0) {
        log_line(LOG_ERROR, "cannot set up the event loop: %s", strerror(errno));
        return 1;
    }
    for (int i = 0; i < sock_count; ++i) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        // The tag is the socket index that serve takes; 0xFFFFFFFF marks the signalfd, and relay
        // tags carry RELAY_EVENT.
        ev.data.u32 = uint32_t(i);
        epoll_ctl(ep, EPOLL_CTL_ADD, socks[i].fd, &ev);
    }
    epoll_event sev{};
    sev.events = EPOLLIN;
    sev.data.u32 = 0xFFFFFFFFu;
    epoll_ctl(ep, EPOLL_CTL_ADD, sfd, &sev);
    if (relay_init(cfg, ep) != 0) {
        log_line(LOG_ERROR, "out of memory for %d relays", cfg.max_relays);
        return 1;
    }
    log_line(LOG_INFO, "ready");

    while (!stop_requested) {
        epoll_event events[EVENTS_MAX];
        // The one-second timeout keeps the expiry calls below running about once a second even
        // without traffic.
        int n = epoll_wait(ep, events, EVENTS_MAX, 1000);
        // On EINTR n is -1, the event loop does nothing and the expiry calls still run.
        if (n < 0 && errno != EINTR) {
            log_line(LOG_ERROR, "epoll_wait: %s", strerror(errno));
            break;
        }
        clock_refresh();
        for (int i = 0; i < n; ++i) {
            uint32_t k = events[i].data.u32;
            if (k == 0xFFFFFFFFu) {
                signalfd_siginfo si;
                if (read(sfd, &si, sizeof si) == ssize_t(sizeof si))
                    log_line(LOG_INFO, "signal %u: stopping", si.ssi_signo);
                // Stopping does not depend on the read, which only feeds the log line.
                stop_requested = 1;
            } else if (k & RELAY_EVENT) {
                relay_serve(k);
            } else {
                serve(int(k));
            }
        }
        // Expiry runs after every wake, with the time from the last clock_refresh.
        registry_expire();
        pairing_expire();
        relay_expire();
    }
    log_line(LOG_INFO,
             "stopped: received=%llu sent=%llu send_dropped=%llu malformed=%llu unexpected=%llu refused=%llu "
             "registrations=%d expired=%llu paired=%llu relays=%llu relayed=%llu relay_dropped=%llu",
             (unsigned long long)g_counters.received, (unsigned long long)g_counters.sent,
             (unsigned long long)g_counters.send_dropped, (unsigned long long)g_counters.malformed,
             (unsigned long long)g_counters.unexpected, (unsigned long long)g_counters.refused, registry_count(),
             (unsigned long long)g_counters.expired, (unsigned long long)g_counters.paired,
             (unsigned long long)g_counters.relays, (unsigned long long)g_counters.relayed,
             (unsigned long long)g_counters.relay_dropped);
    close(ep);
    close(sfd);
    for (int i = 0; i < sock_count; ++i) close(socks[i].fd);
    sock_count = 0;
    relay_free();
    registry_free();
    pairing_free();
    return 0;
}
