// The tunnel control cycle and frame forwarding against a fake engine: this
// file defines the engine's link calls itself, so the tunnel links to them
// instead of the real engine. Time is given to each cycle, so the reopen and
// refusal waits are checked without waiting.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "messages.h"
#include "tap.h"
#include "tunnel_fakes.h"
#include "vpn.h"
#include "wire.h"

namespace eng {
// Fake engine state, which the thread tests share with the tunnel thread. Every fake call that
// touches these containers takes this mutex.
std::mutex m;
// The value p2p_status reports; 0 keeps the tunnel from opening a link, as FullCycle shows.
int status = 1;
// Ids restart at 1 after reset, so the first p2p_open returns 1, which up_to_auth_request relies
// on.
int next_id = 1;
std::map<int, PeerInfo> links;
std::vector<std::string> opened;
std::vector<int> closed;
std::deque<std::vector<uint8_t>> inbox;  // one entry per p2p_recv result
std::vector<std::vector<uint8_t>> sent;
std::vector<std::vector<uint8_t>> frames;
std::vector<int> batches;  // frame count of each p2p_send_frames call

void reset() {
    std::lock_guard<std::mutex> l(m);
    status = 1;
    next_id = 1;
    links.clear();
    opened.clear();
    closed.clear();
    inbox.clear();
    sent.clear();
    frames.clear();
    batches.clear();
}
// Creates the entry if it is missing and gives it the peer address that the tunnel is expected to
// copy into peer_address.
void set_link(int id, int state) {
    std::lock_guard<std::mutex> l(m);
    links[id].state = state;
    snprintf(links[id].addr, sizeof links[id].addr, "198.18.0.12");
}
}  // namespace eng

int p2p_start(const char *, uint16_t, const char *, const EngineCallbacks *) { return 0; }
void p2p_shutdown() {}
int p2p_server_address(char *buf, int capacity) { return text_copy(buf, size_t(capacity), "198.18.0.1"); }
int p2p_status() { return eng::status; }
// Records the gateway name and starts the link with a default PeerInfo. No auth request goes out
// until set_link marks the link LINK_UP.
int p2p_open(const char *name) {
    std::lock_guard<std::mutex> l(eng::m);
    eng::opened.push_back(name);
    int id = eng::next_id++;
    eng::links[id] = PeerInfo{};
    return id;
}
// A closed link leaves the map, so a later p2p_query on it returns -1.
void p2p_close(int id) {
    std::lock_guard<std::mutex> l(eng::m);
    eng::closed.push_back(id);
    eng::links.erase(id);
}
int p2p_query(int id, PeerInfo *out) {
    std::lock_guard<std::mutex> l(eng::m);
    auto it = eng::links.find(id);
    if (it == eng::links.end()) return -1;
    *out = it->second;
    return 0;
}
int p2p_send(int, const void *data, int len) {
    std::lock_guard<std::mutex> l(eng::m);
    auto *p = static_cast<const uint8_t *>(data);
    eng::sent.emplace_back(p, p + len);
    return len;
}
// Hands out the front entry, at most capacity bytes per call. A partly read entry keeps its rest
// for the next call, so one message can span several reads. An empty inbox returns 0.
int p2p_recv(int, void *buf, int capacity) {
    std::lock_guard<std::mutex> l(eng::m);
    if (eng::inbox.empty()) return 0;
    auto &front = eng::inbox.front();
    int n = std::min(int(front.size()), capacity);
    memcpy(buf, front.data(), size_t(n));
    front.erase(front.begin(), front.begin() + n);
    if (front.empty()) eng::inbox.pop_front();
    return n;
}
// Refuses payloads over 1492 bytes with -3 before recording anything, so an oversized frame leaves
// eng::frames unchanged.
int p2p_send_frame(int, const void *payload, int len) {
    if (len > 1492) return -3;
    std::lock_guard<std::mutex> l(eng::m);
    auto *p = static_cast<const uint8_t *>(payload);
    eng::frames.emplace_back(p, p + len);
    return len;
}
// All or nothing: a count outside 1..P2P_FRAME_BATCH_MAX, or any payload over 1492 bytes, rejects
// the whole batch. Otherwise every payload is recorded and the batch size is appended to batches.
int p2p_send_frames(int, const uint8_t *const *payloads, const int *lens, int count) {
    if (count <= 0 || count > P2P_FRAME_BATCH_MAX) return -3;
    for (int i = 0; i < count; i++)
        if (lens[i] > 1492) return -3;
    std::lock_guard<std::mutex> l(eng::m);
    for (int i = 0; i < count; i++) eng::frames.emplace_back(payloads[i], payloads[i] + lens[i]);
    eng::batches.push_back(count);
    return count;
}

