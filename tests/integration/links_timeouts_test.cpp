// Link failure states that wait on the protocol's timers (-8, -6, -7, -3),
// side by side in one engine, with a scripted service and far peer.
#include <chrono>

#include "links_fake_service.h"

TEST_F(LinkFailures, ProtocolTimeouts) {
    std::chrono::steady_clock::time_point silenced;
    // "killed" comes up, then its peer falls silent: lost a little under 12 s
    // after the last echo. The others fail meanwhile.
    open_all_and_check(
        {
            {"killed", LINK_LOST, 16},
            {"nodetails", LINK_NO_PEER, 1},
            {"silent", LINK_NO_ANSWER, 1},
            {"nowhere", LINK_PUNCH_FAILED, 1},
        },
        [this, &silenced](const std::vector<int> &ids) {
            ASSERT_EQ(wait_state(ids[0], LINK_UP, 3), LINK_UP);
            for (int i = 0; i < 40 && killed.keepalives.load() == 0; ++i) wait_us(50000);
            wait_us(100000);  // the echo is in
            killed.mode = FakePeer::SILENT;
            silenced = std::chrono::steady_clock::now();
        });
    double lost_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - silenced).count();
    EXPECT_GT(lost_after, 11.0);
    EXPECT_EQ(svc.link_requests.load(), 5);  // "silent" asked twice, the others once
}
