// The gateway's work: the control loop over the client links (authentication,
// addresses, routes), and the frame switch between the TAP interface and the
// authenticated links (peer receiver thread for frames from clients, TAP
// reader thread for frames from the LAN side).
#include "gateway.h"

#include <arpa/inet.h>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "messages.h"
#include "net.h"
#include "p2p.h"
#include "platform/platform.h"
#include "runtime.h"
#include "state.h"
#include "tap.h"
#include "wire.h"

namespace {
constexpr int MAX_PORTS = 256;  // authenticated links the switch serves at once

// One record per link id the engine reports, kept only by the control loop. It is created in stage
// 0 with an empty gatherer when the id first appears and erased when the link ends. An auth
// request moves stage 0 to 1 or -1, and TUN_READY moves 1 to 2. Only stages above 0 count as
// authenticated.
struct GatewayClient {
    int link_id = 0;
    std::string user;
    std::string peer;  // address:port of the path, for the log
    // A refused client stays at -1 until its link ends, so any further auth request on that link
    // is ignored.
    int stage = 0;     // 0 waiting for auth, 1 accepted, 2 ready, -1 refused
    bool up_logged = false;
    TunnelGatherer gather;
};

// Set by gateway_run before the engine and reader thread start; every handler reads the
// configuration through it.
const GatewayConfig *g_cfg;
// Messages whose level is above this are dropped; this code uses 0 for failures, 1 for link events
// and 2 for detail.
int g_log_level = 1;
// Shared by both frame threads and port_remove: it learns which port each source address came from
// and looks up destinations.
LearningSwitch g_switch;
// Link ids of the authenticated clients, 0 for a free port. Written by the
// control loop, read by the frame paths.
std::atomic<int> g_ports[MAX_PORTS];

void log_at(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void log_at(int level, const char *fmt, ...) {
    if (level > g_log_level) return;
    char when[32];
    time_t t = time(nullptr);
    strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", localtime(&t));
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "%s ", when);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
}

// Relaxed loads are enough here. A frame from a link that was never accepted, or was refused,
// finds no slot and is dropped.
bool port_is_client(int link_id) {
    for (auto &p : g_ports)
        if (p.load(std::memory_order_relaxed) == link_id) return true;
    return false;
}

// Claims the first slot still at 0 with a compare-exchange, so the frame threads see either 0 or
// the whole id. If every slot is taken, the id is not added.
void port_add(int link_id) {
    for (auto &p : g_ports) {
        int expected = 0;
        if (p.compare_exchange_strong(expected, link_id)) return;
    }
}

// Clears every slot holding the id, then drops the switch entries learned for it, so no later
// lookup names a link that is gone.
void port_remove(int link_id) {
    for (auto &p : g_ports) {
        int expected = link_id;
        p.compare_exchange_strong(expected, 0);
    }
    switch_forget_port(&g_switch, link_id);
}

// msg holds a plain TUN_FRAME payload of `plain` bytes at msg + 8 with room
// for its rounding; scrambles it once and sends it to one port or to all but `except`.
void send_frame_message(uint8_t *msg, int plain, int to, int except) {
    // The build turns the plain payload into the wire form in place. For a flood it is built once
    // and the same bytes go to every port. A positive `to` sends to that port only; otherwise the
    // message goes to every port except `except`.
    int total = tun_message_build(msg, TUN_FRAME, plain);
    if (to > 0) {
        p2p_send_frame(to, msg, total);
        return;
    }
    for (auto &p : g_ports) {
        int id = p.load(std::memory_order_relaxed);
        if (id > 0 && id != except) p2p_send_frame(id, msg, total);
    }
}

// Lets a caller skip building the message when the sending link is the only port.
bool any_other_port(int except) {
    for (auto &p : g_ports) {
        int id = p.load(std::memory_order_relaxed);
        if (id > 0 && id != except) return true;
    }
    return false;
}

// A frame from a client link (peer receiver thread; the message is the engine's buffer).
int on_client_frame(int link_id, uint8_t *msg, int n) {
    TunnelHeader h;
    int plain = tun_message_read(msg, n, &h);
    // Fewer than 14 bytes cannot hold an Ethernet header (6 destination, 6 source, 2 type). The
    // source address sits at frame + 6 and the destination at frame.
    if (plain < 14 || h.type != TUN_FRAME || !port_is_client(link_id)) return 0;
    uint8_t *frame = msg + TUN_HEADER_LEN;
    int64_t now = now_seconds();
    switch_learn(&g_switch, frame + 6, link_id, now);
    int port = switch_lookup(&g_switch, frame, now);
    // The destination was learned on the link the frame came from, so it is dropped rather than
    // sent back.
    if (port == link_id) return 0;
    // The TAP write must come before send_frame_message, because the build rewrites the payload in
    // msg. Example: destination unknown, ports 3 and 5, frame from 3. The frame is written to the
    // TAP and then sent to 5 only.
    if (port == SWITCH_TAP_PORT || port == SWITCH_UNKNOWN) tap_write(frame, plain);
    if (port > 0) send_frame_message(msg, plain, port, 0);
    else if (port == SWITCH_UNKNOWN && any_other_port(link_id)) send_frame_message(msg, plain, 0, link_id);
    return 0;
}

// Reads LAN frames into buf after room for the tunnel header, so the message can be built in
// place. Reading at most 2040 bytes keeps the payload and its rounding to 8 within the buffer.
void *tap_reader(void *arg) {
    const auto *stop = static_cast<const std::atomic<int> *>(arg);
    alignas(8) uint8_t buf[TUN_HEADER_LEN + 2048];
    while (!*stop) {
        int n = tap_read(buf + TUN_HEADER_LEN, 2040);
        // A failed read waits 100 ms rather than spinning; the stop flag is checked again each
        // pass.
        if (n < 0) {
            wait_us(100000);
            continue;
        }
        if (n < 14 || n > TUN_FRAME_MAX) continue;
        const uint8_t *frame = buf + TUN_HEADER_LEN;
        int64_t now = now_seconds();
        switch_learn(&g_switch, frame + 6, SWITCH_TAP_PORT, now);
        int port = switch_lookup(&g_switch, frame, now);
        // A frame for a known client goes to that port and an unknown destination goes to every
        // client. A destination learned on the TAP side is not sent anywhere.
        if (port > 0) send_frame_message(buf, n, port, 0);
        else if (port == SWITCH_UNKNOWN) send_frame_message(buf, n, 0, 0);
    }
    return nullptr;
}

std::string v4_text(uint32_t host_order) {
    in_addr a{htonl(host_order)};
    char t[16];
    inet_ntop(AF_INET, &a, t, sizeof t);
    return t;
}

// Fills a fixed 16-byte field: at most 15 characters, then zeros, so the field always ends in a
// zero byte. Longer text is cut.
void put_text16(uint8_t *p, const std::string &s) {
    memset(p, 0, 16);
    memcpy(p, s.data(), s.size() < 15 ? s.size() : 15);
}

int authenticated_count(const std::map<int, GatewayClient> &clients) {
    int n = 0;
    for (const auto &[id, c] : clients) n += c.stage > 0;
    return n;
}

void handle_auth_request(std::map<int, GatewayClient> &clients, GatewayClient &c, uint8_t *msg, int plain,
                         const std::vector<UserEntry> &users, AddressPool &pool) {
    // The payload holds a 32-byte user name and a 32-byte password. Each is copied into 33 zeroed
    // bytes, so both end in a zero byte even when all 32 are used.
    if (c.stage != 0 || plain < 64) return;
    char user[33] = {}, password[33] = {};
    memcpy(user, msg + TUN_HEADER_LEN, 32);
    memcpy(password, msg + TUN_HEADER_LEN + 32, 32);
    int result;
    uint32_t address = 0;
    // True when another accepted or ready client has this user name. The same check is passed to
    // pool_assign.
    auto active = [&](const std::string &u) {
        for (const auto &[id, o] : clients)
            if (o.stage > 0 && o.user == u) return true;
        return false;
    };
    // Credentials first, so a wrong password never learns whether the user is
    // connected or the gateway full.
    if (!users_check(users, user, password)) {
        result = 0;
    } else if (active(user)) {
        result = -1;
    } else if (authenticated_count(clients) >= g_cfg->max_clients) {
        result = -5;
    } else if ((address = pool_assign(&pool, user, active)) == 0) {
        result = -5;
    } else {
        result = 1;
    }
    // Result codes sent: 1 accepted, 0 bad credentials, -1 already connected, -5 client limit or
    // no free address.
    alignas(8) uint8_t reply[TUN_HEADER_LEN + 96] = {};
    int total = tun_message_build(reply, TUN_AUTH_REPLY,
                                  gateway_auth_reply(reply + TUN_HEADER_LEN, result, g_cfg->mtu, address, *g_cfg));
    p2p_send(c.link_id, reply, total);
    // The name is kept even on refusal, so later log lines about this link show it.
    c.user = user;
    if (result > 0) {
        c.stage = 1;
        port_add(c.link_id);
        log_at(1, "client %s on link %d from %s: accepted, address %s", user, c.link_id, c.peer.c_str(),
               v4_text(address).c_str());
    } else {
        c.stage = -1;
        const char *why = result == 0 ? "wrong user name or password" : result == -1 ? "already connected" : "client limit";
        log_at(1, "client %s on link %d from %s: refused (%s)", user, c.link_id, c.peer.c_str(), why);
    }
}

// Messages that fail to read are dropped. TUN_READY counts only after acceptance, and other
// message types are ignored.
void handle_message(std::map<int, GatewayClient> &clients, GatewayClient &c, uint8_t *msg, int len,
                    const std::vector<UserEntry> &users, AddressPool &pool) {
    TunnelHeader h;
    int plain = tun_message_read(msg, len, &h);
    if (plain < 0) return;
    if (h.type == TUN_AUTH_REQUEST) {
        handle_auth_request(clients, c, msg, plain, users, pool);
    } else if (h.type == TUN_READY && c.stage == 1) {
        c.stage = 2;
        std::string text = gateway_route_text(*g_cfg);
        if (!text.empty()) {
            // gateway_route_text keeps the text at most TUN_RECV_BUF minus 16 bytes, so the
            // header, text and rounding to 8 fit this buffer.
            static uint8_t out[TUN_HEADER_LEN + TUN_RECV_BUF];
            memcpy(out + TUN_HEADER_LEN, text.data(), text.size());
            int total = tun_message_build(out, TUN_ROUTES, int(text.size()));
            p2p_send(c.link_id, out, total);
        }
        // Counts the configured routes, which can exceed the lines sent when the length cap cut
        // the list.
        log_at(2, "client %s on link %d ready; %zu routes announced", c.user.c_str(), c.link_id, g_cfg->routes.size());
    }
}
}  // namespace

