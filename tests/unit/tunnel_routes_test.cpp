// Route rules against a fake route table: LAN route, announced networks once
// per link, the 5 s gate, the default-route switch and what removal deletes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tunnel_fakes.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

class Routes : public ::testing::Test {
protected:
    // Each test starts with the adapter's own route present. The logs below show that route with
    // metric 50, on index 7 via 10.99.0.1.
    void SetUp() override {
        fake::reset();
        g_tunnel.configured = 1;
        fake::adapter_route();
    }
    // Time base for routes_install_at. Steps of 5 cross the gate, and steps of less than 5 stay
    // inside it.
    static constexpr int64_t T0 = 1000000;
};

TEST_F(Routes, NothingWhileNotConfiguredOrWhileTheMetricIsUnknown) {
    // Not configured means no change and no gate start. Configured with a metric-0 adapter route
    // records metric 0 and makes no change, but does start the gate.
    g_tunnel.configured = 0;
    routes_install_at(T0);
    EXPECT_THAT(fake::log_take(), IsEmpty());
    EXPECT_EQ(routes_run_at.load(), 0);

    // Configured, but the adapter's own route is not there yet (or its metric is 0).
    fake::reset();
    g_tunnel.configured = 1;
    fake::adapter_route(0);
    routes_install_at(T0);
    EXPECT_THAT(fake::log_take(), IsEmpty());
    EXPECT_EQ(g_tunnel.route_metric.load(), 0);
    EXPECT_EQ(routes_run_at.load(), T0) << "an unknown metric still starts the 5 s gate";

    fake::reset();
    g_tunnel.configured = 1;
    routes_install_at(T0);
    EXPECT_THAT(fake::log_take(), IsEmpty());
    // The adapter route appears at T0 + 4, but nothing happens until T0 + 5, when the metric 50 is
    // read and the LAN route goes in.
    fake::adapter_route(50);
    routes_install_at(T0 + 4);
    EXPECT_THAT(fake::log_take(), IsEmpty()) << "gate";
    routes_install_at(T0 + 5);
    EXPECT_EQ(g_tunnel.route_metric.load(), 50);
    EXPECT_THAT(fake::log_take(), ElementsAre("add 192.168.10.0/255.255.255.0 via 10.99.0.1 if 7 metric 50"));
}

TEST_F(Routes, LanRouteIsAddedOnceAndPutBackWhenItDisappears) {
    // i / 3 for i = 0..9 gives offsets 0 to 3, all inside one gate window, so the LAN route is
    // added only once.
    for (int i = 0; i < 10; i++) routes_install_at(T0 + i / 3);  // ten calls within 5 s
    EXPECT_THAT(fake::log_take(), ElementsAre("add 192.168.10.0/255.255.255.0 via 10.99.0.1 if 7 metric 50"));
    routes_install_at(T0 + 5);
    EXPECT_THAT(fake::log_take(), IsEmpty()) << "it exists: not added twice";

    // The LAN route is the last row, so pop_back deletes it, and the next call past the gate adds
    // it again.
    fake::world().rows.pop_back();  // someone deleted it
    routes_install_at(T0 + 10);
    EXPECT_THAT(fake::log_take(), ElementsAre("add 192.168.10.0/255.255.255.0 via 10.99.0.1 if 7 metric 50"));
}

TEST_F(Routes, NoLanRouteForAnUnsetOrBroadcastLan) {
    // Neither address gets a LAN route, but the call still sets routes_run_at to T0.
    for (const char *lan : {"0.0.0.0", "255.255.255.255"}) {
        SetUp();
        snprintf(g_tunnel.lan_address, sizeof g_tunnel.lan_address, "%s", lan);
        snprintf(g_tunnel.lan_netmask, sizeof g_tunnel.lan_netmask, "255.255.255.255");
        routes_install_at(T0);
        EXPECT_THAT(fake::log_take(), IsEmpty()) << lan;
        EXPECT_EQ(routes_run_at.load(), T0);
    }
}

TEST_F(Routes, AnnouncedNetworksAreAddedOncePerLinkEvenWhenOneFails) {
    const char *nets[][2] = {{"172.16.0.0", "255.240.0.0"}, {"10.50.0.0", "255.255.0.0"}, {"10.60.1.0", "255.255.255.0"}};
    for (int i = 0; i < 3; i++) {
        snprintf(g_tunnel.routes[i].network, 16, "%s", nets[i][0]);
        snprintf(g_tunnel.routes[i].mask, 16, "%s", nets[i][1]);
    }
    g_tunnel.route_count = 3;
    fake::world().fail_add = "10.50.0.0";
    routes_install_at(T0);
    EXPECT_THAT(fake::log_take(), ElementsAre("add 192.168.10.0/255.255.255.0 via 10.99.0.1 if 7 metric 50",
                                              "add 172.16.0.0/255.240.0.0 via 10.99.0.1 if 7 metric 50",
                                              "add 10.50.0.0/255.255.0.0 via 10.99.0.1 if 7 metric 50",
                                              "add 10.60.1.0/255.255.255.0 via 10.99.0.1 if 7 metric 50"));
    EXPECT_EQ(g_tunnel.routes_done.load(), 1);
    routes_install_at(T0 + 5);
    EXPECT_THAT(fake::log_take(), IsEmpty()) << "the failed one is not retried on this link";

    // A new link clears routes_done: the networks go in again.
    g_tunnel.routes_done = 0;
    fake::world().fail_add.clear();
    routes_install_at(T0 + 10);
    // Three adds: the announced networks go in again, while the LAN route still exists and is left
    // alone.
    EXPECT_EQ(fake::log_take().size(), 3u);
}

