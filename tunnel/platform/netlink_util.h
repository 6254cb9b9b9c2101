// A connected rtnetlink socket for one synchronous operation.
#pragma once

#include <netlink/netlink.h>
#include <netlink/socket.h>

inline nl_sock *netlink_open() {
    nl_sock *sock = nl_socket_alloc();
    if (!sock) return nullptr;
    if (nl_connect(sock, NETLINK_ROUTE) < 0) {
        nl_socket_free(sock);
        return nullptr;
    }
    return sock;
}

inline void netlink_close(nl_sock *sock) {
    if (sock) nl_socket_free(sock);
}
