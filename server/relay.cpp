// The relay: for two engines whose NATs defeat hole punching, a pair of UDP
// ports on the service's public address, one per side. What arrives on one
// side's port leaves unchanged from the other side's port to that side, so
// each engine sees the relay as its far peer's endpoint (path class 4).
//
// Each port locks in the first source that uses it (from the address the
// side's link request came from, when that was IPv4) and ignores every other.
// A relay ends on PEER_RELEASE from either side or after an idle time. The
// pool is taken at start; the sockets of a relay are opened when it is handed
// out, join the service's epoll set, and are closed when it ends. One bucket
// of bytes per second caps what the whole service relays.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "runtime.h"
#include "service.h"
#include "wire.h"

namespace {
constexpr int BATCH = 64;
constexpr int ROUNDS_PER_WAKE = 16;
constexpr int RX_BUFFER = 2048;  // above 1500: longer datagrams arrive truncated and are dropped

struct RelaySide {
    int fd;
    uint16_t port;
    bool locked;
    uint32_t expect_v4;  // network order; 0 = any address may lock the port
    Peer source;         // the locked-in source
};

struct Relay {
    uint8_t in_use;
    uint32_t generation;
    RelaySide side[2];
    int64_t last_ms;  // last accepted datagram (or the start)
    uint64_t packets, bytes;
};

struct RelayTable {
    Relay *pool = nullptr;
    int capacity = 0;
    int count = 0;
    int epoll_fd = -1;
    int idle_ms = 60000;
    int64_t rate = 0;    // bytes per second for the whole service
    int64_t tokens = 0;  // bytes that may leave now
    int64_t refilled_ns = 0;
    int64_t expired_ms = 0;
    uint16_t port_lo = 0, port_hi = 0;  // 0: ephemeral ports
    uint32_t port_next = 0;
    sockaddr_in bind_addr{};
    char announce[16] = {};
};
RelayTable rt;

uint8_t rx_buf[BATCH][RX_BUFFER];
sockaddr_storage rx_addr[BATCH];
iovec rx_iov[BATCH];
mmsghdr rx_msg[BATCH];
iovec tx_iov[BATCH];
mmsghdr tx_msg[BATCH];

int64_t mono_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

uint32_t tag_of(int index, int side) { return RELAY_EVENT | (uint32_t(index) << 1) | uint32_t(side); }

void refill(int64_t now_ns) {
    int64_t dt = now_ns - rt.refilled_ns;
    if (dt <= 0) return;
    // At most one second of traffic may be saved up. Time that earns less
    // than a byte is left to accumulate, so low rates still refill.
    double add = dt >= 1000000000 ? double(rt.rate) : double(rt.rate) * double(dt) / 1e9;
    if (add < 1.0) return;
    rt.refilled_ns = now_ns;
    rt.tokens = rt.tokens + int64_t(add) > rt.rate ? rt.rate : rt.tokens + int64_t(add);
}

int open_port(uint16_t *port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int big = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    sockaddr_in a = rt.bind_addr;
    uint32_t span = rt.port_lo ? uint32_t(rt.port_hi - rt.port_lo) + 1 : 1;
    for (uint32_t tries = 0; tries < span; ++tries) {
        a.sin_port = 0;
        if (rt.port_lo) a.sin_port = htons(uint16_t(rt.port_lo + (rt.port_next++ % span)));
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
            socklen_t l = sizeof a;
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
            *port = ntohs(a.sin_port);
            return fd;
        }
        if (errno != EADDRINUSE) break;
    }
    close(fd);
    return -1;
}

void close_side(RelaySide &s) {
    if (s.fd > 0) close(s.fd);  // closing also takes it out of the epoll set
    s.fd = -1;
}

void relay_end(int i, const char *why) {
    Relay &r = rt.pool[i];
    if (!r.in_use) return;
    close_side(r.side[0]);
    close_side(r.side[1]);
    r.in_use = 0;
    r.generation++;
    rt.count--;
    log_line(LOG_INFO, "relay %d ended (%s): %llu packets, %llu bytes", i, why, (unsigned long long)r.packets,
             (unsigned long long)r.bytes);
}

