// Fake route table and adapter for the tunnel's rule tests: every call is
// logged in order, rows live in memory.
#pragma once

#include <arpa/inet.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "state.h"

namespace fake {

// Returns the address in network byte order as inet_pton writes it. Such values are compared by
// size or shifted only after ntohl, as read and command do.
inline uint32_t ip(const char *text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// The inverse of ip; 16 bytes fit the longest dotted quad and its terminator.
inline std::string text(uint32_t a) {
    char out[16];
    in_addr in{a};
    inet_ntop(AF_INET, &in, out, sizeof out);
    return out;
}

constexpr uint32_t TAP = 7;  // the adapter's interface index
// The interface of the host's own routes.
constexpr uint32_t ETH = 2;

// All fake state, guarded by m because tests touch it from several threads. address_shows_after
// and first_address_calls let a test delay the moment the adapter's address appears.
struct World {
    std::recursive_mutex m;
    std::vector<RouteRow> rows;
    std::vector<std::string> log;
    // Makes read fail with -1.
    bool unreadable = false;
    std::string fail_add;  // destination whose add fails
    std::string first_address;
    int address_shows_after = 0;  // first_address calls before the address shows
    int first_address_calls = 0;
};

// One instance for the whole test binary; reset puts it back to its starting rows.
inline World &world() {
    static World w;
    return w;
}

inline RouteRow row(const char *dest, const char *mask, const char *hop, uint32_t ifindex, int metric) {
    return RouteRow{ip(dest), ip(mask), ip(hop), ifindex, metric};
}

inline void note(const std::string &s) {
    std::lock_guard<std::recursive_mutex> l(world().m);
    world().log.push_back(s);
}

inline std::string row_text(const RouteRow &r) {
    return text(r.dest) + "/" + text(r.mask) + " via " + text(r.next_hop) + " if " + std::to_string(r.ifindex) +
           " metric " + std::to_string(r.metric);
}

// Returns rows ordered by destination in host order, then by metric, with ties kept in stored
// order. It copies at most capacity rows but returns the full count, so a caller can see that its
// buffer was too small.
inline int read(RouteRow *out, int capacity) {
    World &w = world();
    std::lock_guard<std::recursive_mutex> l(w.m);
    if (w.unreadable) return -1;
    std::vector<RouteRow> sorted = w.rows;
    std::stable_sort(sorted.begin(), sorted.end(), [](const RouteRow &a, const RouteRow &b) {
        if (a.dest != b.dest) return ntohl(a.dest) < ntohl(b.dest);
        return a.metric < b.metric;
    });
    for (int i = 0; i < int(sorted.size()) && i < capacity; i++) out[i] = sorted[size_t(i)];
    return int(sorted.size());
}

// Every add is logged, even one that then fails: a destination equal to fail_add returns -1 and
// adds no row.
inline int add(const RouteRow *r) {
    World &w = world();
    std::lock_guard<std::recursive_mutex> l(w.m);
    w.log.push_back("add " + row_text(*r));
    if (text(r->dest) == w.fail_add) return -1;
    w.rows.push_back(*r);
    return 0;
}

// Logs, then removes the first row that matches all five fields; no match returns -1.
inline int del(const RouteRow *r) {
    World &w = world();
    std::lock_guard<std::recursive_mutex> l(w.m);
    w.log.push_back("del " + row_text(*r));
    for (size_t i = 0; i < w.rows.size(); i++) {
        const RouteRow &x = w.rows[i];
        if (x.dest == r->dest && x.mask == r->mask && x.next_hop == r->next_hop && x.ifindex == r->ifindex &&
            x.metric == r->metric) {
            w.rows.erase(w.rows.begin() + long(i));
            return 0;
        }
    }
    return -1;
}

// "route add": the interface is the tunnel when the gateway is on the tunnel subnet 10.99.0.0/24.
inline int command(const char *dest, const char *mask, const char *gateway, int metric) {
    World &w = world();
    std::lock_guard<std::recursive_mutex> l(w.m);
    w.log.push_back(std::string("route add ") + dest + " mask " + mask + " " + gateway + " metric " +
                    std::to_string(metric));
    uint32_t g = ip(gateway);
    // A gateway that parses to 0 is refused after it has been logged.
    if (!g) return -1;
    uint32_t ifindex = (ntohl(g) >> 8) == (ntohl(ip("10.99.0.0")) >> 8) ? TAP : ETH;
    w.rows.push_back(RouteRow{ip(dest), ip(mask), g, ifindex, metric});
    return 0;
}

inline int set_mtu(uint32_t ifindex, int mtu) {
    note("mtu " + std::to_string(ifindex) + " " + std::to_string(mtu));
    return 0;
}
inline int set_address(uint32_t ifindex, const char *address, const char *mask, int metric) {
    note("address " + std::to_string(ifindex) + " " + address + " " + mask + " " + std::to_string(metric));
    std::lock_guard<std::recursive_mutex> l(world().m);
    world().first_address = address;
    // The kernel's route to the new subnet, as the platform reports it.
    world().rows.push_back(RouteRow{ip(address) & ip(mask), ip(mask), ip(address), ifindex, metric});
    return 0;
}
inline int first_address(uint32_t, char *out, int capacity) {
    World &w = world();
    std::lock_guard<std::recursive_mutex> l(w.m);
    // The counter grows on every call, so with address_shows_after at 2 the first two calls fail
    // and the third succeeds. The call still fails while no address has been set.
    if (w.first_address_calls++ < w.address_shows_after) return -1;
    snprintf(out, size_t(capacity), "%s", w.first_address.c_str());
    return w.first_address.empty() ? -1 : 0;
}
inline int set_media(int on) {
    note(on ? "media on" : "media off");
    return 0;
}
inline int dns_set(const char *ifname, const char *server) {
    note(std::string("dns ") + ifname + " " + server);
    return 0;
}
inline int dns_revert(const char *ifname) {
    note(std::string("dns revert ") + ifname);
    return 0;
}

// Aggregate initialisation, so the order must follow the fields of RouteTableOps and AdapterOps;
// reset installs both tables.
inline const RouteTableOps TABLE = {read, add, del, command};
inline const AdapterOps ADAPTER = {set_mtu, set_address, first_address, set_media, dns_set, dns_revert};

// A fresh world and tunnel state: configured adapter 10.99.0.2/24 on TAP,
// next hop 10.99.0.1, LAN 192.168.10.1/24, the host's default via 10.1.0.1.
inline void reset() {
    World &w = world();
    {
        std::lock_guard<std::recursive_mutex> l(w.m);
        w.rows.clear();
        w.log.clear();
        w.unreadable = false;
        w.fail_add.clear();
        w.first_address.clear();
        w.address_shows_after = 0;
        w.first_address_calls = 0;
        w.rows.push_back(row("10.1.0.0", "255.255.255.0", "10.1.0.2", ETH, 0));
        w.rows.push_back(row("0.0.0.0", "0.0.0.0", "10.1.0.1", ETH, 0));
    }
    g_route_table = &TABLE;
    g_adapter_ops = &ADAPTER;
    // Clears the tunnel state first, so the fields filled below overlay a cleared state.
    tunnel_state_clear();
    routes_run_at = 0;
    TunnelState &t = g_tunnel;
    t.adapter_index = TAP;
    snprintf(t.connection_name, sizeof t.connection_name, "pelvo0");
    snprintf(t.address, sizeof t.address, "10.99.0.2");
    snprintf(t.netmask, sizeof t.netmask, "255.255.255.0");
    snprintf(t.next_hop, sizeof t.next_hop, "10.99.0.1");
    snprintf(t.lan_address, sizeof t.lan_address, "192.168.10.1");
    snprintf(t.lan_netmask, sizeof t.lan_netmask, "255.255.255.0");
    snprintf(t.server_address, sizeof t.server_address, "198.18.0.1");
    snprintf(t.peer_address, sizeof t.peer_address, "198.18.0.12");
    t.mtu = 1400;
}

// The adapter's own route, as the platform reports it once the address is set.
inline void adapter_route(int metric = 50) {
    // The default metric 50 matches the stale adapter row used in the adapter tests.
    std::lock_guard<std::recursive_mutex> l(world().m);
    world().rows.push_back(row("10.99.0.0", "255.255.255.0", "10.99.0.2", TAP, metric));
}

// Returns the log so far and empties it, so each check sees only the steps taken since the last
// take.
inline std::vector<std::string> log_take() {
    std::lock_guard<std::recursive_mutex> l(world().m);
    auto out = world().log;
    world().log.clear();
    return out;
}

// The text of every row, sorted so that checks do not depend on insertion order.
inline std::vector<std::string> rows_text() {
    std::lock_guard<std::recursive_mutex> l(world().m);
    std::vector<std::string> out;
    for (const RouteRow &r : world().rows) out.push_back(row_text(r));
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace fake
