// Building and reading tunnel messages, and gathering whole control messages
// out of the reliable byte stream.
#include "messages.h"

#include <cstring>

#include "wire.h"

// The payload length is rounded up to a multiple of 8, so plain_len 13 gives 20 & ~7 = 16; this is
// the encoded length whenever the payload stays plain, and the header fields keep only the low 16
// bits of each value.
int tun_message_build_with_key(uint8_t *msg, uint16_t type, int plain_len, int key_index) {
    if (plain_len < 0) plain_len = 0;
    uint32_t encoded = uint32_t(plain_len + 7) & ~7u;
    // Only a key index in 1..17 with a non-empty payload is scrambled, and then payload_encode's
    // result replaces the rounded length; index 0 or any other value leaves the payload plain.
    if (key_index >= TUN_KEY_MIN && key_index <= TUN_KEY_MAX && plain_len > 0)
        encoded = payload_encode(msg + TUN_HEADER_LEN, uint32_t(plain_len), key_for_index(key_index));
    put_u16(msg, type);
    put_u16(msg + 2, uint16_t(key_index));
    put_u16(msg + 4, uint16_t(plain_len));
    put_u16(msg + 6, uint16_t(encoded));
    return int(encoded) + TUN_HEADER_LEN;
}

int tun_message_build(uint8_t *msg, uint16_t type, int plain_len) {
    return tun_message_build_with_key(msg, type, plain_len, int(random_range(TUN_KEY_MIN, TUN_KEY_MAX)));
}

// The checks run in order: fewer than 8 bytes gives -3, a length mismatch gives -1, and an
// oversized plain length gives -2. The payload is touched only after all three pass.
int tun_message_read(uint8_t *msg, int n, TunnelHeader *out) {
    if (!msg || n < TUN_HEADER_LEN) return -3;
    TunnelHeader h;
    h.type = get_u16(msg);
    h.key_index = get_u16(msg + 2);
    h.plain_len = get_u16(msg + 4);
    h.encoded_len = get_u16(msg + 6);
    if (int(h.encoded_len) + TUN_HEADER_LEN != n) return -1;
    // The writer and handlers trust plain_len; it must stay inside what arrived.
    if (h.plain_len > h.encoded_len) return -2;
    if (h.key_index >= TUN_KEY_MIN && h.key_index <= TUN_KEY_MAX && h.encoded_len > 0)
        payload_decode(msg + TUN_HEADER_LEN, h.encoded_len & ~7u, key_for_index(h.key_index));
    if (out) *out = h;
    return h.plain_len;
}

void tun_gather_reset(TunnelGatherer *g) {
    g->have = 0;
    g->skip = 0;
}

uint8_t *tun_gather_space(TunnelGatherer *g, int *capacity) {
    *capacity = TUN_RECV_BUF - g->have;
    return g->buf + g->have;
}

// Length of the complete message at buf, 0 while incomplete. Starts skipping
// a message that cannot fit the buffer.
static int gather_check(TunnelGatherer *g) {
    // The guard caps the passes, so a run of overlong headers cannot loop forever.
    for (int guard = 0; guard < TUN_RECV_BUF; guard++) {
        if (g->skip > 0 && g->have > 0) {
            int drop = g->skip < g->have ? g->skip : g->have;
            memmove(g->buf, g->buf + drop, size_t(g->have - drop));
            g->have -= drop;
            g->skip -= drop;
        }
        if (g->skip > 0 || g->have < TUN_HEADER_LEN) return 0;
        // The total comes from the header's encoded-length field, so it can reach 65543. For
        // example, 20000 gives 20008, which exceeds TUN_RECV_BUF, so skip becomes 20008 and the
        // header bytes already held are dropped on the next pass.
        int total = get_u16(g->buf + 6) + TUN_HEADER_LEN;
        if (total > TUN_RECV_BUF) {
            g->skip = total;
            continue;
        }
        return g->have >= total ? total : 0;
    }
    return 0;
}

int tun_gather_commit(TunnelGatherer *g, int n) {
    if (n > 0) {
        int room = TUN_RECV_BUF - g->have;
        // n is clamped to the free room, so have never passes TUN_RECV_BUF.
        g->have += n < room ? n : room;
    }
    return gather_check(g);
}

int tun_gather_consume(TunnelGatherer *g) {
    int total = gather_check(g);
    if (total > 0) {
        // The bytes after the message move to the start of buf, where the next header is expected.
        memmove(g->buf, g->buf + total, size_t(g->have - total));
        g->have -= total;
    }
    return gather_check(g);
}
