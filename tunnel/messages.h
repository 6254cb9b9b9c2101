// Tunnel messages exchanged with the gateway inside a link: the 8-byte
// TunnelHeader, the five message types, building and reading a message with
// the key table, and the gatherer that reassembles control messages from the
// byte stream of p2p_recv. Shared by the client tunnel and the gateway.
#pragma once

#include <cstdint>

constexpr uint16_t TUN_AUTH_REQUEST = 0x1010;
constexpr uint16_t TUN_AUTH_REPLY = 0x1011;
constexpr uint16_t TUN_FRAME = 0x1012;
constexpr uint16_t TUN_READY = 0x1013;
constexpr uint16_t TUN_ROUTES = 0x1014;

constexpr int TUN_HEADER_LEN = 8;
constexpr int TUN_KEY_MIN = 1;        // key indexes that name a key of the table
constexpr int TUN_KEY_MAX = 17;
constexpr int TUN_AUTH_REQUEST_LEN = 72;
constexpr int TUN_AUTH_REPLY_LEN = 94;
constexpr int TUN_FRAME_MAX = 1480;   // largest Ethernet frame that fits one datagram frame
constexpr int TUN_RECV_BUF = 10240;   // control message buffer of the tunnel thread

// Decoded view of bytes 0-7; on the wire every field is big-endian.
struct TunnelHeader {
    uint16_t type;
    uint16_t key_index;
    uint16_t plain_len;
    uint16_t encoded_len;
};

// Fills the header in msg[0..7] (type, a fresh key index, plain length) and
// scrambles the plain payload at msg + 8 in place. msg must hold 8 +
// plain_len rounded up to a multiple of 8 bytes. Returns the whole message
// length (encoded length + 8).
int tun_message_build(uint8_t *msg, uint16_t type, int plain_len);
// Same with a chosen key index (0 or out of range: payload left plain).
int tun_message_build_with_key(uint8_t *msg, uint16_t type, int plain_len, int key_index);

// Reads a received message of n bytes in place: checks that encoded length
// + 8 is n and that the plain length fits in the encoded length, then
// unscrambles the payload when the key index is 1..17. Returns the plain
// length (payload at msg + 8) and fills `out`; -1 when the length disagrees,
// -2 when the plain length exceeds the encoded length, -3 for fewer than 8 bytes.
int tun_message_read(uint8_t *msg, int n, TunnelHeader *out);

// Reassembles whole messages from p2p_recv reads, which may cut a message
// into pieces or join two. A message longer than the buffer is skipped whole.
struct TunnelGatherer {
    uint8_t buf[TUN_RECV_BUF + 1];
    int have;  // bytes held at buf
    int skip;  // bytes still to discard of an overlong message
};
void tun_gather_reset(TunnelGatherer *g);
// Where the next read goes and how many bytes fit there.
uint8_t *tun_gather_space(TunnelGatherer *g, int *capacity);
// Takes n bytes just read into the space. Returns the length of the complete
// message now at buf (> 0), or 0 while more bytes are needed.
int tun_gather_commit(TunnelGatherer *g, int n);
// Drops the complete message at buf and keeps what followed it; returns the
// length of the next complete message already held, or 0.
int tun_gather_consume(TunnelGatherer *g);
// One p2p_recv on the link into the gatherer (only when no complete message
// is held yet). Returns the length of a complete message at buf, 0 when none,
// or the negative p2p_recv result.
int tun_gather_recv(TunnelGatherer *g, int link_id);
