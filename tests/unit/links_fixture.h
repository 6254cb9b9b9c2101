// Shared fixture of the link unit tests: a g_engine that counts as alive
// without threads, links opened through p2p_open, and loopback test sockets
// that stand for the server and the far peer and capture what links send.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "engine.h"
#include "net.h"
#include "wire.h"

struct TestSock {
    int fd = -1;
    uint16_t port = 0;
    sockaddr_in addr{};

    explicit TestSock(uint16_t want = 0) {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(want);
        if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            close(fd);
            fd = -1;
            return;
        }
        socklen_t len = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~TestSock() {
        if (fd >= 0) close(fd);
    }
    TestSock(const TestSock &) = delete;
    TestSock &operator=(const TestSock &) = delete;

    const sockaddr *sa() const { return reinterpret_cast<const sockaddr *>(&addr); }

    // One datagram within `ms`; its length, or -1.
    int recv(uint8_t *buf, int capacity, int ms = 300, sockaddr_in *from = nullptr) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return -1;
        sockaddr_in src{};
        socklen_t len = sizeof src;
        ssize_t n = recvfrom(fd, buf, size_t(capacity), 0, reinterpret_cast<sockaddr *>(&src), &len);
        if (from) *from = src;
        return int(n);
    }
    // One control packet within `ms`: its type, or -1 (nothing or not a control packet).
    int recv_control(ControlPacket *pkt, int ms = 300, sockaddr_in *from = nullptr) {
        uint8_t buf[DATAGRAM_MAX];
        int n = recv(buf, sizeof buf, ms, from);
        if (n <= 0 || control_receive(buf, n, pkt) != 0) return -1;
        return pkt->header.type;
    }
    // Everything that arrives within `ms`, as control packets.
    std::vector<ControlPacket> drain(int ms = 100) {
        std::vector<ControlPacket> out;
        ControlPacket pkt;
        while (recv_control(&pkt, ms) >= 0) out.push_back(pkt);
        return out;
    }
};

inline sockaddr_in v4_addr(const char *text, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, text, &a.sin_addr);
    return a;
}

inline MicroTime micro_ago(uint32_t us) {
    MicroTime now;
    now_timeval(&now);
    uint64_t t = uint64_t(now.seconds) * 1000000u + now.micros - us;
    return MicroTime{uint32_t(t / 1000000u), uint32_t(t % 1000000u)};
}

// A SignalHeader of the given type and send time, as a handler receives it.
inline std::vector<uint8_t> header_bytes(uint16_t type, MicroTime sent, uint16_t payload_len = 0) {
    std::vector<uint8_t> h(SIGNAL_HEADER_LEN, 0);
    h[0] = SIGNAL_MAGIC;
    h[1] = 1;
    put_u16(h.data() + 2, type);
    put_u32(h.data() + 4, sent.seconds);
    put_u32(h.data() + 8, sent.micros);
    put_u32(h.data() + 12, 77);
    put_u16(h.data() + 16, payload_len);
    return h;
}

inline std::vector<std::string> fields_of(const char *text) {
    std::vector<std::string> out;
    std::string cur;
    for (const char *p = text; *p; ++p) {
        if (*p == '|') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += *p;
        }
    }
    out.push_back(cur);
    return out;
}

class LinksTest : public testing::Test {
protected:
    TestSock server;  // the rendezvous server in use

    void SetUp() override {
        engine_state_clear();
        text_copy(g_engine.identity, sizeof g_engine.identity, "me");
        g_engine.sock4 = udp_open4(0);
        g_engine.reg_state = REG_CLIENT_ONLY;
        MicroTime now;
        now_timeval(&now);
        g_engine.keepalive_acked_at = now;
        g_engine.keepalive_interval = 30;
        memcpy(&g_engine.server_addr, &server.addr, sizeof server.addr);
        g_engine.server_addr_len = sizeof server.addr;
    }
    void TearDown() override {
        links_free_all();
        int s = g_engine.sock4.exchange(0);
        udp_close(&s);
        engine_state_clear();
    }

    PeerLink *open_link(const char *peer = "peer") {
        int id = p2p_open(peer);
        EXPECT_GT(id, 0);
        return id > 0 ? link_find(uint32_t(id)) : nullptr;
    }
    // An established link whose path is the test socket.
    void make_up(PeerLink *link, const TestSock &far, int cls = 2) {
        link->confirmed = 1;
        link->peer_local_port = far.port;
        link->path_class = cls;
        text_copy(link->path_addr, sizeof link->path_addr, "127.0.0.1");
        text_copy(link->observed_addr, sizeof link->observed_addr, "127.0.0.1");
        link->path_port = far.port;
        link_set_path(link, &far.addr, sizeof far.addr, 0);
        link->state = LINK_UP;
    }
    // Where a link's sockets can be reached from a test socket.
    static sockaddr_in link_addr(const PeerLink *link) { return v4_addr("127.0.0.1", link->local_port); }
};