namespace {

// Builds a message as the gateway would. The plain bytes go after the header into a buffer padded
// to a multiple of 8, and tun_message_build encodes it in place and returns the final length. For
// example, 60 plain bytes give 72.
std::vector<uint8_t> message(uint16_t type, const std::vector<uint8_t> &plain) {
    std::vector<uint8_t> msg(TUN_HEADER_LEN + ((plain.size() + 7) & ~size_t(7)), 0);
    memcpy(msg.data() + TUN_HEADER_LEN, plain.data(), plain.size());
    msg.resize(size_t(tun_message_build(msg.data(), type, int(plain.size()))));
    return msg;
}

// Body layout: a 32-bit result, the MTU 1400, then five texts in 16-byte slots from offset 8
// (address, netmask, LAN address, LAN netmask, next hop), matching what fake::reset sets up.
std::vector<uint8_t> auth_reply(int result) {
    std::vector<uint8_t> p(TUN_AUTH_REPLY_LEN, 0);
    put_u32(p.data(), uint32_t(result));
    put_u32(p.data() + 4, 1400);
    const char *texts[] = {"10.99.0.2", "255.255.255.0", "192.168.10.1", "255.255.255.0", "10.99.0.1"};
    for (int i = 0; i < 5; i++) memcpy(p.data() + 8 + 16 * i, texts[i], strlen(texts[i]));
    return message(TUN_AUTH_REPLY, p);
}

// Every cycle is handed an explicit time derived from one clock reading, now, so holds and reopen
// delays are checked by passing later times rather than by sleeping.
class Control : public ::testing::Test {
protected:
    void SetUp() override {
        eng::reset();
        fake::reset();
        // The adapter's subnet route, present before any configuration.
        fake::world().rows.push_back(fake::row("10.99.0.0", "255.255.255.0", "10.99.0.2", fake::TAP, 50));
        g_tunnel.connection_name[0] = 0;  // no interface: the MAC reads as zero
        g_tunnel.started = 1;
        now = now_seconds();
    }
    void TearDown() override {
        // Disconnects after each test so that no gateway or link carries into the next one.
        // RefusalsHoldTheNextAttemptOff calls this and SetUp itself between cases.
        vpn_disconnect();
        g_tunnel.started = 0;
    }
    void cycle(int64_t at) { tunnel_cycle(at); }
    // Opens the link and brings it to the point where the auth request has gone out.
    void up_to_auth_request() {
        // The first cycle opens link 1. The second, once the link is up, sends the auth request
        // and moves auth_step to 1.
        ASSERT_EQ(vpn_connect("SN-1", "alice", "secret"), 0);
        cycle(now);
        ASSERT_EQ(g_tunnel.link_id.load(), 1);
        eng::set_link(1, LINK_UP);
        cycle(now);
        ASSERT_EQ(g_tunnel.auth_step.load(), 1);
    }
    int64_t now = 0;
};

// Connect returns -1 before start and -2 while a gateway is already set, and the first serial is
// kept. vpn_info refuses a null pointer and any call made before the tunnel is connected.
TEST_F(Control, ConnectIsRefusedBeforeStartAndWhileAGatewayIsSet) {
    g_tunnel.started = 0;
    EXPECT_EQ(vpn_connect("SN-1", "u", "p"), -1);
    EXPECT_EQ(vpn_state(), VPN_NOT_STARTED);
    g_tunnel.started = 1;
    EXPECT_EQ(vpn_state(), VPN_NO_GATEWAY);
    EXPECT_EQ(vpn_connect("SN-1", "u", "p"), 0);
    EXPECT_EQ(vpn_connect("SN-2", "v", "q"), -2);
    EXPECT_STREQ(g_tunnel.gateway_sn, "SN-1");
    EXPECT_EQ(vpn_state(), VPN_CONNECTING);
    TunnelInfo info;
    EXPECT_EQ(vpn_info(nullptr), -1);
    EXPECT_EQ(vpn_info(&info), -1) << "while connecting";
}

TEST_F(Control, FullCycleFromLinkOpenToRouteListAndLinkFailure) {
    // While the engine reports 0, the cycle opens nothing. The next cycle, once status is 1, opens
    // the link and stamps the time.
    eng::status = 0;
    ASSERT_EQ(vpn_connect("SN-1", "alice", "secret"), 0);
    cycle(now);
    EXPECT_TRUE(eng::opened.empty()) << "not registered: no link";
    eng::status = 1;
    cycle(now);
    ASSERT_THAT(eng::opened, ::testing::ElementsAre("SN-1"));
    EXPECT_EQ(g_tunnel.stamp.load(), now);
    cycle(now);  // link establishing: nothing
    EXPECT_TRUE(eng::sent.empty());

    eng::set_link(1, LINK_UP);
    cycle(now);
    ASSERT_EQ(eng::sent.size(), 1u);
    std::vector<uint8_t> req = eng::sent[0];
    // The request is 80 bytes on the wire and reads back as 72 plain bytes: the user name at
    // offset 8 and the password in the next 32-byte slot, at 40.
    ASSERT_EQ(req.size(), 80u);
    TunnelHeader h;
    ASSERT_EQ(tun_message_read(req.data(), 80, &h), 72);
    EXPECT_EQ(h.type, TUN_AUTH_REQUEST);
    EXPECT_STREQ(reinterpret_cast<char *>(req.data() + 8), "alice");
    EXPECT_STREQ(reinterpret_cast<char *>(req.data() + 8 + 32), "secret");
    EXPECT_STREQ(g_tunnel.server_address, "198.18.0.1");
    EXPECT_STREQ(g_tunnel.peer_address, "198.18.0.12");

    // The reply comes out of p2p_recv in three pieces, one per cycle.
    auto reply = auth_reply(1);
    // Splits at 5 and 60 bytes, so neither the header nor the body arrives whole. configured stays
    // 0 until the third cycle delivers the last piece.
    eng::inbox.emplace_back(reply.begin(), reply.begin() + 5);
    eng::inbox.emplace_back(reply.begin() + 5, reply.begin() + 60);
    eng::inbox.emplace_back(reply.begin() + 60, reply.end());
    cycle(now);
    cycle(now);
    EXPECT_EQ(g_tunnel.configured.load(), 0);
    cycle(now);
    EXPECT_EQ(g_tunnel.configured.load(), 1);
    EXPECT_EQ(vpn_state(), VPN_CONNECTED);
    TunnelInfo info;
    ASSERT_EQ(vpn_info(&info), 0);
    EXPECT_EQ(info.mtu, 1400);
    EXPECT_STREQ(info.address, "10.99.0.2");
    EXPECT_STREQ(info.lan_address, "192.168.10.1");
    EXPECT_GE(info.connected_seconds, 0);
    EXPECT_LE(info.connected_seconds, 2);

    // The cycle after configuration sends the 8-byte ready message (the type in the first 16 bits,
    // zeros after) and moves auth_step to 2.
    cycle(now);
    ASSERT_EQ(eng::sent.size(), 2u);
    std::vector<uint8_t> ready(8, 0);
    put_u16(ready.data(), TUN_READY);
    EXPECT_EQ(eng::sent[1], ready);
    EXPECT_EQ(g_tunnel.auth_step.load(), 2);

    // The route list format is one "network|mask" per line, each line ended by a newline.
    std::string list = "172.16.0.0|255.240.0.0\n10.50.0.0|255.255.0.0\n";
    eng::inbox.push_back(message(TUN_ROUTES, std::vector<uint8_t>(list.begin(), list.end())));
    // The list is parsed on this cycle, but routes_done is only expected on a later one, five
    // seconds on.
    cycle(now + 5);
    EXPECT_EQ(g_tunnel.route_count.load(), 2);
    EXPECT_STREQ(g_tunnel.routes[1].network, "10.50.0.0");
    cycle(now + 10);
    EXPECT_EQ(g_tunnel.routes_done.load(), 1);

    // The link fails: adapter restored, link closed, failure shown, reopened 30 s later.
    eng::set_link(1, LINK_LOST);
    cycle(now + 20);
    EXPECT_EQ(g_tunnel.configured.load(), 0);
    // After a link failure, vpn_state reports the engine's LINK_LOST value itself.
    EXPECT_EQ(vpn_state(), LINK_LOST);
    EXPECT_THAT(eng::closed, ::testing::ElementsAre(1));
    EXPECT_EQ(g_tunnel.link_id.load(), 0);
    // The failure was seen at now + 20, so one second before the 30 s mark nothing opens, and at
    // now + 50 the second open goes out.
    cycle(now + 49);
    EXPECT_EQ(eng::opened.size(), 1u);
    cycle(now + 50);
    EXPECT_EQ(eng::opened.size(), 2u);
    EXPECT_EQ(vpn_state(), VPN_CONNECTING);
}

TEST_F(Control, RefusalsHoldTheNextAttemptOff) {
    // Each case pairs an auth result with the state it shows and the seconds until the next open:
    // 0 gives a bad password and 330, -1 a duplicate and 60, -7 the limit and 330.
    struct Case {
        int result, state, next_after;
    } cases[] = {{0, VPN_BAD_PASSWORD, 330}, {-1, VPN_DUPLICATE, 60}, {-7, VPN_LIMIT, 330}};
    for (const Case &c : cases) {
        // Resetting per case means every case starts from link id 1 and a single recorded open.
        TearDown();
        SetUp();
        up_to_auth_request();
        eng::inbox.push_back(auth_reply(c.result));
        cycle(now);
        EXPECT_EQ(vpn_state(), c.state) << c.result;
        EXPECT_EQ(g_tunnel.link_id.load(), 0) << c.result;
        EXPECT_EQ(g_tunnel.configured.load(), 0) << c.result;
        // One second before the hold ends there is no new open; at exactly next_after the second
        // one goes out.
        cycle(now + c.next_after - 1);
        EXPECT_EQ(eng::opened.size(), 1u) << c.result;
        cycle(now + c.next_after);
        EXPECT_EQ(eng::opened.size(), 2u) << c.result;
    }
}

TEST_F(Control, MessagesThatDoNotFitAreIgnored) {
    up_to_auth_request();
    auto shortreply = auth_reply(1);
    // Overwrites the plain length at offset 4 with 40, too few bytes for the reply's texts, and
    // leaves the encoded length as built.
    put_u16(shortreply.data() + 4, 40);  // positive but without the texts
    eng::inbox.push_back(shortreply);
    cycle(now);
    // A message of an unknown type is skipped as well.
    auto other = message(0x1099, std::vector<uint8_t>(16, 1));
    eng::inbox.push_back(other);
    cycle(now);
    EXPECT_EQ(g_tunnel.configured.load(), 0);
    EXPECT_EQ(vpn_state(), VPN_CONNECTING);
    eng::inbox.push_back(auth_reply(1));
    cycle(now);
    EXPECT_EQ(vpn_state(), VPN_CONNECTED) << "the stream is still in step";
}

TEST_F(Control, DisconnectClosesTheLinkAndRestores) {
    up_to_auth_request();
    eng::inbox.push_back(auth_reply(1));
    cycle(now);
    ASSERT_EQ(g_tunnel.configured.load(), 1);
    // The disconnect closes link 1, restores the adapter and returns the state to no gateway.
    vpn_disconnect();
    EXPECT_THAT(eng::closed, ::testing::ElementsAre(1));
    EXPECT_EQ(g_tunnel.configured.load(), 0);
    EXPECT_EQ(vpn_state(), VPN_NO_GATEWAY);
    cycle(now + 100);
    EXPECT_EQ(eng::opened.size(), 1u) << "no gateway: nothing opens";
    EXPECT_EQ(vpn_connect("SN-2", "u", "p"), 0);
    cycle(now + 100);
    EXPECT_THAT(eng::opened, ::testing::ElementsAre("SN-1", "SN-2")) << "stamp 0: at once";
}

// Uses no fixture: with started at 0, shutdown must leave the state at VPN_NOT_STARTED.
TEST(TunnelApi, ShutdownWithoutStartDoesNothing) {
    g_tunnel.started = 0;
    vpn_shutdown();
    EXPECT_EQ(vpn_state(), VPN_NOT_STARTED);
}

// ---- frames ----

class Frames : public ::testing::Test {
protected:
    void SetUp() override {
        eng::reset();
        // A sequenced-packet pair keeps every write a separate message, so one recv returns
        // exactly one frame and frame boundaries hold as on a TAP device.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
        g_tunnel.tap_handle = fds[0];  // the TAP device's end
        // Link 3 is set directly, with no engine link behind it; the fake send calls accept any
        // id.
        g_tunnel.link_id = 3;
    }
    void TearDown() override {
        g_tunnel.tap_handle = 0;
        g_tunnel.link_id = 0;
        close(fds[0]);
        close(fds[1]);
    }
    // What the host side of the device received, or empty.
    std::vector<uint8_t> host_reads() {
        uint8_t buf[4096];
        // MSG_DONTWAIT keeps the check from blocking when nothing was written. An error or an
        // empty read gives an empty vector.
        ssize_t n = recv(fds[1], buf, sizeof buf, MSG_DONTWAIT);
        return n > 0 ? std::vector<uint8_t>(buf, buf + n) : std::vector<uint8_t>();
    }
    int fds[2];
};

TEST_F(Frames, ForwardedFrameSizes) {
    struct Case {
        int frame, sent;
    } cases[] = {{60, 72}, {1480, 1488}, {1481, 0}, {1, 16}};
    for (const Case &c : cases) {
        eng::frames.clear();
        std::vector<uint8_t> buf(2048, 0);
        // forward_frame is given the buffer with the frame starting at offset 8, where the payload
        // also sits in the sent message.
        for (int i = 0; i < c.frame; i++) buf[size_t(8 + i)] = uint8_t(i);
        int r = forward_frame(buf.data(), c.frame);
        if (c.sent == 0) {
            EXPECT_TRUE(eng::frames.empty()) << c.frame;
            EXPECT_EQ(r, 0);
            continue;
        }
        ASSERT_EQ(eng::frames.size(), 1u) << c.frame;
        auto msg = eng::frames[0];
        EXPECT_EQ(int(msg.size()), c.sent);
        TunnelHeader h;
        ASSERT_EQ(tun_message_read(msg.data(), int(msg.size()), &h), c.frame);
        EXPECT_EQ(h.type, TUN_FRAME);
        for (int i = 0; i < c.frame; i++) ASSERT_EQ(msg[size_t(8 + i)], uint8_t(i));
    }
    eng::frames.clear();
    g_tunnel.link_id = 0;
    std::vector<uint8_t> buf(80, 0);
    EXPECT_EQ(forward_frame(buf.data(), 60), 0);
    EXPECT_TRUE(eng::frames.empty()) << "no link: dropped";
}

TEST_F(Frames, ABatchCarriesWhatSingleFramesWouldAndSkipsTheSameFrames) {
    // 1481 (too long) and 0 (empty) are skipped both singly and in the batch, which leaves 4
    // frames.
    const int sizes[] = {60, 1481, 1480, 1, 0, 300};
    constexpr int N = int(sizeof sizes / sizeof sizes[0]);
    std::vector<std::vector<uint8_t>> single;
    for (int n : sizes) {
        eng::frames.clear();
        std::vector<uint8_t> buf(2048, 0);
        for (int i = 0; i < n; i++) buf[size_t(8 + i)] = uint8_t(i * 7 + n);
        forward_frame(buf.data(), n);
        for (auto &f : eng::frames) single.push_back(f);
    }
    eng::frames.clear();
    std::vector<std::vector<uint8_t>> slots(N, std::vector<uint8_t>(2048, 0));
    uint8_t *bufs[N];
    for (int k = 0; k < N; k++) {
        for (int i = 0; i < sizes[k]; i++) slots[size_t(k)][size_t(8 + i)] = uint8_t(i * 7 + sizes[k]);
        bufs[k] = slots[size_t(k)].data();
    }
    // All four sendable frames go out in one p2p_send_frames call, which returns 4.
    EXPECT_EQ(forward_frames(bufs, sizes, N), 4);
    EXPECT_EQ(eng::batches, std::vector<int>{4});
    // Each message takes the next key, so compare what the far end reads.
    auto plain = [](std::vector<std::vector<uint8_t>> msgs) {
        std::vector<std::vector<uint8_t>> out;
        for (auto &m : msgs) {
            TunnelHeader h;
            int n = tun_message_read(m.data(), int(m.size()), &h);
            EXPECT_EQ(h.type, TUN_FRAME);
            // Each entry is the decoded payload (empty when reading fails) followed by the low
            // byte of the encoded length, so both the content and the padded size must match.
            out.emplace_back(m.begin() + 8, m.begin() + 8 + std::max(n, 0));
            out.back().push_back(uint8_t(m.size()));
        }
        return out;
    };
    EXPECT_EQ(plain(eng::frames), plain(single));
    g_tunnel.link_id = 0;
    // With no link the batch is dropped, returns 0 and records no new batch.
    EXPECT_EQ(forward_frames(bufs, sizes, N), 0);
    EXPECT_EQ(eng::batches.size(), 1u) << "no link: dropped";
}

TEST_F(Frames, ReceivedFramesReachTheDeviceWhenTheyAreSound) {
    std::vector<uint8_t> frame(60);
    for (int i = 0; i < 60; i++) frame[size_t(i)] = uint8_t(0xA0 + i);
    auto msg = message(TUN_FRAME, frame);
    // The frame is decoded and its 60 plain bytes are written to the device end, where host_reads
    // finds them.
    frame_receiver(9, msg.data(), int(msg.size()));
    EXPECT_EQ(host_reads(), frame) << "any link id";

    std::vector<uint8_t> raw(8 + 64, 0x33);  // key 18: taken as received
    put_u16(raw.data(), TUN_FRAME);
    put_u16(raw.data() + 2, 18);
    put_u16(raw.data() + 4, 60);
    put_u16(raw.data() + 6, 64);
    frame_receiver(3, raw.data(), int(raw.size()));
    EXPECT_EQ(host_reads(), std::vector<uint8_t>(60, 0x33));

    // Three messages that must not reach the device: a plain length larger than the encoded one, a
    // buffer cut 8 bytes short, and a routes message.
    auto bad = message(TUN_FRAME, frame);
    put_u16(bad.data() + 4, 65);  // plain length beyond the encoded length
    frame_receiver(3, bad.data(), int(bad.size()));
    auto cut = message(TUN_FRAME, frame);
    frame_receiver(3, cut.data(), int(cut.size()) - 8);  // shorter than its header says
    auto other = message(TUN_ROUTES, frame);
    frame_receiver(3, other.data(), int(other.size()));
    EXPECT_TRUE(host_reads().empty());

    g_tunnel.tap_handle = 0;  // after tap_close
    auto late = message(TUN_FRAME, frame);
    frame_receiver(3, late.data(), int(late.size()));
    g_tunnel.tap_handle = fds[0];
    // tap_handle is put back only to read the host end; the late frame must not have been written.
    EXPECT_TRUE(host_reads().empty());
}

// ---- threads: the tunnel thread and the reader against the API calls ----

template <class F>
bool wait_until(F done, int ms) {
    // Polls every 10 ms for up to ms milliseconds, then checks once more, so a condition met in
    // the last slice still counts.
    for (int i = 0; i < ms / 10; i++) {
        if (done()) return true;
        usleep(10000);
    }
    return done();
}

TEST(TunnelThreads, ConnectAndDisconnectWhileTheTunnelThreadRuns) {
    eng::reset();
    fake::reset();
    g_tunnel.connection_name[0] = 0;
    g_tunnel.started = 1;
    // The real tunnel thread runs the cycles itself, so this test only waits on state it can
    // observe.
    g_tunnel.running = 1;
    ThreadHandle *thread = nullptr;
    thread_start(&thread, tunnel_thread, nullptr);
    for (int round = 0; round < 3; round++) {
        ASSERT_EQ(vpn_connect("SN-1", "alice", "secret"), 0);
        // Link ids keep growing across rounds, so the current id is read back rather than assumed.
        ASSERT_TRUE(wait_until([] { return g_tunnel.link_id.load() > 0; }, 2000)) << round;
        int link = g_tunnel.link_id;
        eng::set_link(link, LINK_UP);
        {
            // The tunnel thread reads the inbox through p2p_recv, so the push takes the engine
            // mutex.
            std::lock_guard<std::mutex> l(eng::m);
            eng::inbox.push_back(auth_reply(1));
        }
        ASSERT_TRUE(wait_until([] { return vpn_state() == VPN_CONNECTED; }, 2000)) << round;
        TunnelInfo info;
        EXPECT_EQ(vpn_info(&info), 0);
        // Called from this thread while the tunnel thread runs; configured and link_id must
        // already be 0 when it returns.
        vpn_disconnect();
        EXPECT_EQ(g_tunnel.configured.load(), 0);
        EXPECT_EQ(g_tunnel.link_id.load(), 0);
    }
    // Clearing running ends the thread's loop, and the join then waits for it.
    g_tunnel.running = 0;
    thread_join(thread);
    g_tunnel.started = 0;
}

TEST(TunnelThreads, ReaderForwardsUntilTheDeviceCloses) {
    eng::reset();
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
    g_tunnel.tap_handle = fds[0];
    g_tunnel.link_id = 5;
    g_tunnel.running = 1;
    ThreadHandle *reader = nullptr;
    thread_start(&reader, tap_reader_thread, nullptr);
    std::vector<uint8_t> frame(100, 0x42);
    // Fifty 100-byte frames, all of which the reader must forward.
    for (int i = 0; i < 50; i++) ASSERT_EQ(send(fds[1], frame.data(), frame.size(), 0), 100);
    EXPECT_TRUE(wait_until([] {
        std::lock_guard<std::mutex> l(eng::m);
        return eng::frames.size() == 50;
    }, 3000));
    // A frame from the gateway written while the reader is busy on the same device.
    auto msg = message(TUN_FRAME, frame);
    // Written to the device while the reader is busy on it; the host end must receive exactly the
    // 100 bytes.
    frame_receiver(5, msg.data(), int(msg.size()));
    uint8_t got[256];
    EXPECT_EQ(recv(fds[1], got, sizeof got, 0), 100);
    // After tap_close and with running cleared, the reader must be joinable and tap_handle back at
    // 0.
    tap_close();
    g_tunnel.running = 0;
    thread_join(reader);
    EXPECT_EQ(g_tunnel.tap_handle.load(), 0);
    {
        std::lock_guard<std::mutex> l(eng::m);
        // Each 100-byte frame becomes 8 + 104 bytes: the header plus the frame padded to a
        // multiple of 8.
        for (auto &f : eng::frames) EXPECT_EQ(f.size(), 8u + 104u);
    }
    g_tunnel.link_id = 0;
    close(fds[1]);  // fds[0] was closed by tap_close
}

TEST_F(Frames, ReaderBatchesWhatIsAlreadyWaiting) {
    // 40 frames wait before the reader starts: one blocking read, then 31
    // more without waiting, then the remaining 8.
    eng::frames.clear();
    for (int i = 0; i < 40; i++) {
        std::vector<uint8_t> frame(64, uint8_t(i));
        ASSERT_EQ(send(fds[1], frame.data(), frame.size(), 0), 64);
    }
    g_tunnel.running = 1;
    ThreadHandle *reader = nullptr;
    thread_start(&reader, tap_reader_thread, nullptr);
    EXPECT_TRUE(wait_until([] {
        std::lock_guard<std::mutex> l(eng::m);
        return eng::frames.size() == 40;
    }, 3000));
    g_tunnel.running = 0;
    thread_join(reader);
    // Forty frames already queued go out as one batch of 32 and one of 8.
    EXPECT_EQ(eng::batches, (std::vector<int>{32, 8}));
    for (int i = 0; i < int(eng::frames.size()); i++) {
        TunnelHeader h;
        ASSERT_EQ(tun_message_read(eng::frames[size_t(i)].data(), int(eng::frames[size_t(i)].size()), &h), 64);
        // Frame i was filled with byte i, so the first payload byte shows that frames went out in
        // the order they were written.
        EXPECT_EQ(eng::frames[size_t(i)][8], uint8_t(i)) << "in order";
    }
}

}  // namespace
