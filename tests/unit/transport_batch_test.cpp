// p2p_send_frames: a batch puts on the wire exactly what p2p_send_frame would
// send frame by frame, and refuses a batch on the same checks without sending.
#include "links_fixture.h"

using SendFrames = LinksTest;

namespace {

// Collects datagrams until far.recv, given ms, returns no positive length; the order of arrival is
// kept.
std::vector<std::vector<uint8_t>> receive_all(TestSock &far, int ms) {
    std::vector<std::vector<uint8_t>> got;
    uint8_t buf[2000];
    for (int n; (n = far.recv(buf, sizeof buf, ms)) > 0;) got.emplace_back(buf, buf + n);
    return got;
}

}  // namespace

TEST_F(SendFrames, BatchIsByteIdenticalToSingleFrames) {
    TestSock far;
    PeerLink *up = open_link();
    make_up(up, far);
    // Sizes run from 1 up to 1492, the largest frame accepted (1493 is refused below).
    const int sizes[] = {1, 60, 1492, 700, 8, 1400, 333};
    constexpr int N = int(sizeof sizes / sizeof sizes[0]);
    std::vector<std::vector<uint8_t>> payloads;
    for (int k = 0; k < N; k++) {
        std::vector<uint8_t> p(size_t(sizes[k]));
        for (int i = 0; i < sizes[k]; i++) p[size_t(i)] = uint8_t(i * 13 + k);
        payloads.push_back(p);
    }
    // Single sends first, recording the reference datagrams the batch must match.
    for (auto &p : payloads) ASSERT_EQ(p2p_send_frame(int(up->id), p.data(), int(p.size())), int(p.size()));
    auto single = receive_all(far, 300);
    ASSERT_EQ(int(single.size()), N);

    // Counters are read before the batch so its own share can be checked.
    uint32_t frames = up->sendq->frames_sent;
    int64_t bytes = up->sendq->bytes_sent;
    const uint8_t *ptrs[N];
    for (int k = 0; k < N; k++) ptrs[k] = payloads[size_t(k)].data();
    EXPECT_EQ(p2p_send_frames(int(up->id), ptrs, sizes, N), N);
    // Vector equality checks count, order and every byte.
    EXPECT_EQ(receive_all(far, 300), single);
    int64_t wire = 0;
    // wire sums whole datagrams, so bytes_sent is shown to count framing bytes as well as payload.
    for (auto &f : single) wire += int64_t(f.size());
    EXPECT_EQ(up->sendq->frames_sent, frames + uint32_t(N));
    EXPECT_EQ(up->sendq->bytes_sent, bytes + wire);

    // A full batch in order.
    std::vector<const uint8_t *> many(P2P_FRAME_BATCH_MAX);
    std::vector<int> lens(P2P_FRAME_BATCH_MAX);
    std::vector<std::vector<uint8_t>> bodies;
    // Length 100 + k and fill byte k make each frame identifiable on arrival.
    for (int k = 0; k < P2P_FRAME_BATCH_MAX; k++) bodies.push_back(std::vector<uint8_t>(size_t(100 + k), uint8_t(k)));
    for (int k = 0; k < P2P_FRAME_BATCH_MAX; k++) {
        many[size_t(k)] = bodies[size_t(k)].data();
        lens[size_t(k)] = int(bodies[size_t(k)].size());
    }
    EXPECT_EQ(p2p_send_frames(int(up->id), many.data(), lens.data(), P2P_FRAME_BATCH_MAX), P2P_FRAME_BATCH_MAX);
    auto got = receive_all(far, 300);
    ASSERT_EQ(int(got.size()), P2P_FRAME_BATCH_MAX);
    for (int k = 0; k < P2P_FRAME_BATCH_MAX; k++) {
        // Offset 4 carries the payload length and offset 8 the first payload byte, so order is
        // checked by both.
        EXPECT_EQ(get_u16(got[size_t(k)].data() + 4), 100 + k);
        EXPECT_EQ(got[size_t(k)][8], uint8_t(k));
    }
}

TEST_F(SendFrames, RefusedBatchesSendNothing) {
    TestSock far;
    PeerLink *up = open_link();
    make_up(up, far);
    // young is never made up, so it stays establishing for the -1 case.
    PeerLink *young = open_link();
    PeerLink *dead = open_link();
    // This answer puts dead into the state the -2 cases expect.
    on_link_answer(nullptr, ("2|" + std::to_string(dead->id)).c_str());
    std::vector<uint8_t> data(1600, 0xab);
    const uint8_t *two[] = {data.data(), data.data()};
    const uint8_t *with_null[] = {data.data(), nullptr};
    const uint8_t *many[P2P_FRAME_BATCH_MAX + 1];
    int many_lens[P2P_FRAME_BATCH_MAX + 1];
    for (int k = 0; k <= P2P_FRAME_BATCH_MAX; k++) {
        many[k] = data.data();
        many_lens[k] = 10;
    }
    // Each bad length list has exactly one offending entry among two frames.
    const int ok[] = {10, 10}, too_long[] = {10, 1493}, empty[] = {10, 0}, negative[] = {-1, 10};
    int up_id = int(up->id), young_id = int(young->id), dead_id = int(dead->id);
    struct Case {
        const char *what;
        int id;
        const uint8_t *const *payloads;
        const int *lens;
        int count;
        int want;
    } cases[] = {
        {"1493 bytes in a batch", up_id, two, too_long, 2, -3},
        {"empty frame", up_id, two, empty, 2, -3},
        {"negative length", up_id, two, negative, 2, -3},
        {"null payload", up_id, with_null, ok, 2, -3},
        {"null payload list", up_id, nullptr, ok, 2, -3},
        {"null length list", up_id, two, nullptr, 2, -3},
        {"no frames", up_id, two, ok, 0, -3},
        {"more than a batch", up_id, many, many_lens, P2P_FRAME_BATCH_MAX + 1, -3},
        {"negative id", -1, two, ok, 2, -3},
        {"unknown link", 9999, two, ok, 2, -4},
        {"establishing", young_id, two, ok, 2, -1},
        {"failed", dead_id, two, ok, 2, -2},
        {"failed, 1493 bytes", dead_id, two, too_long, 2, -2},
    };
    // A failed link reports -2 even with a 1493-byte frame, so link state is judged before frame
    // lengths.
    uint32_t frames = up->sendq->frames_sent;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(p2p_send_frames(c.id, c.payloads, c.lens, c.count), c.want);
        // The single call agrees on the first frame that fails its checks.
        if (c.count == 2 && c.payloads && c.lens && c.want != -3) {
            EXPECT_EQ(p2p_send_frame(c.id, c.payloads[1], c.lens[1]), c.want);
        }
    }
    // No datagram arriving shows every refusal happened before any frame was sent.
    EXPECT_TRUE(receive_all(far, 100).empty());
    EXPECT_EQ(up->sendq->frames_sent, frames);
    EXPECT_EQ(p2p_send_frame(up_id, data.data(), 1493), -3) << "the single call refuses the same frame";
}
