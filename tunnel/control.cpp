// The tunnel control thread: opens the gateway link, authenticates, has the
// adapter configured, reads route lists, and reopens the link after failures.
#include <cstring>

#include "messages.h"
#include "state.h"
#include "tap.h"
#include "vpn.h"
#include "wire.h"

namespace {

TunnelGatherer g_gather;
// Time of the cycle in progress, for the handlers' reopen stamps.
int64_t g_cycle_now = 0;

// Gateway refusal codes of the auth reply and the extra wait they cost.
constexpr int REFUSAL_WAIT_LONG = 300;
constexpr int REFUSAL_WAIT_DUPLICATE = 30;
constexpr int REOPEN_WAIT = 30;

// A 16-byte zero-padded field of the auth reply as a text of at most 15 characters.
void field_text(char *dst, const uint8_t *src) {
    size_t n = strnlen(reinterpret_cast<const char *>(src), 16);
    if (n > 15) n = 15;
    memcpy(dst, src, n);
    dst[n] = 0;
}

// Closes the link if it is still the tunnel's; the disconnect path may race for it.
void close_link(int link) {
    int expected = link;
    if (g_tunnel.link_id.compare_exchange_strong(expected, 0)) p2p_close(link);
}

void open_link(int64_t now) {
    std::lock_guard<std::mutex> lock(g_gateway_lock);
    // Checked under the lock: a disconnect either comes before (nothing opens)
    // or after (it finds link_id and closes it).
    if (!g_tunnel.gateway_set) return;
    g_tunnel.state = 0;
    g_tunnel.auth_step = 0;
    g_tunnel.routes_done = 0;
    g_tunnel.route_count = 0;
    tun_gather_reset(&g_gather);
    g_tunnel.link_id = p2p_open(g_tunnel.gateway_sn);
    g_tunnel.stamp = now;
}

}  // namespace

void send_auth_request() {
    uint8_t msg[TUN_HEADER_LEN + TUN_AUTH_REQUEST_LEN] = {};
    uint8_t *p = msg + TUN_HEADER_LEN;
    {
        std::lock_guard<std::mutex> lock(g_gateway_lock);
        text_copy(reinterpret_cast<char *>(p), 32, g_tunnel.user);
        text_copy(reinterpret_cast<char *>(p + 32), 32, g_tunnel.password);
    }
    if (tap_get_mac(p + 64) != 0) memset(p + 64, 0, 6);
    int len = tun_message_build(msg, TUN_AUTH_REQUEST, TUN_AUTH_REQUEST_LEN);
    p2p_send(g_tunnel.link_id, msg, len);
    g_tunnel.auth_step = 1;
}

void send_ready() {
    uint8_t msg[TUN_HEADER_LEN] = {};
    put_u16(msg, TUN_READY);
    p2p_send(g_tunnel.link_id, msg, TUN_HEADER_LEN);
    g_tunnel.auth_step = 2;
}

void handle_auth_reply(const uint8_t *payload, int plain_len) {
    if (plain_len < 4) return;
    int result = int32_t(get_u32(payload));
    int link = g_tunnel.link_id;
    if (result > 0) {
        // A positive reply must carry the MTU and the five texts.
        if (plain_len < 88) return;
        {
            std::lock_guard<std::mutex> lock(g_info_lock);
            g_tunnel.mtu = int32_t(get_u32(payload + 4));
            field_text(g_tunnel.address, payload + 8);
            field_text(g_tunnel.netmask, payload + 24);
            field_text(g_tunnel.lan_address, payload + 40);
            field_text(g_tunnel.lan_netmask, payload + 56);
            field_text(g_tunnel.next_hop, payload + 72);
        }
        adapter_configure();
        // Not connected if the user disconnected while the adapter was being set up.
        if (g_tunnel.link_id == link && g_tunnel.gateway_set) g_tunnel.state = VPN_CONNECTED;
        return;
    }
    if (result == 0) {
        g_tunnel.state = VPN_BAD_PASSWORD;
        g_tunnel.stamp = g_cycle_now + REFUSAL_WAIT_LONG;
    } else if (result == -1) {
        g_tunnel.state = VPN_DUPLICATE;
        g_tunnel.stamp = g_cycle_now + REFUSAL_WAIT_DUPLICATE;
    } else {
        g_tunnel.state = VPN_LIMIT;
        g_tunnel.stamp = g_cycle_now + REFUSAL_WAIT_LONG;
    }
    close_link(link);
}

