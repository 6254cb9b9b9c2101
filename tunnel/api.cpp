// The tunnel interface the client programs call (vpn.h), all from one thread.
#include <cstring>

#include "host_record.h"
#include "state.h"
#include "tap.h"
#include "vpn.h"

// Returns -2 when already started and -1 when the TAP device cannot be opened; in that case
// started stays 0, so the call can be made again.
int vpn_start(const char *host, uint16_t port) {
    if (g_tunnel.started) return -2;
    tunnel_state_clear();
    EngineCallbacks callbacks;
    callbacks.on_frame = frame_receiver;
    callbacks.reserved = nullptr;
    // Put back what a run that never got to its restore left on the host,
    // unless another running client holds the record.
    if (record_open() == 0) record_restore();
    if (tap_open() < 0) return -1;
    p2p_start(host, port, nullptr, &callbacks);
    // running is set before the threads start, because both thread loops exit as soon as it reads
    // 0.
    g_tunnel.running = 1;
    thread_start(&g_tunnel.tunnel_thread_handle, tunnel_thread, nullptr);
    thread_start(&g_tunnel.reader_thread_handle, tap_reader_thread, nullptr);
    g_tunnel.started = 1;
    return 0;
}

int vpn_connect(const char *sn, const char *user, const char *password) {
    if (!g_tunnel.started) return -1;
    std::lock_guard<std::mutex> lock(g_gateway_lock);
    // Returns -2 while a gateway is set; vpn_disconnect must clear it first.
    if (g_tunnel.gateway_set) return -2;
    text_copy(g_tunnel.gateway_sn, sizeof g_tunnel.gateway_sn, sn);
    text_copy(g_tunnel.user, sizeof g_tunnel.user, user);
    text_copy(g_tunnel.password, sizeof g_tunnel.password, password);
    // An empty serial number sets no gateway, as an empty gateway_sn means none.
    g_tunnel.gateway_set = g_tunnel.gateway_sn[0] != 0;
    return 0;
}

void vpn_set_default_route(int on) { g_tunnel.default_route = on; }

int vpn_state() {
    if (!g_tunnel.started) return VPN_NOT_STARTED;
    if (!g_tunnel.gateway_set) return VPN_NO_GATEWAY;
    return g_tunnel.state;
}

int vpn_info(TunnelInfo *info) {
    if (!info || g_tunnel.link_id <= 0 || g_tunnel.state != VPN_CONNECTED) return -1;
    std::lock_guard<std::mutex> lock(g_info_lock);
    info->mtu = g_tunnel.mtu;
    text_copy(info->lan_address, sizeof info->lan_address, g_tunnel.lan_address);
    text_copy(info->lan_netmask, sizeof info->lan_netmask, g_tunnel.lan_netmask);
    text_copy(info->address, sizeof info->address, g_tunnel.address);
    text_copy(info->netmask, sizeof info->netmask, g_tunnel.netmask);
    // Elapsed time is counted from the stamp set when the link was opened, wrapped to 32 bits.
    info->connected_seconds = int(int32_t(now_seconds() - g_tunnel.stamp));
    return 0;
}

void vpn_disconnect() {
    {
        std::lock_guard<std::mutex> lock(g_gateway_lock);
        g_tunnel.gateway_set = 0;
        memset(g_tunnel.gateway_sn, 0, sizeof g_tunnel.gateway_sn);
    }
    // exchange makes this path and close_link's compare-and-swap race for the id, so only one of
    // them closes the link.
    int link = g_tunnel.link_id.exchange(0);
    if (link > 0) p2p_close(link);
    adapter_disconnect();
    g_tunnel.stamp = 0;
    g_tunnel.state = 0;
}

void vpn_shutdown() {
    if (!g_tunnel.started) return;
    vpn_disconnect();
    tap_close();
    g_tunnel.running = 0;
    thread_join(g_tunnel.tunnel_thread_handle);
    thread_join(g_tunnel.reader_thread_handle);
    // The threads have stopped by now, so any link id still set is closed here before the engine
    // shuts down.
    int link = g_tunnel.link_id.exchange(0);
    if (link > 0) p2p_close(link);
    p2p_shutdown();
    record_close();
    g_tunnel.started = 0;
}

int vpn_restore_host() {
    // While started, this process holds the record lock, and restoring would undo its own live
    // changes.
    if (g_tunnel.started) return RECORD_BUSY;
    return record_restore();
}
