// A scripted rendezvous service and a scripted far peer on loopback, for the
// link failure tests. The service answers the client-only conversation
// (server list, probe, keep-alive) so that the engine in this process counts
// itself alive, and answers each link request as the script for the requested
// peer name says. The far peer answers probes and keep-alives like an engine
// until it is told to fall silent or to close.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "engine.h"
#include "net.h"
#include "p2p.h"
#include "wire.h"

struct UdpLoop {
    int fd = -1;
    uint16_t port = 0;
    std::atomic<bool> stop{false};
    std::thread thread;

    UdpLoop() {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    virtual ~UdpLoop() { halt(); }
    void halt() {
        stop = true;
        if (thread.joinable()) thread.join();
        if (fd >= 0) close(fd);
        fd = -1;
    }
    void start() {
        thread = std::thread([this] {
            uint8_t buf[DATAGRAM_MAX];
            while (!stop) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 20) <= 0) continue;
                sockaddr_in from{};
                socklen_t len = sizeof from;
                ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
                ControlPacket pkt;
                if (n <= 0 || control_receive(buf, int(n), &pkt) != 0) continue;
                handle(buf, pkt, from);
            }
        });
    }
    void send(const sockaddr_in &to, uint16_t type, const char *text) {
        signal_send(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to, type, text);
    }
    virtual void handle(const uint8_t *header, const ControlPacket &pkt, const sockaddr_in &from) = 0;
};

inline std::vector<std::string> split_text(const char *text) {
    std::vector<std::string> out(1);
    for (const char *p = text; *p; ++p) {
        if (*p == '|')
            out.emplace_back();
        else
            out.back() += *p;
    }
    return out;
}

// The far end of a link: answers probes, echoes keep-alives and sends its own.
struct FakePeer : UdpLoop {
    enum Mode { ANSWER, SILENT, CLOSE };
    std::atomic<int> mode{ANSWER};
    std::atomic<int> keepalives{0};
    FakePeer() { start(); }
    ~FakePeer() override { halt(); }
    void handle(const uint8_t *header, const ControlPacket &pkt, const sockaddr_in &from) override {
        if (mode == SILENT) return;
        if (pkt.header.type == PEER_PROBE) {
            auto f = split_text(pkt.text);
            if (f.size() < 8) return;
            char reply[600];
            snprintf(reply, sizeof reply, "%s|%s|%s|%s|%s|%d|%d|%s|%s|%s", f[2].c_str(), f[3].c_str(), f[0].c_str(),
                     f[1].c_str(), f[4].c_str(), int32_t(pkt.header.sent.seconds), int(pkt.header.sent.micros),
                     f[5].c_str(), f[6].c_str(), f[7].c_str());
            send(from, PEER_PROBE_REPLY, reply);
        } else if (pkt.header.type == PEER_KEEPALIVE) {
            ++keepalives;
            uint8_t echo[SIGNAL_HEADER_LEN];
            memcpy(echo, header, sizeof echo);
            put_u16(echo + 2, PEER_KEEPALIVE_ECHO);
            put_u16(echo + 16, 0);
            sendto(fd, echo, sizeof echo, 0, reinterpret_cast<const sockaddr *>(&from), sizeof from);
            send(from, PEER_KEEPALIVE, "40|0|0");
            if (mode == CLOSE) send(from, PEER_CLOSE, nullptr);
        }
    }
};

// The rendezvous service. script(peer name, link request fields) returns the
// packets to answer a link request with, each sent to the link's socket.
struct FakeService : UdpLoop {
    struct Answer {
        uint16_t type;
        std::string text;
    };
    std::function<std::vector<Answer>(const std::vector<std::string> &)> script;
    std::atomic<int> link_requests{0};
    // Started by engine_start_alive, once the script is set.
    ~FakeService() override { halt(); }
    void handle(const uint8_t *, const ControlPacket &pkt, const sockaddr_in &from) override {
        char text[200];
        switch (pkt.header.type) {
        case MSG_SERVER_LIST_REQUEST: send(from, MSG_SERVER_LIST, "127.0.0.1"); break;
        case MSG_PROBE:
            snprintf(text, sizeof text, "127.0.0.1:%u", ntohs(from.sin_port));
            send(from, MSG_PROBE_REPLY, text);
            break;
        case MSG_KEEPALIVE: send(from, MSG_KEEPALIVE_REPLY, "1|30|0"); break;
        case MSG_LINK_REQUEST: {
            ++link_requests;
            auto f = split_text(pkt.text);
            if (f.size() < 8 || !script) return;
            for (auto &a : script(f)) send(from, a.type, a.text.c_str());
            break;
        }
        default: break;
        }
    }
};

