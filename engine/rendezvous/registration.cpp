// The server conversation's steps, one per main-loop cycle: fetch the server
// list, probe the servers, classify the NAT, register, keep alive. Each step
// only sends; the server handlers apply the answers and so move it on.
//
// Timers, all in whole seconds on the main loop:
//  - the resend gate: a step sends at most once per 5 s (its own stamp);
//  - the give-up rule: 10 sends in a row without an answer restart the
//    conversation on fresh sockets;
//  - keep-alives leave once per keepalive_interval while answered;
//  - a refused keep-alive pauses 5-59 s (early out on shutdown), then restarts.
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "../engine.h"
#include "../net.h"
#include "../wire.h"

#ifndef PELVO_NAT_PROBE_HOST
#define PELVO_NAT_PROBE_HOST ""
#endif

namespace {
constexpr int GATE_SECONDS = 5;
constexpr int GIVE_UP_SENDS = 10;
constexpr uint16_t NAT_PROBE_PORT = 8888;
constexpr uint16_t NAT_PROBE_PORT_ALT = 8889;
constexpr int NAT_PROBE_WAITS = 10;
constexpr int NAT_PROBE_WAIT_MS = 150;

std::mutex probe_host_lock;
char probe_host[102] = PELVO_NAT_PROBE_HOST;

// The resend gate: true when the step must stay quiet this cycle.
bool gated(int64_t stamp, int64_t now) { return now < stamp + GATE_SECONDS && now >= stamp; }

bool give_up() {
    if (g_engine.retries < GIVE_UP_SENDS) return false;
    engine_restart();
    return true;
}

int server_socket() { return g_engine.server_via_v6 == 1 ? g_engine.sock6.load() : g_engine.sock4.load(); }

int send_to_server(uint16_t type, const char *text) {
    sockaddr_storage to;
    socklen_t len;
    engine_server_addr(&to, &len);
    return signal_send(server_socket(), reinterpret_cast<sockaddr *>(&to), len, type, text);
}
}  // namespace

void p2p_set_nat_probe_host(const char *host) {
    std::lock_guard<std::mutex> g(probe_host_lock);
    text_copy(probe_host, sizeof probe_host, host);
}

const char *nat_probe_host() {
    std::lock_guard<std::mutex> g(probe_host_lock);
    return probe_host;
}

void discover_step() {
    EngineState &e = g_engine;
    int64_t now = now_seconds();
    if (gated(e.discover_sent_at, now)) return;
    if (give_up()) return;
    char v6[100] = {}, v4[20] = {};
    if (e.sock6 > 0) {
        sockaddr_in6 a;
        if (resolve_v6(e.server_host, e.server_port, &a))
            addr_to_text(reinterpret_cast<sockaddr *>(&a), sizeof a, v6, sizeof v6, nullptr);
    }
    sockaddr_in a4;
    if (resolve_v4(e.server_host, e.server_port, &a4))
        addr_to_text(reinterpret_cast<sockaddr *>(&a4), sizeof a4, v4, sizeof v4, nullptr);
    if (e.sock6 > 0 && v6[0]) {
        signal_send_host6(e.sock6, v6, e.server_port, MSG_SERVER_LIST_REQUEST, "1");
        wait_us(100000);
    }
    if (!e.servers.load() && v4[0]) signal_send_host4(e.sock4, v4, e.server_port, MSG_SERVER_LIST_REQUEST, "1");
    e.retries++;
    e.discover_sent_at = now;
}

void server_probe_step() {
    EngineState &e = g_engine;
    int64_t now = now_seconds();
    if (gated(e.probe_sent_at, now)) return;
    if (give_up()) return;
    // Only this thread frees the list (engine_restart), so the walk needs no lock.
    int n = 0;
    for (ServerEntry *s = e.servers.load(); s; s = s->next) {
        if (e.sock6 > 0 && s->v6_text[0]) signal_send_host6(e.sock6, s->v6_text, e.server_port, MSG_PROBE, nullptr);
        signal_send_host4(e.sock4, s->v4_text, e.server_port, MSG_PROBE, nullptr);
        if (++n % 5 == 0) wait_us(20000);
    }
    e.retries++;
    e.probe_sent_at = now;
}

