// pelvo-gateway: the far end of the clients' links. It registers its serial
// number with the rendezvous service, accepts the links that clients open,
// authenticates each client against the users file, hands out addresses, and
// switches Ethernet frames between its TAP interface and the clients.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pool.h"
#include "switch.h"
#include "users.h"

struct GatewayConfig {
    std::string server_host;
    uint16_t server_port = 8888;
    std::string sn;
    std::string users_file;
    std::string tap_prefix = "pgw";
    std::string address = "10.99.0.1";  // the gateway's tunnel address (next hop of every client route)
    std::string netmask = "255.255.255.0";
    std::string pool = "10.99.0.10-10.99.0.250";
    std::string lan_address = "0.0.0.0";  // LAN address announced to clients (0.0.0.0: none)
    std::string lan_netmask = "255.255.255.0";
    std::vector<std::pair<std::string, std::string>> routes;  // network, mask
    int mtu = 1400;
    int max_clients = 64;
    std::string nat_probe_host;
    int log_level = 1;  // 0 errors, 1 info, 2 debug
};

int gateway_run(const GatewayConfig &cfg, const std::atomic<int> &stop);

// Builds the auth reply payload (94 plain bytes) for a result; exposed for tests.
int gateway_auth_reply(uint8_t *payload, int result, int mtu, uint32_t address, const GatewayConfig &cfg);
// The TUN_ROUTES text ("net|mask\n" lines), cut to what fits one message.
std::string gateway_route_text(const GatewayConfig &cfg);
