// The Linux operation tables the tunnel uses unless a test swaps them.
#include "../tap.h"
#include "platform.h"

const AdapterOps LINUX_ADAPTER = {
    netlink_set_mtu, netlink_set_address, netlink_first_address, tap_set_media, dns_set, dns_revert,
};

const RouteTableOps *g_route_table = &NETLINK_ROUTE_TABLE;
const AdapterOps *g_adapter_ops = &LINUX_ADAPTER;