// Layout: result as u32 at 0, and a refusal ends there with 4 bytes. On acceptance: the MTU at 4,
// then 16-byte texts at 8, 24, 40, 56 and 72 for the client address, netmask, LAN address, LAN
// netmask and the gateway's own address.
int gateway_auth_reply(uint8_t *p, int result, int mtu, uint32_t address, const GatewayConfig &cfg) {
    memset(p, 0, TUN_AUTH_REPLY_LEN);
    put_u32(p, uint32_t(result));
    if (result <= 0) return 4;
    put_u32(p + 4, uint32_t(mtu));
    put_text16(p + 8, v4_text(address));
    put_text16(p + 24, cfg.netmask);
    put_text16(p + 40, cfg.lan_address);
    put_text16(p + 56, cfg.lan_netmask);
    put_text16(p + 72, cfg.address);
    return TUN_AUTH_REPLY_LEN;
}

// Builds one "net|mask" line per route. It stops at the first line that would pass the cap, so the
// text is always a leading part of the route list.
std::string gateway_route_text(const GatewayConfig &cfg) {
    std::string text;
    for (const auto &[net, mask] : cfg.routes) {
        std::string line = net + "|" + mask + "\n";
        if (text.size() + line.size() > TUN_RECV_BUF - TUN_HEADER_LEN - 8) break;
        text += line;
    }
    return text;
}