inline int on_frame_ignore(int, uint8_t *, int) { return 0; }

// Starts the engine in this process against the fake service and waits until it is alive.
inline bool engine_start_alive(FakeService &svc) {
    static EngineCallbacks cb{on_frame_ignore, nullptr};
    svc.start();
    if (p2p_start("127.0.0.1", svc.port, nullptr, &cb) != 0) return false;
    for (int i = 0; i < 100; ++i) {
        if (p2p_status() == 1) return true;
        wait_us(50000);
    }
    return false;
}

// Polls p2p_query until the state is `want` or `seconds` pass; returns the last state.
inline int wait_state(int id, int want, double seconds) {
    PeerInfo info{};
    for (int i = 0; i < int(seconds * 20); ++i) {
        if (p2p_query(id, &info) == 0 && info.state == want) return want;
        wait_us(50000);
    }
    return info.state;
}

// The failure fixture: one engine, the service, and two far peers.

inline std::string closed_port() {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    close(s);
    return std::to_string(ntohs(a.sin_port));
}

// The server's details of the far peer for the link that sent request `f`:
// its own address 127.0.0.1 on `port`, class 2 off.
inline FakeService::Answer details(const std::vector<std::string> &f, const std::string &peer_id, const std::string &port) {
    return {MSG_LINK_REQUEST, f[2] + "|" + f[3] + "|" + f[0] + "|" + peer_id + "|130|1|127.0.0.1|" + port + "|127.0.0.1:1"};
}

class LinkFailures : public testing::Test {
protected:
    FakeService svc;
    FakePeer closer, killed;

    void SetUp() override {
        svc.script = [this](const std::vector<std::string> &f) -> std::vector<FakeService::Answer> {
            const std::string &name = f[0];
            FakeService::Answer accept{MSG_LINK_ANSWER, "1|" + f[3]};
            if (name == "unknown") return {{MSG_LINK_ANSWER, "0|" + f[3]}};
            if (name == "rejected") return {{MSG_LINK_ANSWER, "3|" + f[3]}};
            if (name == "gone") return {accept, details(f, "-1", "4000")};
            if (name == "closer") return {accept, details(f, "5", std::to_string(closer.port))};
            if (name == "killed") return {accept, details(f, "6", std::to_string(killed.port))};
            if (name == "nodetails") return {accept};
            if (name == "nowhere") return {accept, details(f, "7", closed_port())};
            return {};  // "silent"
        };
        closer.mode = FakePeer::CLOSE;
        ASSERT_TRUE(engine_start_alive(svc));
    }
    void TearDown() override { p2p_shutdown(); }
};

struct Expect {
    const char *peer;
    int state;
    double within_s;
};

inline void open_all_and_check(const std::vector<Expect> &cases, const std::function<void(const std::vector<int> &)> &opened = {}) {
    std::vector<int> ids;
    for (auto &c : cases) {
        ids.push_back(p2p_open(c.peer));
        ASSERT_GT(ids.back(), 0) << c.peer;
    }
    if (opened) opened(ids);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].peer);
        EXPECT_EQ(wait_state(ids[i], cases[i].state, cases[i].within_s), cases[i].state);
        PeerInfo info{};
        EXPECT_EQ(p2p_query(ids[i], &info), 0);
        EXPECT_EQ(p2p_send(ids[i], "x", 1), -2);
        EXPECT_EQ(p2p_send_frame(ids[i], "x", 1), -2);
    }
    for (int id : ids) p2p_close(id);
    for (int id : ids) EXPECT_EQ(p2p_query(id, nullptr), -1);
}

