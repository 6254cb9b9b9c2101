// An engine whose rendezvous host is ::1 takes the IPv6 path.
#include <gtest/gtest.h>

#include "engine.h"
#include "rendezvous_harness.h"

TEST(RendezvousIpv6, ServerOverIpv6) {
    // Skips the test when ::1 cannot be bound on this host.
    if (!rdv::has_ipv6_loopback()) GTEST_SKIP() << "no ::1";
    rdv::Service svc;
    uint16_t port = rdv::free_port({"127.0.0.1", "::1"});
    ASSERT_TRUE(svc.start(port, {"--listen", "127.0.0.1,::1", "--public-v6", "::1", "--log-level", "debug"}))
        << svc.log();
    ASSERT_EQ(p2p_start("::1", port, nullptr, nullptr), 0);
    ASSERT_GT(g_engine.sock6, 0);
    ASSERT_TRUE(rdv::wait_until([] { return p2p_status() == 1; }, 10000)) << svc.log();
    EXPECT_EQ(g_engine.server_via_v6, 1);
    EXPECT_EQ(g_engine.nat_type, 6);
    char server[100];
    p2p_server_address(server, sizeof server);
    EXPECT_STREQ(server, "::1");
    ServerEntry *s = g_engine.servers.load();
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->v6_text, "::1");
    // Both of the entry's addresses were probed; whichever reply came last wrote its form.
    EXPECT_TRUE(std::string(s->mapped_text) == "::1" || std::string(s->mapped_text) == "127.0.0.1") << s->mapped_text;
    // Loopback has no translation, so the port the service reports back is the engine's own local
    // port.
    EXPECT_EQ(uint16_t(s->mapped_port), g_engine.local_port.load());
    char id[100];
    engine_identity(id);
    // The service logs IPv6 sources as address-dash-port ("::1-port"), not with a colon.
    EXPECT_TRUE(svc.wait_log("keep-alive " + std::string(id) + " flag=1 nat=6 from ::1-" +
                                 std::to_string(g_engine.local_port.load()),
                             1000))
        << svc.log();
    p2p_shutdown();
}
