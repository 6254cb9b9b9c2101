// The adapter's IPv4 address, MTU and administrative state through rtnetlink,
// each call synchronous (it returns once the kernel has acknowledged).
// The address is added with a positive metric for its prefix route, so that
// the route rules find the adapter's own route and its metric.
#include <arpa/inet.h>
#include <cstring>
#include <linux/if_addr.h>
#include <net/if.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <sys/socket.h>

#include "../state.h"
#include "netlink_util.h"
#include "platform.h"

namespace {

// Fetches the current link from the kernel and builds a change object that carries only the MTU
// and/or IFF_UP. rtnl_link_change then applies just those fields. Both link objects and the socket
// are released on every path after the fetch.
int change_link(uint32_t ifindex, int mtu, bool up) {
    nl_sock *sock = netlink_open();
    if (!sock) return -1;
    rtnl_link *link = nullptr;
    int r = rtnl_link_get_kernel(sock, int(ifindex), nullptr, &link);
    if (r < 0) {
        netlink_close(sock);
        return -1;
    }
    rtnl_link *change = rtnl_link_alloc();
    // An mtu of 0 leaves the MTU as it is, which is why netlink_set_link_up passes 0.
    if (mtu > 0) rtnl_link_set_mtu(change, unsigned(mtu));
    if (up) rtnl_link_set_flags(change, IFF_UP);
    r = rtnl_link_change(sock, link, change, 0);
    rtnl_link_put(change);
    rtnl_link_put(link);
    netlink_close(sock);
    return r < 0 ? -1 : 0;
}

int prefix_of(const char *mask) {
    in_addr m;
    if (inet_pton(AF_INET, mask, &m) != 1) return -1;
    return __builtin_popcount(m.s_addr);
}

}  // namespace

int netlink_set_mtu(uint32_t ifindex, int mtu) {
    // Index 0 names no interface, and a non-positive MTU is refused before any socket is opened.
    if (ifindex == 0 || mtu <= 0) return -1;
    return change_link(ifindex, mtu, false);
}

int netlink_set_link_up(uint32_t ifindex) {
    if (ifindex == 0) return -1;
    return change_link(ifindex, 0, true);
}

int netlink_set_address(uint32_t ifindex, const char *address, const char *mask, int metric) {
    in_addr a;
    int prefix = mask ? prefix_of(mask) : -1;
    // A null or unparsable mask leaves prefix at -1, so the call fails here before touching the
    // interface.
    if (ifindex == 0 || !address || inet_pton(AF_INET, address, &a) != 1 || prefix < 0) return -1;
    nl_sock *sock = netlink_open();
    if (!sock) return -1;
    // A static address replaces what the interface had.
    nl_cache *cache = nullptr;
    // When the address cache cannot be loaded, the old addresses stay and the add still goes ahead
    // with NLM_F_REPLACE.
    if (rtnl_addr_alloc_cache(sock, &cache) == 0) {
        for (nl_object *o = nl_cache_get_first(cache); o; o = nl_cache_get_next(o)) {
            rtnl_addr *old = reinterpret_cast<rtnl_addr *>(o);
            // Every IPv4 address on this index is deleted; addresses of other families and other
            // interfaces are untouched.
            if (rtnl_addr_get_ifindex(old) == int(ifindex) && rtnl_addr_get_family(old) == AF_INET)
                rtnl_addr_delete(sock, old, 0);
        }
        nl_cache_free(cache);
    }
    rtnl_addr *addr = rtnl_addr_alloc();
    nl_addr *local = nl_addr_build(AF_INET, &a, sizeof a);
    rtnl_addr_set_ifindex(addr, int(ifindex));
    rtnl_addr_set_family(addr, AF_INET);
    rtnl_addr_set_local(addr, local);
    rtnl_addr_set_prefixlen(addr, prefix);
    nl_msg *msg = nullptr;
    int r = rtnl_addr_build_add_request(addr, NLM_F_CREATE | NLM_F_REPLACE, &msg);
    // IFA_RT_PRIORITY sets the metric of the prefix route the kernel creates for this address; a
    // metric of 0 or less omits it and leaves the kernel default.
    if (r == 0 && metric > 0) r = nla_put_u32(msg, IFA_RT_PRIORITY, uint32_t(metric));
    if (r == 0) r = nl_send_auto(sock, msg);
    // nl_send_auto returns the bytes sent, hence the >= 0 test. Waiting for the ack makes the call
    // return only after the kernel has answered.
    if (r >= 0) r = nl_wait_for_ack(sock);
    if (msg) nlmsg_free(msg);
    nl_addr_put(local);
    rtnl_addr_put(addr);
    netlink_close(sock);
    return r < 0 ? -1 : 0;
}

// Writes the first IPv4 local address found on ifindex as dotted text. It returns 0 when found and
// -1 otherwise; out is emptied first, so a failure leaves an empty string.
int netlink_first_address(uint32_t ifindex, char *out, int capacity) {
    if (!out || capacity <= 0) return -1;
    out[0] = 0;
    nl_sock *sock = netlink_open();
    if (!sock) return -1;
    nl_cache *cache = nullptr;
    int found = -1;
    if (rtnl_addr_alloc_cache(sock, &cache) == 0) {
        for (nl_object *o = nl_cache_get_first(cache); o && found < 0; o = nl_cache_get_next(o)) {
            rtnl_addr *a = reinterpret_cast<rtnl_addr *>(o);
            if (rtnl_addr_get_ifindex(a) != int(ifindex) || rtnl_addr_get_family(a) != AF_INET) continue;
            nl_addr *local = rtnl_addr_get_local(a);
            // Entries with no local address, or one that is not 4 bytes long, are passed over.
            if (!local || nl_addr_get_len(local) != 4) continue;
            char text[INET_ADDRSTRLEN];
            if (inet_ntop(AF_INET, nl_addr_get_binary_addr(local), text, sizeof text)) {
                text_copy(out, size_t(capacity), text);
                found = 0;
            }
        }
        nl_cache_free(cache);
    }
    netlink_close(sock);
    return found;
}
