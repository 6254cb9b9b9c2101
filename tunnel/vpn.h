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
// Puts the host's routes and DNS back from the record a run left that ended
// without its restore (killed, power cut). 1 restored; 0 nothing to restore;
// -1 the record cannot be read; -2 it was malformed (removed, nothing changed);
// -3 a step failed (the record stays); -4 a running client owns it.
int vpn_restore_host();