TEST_F(Routes, DefaultRouteSwitchRunsOnceInOrderAndDropsOtherDefaults) {
    fake::world().rows.push_back(fake::row("0.0.0.0", "0.0.0.0", "10.1.0.254", 3, 100));
    ASSERT_EQ(default_gateway_find(), 1);
    EXPECT_STREQ(g_tunnel.saved_gateway.text, "10.1.0.1");
    EXPECT_EQ(g_tunnel.saved_gateway.metric.load(), 0);
    fake::log_take();

    g_tunnel.default_route = 1;
    routes_install_at(T0);
    // Expected order: the LAN route, host routes to both server addresses via the old gateway, the
    // new default via the adapter's gateway, and then deletion of both old defaults. A later call
    // does nothing, as default_route_done is 1.
    EXPECT_THAT(fake::log_take(),
                ElementsAre("add 192.168.10.0/255.255.255.0 via 10.99.0.1 if 7 metric 50",
                            "route add 198.18.0.1 mask 255.255.255.255 10.1.0.1 metric 0",
                            "route add 198.18.0.12 mask 255.255.255.255 10.1.0.1 metric 0",
                            "route add 0.0.0.0 mask 0.0.0.0 10.99.0.1 metric 0",
                            "del 0.0.0.0/0.0.0.0 via 10.1.0.1 if 2 metric 0",
                            "del 0.0.0.0/0.0.0.0 via 10.1.0.254 if 3 metric 100"));
    EXPECT_EQ(g_tunnel.default_route_done.load(), 1);
    routes_install_at(T0 + 5);
    EXPECT_THAT(fake::log_take(), IsEmpty());
}

TEST_F(Routes, RemoveDeletesTheAdaptersRowsAndTheTwoHostRoutesOnly) {
    g_tunnel.default_route = 1;
    default_gateway_find();
    snprintf(g_tunnel.routes[0].network, 16, "172.16.0.0");
    snprintf(g_tunnel.routes[0].mask, 16, "255.240.0.0");
    g_tunnel.route_count = 1;
    routes_install_at(T0);
    // Unrelated rows that look alike: a host route elsewhere, the server's network (mask differs).
    fake::world().rows.push_back(fake::row("198.18.0.99", "255.255.255.255", "10.1.0.1", fake::ETH, 0));
    fake::world().rows.push_back(fake::row("198.18.0.1", "255.255.255.0", "10.1.0.1", fake::ETH, 5));
    fake::log_take();

    routes_remove();
    auto log = fake::log_take();
    for (const std::string &line : log) EXPECT_EQ(line.rfind("del ", 0), 0u) << line;
    // Seven deletions in all, leaving only the LAN interface's network row and the unrelated host
    // route.
    EXPECT_EQ(log.size(), 7u);
    EXPECT_THAT(fake::rows_text(), ElementsAre("10.1.0.0/255.255.255.0 via 10.1.0.2 if 2 metric 0",
                                               "198.18.0.99/255.255.255.255 via 10.1.0.1 if 2 metric 0"))
        << "the mask is not compared: the server's /24 row goes too; the old default was dropped by the switch";
}

TEST_F(Routes, UnreadableTableGivesEachOperationsFailureValue) {
    g_tunnel.saved_gateway.metric = 9;
    snprintf(g_tunnel.saved_gateway.text, 16, "1.2.3.4");
    // Every lookup reports failure (-1, 0, 0), the saved gateway keeps its old values, removal and
    // dropping do nothing, and installing makes no change but still starts the gate.
    fake::world().unreadable = true;
    EXPECT_EQ(adapter_route_metric(), -1);
    EXPECT_EQ(route_exists("192.168.10.0"), 0);
    EXPECT_EQ(default_gateway_find(), 0);
    EXPECT_STREQ(g_tunnel.saved_gateway.text, "1.2.3.4");
    EXPECT_EQ(g_tunnel.saved_gateway.metric.load(), 9);
    routes_remove();
    default_routes_drop();
    routes_install_at(T0);
    EXPECT_THAT(fake::log_take(), IsEmpty());
    EXPECT_EQ(routes_run_at.load(), T0);
}

TEST_F(Routes, NoDefaultRouteLeavesTheSavedGatewayAlone) {
    // With the row at index 1 gone, the test expects no default to be found and the saved text to
    // stay "keep".
    fake::world().rows.erase(fake::world().rows.begin() + 1);
    snprintf(g_tunnel.saved_gateway.text, 16, "keep");
    EXPECT_EQ(default_gateway_find(), 0);
    EXPECT_STREQ(g_tunnel.saved_gateway.text, "keep");
    // A default route on the adapter itself does not count.
    fake::world().rows.push_back(fake::row("0.0.0.0", "0.0.0.0", "10.99.0.1", fake::TAP, 0));
    EXPECT_EQ(default_gateway_find(), 0);
}

}  // namespace
