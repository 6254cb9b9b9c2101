// Two queues exchanging over loopback UDP through a relay that drops,
// duplicates and reorders a chosen share of the frames in both directions:
// every message arrives complete, in order, unchanged and with its own tag.
//
// The queues are driven directly, as the engine's threads drive them: a pump
// thread, a receiver thread per side dispatching frames (each side's mutex
// stands in for links_lock), a writer and a reader.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>

#include "../unit/transport_fixture.h"

namespace {

struct Side {
    UdpEnd sock;
    PeerLink *link = nullptr;
    std::mutex links_lock;
};

// Forwards A <-> B. `share` percent of the frames of each direction are
// dropped, as many duplicated, and as many held back behind the next frame.
struct Relay {
    UdpEnd to_a, to_b;  // to_a faces A (A's path), to_b faces B
    sockaddr_in a_addr{}, b_addr{};
    int share = 0;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> dropped{0}, duplicated{0}, reordered{0};

    void run() {
        std::mt19937 rng(uint32_t(7 + share));
        std::uniform_int_distribution<int> pct(0, 99);
        std::vector<uint8_t> held[2];
        pollfd fds[2] = {{to_a.fd, POLLIN, 0}, {to_b.fd, POLLIN, 0}};
        while (!stop.load()) {
            fds[0].revents = fds[1].revents = 0;
            if (poll(fds, 2, 1) <= 0) {
                for (int d = 0; d < 2; ++d)
                    if (!held[d].empty()) {
                        forward(d, held[d]);
                        held[d].clear();
                    }
                continue;
            }
            for (int d = 0; d < 2; ++d) {
                if (!(fds[d].revents & POLLIN)) continue;
                uint8_t buf[2048];
                ssize_t n = recv(fds[d].fd, buf, sizeof buf, 0);
                if (n <= 0) continue;
                std::vector<uint8_t> f(buf, buf + n);
                int r = pct(rng);
                if (r < share) {
                    ++dropped;
                    continue;
                }
                if (r < 2 * share) {
                    ++duplicated;
                    forward(d, f);
                    forward(d, f);
                } else if (r < 3 * share && held[d].empty()) {
                    ++reordered;
                    held[d] = f;
                    continue;
                } else {
                    forward(d, f);
                }
                if (!held[d].empty()) {
                    forward(d, held[d]);
                    held[d].clear();
                }
            }
        }
    }
    // Direction 0: from A, out through to_b to B; direction 1: from B to A.
    void forward(int d, const std::vector<uint8_t> &f) {
        const UdpEnd &out = d == 0 ? to_b : to_a;
        const sockaddr_in &dst = d == 0 ? b_addr : a_addr;
        sendto(out.fd, f.data(), f.size(), 0, reinterpret_cast<const sockaddr *>(&dst), sizeof dst);
    }
};

PeerLink *make_link(Side &side, const UdpEnd &path) {
    PeerLink *l = new PeerLink();
    l->id = 1;
    l->state = LINK_UP;
    l->sock4 = side.sock.fd;
    l->rtt_us = 1000;
    l->sendq = sendq_create(0);
    l->recvq = recvq_create(0);
    link_set_path(l, path.sa(), path.sa_len(), 0);
    // What the peer's first keep-alive grants: 40 slots there, window up to 20.
    l->sendq->credit = 40;
    l->sendq->max_window = 20;
    return l;
}

void receive_loop(Side &side, std::atomic<bool> &stop) {
    uint8_t buf[DATAGRAM_MAX];
    pollfd p{side.sock.fd, POLLIN, 0};
    while (!stop.load()) {
        p.revents = 0;
        if (poll(&p, 1, 20) <= 0) continue;
        sockaddr_storage from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(side.sock.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
        if (n <= 0 || buf[0] != FRAME_MAGIC) continue;
        std::lock_guard<std::mutex> g(side.links_lock);
        frame_dispatch(side.sock.fd, side.link, buf, int(n), reinterpret_cast<sockaddr *>(&from), fl);
    }
}

class TransportLoss : public testing::TestWithParam<int> {};

}  // namespace

TEST_P(TransportLoss, MessagesArriveWholeInOrderAndUnchanged) {
    const int share = GetParam();
    Side a, b;
    Relay relay;
    relay.share = share;
    relay.a_addr = a.sock.addr;
    relay.b_addr = b.sock.addr;
    a.link = make_link(a, relay.to_a);
    b.link = make_link(b, relay.to_b);
    a.link->sendq->segment_size = 1368;  // as if a probe of 1368 had been answered

    // 1,000 messages of 1 byte to 10 KiB, each with a tag of its own kind.
    std::mt19937 rng(uint32_t(1000 + share));
    std::uniform_int_distribution<int> size(1, 10 * 1024);
    std::vector<uint8_t> stream;
    std::vector<size_t> ends;
    std::vector<uint8_t> tags;
    for (int i = 0; i < 1000; ++i) {
        int n = size(rng);
        for (int k = 0; k < n; ++k) stream.push_back(uint8_t(rng()));
        ends.push_back(stream.size());
        tags.push_back(uint8_t(i % 3));
    }

    std::atomic<bool> stop{false};
    std::thread relay_thread([&] { relay.run(); });
    std::thread recv_a([&] { receive_loop(a, stop); });
    std::thread recv_b([&] { receive_loop(b, stop); });
    std::thread pump([&] {
        while (!stop.load()) {
            int sent;
            {
                std::lock_guard<std::mutex> g(a.links_lock);
                sent = sendq_pump(a.link->sendq, a.sock.fd, relay.to_a.sa(), relay.to_a.sa_len(), a.link->rtt_us);
            }
            if (sent == 0) wait_us(1000);
        }
    });
    std::thread writer([&] {
        size_t start = 0;
        for (size_t i = 0; i < ends.size() && !stop.load(); ++i) {
            while (start < ends[i] && !stop.load()) {
                int n = sendq_write(a.link->sendq, tags[i], stream.data() + start, int(ends[i] - start));
                if (n == 0) wait_us(1000);
                start += size_t(n);
            }
        }
    });

    std::vector<uint8_t> got;
    got.reserve(stream.size());
    size_t mixed = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    std::vector<uint8_t> buf(16 * 1024);
    size_t msg = 0;
    while (got.size() < stream.size() && std::chrono::steady_clock::now() < deadline) {
        uint8_t tag = 0xFF;
        int n = recvq_read(b.link->recvq, &tag, buf.data(), int(buf.size()));
        ASSERT_GE(n, 0);
        if (n == 0) {
            wait_us(1000);
            continue;
        }
        // Every byte of one read belongs to messages of the tag it reports.
        size_t from = got.size(), to = from + size_t(n);
        while (msg < ends.size() && ends[msg] <= from) ++msg;
        for (size_t m = msg; m < ends.size() && (m == 0 ? 0 : ends[m - 1]) < to; ++m)
            if (tags[m] != tag) ++mixed;
        got.insert(got.end(), buf.begin(), buf.begin() + n);
    }
    stop = true;
    relay.stop = true;
    for (std::thread *t : {&writer, &pump, &recv_a, &recv_b, &relay_thread}) t->join();

    ASSERT_EQ(got.size(), stream.size()) << "timed out";
    EXPECT_TRUE(got == stream);
    EXPECT_EQ(mixed, 0u);
    SendQueue *q = a.link->sendq;
    EXPECT_EQ(q->bytes_sent, int64_t(stream.size()));
    if (share == 0) {
        EXPECT_EQ(q->retransmissions, 0u);
    } else {
        EXPECT_GT(relay.dropped.load(), 0u);
        EXPECT_GT(relay.duplicated.load(), 0u);
        EXPECT_GT(relay.reordered.load(), 0u);
    }
    RecordProperty("window", q->window.load());
    RecordProperty("retransmissions", int(q->retransmissions));
    for (Side *s : {&a, &b}) {
        sendq_free(s->link->sendq);
        recvq_free(s->link->recvq);
        delete s->link;
    }
}

INSTANTIATE_TEST_SUITE_P(Shares, TransportLoss, testing::Values(0, 5, 20),
                         [](const testing::TestParamInfo<int> &i) { return "loss" + std::to_string(i.param); });
