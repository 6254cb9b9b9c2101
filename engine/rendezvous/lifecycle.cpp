// The engine's global record and its lifecycle: start and shutdown, the main
// loop that runs one registration step per cycle, the server receiver, the
// restart on fresh sockets, and the engine's status.
#include <cerrno>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>

#include "../engine.h"
#include "../wire.h"

EngineState g_engine;

namespace {
// Held by the server receiver while it waits on and reads the server sockets,
// and by engine_restart while it swaps them, so the receiver never reads a
// descriptor that was closed (and perhaps reused by a link) under it.
std::mutex sock_swap;

constexpr int RECEIVE_BUFFER = 2048;  // above 1500, so an oversized datagram fails the length check

// Clears everything p2p_start clears: `running` to `recvq_slots`.
void engine_fields_clear() {
    EngineState &e = g_engine;
    e.running = 0;
    e.main_loop_thread = nullptr;
    e.server_receiver_thread = nullptr;
    e.peer_receiver_thread = nullptr;
    e.pump_thread = nullptr;
    e.callbacks = EngineCallbacks{};
    e.server_via_v6 = 0;
    memset(e.server_host, 0, sizeof e.server_host);
    e.server_port = 0;
    {
        std::lock_guard<std::recursive_mutex> g(e.servers_lock.m);
        memset(e.server_text, 0, sizeof e.server_text);
        memset(&e.server_addr, 0, sizeof e.server_addr);
        e.server_addr_len = 0;
        memset(e.identity, 0, sizeof e.identity);
    }
    e.servers = nullptr;
    e.servers_answered = 0;
    e.registered_at = 0;
    e.reg_state = REG_NONE;
    e.link_quota = 0;
    e.link_quota_extra = 0;
    e.reregister_interval = 0;
    e.nat_type = 0;
    e.local_port = 0;
    e.sock4 = 0;
    e.sock6 = 0;
    {
        std::lock_guard<std::recursive_mutex> g(e.links_lock.m);
        e.links = nullptr;
        e.next_link_id = 0;
        e.link_count = 0;
    }
    e.retries = 0;
    e.keepalive_acked_at = MicroTime{0, 0};
    e.keepalive_interval = 0;
    e.path_delay_limit_ms = 0;
    e.sendq_slots = 0;
    e.recvq_slots = 0;
}

// Opens sock4 on a random port (up to 1024 tries) and sock6 on the same port.
void open_server_sockets(int *s4, int *s6, uint16_t *port) {
    *s4 = 0;
    *s6 = 0;
    for (int i = 0; i < 1024 && *s4 <= 0; ++i) {
        *port = uint16_t(random_range(2000, 65000));
        *s4 = udp_open4(*port);
    }
    if (*s4 <= 0) return;
    set_nonblocking(*s4);
    *s6 = udp_open6(*port);
    if (*s6 > 0) set_nonblocking(*s6);
}

void stop_started_threads() {
    EngineState &e = g_engine;
    e.running = 0;
    if (e.main_loop_thread) thread_join(e.main_loop_thread);
    if (e.server_receiver_thread) thread_join(e.server_receiver_thread);
    if (e.peer_receiver_thread) thread_join(e.peer_receiver_thread);
    if (e.pump_thread) thread_join(e.pump_thread);
}
}  // namespace

void engine_identity(char out[100]) {
    std::lock_guard<std::recursive_mutex> g(g_engine.servers_lock.m);
    text_copy(out, 100, g_engine.identity);
}

void engine_server_addr(sockaddr_storage *addr, socklen_t *len) {
    std::lock_guard<std::recursive_mutex> g(g_engine.servers_lock.m);
    if (addr) *addr = g_engine.server_addr;
    if (len) *len = g_engine.server_addr_len;
}

void engine_state_clear() {
    server_entry_free_all();
    engine_fields_clear();
    g_engine.probe_sent_at = 0;
    g_engine.discover_sent_at = 0;
    g_engine.register_sent_at = 0;
    g_engine.keepalive_sent_at = 0;
}

int p2p_start(const char *host, uint16_t port, const char *own_name, const EngineCallbacks *callbacks) {
    EngineState &e = g_engine;
    // Clearing the record under running threads would pull it out from under them.
    if (e.running) return -3;
    engine_fields_clear();
    signal_seq = 0;
    seed_random();
    if (!host || port == 0) return -1;
    text_copy(e.server_host, sizeof e.server_host, host);
    e.server_port = port;
    if (own_name && *own_name) {
        std::lock_guard<std::recursive_mutex> g(e.servers_lock.m);
        text_copy(e.identity, sizeof e.identity, own_name);
    } else {
        e.reg_state = REG_CLIENT_ONLY;
    }
    int s4, s6;
    uint16_t lport = 0;
    open_server_sockets(&s4, &s6, &lport);
    if (s4 <= 0) return -2;
    e.local_port = lport;
    e.sock4 = s4;
    e.sock6 = s6;
    if (callbacks) e.callbacks = *callbacks;
    lock_init(e.servers_lock);
    lock_init(e.links_lock);
    e.keepalive_interval = 30;
    e.running = 1;
    bool ok = thread_start(&e.main_loop_thread, main_loop, nullptr) &&
              thread_start(&e.server_receiver_thread, server_receiver, nullptr) &&
              thread_start(&e.peer_receiver_thread, peer_receiver, nullptr) &&
              thread_start(&e.pump_thread, transport_pump, nullptr);
    if (!ok) {
        // Leave nothing running behind a failed start.
        stop_started_threads();
        int a = e.sock4, b = e.sock6;
        udp_close(&a);
        udp_close(&b);
        e.sock4 = 0;
        e.sock6 = 0;
        return -4;
    }
    return 0;
}

