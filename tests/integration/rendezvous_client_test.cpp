// A client-only engine against the real service on loopback: server list,
// probe, generated name, keep-alives with the client-only flag, alive status.
#include <gtest/gtest.h>

#include "engine.h"
#include "rendezvous_harness.h"

TEST(RendezvousClient, ClientOnlyEngineKeepsAlive) {
    rdv::Service svc;
    uint16_t port = rdv::free_port();
    ASSERT_TRUE(svc.start(port, {"--listen", "127.0.0.1", "--log-level", "debug"})) << svc.log();
    ASSERT_EQ(p2p_start("127.0.0.1", port, nullptr, nullptr), 0);
    EXPECT_EQ(g_engine.reg_state, REG_CLIENT_ONLY);
    EXPECT_EQ(p2p_start("127.0.0.1", port, nullptr, nullptr), -3);  // already running

    ASSERT_TRUE(rdv::wait_until([] { return p2p_status() == 1; }, 10000)) << svc.log();
    char id[100];
    engine_identity(id);
    EXPECT_EQ(strlen(id), 32u);
    EXPECT_EQ(strspn(id, "0123456789abcdef"), 32u);
    char server[100];
    p2p_server_address(server, sizeof server);
    EXPECT_STREQ(server, "127.0.0.1");
    EXPECT_EQ(g_engine.servers_answered, 1);
    EXPECT_EQ(g_engine.server_via_v6, 0);
    EXPECT_EQ(g_engine.nat_type, 0);  // a client-only engine never runs the NAT probe
    EXPECT_EQ(g_engine.reg_state, REG_CLIENT_ONLY);
    // The service saw keep-alives ending in "|1" from the engine's server socket.
    std::string from = "127.0.0.1:" + std::to_string(g_engine.local_port.load());
    EXPECT_TRUE(svc.wait_log("client " + std::string(id) + " at " + from, 1000)) << svc.log();
    EXPECT_TRUE(svc.wait_log("keep-alive " + std::string(id) + " flag=1 nat=0 from " + from, 1000)) << svc.log();
    EXPECT_EQ(svc.count_log("register "), 0u);

    auto t0 = std::chrono::steady_clock::now();
    p2p_shutdown();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 2.5);
    EXPECT_EQ(g_engine.running, 0);
    EXPECT_EQ(g_engine.sock4, 0);
    EXPECT_EQ(g_engine.servers.load(), nullptr);
    EXPECT_EQ(p2p_status(), -1);
}
