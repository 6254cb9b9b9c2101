// The IPv4 route table (main table) through rtnetlink, reported and changed
// in the shape the route rules expect:
// - an on-link route (no gateway, such as the kernel's route to the
//   adapter's own subnet) reports its preferred source address as next hop,
//   the way the tunnel address shows as next hop of the adapter's own route;
// - the tunnel address is added with a positive prefix-route metric (see
//   address_netlink.cpp), so the adapter's own route has a metric above 0;
// - rows come sorted by destination, mask, metric and interface.
// Deleting a row deletes the kernel route it was read from. Default routes
// deleted here are kept, so that "route add" of the default route through
// the same gateway puts the original back with every attribute it had.
#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <linux/rtnetlink.h>
#include <mutex>
#include <netlink/route/route.h>
#include <sys/socket.h>

#include "../state.h"
#include "netlink_util.h"
#include "platform.h"

namespace {

constexpr int STASH_MAX = 8;
std::mutex g_stash_lock;
rtnl_route *g_stash[STASH_MAX];

uint32_t mask_of(int prefix) {
    if (prefix <= 0) return 0;
    if (prefix >= 32) return 0xFFFFFFFFu;
    return htonl(~((1u << (32 - prefix)) - 1));
}

uint32_t addr_u32(nl_addr *a) {
    if (!a || nl_addr_get_len(a) != 4) return 0;
    uint32_t v;
    memcpy(&v, nl_addr_get_binary_addr(a), 4);
    return v;
}

// Maps one kernel route to a row; false for routes the rules never see.
bool to_row(rtnl_route *r, RouteRow *row) {
    if (rtnl_route_get_family(r) != AF_INET || rtnl_route_get_table(r) != RT_TABLE_MAIN ||
        rtnl_route_get_type(r) != RTN_UNICAST || rtnl_route_get_nnexthops(r) < 1)
        return false;
    nl_addr *dst = rtnl_route_get_dst(r);
    rtnl_nexthop *nh = rtnl_route_nexthop_n(r, 0);
    row->dest = addr_u32(dst);
    row->mask = mask_of(dst ? int(nl_addr_get_prefixlen(dst)) : 0);
    row->next_hop = addr_u32(rtnl_route_nh_get_gateway(nh));
    if (row->next_hop == 0) row->next_hop = addr_u32(rtnl_route_get_pref_src(r));
    row->ifindex = uint32_t(rtnl_route_nh_get_ifindex(nh));
    row->metric = int(rtnl_route_get_priority(r));
    return true;
}

bool same_row(const RouteRow &a, const RouteRow &b) {
    return a.dest == b.dest && a.mask == b.mask && a.next_hop == b.next_hop && a.ifindex == b.ifindex &&
           a.metric == b.metric;
}

bool row_less(const RouteRow &a, const RouteRow &b) {
    if (a.dest != b.dest) return ntohl(a.dest) < ntohl(b.dest);
    if (a.mask != b.mask) return ntohl(a.mask) < ntohl(b.mask);
    if (a.metric != b.metric) return a.metric < b.metric;
    return a.ifindex < b.ifindex;
}

nl_addr *prefix_addr(uint32_t dest, uint32_t mask) {
    nl_addr *a = nl_addr_build(AF_INET, &dest, 4);
    if (a) nl_addr_set_prefixlen(a, __builtin_popcount(mask));
    return a;
}

int netlink_read(RouteRow *rows, int capacity) {
    nl_sock *sock = netlink_open();
    if (!sock) return -1;
    nl_cache *cache = nullptr;
    if (rtnl_route_alloc_cache(sock, AF_INET, 0, &cache) < 0) {
        netlink_close(sock);
        return -1;
    }
    int total = 0;
    for (nl_object *o = nl_cache_get_first(cache); o; o = nl_cache_get_next(o)) {
        RouteRow row;
        if (!to_row(reinterpret_cast<rtnl_route *>(o), &row)) continue;
        if (rows && total < capacity) rows[total] = row;
        total++;
    }
    nl_cache_free(cache);
    netlink_close(sock);
    if (rows && total <= capacity) std::sort(rows, rows + total, row_less);
    return total;
}

void stash_default(rtnl_route *r) {
    std::lock_guard<std::mutex> lock(g_stash_lock);
    for (rtnl_route *&slot : g_stash) {
        if (!slot) {
            nl_object_get(reinterpret_cast<nl_object *>(r));
            slot = r;
            return;
        }
    }
}

// A kept default route through `gateway`, taken out of the stash; null if none.
rtnl_route *unstash_default(uint32_t gateway) {
    std::lock_guard<std::mutex> lock(g_stash_lock);
    for (rtnl_route *&slot : g_stash) {
        if (!slot) continue;
        RouteRow row;
        if (to_row(slot, &row) && row.dest == 0 && row.mask == 0 &&
            addr_u32(rtnl_route_nh_get_gateway(rtnl_route_nexthop_n(slot, 0))) == gateway) {
            rtnl_route *r = slot;
            slot = nullptr;
            return r;
        }
    }
    return nullptr;
}

int netlink_del(const RouteRow *want) {
    if (!want) return -1;
    nl_sock *sock = netlink_open();
    if (!sock) return -1;
    nl_cache *cache = nullptr;
    if (rtnl_route_alloc_cache(sock, AF_INET, 0, &cache) < 0) {
        netlink_close(sock);
        return -1;
    }
    int result = -1;
    for (nl_object *o = nl_cache_get_first(cache); o; o = nl_cache_get_next(o)) {
        rtnl_route *r = reinterpret_cast<rtnl_route *>(o);
        RouteRow row;
        if (!to_row(r, &row) || !same_row(row, *want)) continue;
        if (rtnl_route_delete(sock, r, 0) == 0) {
            result = 0;
            if (row.dest == 0 && row.mask == 0) stash_default(r);
        }
        break;
    }
    nl_cache_free(cache);
    netlink_close(sock);
    return result;
}

// Adds dest/mask through gateway (0: on-link) on ifindex (0: the kernel
// picks the interface that reaches the gateway).
int add_route(uint32_t dest, uint32_t mask, uint32_t gateway, uint32_t pref_src, uint32_t ifindex, int metric,
              uint8_t protocol, int flags) {
    nl_sock *sock = netlink_open();
    if (!sock) return -1;
    rtnl_route *r = rtnl_route_alloc();
    nl_addr *dst = prefix_addr(dest, mask);
    rtnl_route_set_family(r, AF_INET);
    rtnl_route_set_dst(r, dst);
    rtnl_route_set_table(r, RT_TABLE_MAIN);
    rtnl_route_set_protocol(r, protocol);
    rtnl_route_set_type(r, RTN_UNICAST);
    rtnl_route_set_scope(r, gateway ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK);
    if (metric > 0) rtnl_route_set_priority(r, uint32_t(metric));
    nl_addr *src = nullptr;
    if (pref_src) {
        src = nl_addr_build(AF_INET, &pref_src, 4);
        rtnl_route_set_pref_src(r, src);
    }
    rtnl_nexthop *nh = rtnl_route_nh_alloc();
    if (ifindex) rtnl_route_nh_set_ifindex(nh, int(ifindex));
    nl_addr *gw = nullptr;
    if (gateway) {
        gw = nl_addr_build(AF_INET, &gateway, 4);
        rtnl_route_nh_set_gateway(nh, gw);
    }
    rtnl_route_add_nexthop(r, nh);
    int result = rtnl_route_add(sock, r, flags) < 0 ? -1 : 0;
    if (gw) nl_addr_put(gw);
    if (src) nl_addr_put(src);
    nl_addr_put(dst);
    rtnl_route_put(r);
    netlink_close(sock);
    return result;
}

int netlink_add(const RouteRow *row) {
    if (!row || row->ifindex == 0) return -1;
    if (add_route(row->dest, row->mask, row->next_hop, 0, row->ifindex, row->metric, RTPROT_STATIC, NLM_F_CREATE | NLM_F_EXCL) == 0) return 0;
    // A next hop that is the adapter's own address stands for an on-link route
    // (the way such routes are reported).
    if (row->next_hop == 0) return -1;
    return add_route(row->dest, row->mask, 0, row->next_hop, row->ifindex, row->metric, RTPROT_STATIC, NLM_F_CREATE | NLM_F_EXCL);
}

int netlink_command(const char *dest, const char *mask, const char *gateway, int metric) {
    in_addr d, m, g;
    if (!dest || !mask || !gateway || inet_pton(AF_INET, dest, &d) != 1 || inet_pton(AF_INET, mask, &m) != 1 ||
        inet_pton(AF_INET, gateway, &g) != 1 || g.s_addr == 0)
        return -1;
    if (d.s_addr == 0 && m.s_addr == 0) {
        rtnl_route *kept = unstash_default(g.s_addr);
        if (kept) {
            nl_sock *sock = netlink_open();
            int r = sock ? rtnl_route_add(sock, kept, NLM_F_CREATE | NLM_F_EXCL) : -1;
            netlink_close(sock);
            rtnl_route_put(kept);
            if (r == 0) return 0;
        }
    }
    // Like "route add", a second route to the same destination through another
    // gateway is allowed: the default route is switched by adding the new one
    // before the old ones are dropped.
    return add_route(d.s_addr & m.s_addr, m.s_addr, g.s_addr, 0, 0, metric, RTPROT_BOOT, NLM_F_CREATE | NLM_F_APPEND);
}

}  // namespace

const RouteTableOps NETLINK_ROUTE_TABLE = {netlink_read, netlink_add, netlink_del, netlink_command};