// Setup order: users, address pool, TAP, interface address, engine, reader thread, then the
// control loop. A setup failure returns 1 (closing the TAP if the engine fails), and a stop
// returns 0.
int gateway_run(const GatewayConfig &cfg, const std::atomic<int> &stop) {
    g_cfg = &cfg;
    g_log_level = cfg.log_level;
    std::vector<UserEntry> users;
    if (users_load(cfg.users_file.c_str(), &users) < 0) {
        log_at(0, "cannot read the users file %s", cfg.users_file.c_str());
        return 1;
    }
    AddressPool pool;
    if (pool_parse(cfg.pool.c_str(), &pool) != 0) {
        log_at(0, "bad address pool %s", cfg.pool.c_str());
        return 1;
    }
    tap_set_name_prefix(cfg.tap_prefix.c_str());
    if (tap_open() < 0) {
        log_at(0, "cannot open a TAP interface %s0.. (needs CAP_NET_ADMIN)", cfg.tap_prefix.c_str());
        return 1;
    }
    uint32_t ifindex = g_tunnel.adapter_index;
    netlink_set_mtu(ifindex, cfg.mtu);
    // A failure to set the address is only logged; the gateway carries on.
    if (netlink_set_address(ifindex, cfg.address.c_str(), cfg.netmask.c_str(), ADAPTER_PREFIX_METRIC) != 0)
        log_at(0, "cannot set %s/%s on %s", cfg.address.c_str(), cfg.netmask.c_str(), g_tunnel.connection_name);
    tap_set_media(1);
    log_at(1, "interface %s: %s/%s, mtu %d; %d users", g_tunnel.connection_name, cfg.address.c_str(),
           cfg.netmask.c_str(), cfg.mtu, int(users.size()));

    if (!cfg.nat_probe_host.empty()) p2p_set_nat_probe_host(cfg.nat_probe_host.c_str());
    EngineCallbacks cb{on_client_frame, nullptr};
    if (p2p_start(cfg.server_host.c_str(), cfg.server_port, cfg.sn.c_str(), &cb) != 0) {
        log_at(0, "cannot start the engine for %s:%u", cfg.server_host.c_str(), cfg.server_port);
        tap_close();
        return 1;
    }
    log_at(1, "serial number %s, rendezvous %s:%u", cfg.sn.c_str(), cfg.server_host.c_str(), cfg.server_port);
    ThreadHandle *reader = nullptr;
    thread_start(&reader, tap_reader, const_cast<std::atomic<int> *>(&stop));

    std::map<int, GatewayClient> clients;
    int last_status = -99;
    static int ids[1024];
    while (!stop) {
        wait_us(20000);
        int status = p2p_status();
        if (status != last_status) {
            log_at(1, status > 0 ? "registered with the rendezvous service" : "not registered (status %d)", status);
            last_status = status;
        }
        // Every link id not yet known gets a client record in stage 0.
        int n = p2p_links(ids, 1024);
        for (int i = 0; i < n; ++i)
            if (!clients.count(ids[i])) {
                GatewayClient &c = clients[ids[i]];
                c.link_id = ids[i];
                tun_gather_reset(&c.gather);
            }
        for (auto it = clients.begin(); it != clients.end();) {
            GatewayClient &c = it->second;
            PeerInfo info{};
            int q = p2p_query(c.link_id, &info);
            // A query that fails means the engine no longer knows the link, so only a link still
            // known (q == 0) is closed. In both cases its port and record go.
            if (q < 0 || info.state < 0) {
                if (q == 0) {
                    log_at(c.stage > 0 ? 1 : 2, "link %d%s%s ended (state %d)", c.link_id, c.user.empty() ? "" : " of ",
                           c.user.c_str(), info.state);
                    p2p_close(c.link_id);
                }
                port_remove(c.link_id);
                it = clients.erase(it);
                continue;
            }
            if (info.state == LINK_UP) {
                if (!c.up_logged) {
                    char peer[128];
                    text_format(peer, sizeof peer, "%s:%d", info.addr, info.port);
                    c.peer = peer;
                    c.up_logged = true;
                    log_at(1, "link %d up from %s, path class %d", c.link_id, peer, info.path_class);
                }
                // At most 16 receives per link per 20 ms pass, so one busy link cannot hold up the
                // others. One receive can complete several messages, which are handled in turn.
                for (int reads = 0; reads < 16; ++reads) {
                    int len = tun_gather_recv(&c.gather, c.link_id);
                    if (len <= 0) break;
                    while (len > 0) {
                        // handle_message reads the map but never adds or erases records, so the
                        // loop's iterator stays valid.
                        handle_message(clients, c, c.gather.buf, len, users, pool);
                        len = tun_gather_consume(&c.gather);
                    }
                }
            }
            ++it;
        }
    }
    log_at(1, "stopping");
    // The stop flag is already set, so the reader leaves its loop after its current read or 100 ms
    // wait, and the join returns.
    p2p_shutdown();
    tap_close();
    thread_join(reader);
    return 0;
}