void nat_probe_step() {
    EngineState &e = g_engine;
    char host[102];
    {
        std::lock_guard<std::mutex> g(probe_host_lock);
        text_copy(host, sizeof host, probe_host);
    }
    sockaddr_in probe;
    // An empty host is one that does not resolve.
    if (!host[0] || !resolve_v4(host, 0, &probe)) {
        e.nat_type = -1;
        return;
    }
    char probe_text[20] = {};
    addr_to_text(reinterpret_cast<sockaddr *>(&probe), sizeof probe, probe_text, sizeof probe_text, nullptr);
    sockaddr_storage server;
    socklen_t server_len;
    engine_server_addr(&server, &server_len);
    // A test packet from the server's own address passes every NAT that let
    // the request out, so such a probe host cannot classify anything.
    if (server.ss_family == AF_INET &&
        reinterpret_cast<sockaddr_in *>(&server)->sin_addr.s_addr == probe.sin_addr.s_addr) {
        e.nat_type = -1;
        return;
    }
    int socks[3] = {0, 0, 0};
    for (int k = 0; k < 3; ++k) {
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        socks[k] = s > 0 ? s : 0;
        if (socks[k] <= 0) continue;
        if (k == 1) signal_send_host4(socks[k], probe_text, NAT_PROBE_PORT_ALT, MSG_NAT_TEST, nullptr);
        if (k == 2) signal_send_host4(socks[k], probe_text, NAT_PROBE_PORT, MSG_NAT_TEST, nullptr);
        char text[100];
        text_format(text, sizeof text, "%s|%d|%d", probe_text, NAT_PROBE_PORT, k + 1);
        signal_send(socks[k], reinterpret_cast<sockaddr *>(&server), server_len, MSG_NAT_PROBE, text);
    }
    for (int w = 0; w < NAT_PROBE_WAITS && e.nat_type != 2; ++w) {
        pollfd p[3];
        int idx[3];
        int n = 0;
        for (int k = 0; k < 3; ++k)
            if (socks[k] > 0) {
                idx[n] = k;
                p[n++] = pollfd{socks[k], POLLIN, 0};
            }
        int r = poll(p, nfds_t(n), NAT_PROBE_WAIT_MS);
        if (r < 0) {
            wait_us(10000);
            continue;
        }
        if (r == 0) continue;
        for (int i = 0; i < n; ++i) {
            if (!(p[i].revents & POLLIN)) continue;
            uint8_t buf[100];
            ssize_t len = recv(p[i].fd, buf, sizeof buf, 0);
            if (len > 0) nat_probe_reply(buf, int(len), idx[i]);
            if (e.nat_type == 2) break;
        }
    }
    for (int &s : socks) udp_close(&s);
    if (e.nat_type == 0) e.nat_type = -4;
}

void nat_probe_reply(const uint8_t *data, int len, int k) {
    if (!data || len < SIGNAL_HEADER_LEN || k < 0 || k > 2) return;
    SignalHeader h = signal_header_read(data);
    if (h.payload_len == 0 || h.type != MSG_NAT_PROBE_REPLY) return;
    int value = 2 + k;
    int cur = g_engine.nat_type;
    if (cur <= 0 || value < cur) g_engine.nat_type = value;
}

void register_step() {
    EngineState &e = g_engine;
    int64_t now = now_seconds();
    if (gated(e.register_sent_at, now)) return;
    if (give_up()) return;
    char name[100];
    engine_identity(name);
    send_to_server(MSG_REGISTER, name);
    e.retries++;
    e.register_sent_at = now;
}

void server_keepalive_step() {
    EngineState &e = g_engine;
    int64_t now = now_seconds();
    if (gated(e.keepalive_sent_at, now)) return;
    if (e.keepalive_interval == 0) {
        // Refused: pause, then start over. The pause is cut short by shutdown.
        e.keepalive_interval = 30;
        int64_t until = now_seconds() + int64_t(random_range(5, 60));
        while (e.running && now_seconds() < until) wait_us(100000);
        if (e.running) engine_restart();
        return;
    }
    if (give_up()) return;
    int32_t since = elapsed_us(e.keepalive_acked_at);
    if (since != 0 && uint32_t(since) <= uint32_t(e.keepalive_interval) * 1000000u) return;
    char name[100];
    engine_identity(name);
    char text[100];
    text_format(text, sizeof text, e.reg_state == REG_CLIENT_ONLY ? "%s|%d|%d|%d|%d|1" : "%s|%d|%d|%d|%d|0", name,
                ENGINE_VERSION, e.nat_type.load(), 2, 0);
    send_to_server(MSG_KEEPALIVE, text);
    e.retries++;
    e.keepalive_sent_at = now;
}
