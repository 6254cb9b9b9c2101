// Address texts and resolution. The IPv6 text form is the engine's own (only
// the first run of three or more zero groups is compressed), because texts made
// here are compared with texts made here.
#include "net.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>

#include "runtime.h"
#include "wire.h"

int is_ipv4_text(const char *text) {
    if (!text) return 0;
    int a, b, c, d;
    if (sscanf(text, "%d.%d.%d.%d", &a, &b, &c, &d) != 4) return 0;
    if (a < 1 || a > 255) return 0;
    for (int v : {b, c, d})
        if (v < 0 || v > 255) return 0;
    return 1;
}

// Literals take the inet_addr path. Other names go through getaddrinfo, limited to IPv4 datagram
// addresses. The lookup passes no service, so the port is set afterwards. `out` is zeroed first,
// so a failure (return 0) leaves an all-zero address.
int resolve_v4(const char *host, uint16_t port, sockaddr_in *out) {
    memset(out, 0, sizeof *out);
    if (!host) return 0;
    if (is_ipv4_text(host)) {
        in_addr_t a = inet_addr(host);
        if (a != INADDR_NONE) {
            out->sin_family = AF_INET;
            out->sin_port = htons(port);
            out->sin_addr.s_addr = a;
            return 1;
        }
    }
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return 0;
    memcpy(out, res->ai_addr, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = htons(port);
    freeaddrinfo(res);
    return 1;
}

// Same shape as resolve_v4 but IPv6 only, with no literal fast path: getaddrinfo parses literals
// and names alike.
int resolve_v6(const char *host, uint16_t port, sockaddr_in6 *out) {
    memset(out, 0, sizeof *out);
    if (!host) return 0;
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_DGRAM;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return 0;
    memcpy(out, res->ai_addr, sizeof *out);
    out->sin6_family = AF_INET6;
    out->sin6_port = htons(port);
    freeaddrinfo(res);
    return 1;
}

int resolve_nat64(const char *literal, uint16_t port, sockaddr_in6 *out) {
    if (!is_ipv4_text(literal)) return 0;
    if (!resolve_v6("ipv4only.arpa", port, out)) return 0;
    in_addr v4{};
    v4.s_addr = inet_addr(literal);
    memcpy(&out->sin6_addr.s6_addr[12], &v4.s_addr, 4);
    return 1;
}

// Builds eight big-endian groups from byte pairs. A run is compressed only when it is the first
// one and at least three zero groups long. 2001:db8:0:0:0:0:0:1 becomes "2001:db8::1", all zeros
// becomes "::", and a pair of zeros stays "0:0". The longest output is 39 characters plus the
// terminator.
static void ipv6_text(const uint8_t *a, char *out) {
    uint16_t g[8];
    for (int i = 0; i < 8; ++i) g[i] = uint16_t(a[2 * i] << 8 | a[2 * i + 1]);
    char *p = out;
    bool compressed = false;
    for (int i = 0; i < 8; ++i) {
        if (!compressed && i <= 5 && g[i] == 0 && g[i + 1] == 0 && g[i + 2] == 0) {
            if (i == 0) *p++ = ':';
            *p++ = ':';
            // Skips the three zeros already checked; the loop below swallows the rest of the run,
            // and the for-loop's increment is not applied on a break.
            i += 3;
            while (i < 8 && g[i] == 0) ++i;
            compressed = true;
            if (i >= 8) break;
        }
        p += sprintf(p, "%x", g[i]);
        if (i != 7) *p++ = ':';
    }
    *p = 0;
}

// Family and length must agree, otherwise nothing is written. The capacity floors of 16 and 40 are
// the longest dotted quad and the longest IPv6 text, each with its terminator.
void addr_to_text(const sockaddr *addr, socklen_t len, char *out, size_t capacity, uint16_t *port) {
    if (!addr) return;
    if (addr->sa_family == AF_INET && len >= socklen_t(sizeof(sockaddr_in))) {
        const auto *a = reinterpret_cast<const sockaddr_in *>(addr);
        if (port) *port = ntohs(a->sin_port);
        if (out && capacity >= 16) {
            const auto *b = reinterpret_cast<const uint8_t *>(&a->sin_addr);
            text_format(out, capacity, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        }
    } else if (addr->sa_family == AF_INET6 && len >= socklen_t(sizeof(sockaddr_in6))) {
        const auto *a = reinterpret_cast<const sockaddr_in6 *>(addr);
        if (port) *port = ntohs(a->sin6_port);
        if (out && capacity >= 40) ipv6_text(a->sin6_addr.s6_addr, out);
    }
}

// Returns -1 for a family other than IPv4 or IPv6 or a parse error, 0 for null or unparsable text,
// and 1 on success. Text past 127 characters is cut off before parsing.
int addr_from_text(int family, const char *text, void *out) {
    if (family != AF_INET && family != AF_INET6) return -1;
    if (!text) return 0;
    char copy[128];
    text_copy(copy, sizeof copy, text);
    int r = inet_pton(family, copy, out);
    return r == 1 ? 1 : (r == 0 ? 0 : -1);
}

// The host's own addresses through getifaddrs: interfaces that are up and not
// loopback, IPv4 first, then IPv6, each in interface order.
int local_addresses(char *out, size_t capacity) {
    if (!out || capacity == 0) return 0;
    memset(out, 0, capacity);
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return 0;
    int count = 0;
    // Two passes over the same list put every IPv4 address before any IPv6 one.
    for (int family : {AF_INET, AF_INET6}) {
        for (ifaddrs *i = list; i; i = i->ifa_next) {
            if (!i->ifa_addr || i->ifa_addr->sa_family != family) continue;
            if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
            char text[64] = {};
            addr_to_text(i->ifa_addr, family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6), text, sizeof text,
                         nullptr);
            if (!text[0]) continue;
            // Drops the loopback text and link-local prefixes, which a peer elsewhere could not
            // reach.
            if (family == AF_INET && (!strcmp(text, "127.0.0.1") || !strncmp(text, "169.254", 7))) continue;
            if (family == AF_INET6 && !strncmp(text, "fe80", 4)) continue;
            size_t used = strlen(out);
            // Stops at the first address that no longer fits with its separator and terminator, so
            // later ones are not listed.
            if (used + strlen(text) + 1 >= capacity) break;
            if (count > 0) strcat(out, ",");
            strcat(out, text);
            ++count;
        }
    }
    freeifaddrs(list);
    return count;
}

int is_local_address(const char *text) {
    if (!text) return 0;
    char list[1024];
    if (local_addresses(list, sizeof list) == 0) return 0;
    char *fields[20];
    // At most 20 fields are split out of the comma-joined list from local_addresses.
    int n = split_fields(list, fields, 20, ',');
    for (int i = 0; i < n; ++i) {
        // The twentieth field holds the rest of the list; compare only up to its first comma.
        char *comma = strchr(fields[i], ',');
        if (comma) *comma = 0;
        if (!strcmp(fields[i], text)) return 1;
    }
    return 0;
}

void network_address(const char *address, const char *mask, char *out, size_t capacity) {
    in_addr a{}, m{};
    a.s_addr = address ? inet_addr(address) : 0;
    m.s_addr = mask ? inet_addr(mask) : 0;
    in_addr n{a.s_addr & m.s_addr};
    char text[16];
    const auto *b = reinterpret_cast<const uint8_t *>(&n.s_addr);
    snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    text_format(out, capacity, "%s", text);
}

int signal_send_host4(int sock, const char *host, uint16_t port, uint16_t type, const char *text) {
    sockaddr_in a;
    if (!resolve_v4(host, port, &a)) return -1;
    return signal_send(sock, reinterpret_cast<sockaddr *>(&a), sizeof a, type, text);
}

int signal_send_host6(int sock, const char *host, uint16_t port, uint16_t type, const char *text) {
    sockaddr_in6 a;
    if (!resolve_v6(host, port, &a)) return -1;
    return signal_send(sock, reinterpret_cast<sockaddr *>(&a), sizeof a, type, text);
}

int signal_send_host64(int sock, const char *host, uint16_t port, uint16_t type, const char *text) {
    sockaddr_in6 a;
    // Plain IPv6 resolution is tried first. For an IPv4 literal that fails it, a NAT64 address is
    // synthesized; -1 only when both fail.
    if (!resolve_v6(host, port, &a) && !resolve_nat64(host, port, &a)) return -1;
    return signal_send(sock, reinterpret_cast<sockaddr *>(&a), sizeof a, type, text);
}

// "example.org:9000" gives port 9000. "::1" has several colons, so it is all host and keeps the
// default port. "[::1]:53" gives host "::1" and port 53. Any text after "]" other than ":port" is
// rejected.
int host_port_split(const char *text, char *host, size_t capacity, uint16_t *port, uint16_t default_port) {
    if (!text || !host || capacity == 0) return -1;
    *port = default_port;
    const char *end = text + strlen(text), *port_text = nullptr;
    const char *start = text;
    if (*text == '[') {
        const char *close = strchr(text, ']');
        if (!close) return -1;
        start = text + 1;
        end = close;
        if (close[1] == ':') port_text = close + 2;
        else if (close[1]) return -1;
    } else {
        const char *colon = strchr(text, ':');
        if (colon && !strchr(colon + 1, ':')) {  // one colon: host:port; more: a bare IPv6 literal
            end = colon;
            port_text = colon + 1;
        }
    }
    size_t n = size_t(end - start);
    if (n == 0 || n >= capacity) return -1;
    memcpy(host, start, n);
    host[n] = 0;
    if (port_text) {
        char *stop = nullptr;
        long p = strtol(port_text, &stop, 10);
        // The port text must be non-empty, all decimal digits and within 1..65535. On rejection
        // *port may already hold the default.
        if (!*port_text || *stop || p <= 0 || p > 65535) return -1;
        *port = uint16_t(p);
    }
    return 0;
}
