// Slow (about 15 s): a refused keep-alive makes a named engine pause, start
// over on a new port and register again. The refusal comes from a service
// that was restarted and so no longer knows the name.
#include <gtest/gtest.h>

#include "engine.h"
#include "rendezvous_harness.h"

TEST(RendezvousRefused, RefusedKeepalivePausesAndRestarts) {
    uint16_t port = rdv::free_port();
    std::vector<std::string> args = {"--listen", "127.0.0.1", "--keepalive-interval", "6", "--log-level", "debug"};
    auto svc = std::make_unique<rdv::Service>();
    ASSERT_TRUE(svc->start(port, args)) << svc->log();
    p2p_set_nat_probe_host("");  // no probe host: the NAT type becomes -1 and registration follows
    ASSERT_EQ(p2p_start("127.0.0.1", port, "GW-R1", nullptr), 0);
    ASSERT_TRUE(rdv::wait_until([] { return p2p_status() == 1; }, 10000)) << svc->log();
    EXPECT_EQ(g_engine.nat_type, -1);
    EXPECT_EQ(g_engine.keepalive_interval, 6);
    uint16_t old_port = g_engine.local_port;

    EXPECT_EQ(svc->stop(), 0);
    svc = std::make_unique<rdv::Service>();
    ASSERT_TRUE(svc->start(port, args));
    ASSERT_TRUE(svc->wait_log("keep-alive GW-R1 from 127.0.0.1:" + std::to_string(old_port) +
                                  " refused: not registered",
                              10000))
        << svc->log();
    auto refused = std::chrono::steady_clock::now();
    ASSERT_TRUE(rdv::wait_until([&] { return g_engine.local_port.load() != old_port; }, 65000));
    double pause = std::chrono::duration<double>(std::chrono::steady_clock::now() - refused).count();
    EXPECT_GE(pause, 4.0);
    std::string again = "registered GW-R1 at 127.0.0.1:" + std::to_string(g_engine.local_port.load());
    EXPECT_TRUE(svc->wait_log(again, 10000)) << svc->log();
    EXPECT_TRUE(rdv::wait_until([] { return p2p_status() == 1; }, 10000));
    EXPECT_EQ(g_engine.reg_state, REG_REGISTERED);
    p2p_shutdown();
}
