// A far peer and a link client for the link tests.
//
//   test_peer serve HOST PORT NAME
//     Starts a named engine, prints "ready" once it is registered and alive,
//     echoes whatever p2p_recv returns back with p2p_send and every datagram
//     frame back with p2p_send_frame, and prints "link ID state S" whenever a
//     link's state changes; failed links are closed. Runs until killed.
//
//   test_peer open HOST PORT PEER [COUNT]
//     Starts a client-only engine and opens a link to PEER COUNT times (one
//     at a time, closing each), printing per open:
//     "open N state S class C addr A port P ms T"; then, on the last link,
//     "keepalive_rtt_us R" for a few keep-alives. Exits 0 when every open
//     reached state 1.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "engine.h"
#include "p2p.h"

namespace {

int echo_frame(int link_id, uint8_t *payload, int len) {
    p2p_send_frame(link_id, payload, len);
    return 0;
}

bool wait_alive(int seconds) {
    for (int i = 0; i < seconds * 20; ++i) {
        if (p2p_status() == 1) return true;
        wait_us(50000);
    }
    return false;
}

int serve(const char *host, uint16_t port, const char *name) {
    EngineCallbacks cb{echo_frame, nullptr};
    if (p2p_start(host, port, name, &cb) != 0) return 2;
    if (!wait_alive(30)) {
        fprintf(stderr, "test_peer: not registered\n");
        return 3;
    }
    printf("ready\n");
    fflush(stdout);
    std::map<int, int> states;
    std::vector<uint8_t> buf(65536);
    for (;;) {
        int ids[256];
        int n = p2p_links(ids, 256);
        bool busy = false;
        for (int i = 0; i < n; ++i) {
            PeerInfo info{};
            if (p2p_query(ids[i], &info) == 0) {
                auto it = states.find(ids[i]);
                if (it == states.end() || it->second != info.state) {
                    states[ids[i]] = info.state;
                    printf("link %d state %d\n", ids[i], info.state);
                    fflush(stdout);
                }
                // Links that far peers asked for stay until closed: close the
                // failed ones, as a gateway does.
                if (info.state < 0) {
                    p2p_close(ids[i]);
                    continue;
                }
            }
            int got = p2p_recv(ids[i], buf.data(), int(buf.size()));
            for (int off = 0; got > 0 && off < got;) {
                int sent = p2p_send(ids[i], buf.data() + off, got - off);
                if (sent < 0) break;
                off += sent;
                if (off < got) wait_us(1000);
                busy = true;
            }
        }
        if (!busy) wait_us(2000);
    }
}

uint32_t link_rtt(int id) {
    lock_enter(g_engine.links_lock);
    PeerLink *l = link_find(uint32_t(id));
    uint32_t rtt = l ? l->rtt_us : 0;
    lock_leave(g_engine.links_lock);
    return rtt;
}

MicroTime link_echo(int id) {
    lock_enter(g_engine.links_lock);
    PeerLink *l = link_find(uint32_t(id));
    MicroTime t = l ? l->echo_stamp : MicroTime{0, 0};
    lock_leave(g_engine.links_lock);
    return t;
}

int open_links(const char *host, uint16_t port, const char *peer, int count) {
    EngineCallbacks cb{nullptr, nullptr};
    if (p2p_start(host, port, nullptr, &cb) != 0) return 2;
    if (!wait_alive(30)) {
        fprintf(stderr, "test_peer: engine not alive\n");
        return 3;
    }
    int failures = 0, last = 0;
    for (int k = 1; k <= count; ++k) {
        auto t0 = std::chrono::steady_clock::now();
        int id = p2p_open(peer);
        PeerInfo info{};
        for (int i = 0; i < 4000 && id > 0; ++i) {  // 20 s
            if (p2p_query(id, &info) == 0 && info.state != LINK_ESTABLISHING) break;
            wait_us(5000);
        }
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (info.state == LINK_UP)
            printf("open %d state 1 class %d addr %s port %d ms %.1f\n", k, info.path_class, info.addr, info.port, ms);
        else
            printf("open %d state %d ms %.1f\n", k, info.state, ms);
        fflush(stdout);
        if (info.state != LINK_UP) ++failures;
        if (k < count) {
            p2p_close(id);
            wait_us(100000);
        } else {
            last = id;
        }
    }
    // Keep-alive round trips: each echo refreshes rtt_us (one every 6 s).
    MicroTime seen{0, 0};
    for (int i = 0, printed = 0; i < 400 && printed < 3 && last > 0; ++i) {
        MicroTime e = link_echo(last);
        if (e.seconds && (e.seconds != seen.seconds || e.micros != seen.micros)) {
            seen = e;
            printf("keepalive_rtt_us %u\n", link_rtt(last));
            fflush(stdout);
            ++printed;
        }
        wait_us(50000);
    }
    p2p_close(last);
    p2p_shutdown();
    return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
    runtime_reserve_std_fds();
    if (argc >= 5 && strcmp(argv[1], "serve") == 0) return serve(argv[2], uint16_t(atoi(argv[3])), argv[4]);
    if (argc >= 5 && strcmp(argv[1], "open") == 0)
        return open_links(argv[2], uint16_t(atoi(argv[3])), argv[4], argc > 5 ? std::max(1, atoi(argv[5])) : 1);
    fprintf(stderr, "usage: test_peer serve HOST PORT NAME | test_peer open HOST PORT PEER [COUNT]\n");
    return 64;
}
