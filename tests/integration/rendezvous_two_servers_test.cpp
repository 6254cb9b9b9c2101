// Two service instances in the server list: both are probed, and the first
// counted reply chooses the server in use.
#include <gtest/gtest.h>

#include "engine.h"
#include "rendezvous_harness.h"

TEST(RendezvousTwoServers, FirstCountedReplyChoosesServer) {
    const char *first = "127.0.0.1", *second = "127.0.0.23";
    uint16_t port = rdv::free_port({first, second});
    rdv::Service a, b;
    std::string list = std::string(first) + "|" + second;
    ASSERT_TRUE(a.start(port, {"--listen", first, "--server-list", list, "--log-level", "debug"})) << a.log();
    ASSERT_TRUE(b.start(port, {"--listen", second, "--server-list", list, "--log-level", "debug"})) << b.log();
    // The second instance is held still, so its reply can only come later.
    b.signal(SIGSTOP);
    ASSERT_EQ(p2p_start(first, port, nullptr, nullptr), 0);
    ASSERT_TRUE(rdv::wait_until([] { return g_engine.servers_answered.load() == 1; }, 10000)) << a.log();
    char server[100];
    p2p_server_address(server, sizeof server);
    EXPECT_STREQ(server, first);
    b.signal(SIGCONT);
    // Its reply to the probe it was holding is counted, and changes nothing else.
    ASSERT_TRUE(rdv::wait_until([] { return g_engine.servers_answered.load() == 2; }, 5000)) << b.log();
    EXPECT_TRUE(b.wait_log("probe from 127.0.0.1:" + std::to_string(g_engine.local_port.load()), 1000));
    EXPECT_TRUE(a.wait_log("probe from 127.0.0.1:" + std::to_string(g_engine.local_port.load()), 1000));
    p2p_server_address(server, sizeof server);
    EXPECT_STREQ(server, first);
    EXPECT_EQ(g_engine.nat_type, 0);  // both saw the same port
    ASSERT_TRUE(rdv::wait_until([] { return p2p_status() == 1; }, 10000));
    int counted = 0;
    for (ServerEntry *s = g_engine.servers.load(); s; s = s->next) counted += s->delay_us > 0;
    EXPECT_EQ(counted, 2);
    p2p_shutdown();
}