bool is_release(const uint8_t *d, int len) {
    return len == SIGNAL_HEADER_LEN && d[0] == SIGNAL_MAGIC && get_u16(d + 2) == PEER_RELEASE && get_u16(d + 16) == 0;
}

// Takes one datagram's source as the side's locked-in endpoint if it may be.
bool accept_source(RelaySide &s, const sockaddr_storage &from, socklen_t len) {
    if (from.ss_family != AF_INET || len < sizeof(sockaddr_in)) return false;
    const auto &f = reinterpret_cast<const sockaddr_in &>(from);
    if (s.locked)
        return s.source.v4.sin_addr.s_addr == f.sin_addr.s_addr && s.source.v4.sin_port == f.sin_port;
    if (s.expect_v4 && f.sin_addr.s_addr != s.expect_v4) return false;
    s.source = Peer{};
    s.source.v4 = f;
    s.source.len = sizeof(sockaddr_in);
    s.locked = true;
    return true;
}
}  // namespace

int relay_init(const ServiceConfig &cfg, int epoll_fd) {
    relay_free();
    rt.epoll_fd = epoll_fd;
    rt.idle_ms = cfg.relay_idle * 1000;
    rt.rate = int64_t(cfg.relay_rate_kib) * 1024;
    rt.tokens = rt.rate;
    rt.refilled_ns = mono_ns();
    rt.port_lo = cfg.relay_port_lo;
    rt.port_hi = cfg.relay_port_hi;
    text_copy(rt.announce, sizeof rt.announce, cfg.relay_address);
    rt.bind_addr.sin_family = AF_INET;
    inet_pton(AF_INET, cfg.relay_bind, &rt.bind_addr.sin_addr);
    if (cfg.max_relays <= 0 || rt.rate <= 0 || !rt.announce[0]) return 0;  // relaying off
    rt.pool = static_cast<Relay *>(calloc(size_t(cfg.max_relays), sizeof(Relay)));
    if (!rt.pool) return -1;
    rt.capacity = cfg.max_relays;
    // Two descriptors per relay: ask for them up front, as far as the hard limit allows.
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
        rlim_t want = rlim_t(cfg.max_relays) * 2 + 64;
        if (lim.rlim_cur < want) {
            lim.rlim_cur = lim.rlim_max == RLIM_INFINITY || want < lim.rlim_max ? want : lim.rlim_max;
            setrlimit(RLIMIT_NOFILE, &lim);
        }
    }
    log_line(LOG_INFO, "relay at %s: %d relays, %lld KiB/s, idle %d s, ports %s", rt.announce, cfg.max_relays,
             (long long)cfg.relay_rate_kib, cfg.relay_idle, rt.port_lo ? "from the range" : "ephemeral");
    return 0;
}

void relay_free() {
    for (int i = 0; i < rt.capacity; ++i)
        if (rt.pool[i].in_use) {
            close_side(rt.pool[i].side[0]);
            close_side(rt.pool[i].side[1]);
        }
    free(rt.pool);
    rt = RelayTable{};
}

int relay_count() { return rt.count; }

int relay_open(const Peer &a, const Peer &b, uint32_t *generation) {
    if (rt.count >= rt.capacity) return -1;
    int i = 0;
    while (i < rt.capacity && rt.pool[i].in_use) ++i;
    if (i == rt.capacity) return -1;
    Relay &r = rt.pool[i];
    uint32_t gen = r.generation;
    r = Relay{};
    r.generation = gen;
    const Peer *ends[2] = {&a, &b};
    for (int s = 0; s < 2; ++s) {
        r.side[s].fd = open_port(&r.side[s].port);
        // A side that asked over IPv4 must use the relay from that address;
        // one that asked over IPv6 comes through a NAT64 whose address we cannot know.
        r.side[s].expect_v4 = ends[s]->sa.sa_family == AF_INET ? ends[s]->v4.sin_addr.s_addr : 0;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = tag_of(i, s);
        if (r.side[s].fd < 0 || epoll_ctl(rt.epoll_fd, EPOLL_CTL_ADD, r.side[s].fd, &ev) != 0) {
            int err = errno;
            close_side(r.side[0]);
            close_side(r.side[1]);
            log_line(LOG_WARN, "relay: no port: %s", strerror(err));
            return -1;
        }
    }
    r.in_use = 1;
    r.last_ms = mono_ns() / 1000000;
    rt.count++;
    g_counters.relays++;
    *generation = r.generation;
    return i;
}

