// The peer receiver thread against a burst that it reads in batches: sound
// datagram frames reach on_frame whole and in order, everything malformed is
// dropped, and a PEER_CLOSE inside a batch ends the link before the rest.
#include <atomic>
#include <mutex>
#include <thread>

#include "links_fixture.h"

namespace {

// seen is shared between the receiver thread, which appends through record_frame, and the test
// body, which reads it; every access takes seen_lock.
std::mutex seen_lock;
std::vector<std::vector<uint8_t>> seen;

// Installed as on_frame: copies each delivered payload so the test can compare bytes and order
// afterwards, and always returns 0.
int record_frame(int, uint8_t *payload, int len) {
    std::lock_guard<std::mutex> g(seen_lock);
    seen.emplace_back(payload, payload + len);
    return 0;
}

size_t seen_count() {
    std::lock_guard<std::mutex> g(seen_lock);
    return seen.size();
}

// Payload bytes count up from fill and wrap at 256 (fill 250, len 10 gives 250..255 then 0..3);
// the header records len and a crc16 over the payload alone, so changing any payload byte breaks
// the check.
std::vector<uint8_t> datagram_frame(int len, uint8_t fill) {
    std::vector<uint8_t> f(size_t(FRAME_HEADER_LEN + len));
    for (int i = 0; i < len; ++i) f[size_t(FRAME_HEADER_LEN + i)] = uint8_t(fill + i);
    frame_header_write(f.data(), FRAME_DATAGRAM, uint16_t(len), crc16(f.data() + FRAME_HEADER_LEN, size_t(len)));
    return f;
}

// Adds the far socket that stands for the peer, plus the receiver thread; TearDown stops the
// thread before the base fixture frees the links, so a test that fails early still joins it.
class Receiver : public LinksTest {
protected:
    void SetUp() override {
        LinksTest::SetUp();
        std::lock_guard<std::mutex> g(seen_lock);
        seen.clear();
        g_engine.callbacks.on_frame = record_frame;
    }
    void TearDown() override {
        stop();
        LinksTest::TearDown();
    }
    // running is set before the thread starts and cleared before join, so stop depends on
    // peer_receiver returning once it reads 0.
    void start() {
        g_engine.running.store(1);
        thread = std::thread([] { peer_receiver(nullptr); });
    }
    void stop() {
        g_engine.running.store(0);
        if (thread.joinable()) thread.join();
    }
    void send_to(const PeerLink *link, const std::vector<uint8_t> &d) {
        sockaddr_in to = link_addr(link);
        ASSERT_EQ(sendto(far.fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to), ssize_t(d.size()));
    }
    TestSock far;
    std::thread thread;
};

TEST_F(Receiver, BurstKeepsOrderAndDropsMalformedDatagrams) {
    PeerLink *link = open_link();
    ASSERT_NE(link, nullptr);
    make_up(link, far);

    // Queued before the thread wakes, so the socket holds several batches.
    std::vector<std::vector<uint8_t>> want;
    auto good = [&](int len, uint8_t fill) {
        auto f = datagram_frame(len, fill);
        send_to(link, f);
        want.emplace_back(f.begin() + FRAME_HEADER_LEN, f.end());
    };
    auto bad_crc = datagram_frame(100, 1);
    bad_crc[FRAME_HEADER_LEN] ^= 1;
    auto too_long = datagram_frame(DATAGRAM_PAYLOAD_MAX, 2);  // sound if cut at 1500
    // 100 zero bytes of padding make the datagram longer than any full-size frame, and the test
    // expects it dropped.
    too_long.resize(too_long.size() + 100, 0);
    auto short_of_header = datagram_frame(100, 3);
    short_of_header.resize(60);
    auto longer_than_header = datagram_frame(100, 4);
    longer_than_header.push_back(0);
    auto foreign = datagram_frame(100, 5);
    foreign[0] = 'X';
    const std::vector<uint8_t> *malformed[] = {&bad_crc, &too_long, &short_of_header, &longer_than_header, &foreign};

    // Ninety good frames with lengths 1 + (i*37) % DATAGRAM_PAYLOAD_MAX, so i = 0 gives 1 and i =
    // 1 gives 38; after i = 5, 15, ..., 85 one malformed datagram follows, nine in all, since
    // (i/10)%5 runs 0..4 then 0..3 through the five kinds.
    for (int i = 0; i < 90; ++i) {
        good(1 + (i * 37) % DATAGRAM_PAYLOAD_MAX, uint8_t(i));
        if (i % 10 == 5) send_to(link, *malformed[(i / 10) % 5]);
    }
    good(DATAGRAM_PAYLOAD_MAX, 0x77);
    start();
    ASSERT_TRUE([&] {
        for (int i = 0; i < 300 && seen_count() < want.size(); ++i) usleep(10000);
        return seen_count() >= want.size();
    }());
    // A further 50 ms lets any wrongly accepted datagram arrive before the size check.
    usleep(50000);
    stop();
    std::lock_guard<std::mutex> g(seen_lock);
    ASSERT_EQ(seen.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(seen[i], want[i]) << "frame " << i;
}

TEST_F(Receiver, PeerCloseInsideABatchEndsTheLinkBeforeTheRest) {
    PeerLink *link = open_link();
    ASSERT_NE(link, nullptr);
    make_up(link, far);
    MicroTime now;
    now_timeval(&now);
    for (int i = 0; i < 3; ++i) send_to(link, datagram_frame(200, uint8_t(i)));
    // A bare signal header with no payload is the close message.
    send_to(link, header_bytes(PEER_CLOSE, now));
    for (int i = 0; i < 3; ++i) send_to(link, datagram_frame(200, uint8_t(10 + i)));
    start();
    for (int i = 0; i < 200 && link->state.load() != LINK_CLOSED_BY_PEER; ++i) usleep(10000);
    usleep(50000);
    stop();
    EXPECT_EQ(link->state.load(), LINK_CLOSED_BY_PEER);
    EXPECT_EQ(link->sock4.load(), 0);
    // Only the three frames queued before the close reach on_frame.
    EXPECT_EQ(seen_count(), 3u);
    ControlPacket pkt;
    EXPECT_EQ(far.recv_control(&pkt), PEER_CLOSE) << "answered once before the sockets closed";
}

}  // namespace
