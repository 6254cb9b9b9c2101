// TunnelState, the tunnel's one global record, and the tunnel's internal
// operations: control thread, frame forwarding, adapter and routes.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "p2p.h"
#include "runtime.h"

constexpr int TUN_MAX_ROUTES = 512;
constexpr int TUN_ROUTE_LINES = 1024;

struct RouteEntry {
    char network[16];
    char mask[16];
};

struct SavedGateway {
    char text[16];
    std::atomic<int> metric;
};

struct TunnelState {
    std::atomic<int> started;
    std::atomic<int> running;
    std::atomic<int> tap_handle;      // TAP file descriptor; 0 when closed
    std::atomic<int> tap_users;       // reads and writes inside the device right now
    std::atomic<uint32_t> adapter_index;
    char adapter_guid[256];           // interface name
    std::atomic<int> route_metric;
    char connection_name[256];        // interface name as shown to the user
    std::atomic<int> configured;
    std::atomic<int> link_id;
    std::atomic<int> state;
    std::atomic<int64_t> stamp;
    std::atomic<int> auth_step;
    std::atomic<int> gateway_set;     // gateway_sn is not empty
    char gateway_sn[36];
    char user[32];
    char password[32];
    std::atomic<int> mtu;
    char address[16];
    char netmask[16];
    char lan_address[16];
    char lan_netmask[16];
    char next_hop[16];
    std::atomic<int> routes_done;
    std::atomic<int> route_count;
    RouteEntry routes[TUN_MAX_ROUTES];
    std::atomic<int> default_route;
    std::atomic<int> default_route_done;
    SavedGateway saved_gateway;
    char server_address[100];
    char peer_address[100];
    ThreadHandle *tunnel_thread_handle;
    ThreadHandle *reader_thread_handle;
};

extern TunnelState g_tunnel;
// Guards gateway_sn, user and password (UI thread writes, tunnel thread reads).
extern std::mutex g_gateway_lock;
// Keeps adapter configuration, restore and route installation apart, and
// guards server_address, peer_address and saved_gateway, which the
// disconnect path reads on another thread.
extern std::recursive_mutex g_adapter_lock;
// Guards the configuration texts from the auth reply that vpn_info reads.
extern std::mutex g_info_lock;
// Seconds of the last routes_install pass past its gate; outside the cleared block.
extern std::atomic<int64_t> routes_run_at;

// Clears every field but started.
void tunnel_state_clear();

// Tunnel control.
void *tunnel_thread(void *);
// One cycle of the tunnel thread after its wait, at time `now`.
void tunnel_cycle(int64_t now);
void send_auth_request();
void send_ready();
void handle_tunnel_message(uint8_t *msg, int n);
void handle_auth_reply(const uint8_t *payload, int plain_len);
void handle_route_list(const uint8_t *payload, int plain_len);
// Parses a route list text of len bytes into at most `capacity` entries.
int route_list_parse(const char *text, int len, RouteEntry *out, int capacity);

// Frame forwarding.
void *tap_reader_thread(void *);
int frame_receiver(int link_id, uint8_t *msg, int n);
int forward_frame(uint8_t *buf, int n);
// forward_frame for up to P2P_FRAME_BATCH_MAX frames, each read into bufs[i] +
// TUN_HEADER_LEN, sent with one p2p_send_frames; returns what that returns.
int forward_frames(uint8_t *const *bufs, const int *ns, int count);

// Adapter configuration.
int adapter_configure();
int adapter_restore();
int adapter_has_address();
// Disconnect path: waits for a configuration in progress, then restores if configured.
void adapter_disconnect();

// Route management.
void routes_install();
void routes_install_at(int64_t now);
void routes_remove();
int default_gateway_find();
void default_routes_drop();
int adapter_route_metric();
int route_exists(const char *network);
int route_add(const char *dest, const char *mask, const char *next_hop, int metric);
