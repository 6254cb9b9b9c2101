// Adapter configuration and restore against a fake adapter and route table:
// the order of the steps, DNS with the default route, and a disconnect that
// falls inside a configuration.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tunnel_fakes.h"

using ::testing::ElementsAre;

namespace {

// Every test starts from the world and tunnel state that fake::reset builds, with a gateway marked
// as set.
class Adapter : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        g_tunnel.gateway_set = 1;
    }
};

TEST_F(Adapter, ConfigureStepsInOrderWithDnsOnlyForTheDefaultRoute) {
    // Runs once without and once with the default route. SetUp is called again on each pass so
    // that the log, rows and state from the first pass do not carry into the second.
    for (int default_route : {0, 1}) {
        SetUp();
        g_tunnel.default_route = default_route;
        // A leftover row for the tunnel subnet on the adapter, with a different next hop. The
        // expected log shows it deleted after the MTU and media steps and before the address is
        // set.
        fake::world().rows.push_back(fake::row("10.99.0.0", "255.255.255.0", "10.99.0.7", fake::TAP, 50));  // stale
        ASSERT_EQ(adapter_configure(), 0);
        std::vector<std::string> expect = {"mtu 7 1400", "media on",
                                           "del 10.99.0.0/255.255.255.0 via 10.99.0.7 if 7 metric 50",
                                           "address 7 10.99.0.2 255.255.255.0 50"};
        // DNS is pointed at the LAN address only when the default route goes through the tunnel.
        if (default_route) expect.push_back("dns pelvo0 192.168.10.1");
        EXPECT_EQ(fake::log_take(), expect);
        EXPECT_EQ(g_tunnel.configured.load(), 1);
        EXPECT_STREQ(g_tunnel.saved_gateway.text, "10.1.0.1") << "found before anything changed";
    }
}

TEST_F(Adapter, AddressIsAwaitedUntilItShows) {
    // first_address fails twice and succeeds on the third call, so configure has to poll. The 1.9
    // s lower bound shows that it waits between failed polls instead of retrying at once.
    fake::world().address_shows_after = 2;
    auto start = std::chrono::steady_clock::now();
    adapter_configure();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(fake::world().first_address_calls, 3);
    EXPECT_GE(s, 1.9);
    EXPECT_EQ(adapter_has_address(), 1);
    // adapter_has_address checks the address the adapter reports against g_tunnel.address, so
    // changing the latter turns the answer to 0.
    snprintf(g_tunnel.address, sizeof g_tunnel.address, "10.99.0.3");
    EXPECT_EQ(adapter_has_address(), 0) << "another first address does not count";
}

TEST_F(Adapter, RestorePutsTheDefaultRouteBackOnlyWhenItWasSwitched) {
    for (int switched : {0, 1}) {
        SetUp();
        g_tunnel.default_route = switched;
        adapter_configure();
        // Adds the adapter's own subnet route. The saved metric 20 must reappear in the "route
        // add" that restores the default route.
        fake::adapter_route();
        g_tunnel.saved_gateway.metric = 20;
        // Routes are installed at time 1000 from a cleared run time, then the log is emptied so
        // that only restore's own steps remain.
        routes_run_at = 0;
        routes_install_at(1000);
        fake::log_take();
        ASSERT_EQ(adapter_restore(), 0);
        auto log = fake::log_take();
        // Only the last entries are compared: two when the default route was kept, three when it
        // was switched and has to be added back.
        std::vector<std::string> tail(log.end() - (switched ? 3 : 2), log.end());
        if (switched)
            EXPECT_THAT(tail, ElementsAre("media off", "route add 0.0.0.0 mask 0.0.0.0 10.1.0.1 metric 20",
                                          "dns revert pelvo0"));
        else
            EXPECT_THAT(tail, ElementsAre("media off", "dns revert pelvo0"));
        EXPECT_EQ(g_tunnel.configured.load(), 0);
        EXPECT_EQ(g_tunnel.route_metric.load(), 0);
        EXPECT_EQ(g_tunnel.default_route_done.load(), 0);
        // row_text puts " if 7 " into every row on the adapter, so this checks that restore leaves
        // no route on TAP.
        for (const std::string &r : fake::rows_text()) EXPECT_EQ(r.find(" if 7 "), std::string::npos) << r;
    }
}

TEST_F(Adapter, DisconnectDuringConfigurationLeavesTheAdapterRestored) {
    // Keeps configure stuck in its address wait, so the disconnect lands in the middle of it.
    fake::world().address_shows_after = 1000;  // the address never shows
    auto start = std::chrono::steady_clock::now();
    std::thread tunnel([] { adapter_configure(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // What vpn_disconnect does: the gateway goes first, then the restore.
    g_tunnel.gateway_set = 0;
    adapter_disconnect();
    tunnel.join();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(s, 3.0) << "the wait gives up once the gateway is gone";
    EXPECT_EQ(g_tunnel.configured.load(), 0);
    auto log = fake::log_take();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "dns revert pelvo0");
    // Overlapping configure and disconnect must still produce a single "media off", placed after
    // the address step.
    EXPECT_EQ(std::count(log.begin(), log.end(), "media off"), 1);
    EXPECT_LT(std::find(log.begin(), log.end(), "address 7 10.99.0.2 255.255.255.0 50") - log.begin(),
              std::find(log.begin(), log.end(), "media off") - log.begin());
}

TEST_F(Adapter, ConfigurationAfterTheDisconnectChangesNothing) {
    // After a disconnect in vpn_disconnect's order, a later configure must log no step at all.
    g_tunnel.gateway_set = 0;
    adapter_disconnect();
    adapter_configure();
    EXPECT_TRUE(fake::log_take().empty());
    EXPECT_EQ(g_tunnel.configured.load(), 0);
}

}  // namespace
