// Link failure states that come at once, with a scripted service and far
// peer on loopback.
#include "links_fake_service.h"

TEST_F(LinkFailures, AnsweredAtOnce) {
    open_all_and_check({
        {"unknown", LINK_REFUSED, 2},
        {"rejected", LINK_REJECTED, 2},
        {"gone", LINK_PEER_GONE, 2},
        {"closer", LINK_CLOSED_BY_PEER, 3},
    });
    EXPECT_GT(closer.keepalives.load(), 0);
}
