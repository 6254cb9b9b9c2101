/*
 * Table-driven checks of the address helpers: IPv4 literal recognition, sockaddr-to-text
 * conversion with its IPv6 shortening, name resolution and text-to-binary parsing, the host's own
 * address list, and host:port splitting. Each test stands alone and touches no engine state;
 * ResolveAndConvert reuses one sockaddr_in across calls, which is how it sees the clearing on
 * failure.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>

#include "net.h"
#include "runtime.h"

// Valid means four dotted parts of at most 255 whose first part is not 0; a trailing :port is
// accepted and null gives 0.
TEST(Net, IsIpv4Text) {
    struct Case {
        const char *text;
        int want;
    } cases[] = {{"1.2.3.4", 1},       {"0.1.2.3", 0},   {"255.255.255.255", 1}, {"1.2.3", 0},
                 {"1.2.3.4:8888", 1}, {"256.1.1.1", 0}, {"1.2.3.256", 0},       {"host", 0}, {nullptr, 0}};
    for (auto c : cases) EXPECT_EQ(is_ipv4_text(c.text), c.want) << (c.text ? c.text : "null");
}

// The cases show the shortening rule: the first longest run of three or more zero groups becomes
// ::, while two separate runs of two, as in 2001:db8:0:0:1:0:0:1, stay written out.
TEST(Net, Ipv6TextRule) {
    struct Case {
        const char *in, *want;
    } cases[] = {
        {"::", "::"},
        {"fe80::1", "fe80::1"},
        {"::1", "::1"},
        {"1::", "1::"},
        {"2001:db8::1:0:0:1", "2001:db8:0:0:1:0:0:1"},
        {"1:0:0:0:2::", "1::2:0:0:0"},
        {"2001:db8::5", "2001:db8::5"},
        {"1:2:3:4:5:0:0:0", "1:2:3:4:5::"},
    };
    for (auto c : cases) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(4000);
        ASSERT_EQ(inet_pton(AF_INET6, c.in, &a.sin6_addr), 1);
        char out[40] = "unchanged";
        uint16_t port = 0;
        addr_to_text(reinterpret_cast<sockaddr *>(&a), sizeof a, out, sizeof out, &port);
        EXPECT_STREQ(out, c.want);
        EXPECT_EQ(port, 4000);
        // A 39-byte buffer is refused even for the short text ::, so the check is on the buffer
        // size, one below the 40 the longest IPv6 text needs, and the buffer is left untouched.
        char small[39] = "keep";
        addr_to_text(reinterpret_cast<sockaddr *>(&a), sizeof a, small, sizeof small, nullptr);
        EXPECT_STREQ(small, "keep");
    }
}

TEST(Net, ResolveAndConvert) {
    sockaddr_in a;
    ASSERT_EQ(resolve_v4("10.1.2.3", 8888, &a), 1);
    char t[16];
    uint16_t port;
    addr_to_text(reinterpret_cast<sockaddr *>(&a), sizeof a, t, sizeof t, &port);
    EXPECT_STREQ(t, "10.1.2.3");
    EXPECT_EQ(port, 8888);
    EXPECT_EQ(resolve_v4("localhost", 1, &a), 1);
    EXPECT_EQ(resolve_v4("no-such-host.invalid", 1, &a), 0);
    EXPECT_EQ(a.sin_family, 0);  // cleared on failure
    sockaddr_in6 b;
    EXPECT_EQ(resolve_nat64("not-a-literal", 1, &b), 0);
    uint8_t raw[16];
    EXPECT_EQ(addr_from_text(AF_INET, "1.2.3.4", raw), 1);
    EXPECT_EQ(addr_from_text(AF_INET, "1.2.3", raw), 0);
    EXPECT_EQ(addr_from_text(AF_INET6, "fe80::1", raw), 1);
    EXPECT_EQ(addr_from_text(AF_INET6, nullptr, raw), 0);
    EXPECT_EQ(addr_from_text(AF_UNIX, "x", raw), -1);
    char net[16];
    network_address("192.168.10.77", "255.255.255.0", net, sizeof net);
    EXPECT_STREQ(net, "192.168.10.0");
}

// local_addresses writes a comma-separated list and returns its count; loopback, 169.254 and fe80
// addresses are left out, and is_local_address matches only the first 20 entries.
TEST(Net, LocalAddressesExclusionsAndCapacity) {
    char list[1024];
    int n = local_addresses(list, sizeof list);
    char copy[1024];
    strcpy(copy, list);
    char *f[64];
    int m = n ? split_fields(copy, f, 64, ',') : 0;
    EXPECT_EQ(m, n);
    for (int i = 0; i < m; ++i) {
        EXPECT_STRNE(f[i], "127.0.0.1");
        EXPECT_NE(strncmp(f[i], "169.254", 7), 0);
        EXPECT_NE(strncmp(f[i], "fe80", 4), 0);
        EXPECT_EQ(is_local_address(f[i]), i < 20 ? 1 : 0);
    }
    EXPECT_EQ(is_local_address("127.0.0.1"), 0);
    EXPECT_EQ(is_local_address(""), 0);
    char small[12];
    // A 12-byte buffer holds fewer entries but stays terminated.
    int k = local_addresses(small, sizeof small);
    EXPECT_LE(k, n);
    EXPECT_LT(strlen(small), sizeof small);
}

// Without a port the default 8888 applies; brackets mark an IPv6 host and a bare IPv6 text is
// taken whole; port 0, above 65535 or not all digits, an empty host, an unclosed bracket or empty
// text give -1.
TEST(Net, HostPortSplit) {
    struct Case {
        const char *text;
        int result;
        const char *host;
        uint16_t port;
    } cases[] = {
        {"example.org", 0, "example.org", 8888}, {"example.org:9000", 0, "example.org", 9000},
        {"10.0.0.1:1", 0, "10.0.0.1", 1},        {"[2001:db8::1]:53", 0, "2001:db8::1", 53},
        {"2001:db8::1", 0, "2001:db8::1", 8888}, {"[::1]", 0, "::1", 8888},
        {"host:0", -1, "", 0},                   {"host:70000", -1, "", 0},
        {"host:12x", -1, "", 0},                 {":80", -1, "", 0},
        {"[::1", -1, "", 0},                     {"", -1, "", 0},
    };
    for (auto c : cases) {
        char host[64] = {};
        uint16_t port = 0;
        EXPECT_EQ(host_port_split(c.text, host, sizeof host, &port, 8888), c.result) << c.text;
        if (c.result == 0) {
            EXPECT_STREQ(host, c.host) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
    char tiny[4];
    uint16_t port;
    // A host longer than the buffer also gives -1.
    EXPECT_EQ(host_port_split("longhost", tiny, sizeof tiny, &port, 1), -1);
}
