// Address texts and resolution: IPv4/IPv6 literals and names, NAT64
// synthesis, the engine's fixed IPv6 text form, the host's own addresses, and
// sending a control packet to a host given as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

int is_ipv4_text(const char *text);
int resolve_v4(const char *host, uint16_t port, sockaddr_in *out);
int resolve_v6(const char *host, uint16_t port, sockaddr_in6 *out);
int resolve_nat64(const char *literal, uint16_t port, sockaddr_in6 *out);
// Writes the address text (when capacity >= 16 for IPv4, >= 40 for IPv6) and the port.
void addr_to_text(const sockaddr *addr, socklen_t len, char *out, size_t capacity, uint16_t *port);
int addr_from_text(int family, const char *text, void *out);
int local_addresses(char *out, size_t capacity);
int is_local_address(const char *text);
void network_address(const char *address, const char *mask, char *out, size_t capacity);

int signal_send_host4(int sock, const char *host, uint16_t port, uint16_t type, const char *text);
int signal_send_host6(int sock, const char *host, uint16_t port, uint16_t type, const char *text);
int signal_send_host64(int sock, const char *host, uint16_t port, uint16_t type, const char *text);

// Scan patterns of endpoint texts, with widths that keep them in a 100-byte buffer.
#define ENDPOINT_V6_SCAN "%99[0-9,a-f,:,.]-%hd"
#define ENDPOINT_V4_SCAN "%99[0-9,.]:%hd"

// "host", "host:port", "[ipv6]:port" or a bare IPv6 literal, as programs take
// a server on their command line. Returns 0, or -1 for an empty host or a bad port.
int host_port_split(const char *text, char *host, size_t capacity, uint16_t *port, uint16_t default_port);
