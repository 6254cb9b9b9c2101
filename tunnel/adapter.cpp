// Adapter configuration: MTU, static address, carrier and DNS when the
// gateway accepts us, and putting the host back on disconnect. Configuration
// and restore hold g_adapter_lock, so a disconnect that arrives while the
// address is awaited waits for the configuration to finish (the wait loop
// gives up early once the gateway is gone) and then restores it.
#include <cstring>

#include "host_record.h"
#include "platform/platform.h"
#include "state.h"

namespace {
constexpr int ADDRESS_CHECKS = 60;
constexpr int CHECK_SLICES = 10;  // one-second pause in 100 ms slices, to notice a disconnect
}

int adapter_has_address() {
    char first[16];
    if (g_adapter_ops->first_address(g_tunnel.adapter_index, first, sizeof first) != 0) return 0;
    return strcmp(first, g_tunnel.address) == 0 ? 1 : 0;
}

int adapter_configure() {
    std::lock_guard<std::recursive_mutex> lock(g_adapter_lock);
    // The user disconnected before we got here: leave the adapter alone.
    if (!g_tunnel.gateway_set) return 0;
    const AdapterOps *ops = g_adapter_ops;
    record_note_tap(g_tunnel.connection_name, g_tunnel.adapter_index);
    default_gateway_find();
    ops->set_mtu(g_tunnel.adapter_index, g_tunnel.mtu);
    ops->set_media(1);
    routes_remove();
    ops->set_address(g_tunnel.adapter_index, g_tunnel.address, g_tunnel.netmask, ADAPTER_PREFIX_METRIC);
    for (int i = 0; i < ADDRESS_CHECKS && g_tunnel.gateway_set; i++) {
        if (adapter_has_address()) break;
        for (int s = 0; s < CHECK_SLICES && g_tunnel.gateway_set; s++) wait_us(100000);
    }
    if (g_tunnel.default_route == 1 && g_tunnel.gateway_set) ops->dns_set(g_tunnel.connection_name, g_tunnel.lan_address);
    g_tunnel.configured = 1;
    return 0;
}

int adapter_restore() {
    std::lock_guard<std::recursive_mutex> lock(g_adapter_lock);
    const AdapterOps *ops = g_adapter_ops;
    routes_remove();
    ops->set_media(0);
    g_tunnel.configured = 0;
    g_tunnel.route_metric = 0;
    if (g_tunnel.default_route_done) {
        g_route_table->command("0.0.0.0", "0.0.0.0", g_tunnel.saved_gateway.text, g_tunnel.saved_gateway.metric);
        g_tunnel.default_route_done = 0;
    }
    // DNS goes back whenever it was changed, also when the default route never got switched.
    ops->dns_revert(g_tunnel.connection_name);
    record_clear();
    return 0;
}

void adapter_disconnect() {
    std::lock_guard<std::recursive_mutex> lock(g_adapter_lock);
    if (g_tunnel.configured) adapter_restore();
}
