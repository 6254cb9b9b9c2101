// Tunnel messages: building and reading with the key table, the gatherer
// that reassembles control messages, and route list parsing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "messages.h"
#include "state.h"
#include "wire.h"

namespace {

// Makes room for the header plus the plain length rounded up to a multiple of 8 (60 becomes 64, 72
// stays 72), copies the plain bytes in after the header, builds with the chosen key index, then
// trims to the length the build returns. The padding bytes start as zeros.
std::vector<uint8_t> build(uint16_t type, const std::vector<uint8_t> &plain, int key) {
    std::vector<uint8_t> msg(TUN_HEADER_LEN + ((plain.size() + 7) & ~size_t(7)), 0);
    memcpy(msg.data() + TUN_HEADER_LEN, plain.data(), plain.size());
    int len = tun_message_build_with_key(msg.data(), type, int(plain.size()), key);
    msg.resize(size_t(len));
    return msg;
}

std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    // Deterministic bytes that wrap modulo 256, so i = 0, 1, 2 gives 3, 10, 17.
    for (size_t i = 0; i < n; i++) v[i] = uint8_t(i * 7 + 3);
    return v;
}

// 60 plain bytes round up to 64 encoded bytes, and with the 8-byte header that makes 72. As this
// test reads the header, it holds the type at offset 0, a key index at 2 (which the builder picks
// from 1 to 16), the plain length at 4 and the encoded length at 6. Reading the message returns
// the plain length and unscrambles the payload in place.
TEST(TunnelMessage, SixtyByteFrameIsSeventyTwoBytesAndReadsBack) {
    auto plain = pattern(60);
    std::vector<uint8_t> msg(TUN_HEADER_LEN + 64, 0);
    memcpy(msg.data() + TUN_HEADER_LEN, plain.data(), 60);
    int len = tun_message_build(msg.data(), TUN_FRAME, 60);
    ASSERT_EQ(len, 72);
    EXPECT_EQ(get_u16(msg.data()), TUN_FRAME);
    int key = get_u16(msg.data() + 2);
    EXPECT_GE(key, 1);
    EXPECT_LE(key, 16);
    EXPECT_EQ(get_u16(msg.data() + 4), 60);
    EXPECT_EQ(get_u16(msg.data() + 6), 64);
    EXPECT_NE(0, memcmp(msg.data() + TUN_HEADER_LEN, plain.data(), 60)) << "payload travels scrambled";

    TunnelHeader h;
    ASSERT_EQ(tun_message_read(msg.data(), 72, &h), 60);
    EXPECT_EQ(h.type, TUN_FRAME);
    EXPECT_EQ(0, memcmp(msg.data() + TUN_HEADER_LEN, plain.data(), 60));
}

TEST(TunnelMessage, EveryKeyIndexRoundTripsAndMatchesTheKeyTable) {
    auto plain = pattern(72);
    // k runs through 17, so the last index starts its 16-byte window at table offset 16. Index 0
    // and indices from 18 up are covered by the next test.
    for (int k = 1; k <= 17; k++) {
        auto msg = build(TUN_AUTH_REQUEST, plain, k);
        // The payload is payload_encode under the 16 table bytes from k - 1.
        auto expect = plain;
        payload_encode(expect.data(), 72, KEY_TABLE + (k - 1));
        EXPECT_EQ(0, memcmp(msg.data() + TUN_HEADER_LEN, expect.data(), 72)) << "key " << k;
        TunnelHeader h;
        ASSERT_EQ(tun_message_read(msg.data(), int(msg.size()), &h), 72) << "key " << k;
        EXPECT_EQ(0, memcmp(msg.data() + TUN_HEADER_LEN, plain.data(), 72)) << "key " << k;
    }
}

// The header is written by hand with an index outside 1..17. The read must return the plain length
// and leave the payload byte for byte as received. A null header pointer is accepted.
TEST(TunnelMessage, KeyIndexOutsideTheTableIsTakenAsReceived) {
    auto plain = pattern(16);
    for (int k : {0, 18, 0xFFFF}) {
        std::vector<uint8_t> msg(TUN_HEADER_LEN + 16);
        put_u16(msg.data(), TUN_FRAME);
        put_u16(msg.data() + 2, uint16_t(k));
        put_u16(msg.data() + 4, 16);
        put_u16(msg.data() + 6, 16);
        memcpy(msg.data() + TUN_HEADER_LEN, plain.data(), 16);
        ASSERT_EQ(tun_message_read(msg.data(), int(msg.size()), nullptr), 16) << k;
        EXPECT_EQ(0, memcmp(msg.data() + TUN_HEADER_LEN, plain.data(), 16)) << k;
    }
}

