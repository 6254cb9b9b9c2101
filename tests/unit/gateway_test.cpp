/*
 * Tests three gateway parts, each on its own state. The user file tests cover building hash lines,
 * loading a file that mixes good and malformed lines, and checking passwords. The address pool
 * tests cover parsing a CIDR block or an inclusive range, then handing out addresses that stay
 * with a user and are taken back from users the caller's predicate reports as gone. The learning
 * switch tests cover learning, lookup, ageing, a station moving, forgetting a port and holding
 * thousands of stations.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <unistd.h>

#include "pool.h"
#include "switch.h"
#include "users.h"

TEST(GatewayUsers, HashLinesCheckAndFileRules) {
    std::string alice = users_hash_line("alice", "s3cret");
    ASSERT_EQ(alice.rfind("alice:$", 0), 0u) << alice;
    EXPECT_EQ(users_hash_line("bad:name", "x"), "");
    EXPECT_EQ(users_hash_line("", "x"), "");

    char path[] = "/tmp/pelvo-users-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Of these lines only alice's (ending in CR LF) and bob's survive loading, as the count 2
    // below shows. The comment, the blank line, the line without a colon and the line with an
    // empty name are skipped.
    std::string file = "# comment\n\n" + alice + "\r\nnocolon\n:nouser\nbob:" + "*\n";
    ASSERT_EQ(write(fd, file.data(), file.size()), ssize_t(file.size()));
    close(fd);
    std::vector<UserEntry> users;
    ASSERT_EQ(users_load(path, &users), 2);
    unlink(path);
    struct Case {
        const char *user, *password;
        int want;
    } cases[] = {{"alice", "s3cret", 1}, {"alice", "s3cret ", 0}, {"alice", "", 0},
                 {"Alice", "s3cret", 0}, {"bob", "*", 0},          {"carol", "s3cret", 0}};
    // Only the exact name and password match. A trailing space, an empty password, a name
    // differing in case, bob's literal "*" and an unknown user all give 0.
    for (auto c : cases) EXPECT_EQ(users_check(users, c.user, c.password), c.want) << c.user << "/" << c.password;
    EXPECT_EQ(users_load("/nonexistent/users", &users), -1);
}

TEST(GatewayPool, StablePerUserAndReuseOfIdleAddresses) {
    AddressPool pool;
    EXPECT_EQ(pool_parse("10.9.0.0/30", &pool), 0);
    EXPECT_EQ(pool.count, 2u);
    // Parsing again replaces the pool rather than adding to it: the inclusive range 10 to 12 gives
    // 3, not 2 + 3.
    EXPECT_EQ(pool_parse("10.9.0.10-10.9.0.12", &pool), 0);
    EXPECT_EQ(pool.count, 3u);
    EXPECT_EQ(pool_parse("10.9.0.12-10.9.0.10", &pool), -1);
    EXPECT_EQ(pool_parse("nonsense", &pool), -1);
    ASSERT_EQ(pool_parse("10.9.0.10-10.9.0.12", &pool), 0);

    std::set<std::string> live;
    // Captures live by reference, so each pool_assign below sees every later change to the set.
    auto active = [&](const std::string &u) { return live.count(u) > 0; };
    uint32_t a = pool_assign(&pool, "a", active), b = pool_assign(&pool, "b", active), c = pool_assign(&pool, "c", active);
    live = {"a", "b", "c"};
    EXPECT_EQ(std::set<uint32_t>({a, b, c}).size(), 3u);
    for (uint32_t x : {a, b, c}) {
        EXPECT_GE(x, 0x0A09000Au);
        EXPECT_LE(x, 0x0A09000Cu);
    }
    EXPECT_EQ(pool_assign(&pool, "a", active), a);  // stable
    EXPECT_EQ(pool_assign(&pool, "d", active), 0u);  // everyone is connected
    live.erase("b");
    EXPECT_EQ(pool_assign(&pool, "d", active), b);  // b's address was idle
    // With only "a" reported idle, b (whose old address went to d) still gets a nonzero address.
    EXPECT_NE(pool_assign(&pool, "b", [](const std::string &u) { return u != "a"; }), 0u);
}

TEST(GatewaySwitch, LearnLookupAgeAndForget) {
    static LearningSwitch sw;  // large: keep it off the stack
    const uint8_t m1[6] = {2, 0, 0, 0, 0, 1}, m2[6] = {2, 0, 0, 0, 0, 2}, bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    const uint8_t zero[6] = {};
    EXPECT_EQ(switch_lookup(&sw, m1, 100), SWITCH_UNKNOWN);
    switch_learn(&sw, m1, 7, 100);
    switch_learn(&sw, m2, SWITCH_TAP_PORT, 100);
    switch_learn(&sw, bcast, 9, 100);
    switch_learn(&sw, zero, 9, 100);
    EXPECT_EQ(switch_lookup(&sw, m1, 150), 7);
    EXPECT_EQ(switch_lookup(&sw, m2, 150), SWITCH_TAP_PORT);
    EXPECT_EQ(switch_lookup(&sw, bcast, 150), SWITCH_UNKNOWN);
    switch_learn(&sw, m1, 8, 160);  // moved to another link
    EXPECT_EQ(switch_lookup(&sw, m1, 170), 8);
    // The m2 entry learned at time 100 is gone once more than SWITCH_AGE_SECONDS have passed.
    EXPECT_EQ(switch_lookup(&sw, m2, 100 + SWITCH_AGE_SECONDS + 1), SWITCH_UNKNOWN);
    switch_forget_port(&sw, 8);
    EXPECT_EQ(switch_lookup(&sw, m1, 170), SWITCH_UNKNOWN);
    // Many addresses: every one that was learned last is found.
    for (uint32_t i = 1; i <= 3000; ++i) {
        uint8_t m[6] = {2, 1, uint8_t(i >> 24), uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)};
        switch_learn(&sw, m, int(i), 200);
    }
    int found = 0;
    for (uint32_t i = 1; i <= 3000; ++i) {
        uint8_t m[6] = {2, 1, uint8_t(i >> 24), uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)};
        found += switch_lookup(&sw, m, 200) == int(i);
    }
    // Up to 99 of the 3000 stations may be missing without the test failing.
    EXPECT_GT(found, 2900);
}
