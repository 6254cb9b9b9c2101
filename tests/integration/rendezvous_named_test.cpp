// A named engine against the real service with its NAT-probe role: NAT
// classification, registration, keep-alives with the named flag.
#include <gtest/gtest.h>

#include "engine.h"
#include "rendezvous_harness.h"

TEST(RendezvousNamed, RegistersAndKeepsAlive) {
    const char *probe = "127.0.0.22";
    rdv::Service svc;
    uint16_t port = rdv::free_port();
    ASSERT_TRUE(svc.start(port, {"--listen", "127.0.0.1", "--probe-address", probe, "--log-level", "debug",
                                 "--link-quota", "5"}))
        << svc.log();
    p2p_set_nat_probe_host(probe);
    ASSERT_EQ(p2p_start("127.0.0.1", port, "GW-N1", nullptr), 0);
    ASSERT_TRUE(rdv::wait_until([] { return p2p_status() == 1; }, 10000)) << svc.log();
    EXPECT_EQ(g_engine.reg_state, REG_REGISTERED);
    // No NAT on loopback: the test packet reaches the socket that never wrote to the probe host.
    EXPECT_EQ(g_engine.nat_type, 2);
    EXPECT_EQ(g_engine.link_quota, 5);
    EXPECT_EQ(g_engine.reregister_interval, 300);
    char id[100];
    engine_identity(id);
    EXPECT_STREQ(id, "GW-N1");
    std::string from = "127.0.0.1:" + std::to_string(g_engine.local_port.load());
    EXPECT_TRUE(svc.wait_log("registered GW-N1 at " + from, 1000)) << svc.log();
    EXPECT_TRUE(svc.wait_log("keep-alive GW-N1 flag=0 nat=2 from " + from, 1000)) << svc.log();
    p2p_shutdown();
}
