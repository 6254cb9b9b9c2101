// Slow (about 55 s): a rendezvous host that never answers. The engine asks
// every 5 s and, after the tenth unanswered request, starts over on a new port.
#include <gtest/gtest.h>

#include "engine.h"
#include "rendezvous_harness.h"

TEST(RendezvousSilent, ResendsEveryFiveSecondsThenRestarts) {
    // A plain socket that only counts what arrives.
    uint16_t port = rdv::free_port();
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    socklen_t l;
    sockaddr_storage a = rdv::endpoint("127.0.0.1", port, &l);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), l), 0);

    ASSERT_EQ(p2p_start("127.0.0.1", port, nullptr, nullptr), 0);
    uint16_t first_port = g_engine.local_port;
    struct Arrival {
        double at;
        uint16_t from_port;
        uint16_t type;
    };
    std::vector<Arrival> got;
    auto t0 = std::chrono::steady_clock::now();
    while (got.size() < 11 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(70)) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        uint8_t buf[2048];
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
        if (n < SIGNAL_HEADER_LEN) continue;
        got.push_back({std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
                       ntohs(from.sin_port), get_u16(buf + 2)});
    }
    uint16_t last_port = g_engine.local_port;
    p2p_shutdown();
    close(fd);

    ASSERT_EQ(got.size(), 11u);
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].type, MSG_SERVER_LIST_REQUEST) << i;
        EXPECT_EQ(got[i].from_port, i < 10 ? first_port : last_port) << i;
        // The gate counts whole seconds: the next send is 4 to 5 s after the last.
        if (i > 0) {
            double gap = got[i].at - got[i - 1].at;
            EXPECT_GE(gap, 3.9) << i;
            EXPECT_LE(gap, 5.5) << i;
        }
    }
    EXPECT_NE(last_port, first_port);
}