void p2p_shutdown() {
    EngineState &e = g_engine;
    // The threads are joined before the sockets close, so none of them is
    // left reading a descriptor that another part of the process may reuse.
    stop_started_threads();
    links_free_all();
    {
        std::lock_guard<std::mutex> g(sock_swap);
        int a = e.sock4, b = e.sock6;
        udp_close(&a);
        udp_close(&b);
        e.sock4 = 0;
        e.sock6 = 0;
    }
    server_entry_free_all();
}

int p2p_server_address(char *buf, int capacity) {
    if (!buf || capacity <= 0) return -1;
    std::lock_guard<std::recursive_mutex> g(g_engine.servers_lock.m);
    return text_format(buf, size_t(capacity), "%s", g_engine.server_text);
}

int p2p_status() {
    EngineState &e = g_engine;
    if (e.sock4 <= 0) return -1;
    int reg = e.reg_state;
    if (reg < 0) return -2;
    if (reg == 0) return 0;
    MicroTime acked = e.keepalive_acked_at;
    int32_t limit = int32_t(uint32_t(acked.seconds) + uint32_t(e.keepalive_interval.load()) + 30u);
    return int32_t(now_seconds()) <= limit ? 1 : 0;
}

void *main_loop(void *) {
    EngineState &e = g_engine;
    while (e.running) {
        int reg = e.reg_state;
        int64_t registered = e.registered_at;
        if (!e.servers.load()) {
            discover_step();
        } else if (e.servers_answered == 0) {
            server_probe_step();
        } else if (e.nat_type == 0 && reg < REG_CLIENT_ONLY) {
            nat_probe_step();
        } else if (reg < REG_CLIENT_ONLY &&
                   (registered == 0 || registered + int64_t(e.reregister_interval.load()) <= now_seconds())) {
            register_step();
        } else if (reg >= REG_REGISTERED) {
            server_keepalive_step();
        }
        link_tick();
        wait_us(50000);
    }
    return nullptr;
}

void *server_receiver(void *) {
    EngineState &e = g_engine;
    uint8_t buf[2][RECEIVE_BUFFER];
    sockaddr_storage from[2];
    socklen_t from_len[2];
    int len[2];
    int socks[2];
    while (e.running) {
        int waited;
        {
            std::lock_guard<std::mutex> g(sock_swap);
            socks[0] = e.sock4;
            socks[1] = e.sock6;
            pollfd p[2];
            int n = 0;
            if (socks[0] > 0) p[n++] = pollfd{socks[0], POLLIN, 0};
            if (socks[1] > 0) p[n++] = pollfd{socks[1], POLLIN, 0};
            waited = n ? poll(p, nfds_t(n), 20) : -1;
            len[0] = len[1] = 0;
            for (int i = 0; waited > 0 && i < n; ++i) {
                if (!(p[i].revents & POLLIN)) continue;
                int k = p[i].fd == socks[0] ? 0 : 1;
                from_len[k] = sizeof from[k];
                ssize_t r = recvfrom(p[i].fd, buf[k], sizeof buf[k], 0, reinterpret_cast<sockaddr *>(&from[k]),
                                     &from_len[k]);
                len[k] = r > 0 ? int(r) : 0;
            }
        }
        if (waited < 0) {
            // No socket (a restart found no port) or a failed wait.
            wait_us(10000);
            continue;
        }
        for (int k = 0; k < 2; ++k)
            if (len[k] > 0)
                server_dispatch(socks[k], buf[k], len[k], reinterpret_cast<sockaddr *>(&from[k]), from_len[k]);
    }
    return nullptr;
}

void engine_restart() {
    EngineState &e = g_engine;
    server_entry_free_all();
    e.server_via_v6 = 0;
    e.servers_answered = 0;
    e.nat_type = 0;
    e.retries = 0;
    if (e.reg_state < REG_CLIENT_ONLY) {
        e.reg_state = REG_NONE;
        e.registered_at = 0;
    }
    e.keepalive_acked_at = MicroTime{0, 0};
    // The new sockets are opened while the old ones are still bound, so the
    // new port always differs from the old one.
    int s4, s6;
    uint16_t port = 0;
    open_server_sockets(&s4, &s6, &port);
    std::lock_guard<std::mutex> g(sock_swap);
    int old4 = e.sock4, old6 = e.sock6;
    udp_close(&old4);
    udp_close(&old6);
    e.sock4 = s4;
    e.sock6 = s6;
    if (s4 > 0) e.local_port = port;
}

void server_entry_free_all() {
    std::lock_guard<std::recursive_mutex> g(g_engine.servers_lock.m);
    ServerEntry *s = g_engine.servers.exchange(nullptr);
    while (s) {
        ServerEntry *next = s->next;
        delete s;
        s = next;
    }
}
