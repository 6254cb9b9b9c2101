/*
 * Unit tests for the wire layer: the payload scrambler against its plain reference forms, the
 * CRC-16 and MD5 helpers, and control packets made by signal_send and read back by
 * control_receive. sent_packet really sends each packet over a loopback UDP pair, so the tests
 * check the exact datagram bytes. The header checks fix a 20-byte layout with type at offset 2,
 * sequence at 12 and payload length at 16. The receive tests then feed shortened, lengthened and
 * unpadded forms of those bytes back.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <random>
#include <unistd.h>

#include "wire.h"

namespace {
const uint8_t KEY[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Builds a control packet through signal_send over a loopback socket pair.
std::vector<uint8_t> sent_packet(uint16_t type, const char *text) {
    // rx is bound to loopback port 0 and getsockname then reads the port the kernel chose, so
    // parallel runs never clash on a fixed port.
    int rx = socket(AF_INET, SOCK_DGRAM, 0), tx = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(rx, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t al = sizeof a;
    getsockname(rx, reinterpret_cast<sockaddr *>(&a), &al);
    int n = signal_send(tx, reinterpret_cast<sockaddr *>(&a), sizeof a, type, text);
    // 2000 bytes is more than the 1500-byte maximum, so an oversized datagram would show up as a
    // size mismatch rather than being cut off.
    std::vector<uint8_t> buf(2000);
    ssize_t r = recv(rx, buf.data(), buf.size(), 0);
    close(rx);
    close(tx);
    EXPECT_EQ(n, r);
    buf.resize(r > 0 ? size_t(r) : 0);
    return buf;
}
}  // namespace

TEST(Scrambler, DecodeSumIsEightRoundConstants) {
    // Fixes 8 times SCRAMBLE_DELTA, wrapped to 32 bits, as the starting sum the decoder counts
    // down from.
    EXPECT_EQ(uint32_t(8u * SCRAMBLE_DELTA), 0x5BAC9798u);
}

TEST(Scrambler, RoundTripAndPaddedLength) {
    struct Case {
        uint32_t len, padded;
    } cases[] = {{0, 0}, {1, 8}, {7, 8}, {8, 8}, {9, 16}, {60, 64}, {1480, 1480}, {1500, 1504}};
    std::mt19937 rng(1);
    for (auto c : cases) {
        // There are 8 spare bytes past the padded length, and comparing the whole buffer
        // afterwards shows that neither encode nor decode wrote past padded.
        std::vector<uint8_t> plain(c.padded + 8), buf;
        for (auto &b : plain) b = uint8_t(rng());
        buf = plain;
        EXPECT_EQ(payload_encode(buf.data(), c.len, KEY), c.padded);
        if (c.len) {
            EXPECT_NE(memcmp(buf.data(), plain.data(), c.padded), 0);
        }
        payload_decode(buf.data(), c.len, KEY);
        EXPECT_EQ(buf, plain) << c.len;
    }
}

TEST(Scrambler, FastPathsMatchPlainForms) {
    std::mt19937 rng(7);
    std::vector<uint8_t> a(1504), b;
    // This covers every length from 0 to 1500, and a's 1504 bytes hold the largest padded length.
    for (uint32_t len = 0; len <= 1500; ++len) {
        for (auto &x : a) x = uint8_t(rng());
        b = a;
        ASSERT_EQ(payload_encode(a.data(), len, KEY), payload_encode_plain(b.data(), len, KEY));
        ASSERT_EQ(a, b) << "encode " << len;
        payload_decode(a.data(), len, KEY);
        payload_decode_plain(b.data(), len, KEY);
        ASSERT_EQ(a, b) << "decode " << len;
        ASSERT_EQ(crc16(a.data(), len), crc16_plain(a.data(), len)) << len;
    }
}

TEST(Checksums, Crc16Xmodem) {
    EXPECT_EQ(crc16(reinterpret_cast<const uint8_t *>("123456789"), 9), 0x31C3);
    EXPECT_EQ(crc16(nullptr, 0), 0);
    uint8_t one = 1, two = 2;
    // With a zero start value, the single byte 1 yields the polynomial itself, and byte 2 yields
    // it shifted left by one bit.
    EXPECT_EQ(crc16_plain(&one, 1), 0x1021);
    EXPECT_EQ(crc16_plain(&two, 1), 0x2042);
}

TEST(Checksums, Md5Rfc1321) {
    struct Case {
        std::string in;
        const char *hex;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
        {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
        {std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
        {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
    };
    for (const auto &c : cases) {
        char out[33];
        md5_hex(c.in.data(), c.in.size(), out);
        EXPECT_STREQ(out, c.hex) << c.in.size();
    }
}

TEST(SignalPacket, LayoutAndSizes) {
    struct Case {
        const char *text;
        int payload;
    } cases[] = {{nullptr, 0}, {"", 8}, {"1234567", 8}, {"12345678", 16}};
    for (auto c : cases) {
        auto p = sent_packet(MSG_KEEPALIVE, c.text);
        ASSERT_EQ(int(p.size()), 20 + c.payload);
        EXPECT_EQ(p[0], 0x56);
        EXPECT_EQ(p[1], 1);
        EXPECT_EQ(get_u16(&p[2]), MSG_KEEPALIVE);
        EXPECT_EQ(get_u16(&p[16]), c.payload);
        EXPECT_EQ(get_u16(&p[18]), 0);
        ControlPacket cp;
        ASSERT_EQ(control_receive(p.data(), int(p.size()), &cp), 0);
        EXPECT_STREQ(cp.text, c.text ? c.text : "");
    }
    // 1479 characters plus the zero make a 1480-byte payload, so the datagram is 1500 bytes; a
    // 1700-character text is cut to that same size.
    std::string longest(1479, 'x'), longer(1700, 'y');
    EXPECT_EQ(sent_packet(MSG_PROBE, longest.c_str()).size(), 1500u);
    auto p = sent_packet(MSG_PROBE, longer.c_str());
    ASSERT_EQ(p.size(), 1500u);
    ControlPacket cp;
    ASSERT_EQ(control_receive(p.data(), 1500, &cp), 0);
    EXPECT_EQ(cp.text_len, 1479);
}

TEST(SignalPacket, SequenceGrowsAndKeysDiffer) {
    auto a = sent_packet(MSG_REGISTER, "same text here!!");
    auto b = sent_packet(MSG_REGISTER, "same text here!!");
    EXPECT_EQ(get_u32(&b[12]), get_u32(&a[12]) + 1);
    // "same text here!!" is 17 bytes with its zero, padded to 24. The first two blocks differ
    // between the two sends, so the scrambling changes from packet to packet.
    for (int blk = 0; blk < 2; ++blk) EXPECT_NE(memcmp(&a[20 + 8 * blk], &b[20 + 8 * blk], 8), 0);
}

TEST(SignalPacket, ReceiveCheckRefusesBadLengthsAndEndsUnterminatedText) {
    auto p = sent_packet(MSG_PROBE_REPLY, "1.2.3.4:5");  // 28 bytes, payload 8... 16 with zero
    ControlPacket cp;
    std::vector<uint8_t> shorter(p.begin(), p.end() - 8);
    // The datagram is 36 bytes with a 16-byte payload; cutting 8 bytes makes the declared length
    // longer than what arrived.
    EXPECT_EQ(control_receive(shorter.data(), int(shorter.size()), &cp), -1);
    std::vector<uint8_t> longer = p;
    longer.push_back(0);
    // One extra byte is also refused, so the datagram must be exactly 20 bytes plus the declared
    // payload.
    EXPECT_EQ(control_receive(longer.data(), int(longer.size()), &cp), -1);
    uint8_t tiny[10] = {0x56};
    EXPECT_EQ(control_receive(tiny, 10, &cp), -1);
    // A payload that is not whole blocks: unscrambling it would reach past
    // what arrived, so it is dropped, the bytes after it untouched.
    for (int payload : {1, 5, 7, 9, 1479}) {
        // The 8 trailing 0xAB bytes lie outside the reported length and act as a guard for any
        // write past the datagram.
        std::vector<uint8_t> odd(size_t(20 + payload + 8), 0xAB);
        odd[0] = 0x56;
        put_u16(odd.data() + 16, uint16_t(payload));
        EXPECT_EQ(control_receive(odd.data(), 20 + payload, &cp), -1) << payload;
        for (size_t i = size_t(20 + payload); i < odd.size(); ++i) ASSERT_EQ(odd[i], 0xAB) << payload;
    }

    // A full datagram whose payload has no zero byte ends at the payload length.
    uint8_t full[1500] = {};
    full[0] = 0x56;
    put_u16(full + 16, 1480);
    memset(full + 20, 'z', 1480);
    // The payload is scrambled with the packet's own first 16 header bytes as the key, so
    // control_receive can unscramble it.
    payload_encode(full + 20, 1480, full);
    ASSERT_EQ(control_receive(full, 1500, &cp), 0);
    EXPECT_EQ(cp.text_len, 1480);
    // The text has no zero in its 1480 bytes, yet strlen ends at 1480, so cp.text has room for a
    // terminator past the full payload.
    EXPECT_EQ(strlen(cp.text), 1480u);
}