// n is the count handed to the read, and every case uses key index 3. The test expects -1 when 8
// plus the encoded length differs from n in either direction (88 against 100, and 80 against 72).
// It expects -2 when the plain length exceeds the encoded length even though the total matches
// (4000 against 8 with n = 16), and -3 below a full header.
TEST(TunnelMessage, BadLengthsAreRefused) {
    struct Case {
        const char *what;
        int n;
        uint16_t plain, encoded;
        int result;
    } cases[] = {
        {"100 bytes, encoded length says 80", 100, 80, 80, -1},
        {"encoded length longer than received", 72, 64, 72, -1},
        {"plain length beyond encoded length", 72, 65, 64, -2},
        {"plain length beyond everything received", 16, 4000, 8, -2},
        {"shorter than a header", 7, 0, 0, -3},
    };
    for (const Case &c : cases) {
        // The buffer is 8 bytes longer than n, so the header fields can still be written when n is
        // only 7. The 0xAB fill lets the comparison below catch any byte the read changed.
        std::vector<uint8_t> msg(size_t(c.n) + 8, 0xAB);
        put_u16(msg.data(), TUN_FRAME);
        put_u16(msg.data() + 2, 3);
        put_u16(msg.data() + 4, c.plain);
        put_u16(msg.data() + 6, c.encoded);
        auto before = msg;
        EXPECT_EQ(tun_message_read(msg.data(), c.n, nullptr), c.result) << c.what;
        EXPECT_EQ(msg, before) << c.what << ": a refused message is not unscrambled";
    }
}

// An all-zero header apart from the type has key index 0 and no payload, so the read returns 0 and
// only fills in the type.
TEST(TunnelMessage, ReadyIsEightBytesWithNoKey) {
    uint8_t msg[8] = {};
    put_u16(msg, TUN_READY);
    TunnelHeader h;
    EXPECT_EQ(tun_message_read(msg, 8, &h), 0);
    EXPECT_EQ(h.type, TUN_READY);
}

// ---- gatherer ----

int feed(TunnelGatherer *g, const uint8_t *data, int n) {
    // Asks the gatherer for its free space and clips n to it, so any bytes beyond the capacity are
    // silently dropped here and the caller must feed them again. The commit then returns 0 until a
    // whole message is present, and then that message's length.
    int cap = 0;
    uint8_t *space = tun_gather_space(g, &cap);
    if (n > cap) n = cap;
    memcpy(space, data, size_t(n));
    return tun_gather_commit(g, n);
}

TEST(TunnelGatherer, MessageInPiecesCompletesOnlyAtItsEnd) {
    // The message is 8 header bytes plus 200 payload bytes. Fed one byte at a time, the first 207
    // commits return 0, and only the 208th returns 208, with the whole message at the start of
    // g.buf.
    auto msg = build(TUN_ROUTES, pattern(200), 5);  // 8 + 200
    TunnelGatherer g;
    tun_gather_reset(&g);
    for (size_t i = 0; i + 1 < msg.size(); i++) ASSERT_EQ(feed(&g, &msg[i], 1), 0) << "byte " << i;
    ASSERT_EQ(feed(&g, &msg.back(), 1), int(msg.size()));
    EXPECT_EQ(0, memcmp(g.buf, msg.data(), msg.size()));
    EXPECT_EQ(tun_gather_consume(&g), 0);
    EXPECT_EQ(g.have, 0);
}

TEST(TunnelGatherer, TwoMessagesInOneReadComeOutOneByOne) {
    // a is 8 + 96 = 104 bytes, since 94 rounds up to 96, and b is 8 + 32 = 40. One read carries a
    // and the first 20 bytes of b. The commit reports 104, and consume returns 0 because b is
    // still incomplete. The remaining 20 bytes then complete b, which is expected at the start of
    // the buffer, so consume must have moved the leftover bytes to the front.
    auto a = build(TUN_AUTH_REPLY, pattern(94), 2);
    auto b = build(TUN_ROUTES, pattern(30), 9);
    std::vector<uint8_t> both = a;
    both.insert(both.end(), b.begin(), b.begin() + 20);  // and part of the second
    TunnelGatherer g;
    tun_gather_reset(&g);
    ASSERT_EQ(feed(&g, both.data(), int(both.size())), int(a.size()));
    EXPECT_EQ(tun_gather_consume(&g), 0);
    ASSERT_EQ(feed(&g, b.data() + 20, int(b.size()) - 20), int(b.size()));
    EXPECT_EQ(0, memcmp(g.buf, b.data(), b.size()));
}

TEST(TunnelGatherer, OverlongMessageIsSkippedWholeAndTheNextOneSurvives) {
    // Header announcing 12000 payload bytes: more than the buffer holds.
    std::vector<uint8_t> big(TUN_HEADER_LEN + 12000, 0x5A);
    put_u16(big.data(), TUN_ROUTES);
    put_u16(big.data() + 4, 12000);
    put_u16(big.data() + 6, 12000);
    auto next = build(TUN_ROUTES, pattern(40), 1);
    std::vector<uint8_t> stream = big;
    stream.insert(stream.end(), next.begin(), next.end());

    TunnelGatherer g;
    tun_gather_reset(&g);
    int got = 0;
    size_t off = 0;
    // Each read takes at most 3000 bytes or the free space, whichever is less. The loop stops at
    // the first completed message, and the cap of 100 reads keeps a stuck gatherer from looping
    // forever.
    for (int reads = 0; off < stream.size() && reads < 100; reads++) {
        int cap = 0;
        tun_gather_space(&g, &cap);
        int n = int(std::min<size_t>(size_t(std::min(cap, 3000)), stream.size() - off));
        got = feed(&g, stream.data() + off, n);
        off += size_t(n);
        if (got) break;
    }
    ASSERT_EQ(off, stream.size());
    ASSERT_EQ(got, int(next.size()));
    EXPECT_EQ(0, memcmp(g.buf, next.data(), next.size()));
}