int route_list_parse(const char *text, int len, RouteEntry *out, int capacity) {
    static char lines_buf[TUN_RECV_BUF + 1];
    static char *lines[TUN_ROUTE_LINES];
    if (!text || len <= 0 || capacity <= 0) return 0;
    if (len > TUN_RECV_BUF) len = TUN_RECV_BUF;
    memcpy(lines_buf, text, size_t(len));
    lines_buf[len] = 0;
    int count = split_fields(lines_buf, lines, TUN_ROUTE_LINES, '\n');
    if (count == TUN_ROUTE_LINES) {
        // The last field holds the rest of the text; lines beyond the table are cut.
        char *nl = strchr(lines[count - 1], '\n');
        if (nl) *nl = 0;
    }
    int stored = 0;
    for (int i = 0; i < count && stored < capacity; i++) {
        char network[32], mask[32];
        int end = -1;
        if (text_scan(lines[i], "%31[0-9,.]|%31[0-9,.]%n", network, mask, &end) != 2 || end < 0) continue;
        // A part cut at 31 characters is too long for an address: skip the line.
        char next = lines[i][end];
        if ((next >= '0' && next <= '9') || next == ',' || next == '.') continue;
        text_copy(out[stored].network, sizeof out[stored].network, network);
        text_copy(out[stored].mask, sizeof out[stored].mask, mask);
        stored++;
    }
    return stored;
}

void handle_route_list(const uint8_t *payload, int plain_len) {
    if (plain_len <= 0) return;
    g_tunnel.route_count = route_list_parse(reinterpret_cast<const char *>(payload), plain_len,
                                            g_tunnel.routes, TUN_MAX_ROUTES);
}

void handle_tunnel_message(uint8_t *msg, int n) {
    TunnelHeader h;
    int plain = tun_message_read(msg, n, &h);
    if (plain < 0) return;
    if (h.type == TUN_AUTH_REPLY)
        handle_auth_reply(msg + TUN_HEADER_LEN, plain);
    else if (h.type == TUN_ROUTES)
        handle_route_list(msg + TUN_HEADER_LEN, plain);
}

void tunnel_cycle(int64_t now) {
    g_cycle_now = now;
    if (!g_tunnel.gateway_set) return;
    int status = p2p_status();
    int link = g_tunnel.link_id;
    if (link <= 0) {
        if (status > 0 && now >= g_tunnel.stamp + REOPEN_WAIT) open_link(now);
    } else {
        PeerInfo info;
        memset(&info, 0, sizeof info);
        if (p2p_query(link, &info) == 0) {
            if (info.state < 0) {
                {
                    std::lock_guard<std::recursive_mutex> lock(g_adapter_lock);
                    if (g_tunnel.configured) adapter_restore();
                }
                g_tunnel.state = info.state;
                g_tunnel.stamp = now;
                close_link(link);
                g_tunnel.routes_done = 0;
                g_tunnel.route_count = 0;
            } else if (info.state > 0 && g_tunnel.auth_step == 0) {
                {
                    std::lock_guard<std::recursive_mutex> lock(g_adapter_lock);
                    p2p_server_address(g_tunnel.server_address, sizeof g_tunnel.server_address);
                    info.addr[sizeof info.addr - 1] = 0;
                    text_copy(g_tunnel.peer_address, sizeof g_tunnel.peer_address, info.addr);
                }
                send_auth_request();
            } else if (info.state > 0 && g_tunnel.auth_step == 1 && g_tunnel.configured) {
                send_ready();
            } else if (info.state > 0) {
                int n = tun_gather_recv(&g_gather, link);
                if (n > 0) {
                    handle_tunnel_message(g_gather.buf, n);
                    tun_gather_consume(&g_gather);
                }
            }
        }
    }
    routes_install_at(now);
}

void *tunnel_thread(void *) {
    while (g_tunnel.running) {
        wait_us(100000);
        if (!g_tunnel.running) break;
        tunnel_cycle(now_seconds());
    }
    return nullptr;
}
