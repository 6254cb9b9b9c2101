// Wire formats: the control-packet header, the payload scrambler, the key
// table of tunnel messages, the control message catalogue, the peer frame
// header, big-endian field helpers and the two checksums.
#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <sys/socket.h>

#include "runtime.h"

inline uint16_t get_u16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t get_u32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
inline void put_u16(uint8_t *p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
inline void put_u32(uint8_t *p, uint32_t v) { p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v); }

// Control packet: 20-byte SignalHeader + scrambled text payload.
constexpr uint8_t SIGNAL_MAGIC = 0x56;  // 'V'
constexpr int SIGNAL_HEADER_LEN = 20;
constexpr int SIGNAL_MAX_TEXT = 1479;
constexpr int SIGNAL_MAX_PAYLOAD = 1480;
constexpr int DATAGRAM_MAX = 1500;

struct SignalHeader {  // decoded view; on the wire it is read and written field by field
    uint8_t magic;
    uint8_t version;
    uint16_t type;
    MicroTime sent;
    uint32_t seq;
    uint16_t payload_len;
};
SignalHeader signal_header_read(const uint8_t *p);

constexpr uint16_t MSG_NAT_TEST = 0x0000;  // header-only packet opening a NAT mapping
constexpr uint16_t MSG_PROBE = 0x1000;
constexpr uint16_t MSG_PROBE_REPLY = 0x1001;
constexpr uint16_t MSG_SERVER_LIST_REQUEST = 0x1002;
constexpr uint16_t MSG_SERVER_LIST = 0x1003;
constexpr uint16_t MSG_NAT_PROBE = 0x1004;
constexpr uint16_t MSG_NAT_PROBE_REPLY = 0x1006;
constexpr uint16_t MSG_REGISTER = 0x1007;
constexpr uint16_t MSG_REGISTER_REPLY = 0x1008;
constexpr uint16_t MSG_KEEPALIVE = 0x1009;
constexpr uint16_t MSG_KEEPALIVE_REPLY = 0x1010;
constexpr uint16_t MSG_LINK_REQUEST = 0x1013;
constexpr uint16_t MSG_LINK_ANSWER = 0x1015;
constexpr uint16_t PEER_PROBE = 0x2000;
constexpr uint16_t PEER_PROBE_REPLY = 0x2001;
constexpr uint16_t PEER_KEEPALIVE = 0x2002;
constexpr uint16_t PEER_KEEPALIVE_ECHO = 0x2003;
constexpr uint16_t PEER_CLOSE = 0x2004;
constexpr uint16_t PEER_RELEASE = 0x3005;

// Peer frames: 8-byte FrameHeader, first byte 'P'.
constexpr uint8_t FRAME_MAGIC = 0x50;  // 'P'
constexpr int FRAME_HEADER_LEN = 8;
constexpr uint16_t FRAME_PROBE = 0x2005;
constexpr uint16_t FRAME_PROBE_REPLY = 0x2006;
constexpr uint16_t FRAME_DATA = 0x2007;
constexpr uint16_t FRAME_POLL = 0x2008;
constexpr uint16_t FRAME_ACK = 0x2009;
constexpr uint16_t FRAME_DATAGRAM = 0x2010;

struct FrameHeader {  // decoded view of bytes 0-7
    uint8_t magic;
    uint8_t version;
    uint16_t type;
    uint16_t payload_len;
    uint16_t checksum;
};
FrameHeader frame_header_read(const uint8_t *p);
void frame_header_write(uint8_t *p, uint16_t type, uint16_t payload_len, uint16_t checksum);

// Scrambler: 8-round TEA variant over 8-byte blocks, key as four big-endian words.
constexpr uint32_t SCRAMBLE_DELTA = 0xCB7592F3u;
uint32_t payload_encode(uint8_t *buf, uint32_t len, const uint8_t key[16]);
void payload_decode(uint8_t *buf, uint32_t len, const uint8_t key[16]);
// The plain one-block-at-a-time forms; the fast paths above must match them byte for byte.
uint32_t payload_encode_plain(uint8_t *buf, uint32_t len, const uint8_t key[16]);
void payload_decode_plain(uint8_t *buf, uint32_t len, const uint8_t key[16]);

// Key table of tunnel messages: key index k (1..17) names 16 bytes from byte k - 1.
extern const uint8_t KEY_TABLE[32];
inline const uint8_t *key_for_index(int k) { return KEY_TABLE + (k - 1); }

// Sequence number of the last control packet sent by this process (the
// engine's signal_seq); p2p_start sets it to 0, restarts keep it.
extern std::atomic<uint32_t> signal_seq;
// Sends one control packet (text cut at 1479 characters); returns udp_send's result.
int signal_send(int sock, const sockaddr *to, socklen_t to_len, uint16_t type, const char *text);

// Receive check of every control-packet receiver: the length must equal 20 +
// payload length, and the payload be whole scrambler blocks (a multiple of
// 8); the payload is unscrambled in place and handed out as a
// zero-terminated text that never reaches past the received bytes.
struct ControlPacket {
    SignalHeader header;
    char text[SIGNAL_MAX_PAYLOAD + 1];  // payload as text, cut at its first zero or its length
    int text_len;
};
// Returns 0 and fills `out`, or -1 when the datagram fails the check. `data`
// is unscrambled in place.
int control_receive(uint8_t *data, int len, ControlPacket *out);

// Checksums.
uint16_t crc16(const uint8_t *data, size_t len);
uint16_t crc16_plain(const uint8_t *data, size_t len);
void md5_hex(const void *data, size_t len, char out[33]);
