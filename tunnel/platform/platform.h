// The operating-system layer under the tunnel: the IPv4 route table, the
// adapter's address and MTU, and DNS. Each facility is a small table of
// operations so that the tunnel's rules can run against a fake in tests.
#pragma once

#include <cstddef>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

// One IPv4 route of the main table as the route rules see it. Addresses are
// in network byte order. An on-link route (no gateway) reports its preferred
// source address as next hop, and the tunnel address is added with a positive
// prefix-route metric, so the adapter's own route is found by its next hop.
struct RouteRow {
    uint32_t dest;
    uint32_t mask;
    uint32_t next_hop;
    uint32_t ifindex;
    int metric;
};

struct RouteTableOps {
    // Writes up to `capacity` rows sorted by destination, mask, metric and
    // interface; returns how many the table holds (may exceed capacity), or
    // negative when the table cannot be read.
    int (*read)(RouteRow *rows, int capacity);
    // Adds a route on row.ifindex through row.next_hop with row.metric; 0 created.
    int (*add)(const RouteRow *row);
    // Deletes the route the row was read from; 0 deleted.
    int (*del)(const RouteRow *row);
    // "route add dest mask gateway": the interface is the one that reaches the
    // gateway. Texts as given (may be invalid); 0 added.
    int (*command)(const char *dest, const char *mask, const char *gateway, int metric);
};

struct AdapterOps {
    int (*set_mtu)(uint32_t ifindex, int mtu);
    // Replaces the interface's IPv4 addresses by address/mask; its prefix route gets `metric`.
    int (*set_address)(uint32_t ifindex, const char *address, const char *mask, int metric);
    // First IPv4 address of the interface as dotted text; 0 found, negative none.
    int (*first_address)(uint32_t ifindex, char *out, int capacity);
    int (*set_media)(int connected);
    // DNS server for the interface; revert puts the host's resolver state back.
    int (*dns_set)(const char *ifname, const char *server);
    int (*dns_revert)(const char *ifname);
};

// A copy of the whole route table, read through g_route_table.
struct RouteSnapshot {
    RouteRow *rows = nullptr;
    int count = 0;
    ~RouteSnapshot() { free(rows); }
};
// 0, or -1 when the table cannot be read.
int route_snapshot_read(RouteSnapshot *s);

extern const RouteTableOps NETLINK_ROUTE_TABLE;
extern const AdapterOps LINUX_ADAPTER;

// The tables in use (the Linux ones unless a test swaps them).
extern const RouteTableOps *g_route_table;
extern const AdapterOps *g_adapter_ops;

// Metric of the prefix route of the tunnel address: positive, so the route
// rules take it as the adapter's metric.
constexpr int ADAPTER_PREFIX_METRIC = 50;

// Platform pieces used by the Linux tables.
int netlink_set_mtu(uint32_t ifindex, int mtu);
int netlink_set_address(uint32_t ifindex, const char *address, const char *mask, int metric);
int netlink_first_address(uint32_t ifindex, char *out, int capacity);
int netlink_set_link_up(uint32_t ifindex);
int dns_set(const char *ifname, const char *server);
int dns_revert(const char *ifname);
// Where the resolver file is (a test may point it elsewhere); default /etc/resolv.conf.
void dns_set_resolv_path(const char *path);
// Crash restore of the file way: puts the kept bytes back into the resolver
// file if it is still the file they came from (device and inode) and holds
// something else. 0 done or nothing to do, -1 the write failed.
int dns_restore_file(const char *saved, size_t len, uint64_t dev, uint64_t ino);
// Crash restore of a link's DNS handed to systemd-resolved or resolvconf
// (way as the host record names it); 0 reverted.
int dns_restore_link(int way, const char *ifname);
// Reads at most `capacity` bytes of an open file. 0 with *len set; -2 when
// the file is longer than the capacity.
int fd_read_bounded(int fd, char *out, size_t capacity, size_t *len);
// Runs a program with arguments (no shell) and waits; stdin_text may be null.
// Returns its exit status, or -1 when it could not run.
int platform_run(const char *const argv[], const char *stdin_text);