TEST(TunnelGatherer, LargestMessageThatFitsIsKept) {
    // The encoded length fills the buffer exactly (TUN_RECV_BUF minus the 8-byte header).
    // Delivered as 5000 bytes and then the rest, this message is still reported whole.
    std::vector<uint8_t> msg(TUN_RECV_BUF, 0x11);
    put_u16(msg.data() + 6, uint16_t(TUN_RECV_BUF - TUN_HEADER_LEN));
    TunnelGatherer g;
    tun_gather_reset(&g);
    EXPECT_EQ(feed(&g, msg.data(), 5000), 0);
    EXPECT_EQ(feed(&g, msg.data() + 5000, TUN_RECV_BUF - 5000), TUN_RECV_BUF);
}

// ---- route lists ----

std::string lines(int n, int start = 0) {
    std::string s;
    // Line i becomes 10.(i/256).(i%256).0 with a /24 mask, so i = 300 gives 10.1.44.0.
    for (int i = start; i < start + n; i++) s += "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0|255.255.255.0\n";
    return s;
}

TEST(TunnelRouteList, SixHundredLinesStoreTheFirst512) {
    // Short lines, so that 600 fit one message: the pattern takes any run of digits and dots.
    std::string text;
    for (int i = 0; i < 600; i++) text += std::to_string(i) + "|8\n";
    ASSERT_LT(text.size(), size_t(TUN_RECV_BUF));
    // The table has one entry more than the limit, filled with 0x7F, so entry 512 shows whether
    // the parser wrote past TUN_MAX_ROUTES. The test expects only the first 512 lines, 0 through
    // 511, to be stored.
    static RouteEntry out[TUN_MAX_ROUTES + 1];
    memset(out, 0x7F, sizeof out);
    EXPECT_EQ(route_list_parse(text.data(), int(text.size()), out, TUN_MAX_ROUTES), TUN_MAX_ROUTES);
    EXPECT_STREQ(out[0].network, "0");
    EXPECT_STREQ(out[511].network, "511");
    EXPECT_STREQ(out[511].mask, "8");
    EXPECT_EQ(out[512].network[0], 0x7F) << "nothing written past the table";
}

TEST(TunnelRouteList, BadAndOverlongLinesAreSkipped) {
    // Any part longer than 31 characters drops its line. The 21-character network survives but is
    // cut to 15 characters, leaving exactly three entries, the last of which comes from a line
    // with no final line feed.
    std::string digits32(32, '1');
    std::string text =
        "10.1.0.0 255.255.0.0\n"            // blank instead of the bar
        "net.1.0.0|255.255.0.0\n"           // letters in the first part
        "10.2.0.0|255.255.0.0\n"            // good
        "\n"                                // empty
        + digits32 + "|255.0.0.0\n"         // first part over 31 characters
        "10.3.0.0|" + digits32 + "\n"       // second part over 31 characters
        "1234567890123456789.0|255.0.0.0\n"  // 21 characters: kept, cut to 15
        "10.4.0.0|255.255.0.0";             // last line without a line feed
    RouteEntry out[8];
    ASSERT_EQ(route_list_parse(text.data(), int(text.size()), out, 8), 3);
    EXPECT_STREQ(out[0].network, "10.2.0.0");
    EXPECT_STREQ(out[1].network, "123456789012345");
    EXPECT_STREQ(out[2].network, "10.4.0.0");
    EXPECT_STREQ(out[2].mask, "255.255.0.0");
}

TEST(TunnelRouteList, LinesBeyondTheLineTableAreCut) {
    // 1100 lines, only the last 10 valid: the table holds 1024 lines, so the
    // first valid line (line 1091) is never reached, and the 1024th field
    // (the rest of the text) yields at most its first line.
    std::string text;
    for (int i = 0; i < 1090; i++) text += "x\n";
    text += lines(10);
    RouteEntry out[16];
    EXPECT_EQ(route_list_parse(text.data(), int(text.size()), out, 16), 0);
    std::string edge;
    for (int i = 0; i < 1023; i++) edge += "x\n";
    edge += lines(5);  // line 1024 is valid, the rest is cut
    EXPECT_EQ(route_list_parse(edge.data(), int(edge.size()), out, 16), 1);
    EXPECT_STREQ(out[0].network, "10.0.0.0");
}

TEST(TunnelRouteList, TextEndsAtTheGivenLength) {
    const char text[] = "10.9.0.0|255.255.0.0\n10.8.0.0|255.255.0.0";
    RouteEntry out[4];
    EXPECT_EQ(route_list_parse(text, 18, out, 4), 1);  // cut inside the mask, nothing read past it
    EXPECT_STREQ(out[0].mask, "255.255.0");
}

}  // namespace
