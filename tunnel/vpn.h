// The tunnel's public interface: start the TAP device and the engine, connect
// to a gateway by serial number, poll the state, disconnect, shut down.
#pragma once

#include <cstdint>

struct TunnelInfo {
    int mtu;
    char lan_address[16];
    char lan_netmask[16];
    char address[16];
    char netmask[16];
    int connected_seconds;
};

// Tunnel states beyond the link states of p2p.h.
constexpr int VPN_NOT_STARTED = -999;
constexpr int VPN_NO_GATEWAY = -998;
constexpr int VPN_CONNECTING = 0;
constexpr int VPN_CONNECTED = 1;
constexpr int VPN_LIMIT = -9;
constexpr int VPN_BAD_PASSWORD = -10;
constexpr int VPN_DUPLICATE = -11;

// 0 started; -2 already started; -1 no TAP device.
int vpn_start(const char *host, uint16_t port);
// 0 accepted; -1 not started; -2 a gateway is already set.
int vpn_connect(const char *sn, const char *user, const char *password);
void vpn_set_default_route(int on);
int vpn_state();
// 0 filled; -1 null, no link or not connected.
int vpn_info(TunnelInfo *info);
void vpn_disconnect();
void vpn_shutdown();
