// The tunnel's global record and its reset.
#include <cstring>

#include "state.h"

TunnelState g_tunnel;
std::mutex g_gateway_lock;
std::recursive_mutex g_adapter_lock;
std::mutex g_info_lock;
// Kept outside TunnelState and not reset by tunnel_state_clear, so the gate timing survives a
// clear.
std::atomic<int64_t> routes_run_at{0};

// Locks are taken gateway, adapter, info; code holding more than one of them in another order
// could deadlock against this.
void tunnel_state_clear() {
    std::lock_guard<std::mutex> gl(g_gateway_lock);
    std::lock_guard<std::recursive_mutex> al(g_adapter_lock);
    std::lock_guard<std::mutex> il(g_info_lock);
    TunnelState &t = g_tunnel;
    t.running = 0;
    // Only the stored number is reset; the descriptor is not closed here.
    t.tap_handle = 0;
    t.tap_users = 0;
    t.adapter_index = 0;
    memset(t.adapter_guid, 0, sizeof t.adapter_guid);
    t.route_metric = 0;
    memset(t.connection_name, 0, sizeof t.connection_name);
    t.configured = 0;
    t.link_id = 0;
    t.state = 0;
    t.stamp = 0;
    t.auth_step = 0;
    t.gateway_set = 0;
    memset(t.gateway_sn, 0, sizeof t.gateway_sn);
    memset(t.user, 0, sizeof t.user);
    // The credentials are overwritten with zeros along with the other texts.
    memset(t.password, 0, sizeof t.password);
    t.mtu = 0;
    memset(t.address, 0, sizeof t.address);
    memset(t.netmask, 0, sizeof t.netmask);
    memset(t.lan_address, 0, sizeof t.lan_address);
    memset(t.lan_netmask, 0, sizeof t.lan_netmask);
    memset(t.next_hop, 0, sizeof t.next_hop);
    t.routes_done = 0;
    t.route_count = 0;
    memset(t.routes, 0, sizeof t.routes);
    t.default_route = 0;
    t.default_route_done = 0;
    memset(t.saved_gateway.text, 0, sizeof t.saved_gateway.text);
    t.saved_gateway.metric = 0;
    memset(t.server_address, 0, sizeof t.server_address);
    memset(t.peer_address, 0, sizeof t.peer_address);
    // The handles are dropped without being joined or freed here.
    t.tunnel_thread_handle = nullptr;
    t.reader_thread_handle = nullptr;
}