bool relay_endpoint(int i, uint32_t generation, int side, char *out, int capacity) {
    if (i < 0 || i >= rt.capacity || !rt.pool[i].in_use || rt.pool[i].generation != generation) return false;
    text_format(out, size_t(capacity), "%s:%u", rt.announce, unsigned(rt.pool[i].side[side & 1].port));
    return true;
}

uint16_t relay_port(int i, uint32_t generation, int side) {
    if (i < 0 || i >= rt.capacity || !rt.pool[i].in_use || rt.pool[i].generation != generation) return 0;
    return rt.pool[i].side[side & 1].port;
}

void relay_serve(uint32_t tag) {
    int i = int((tag & ~RELAY_EVENT) >> 1), s = int(tag & 1);
    if (i < 0 || i >= rt.capacity) return;
    for (int round = 0; round < ROUNDS_PER_WAKE; ++round) {
        Relay &r = rt.pool[i];
        if (!r.in_use) return;
        RelaySide &in = r.side[s];
        RelaySide &to = r.side[s ^ 1];
        for (int k = 0; k < BATCH; ++k) {
            rx_iov[k] = iovec{rx_buf[k], RX_BUFFER};
            msghdr &h = rx_msg[k].msg_hdr;
            h = msghdr{};
            h.msg_name = &rx_addr[k];
            h.msg_namelen = sizeof rx_addr[k];
            h.msg_iov = &rx_iov[k];
            h.msg_iovlen = 1;
        }
        int got = recvmmsg(in.fd, rx_msg, BATCH, MSG_DONTWAIT, nullptr);
        if (got <= 0) return;
        int64_t now = mono_ns();
        refill(now);
        g_counters.received += uint64_t(got);
        int n = 0;
        bool released = false;
        for (int k = 0; k < got; ++k) {
            int len = int(rx_msg[k].msg_len);
            if ((rx_msg[k].msg_hdr.msg_flags & MSG_TRUNC) || !accept_source(in, rx_addr[k], rx_msg[k].msg_hdr.msg_namelen)) {
                g_counters.relay_dropped++;
                continue;
            }
            r.last_ms = now / 1000000;
            if (is_release(rx_buf[k], len)) {
                released = true;
                break;
            }
            // Nowhere to go until the other side has used its port; over the cap, dropped.
            if (!to.locked || rt.tokens < len) {
                g_counters.relay_dropped++;
                continue;
            }
            rt.tokens -= len;
            tx_iov[n] = iovec{rx_buf[k], size_t(len)};
            tx_msg[n] = mmsghdr{};
            tx_msg[n].msg_hdr.msg_iov = &tx_iov[n];
            tx_msg[n].msg_hdr.msg_iovlen = 1;
            tx_msg[n].msg_hdr.msg_name = &to.source.sa;
            tx_msg[n].msg_hdr.msg_namelen = to.source.len;
            r.packets++;
            r.bytes += uint64_t(len);
            ++n;
        }
        int done = 0;
        while (done < n) {
            int w = sendmmsg(to.fd, tx_msg + done, unsigned(n - done), 0);
            if (w > 0) {
                done += w;
                g_counters.relayed += uint64_t(w);
            } else if (w < 0 && errno == EINTR) {
                continue;
            } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                g_counters.relay_dropped += uint64_t(n - done);
                break;
            } else {
                g_counters.relay_dropped++;
                done++;
            }
        }
        if (released) {
            relay_end(i, s == 0 ? "released by the asking side" : "released by the asked side");
            return;
        }
        if (got < BATCH) return;
    }
}

int relay_expire() {
    if (rt.count == 0) return 0;
    int64_t now = mono_ns() / 1000000;
    // Once a second is often enough for a limit counted in tens of seconds.
    if (now - rt.expired_ms < 1000) return 0;
    rt.expired_ms = now;
    int n = 0;
    for (int i = 0; i < rt.capacity; ++i)
        if (rt.pool[i].in_use && now - rt.pool[i].last_ms > rt.idle_ms) {
            relay_end(i, "idle");
            ++n;
        }
    return n;
}
