// Control packets, the payload scrambler and the checksums. The scrambler and
// CRC have fast paths (eight scrambler blocks per AVX2 step, CRC by 16-byte
// slices) that give the same bytes as the plain forms.
#include "wire.h"

#include <cstring>
#include <immintrin.h>
#include <openssl/evp.h>

// Numbers control packets process-wide. Relaxed ordering is enough because only distinct values
// matter. The +1 in signal_send makes the first packet 1.
std::atomic<uint32_t> signal_seq{0};

const uint8_t KEY_TABLE[32] = {0x55, 0x10, 0xba, 0xa2, 0x3c, 0xe5, 0x77, 0x87, 0xe0, 0xc8, 0xbd,
                               0x22, 0x1d, 0x69, 0xf4, 0x41, 0xa8, 0x2e, 0x23, 0xe4, 0xa2, 0x4f,
                               0x1c, 0x59, 0x0e, 0x58, 0xad, 0x6e, 0x4e, 0x60, 0x2c, 0x57};

// Fixed offsets: type at 2-3, send time at 4-11, sequence at 12-15, payload length at 16-17. The
// caller must already have checked that p holds a full header, as control_receive does.
SignalHeader signal_header_read(const uint8_t *p) {
    SignalHeader h;
    h.magic = p[0];
    h.version = p[1];
    h.type = get_u16(p + 2);
    h.sent.seconds = get_u32(p + 4);
    h.sent.micros = get_u32(p + 8);
    h.seq = get_u32(p + 12);
    h.payload_len = get_u16(p + 16);
    return h;
}

// Reads back the 8-byte header that frame_header_write lays down, in the same field order.
FrameHeader frame_header_read(const uint8_t *p) {
    return FrameHeader{p[0], p[1], get_u16(p + 2), get_u16(p + 4), get_u16(p + 6)};
}

// Only bytes 0-7 are written. Callers fill the rest, as sendq_write does for the sequence number
// at 8 and flags at 12-15.
void frame_header_write(uint8_t *p, uint16_t type, uint16_t payload_len, uint16_t checksum) {
    p[0] = FRAME_MAGIC;
    p[1] = 1;
    put_u16(p + 2, type);
    put_u16(p + 4, payload_len);
    put_u16(p + 6, checksum);
}

// ---- scrambler ----

namespace {
struct Key {
    uint32_t k0, k1, k2, k3;
};
// Four key words read with get_u32 from 16 bytes. Any bytes after the first 16 are ignored.
Key key_read(const uint8_t *k) { return Key{get_u32(k), get_u32(k + 4), get_u32(k + 8), get_u32(k + 12)}; }
// The sum that the eighth encode round ends on, so decoding starts from where encoding finished.
constexpr uint32_t DECODE_SUM = 8u * SCRAMBLE_DELTA;  // 0x5BAC9798

// Each of the eight rounds updates v0 from v1, then v1 from the new v0, with sum growing by
// SCRAMBLE_DELTA every round.
inline void encode_block(uint8_t *b, const Key &k) {
    uint32_t v0 = get_u32(b), v1 = get_u32(b + 4), sum = 0;
    for (int i = 0; i < 8; ++i) {
        sum += SCRAMBLE_DELTA;
        v0 += ((v1 << 4) + k.k0) ^ (v1 + sum) ^ ((v1 >> 5) + k.k1);
        v1 += ((v0 << 4) + k.k2) ^ (v0 + sum) ^ ((v0 >> 5) + k.k3);
    }
    put_u32(b, v0);
    put_u32(b + 4, v1);
}

// Undoes encode_block round by round from the last one. v1 is restored before v0 and sum steps
// down, so decode_block(encode_block(b)) gives b back.
inline void decode_block(uint8_t *b, const Key &k) {
    uint32_t v0 = get_u32(b), v1 = get_u32(b + 4), sum = DECODE_SUM;
    for (int i = 0; i < 8; ++i) {
        v1 -= ((v0 << 4) + k.k2) ^ (v0 + sum) ^ ((v0 >> 5) + k.k3);
        v0 -= ((v1 << 4) + k.k0) ^ (v1 + sum) ^ ((v1 >> 5) + k.k1);
        sum -= SCRAMBLE_DELTA;
    }
    put_u32(b, v0);
    put_u32(b + 4, v1);
}

// Eight blocks (64 bytes) per group: v0 of every block in one register, v1 in
// another. Two groups run interleaved, since each round depends on the last.
struct Lanes {
    __m256i v0, v1;
};

// The byte shuffle reverses each 32-bit word so lanes hold the values get_u32 would give. After
// the split permute and the 128-bit halves swap (0x20 low halves, 0x31 high halves), v0 holds word
// 0 of blocks 0-7 and v1 holds word 1.
__attribute__((target("avx2"))) inline Lanes lanes_load(const uint8_t *p, __m256i bswap, __m256i split) {
    __m256i a = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)), bswap);
    __m256i b = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32)), bswap);
    a = _mm256_permutevar8x32_epi32(a, split);  // v0 of blocks 0-3 | v1 of blocks 0-3
    b = _mm256_permutevar8x32_epi32(b, split);  // v0 of blocks 4-7 | v1 of blocks 4-7
    return Lanes{_mm256_permute2x128_si256(a, b, 0x20), _mm256_permute2x128_si256(a, b, 0x31)};
}

// Inverse of lanes_load. The halves are regrouped by block, merge re-interleaves v0 and v1 pairs,
// and the shuffle restores byte order.
__attribute__((target("avx2"))) inline void lanes_store(uint8_t *p, Lanes l, __m256i bswap) {
    const __m256i merge = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    __m256i a = _mm256_permutevar8x32_epi32(_mm256_permute2x128_si256(l.v0, l.v1, 0x20), merge);
    __m256i b = _mm256_permutevar8x32_epi32(_mm256_permute2x128_si256(l.v0, l.v1, 0x31), merge);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), _mm256_shuffle_epi8(a, bswap));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(p + 32), _mm256_shuffle_epi8(b, bswap));
}

// ((x << 4) + ka) ^ (x + sum) ^ ((x >> 5) + kb)
__attribute__((target("avx2"))) inline __m256i mix(__m256i x, __m256i s, __m256i ka, __m256i kb) {
    return _mm256_xor_si256(_mm256_add_epi32(_mm256_slli_epi32(x, 4), ka),
                            _mm256_xor_si256(_mm256_add_epi32(x, s), _mm256_add_epi32(_mm256_srli_epi32(x, 5), kb)));
}

// GROUPS is 1 or 2. The per-group inner loops let independent groups' rounds overlap, while the
// arithmetic repeats encode_block and decode_block lane by lane.
template <int GROUPS>
__attribute__((target("avx2"))) inline void scramble_groups(uint8_t *p, const Key &k, bool decode) {
    const __m256i bswap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7, 6, 5,
                                           4, 11, 10, 9, 8, 15, 14, 13, 12);
    const __m256i split = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    const __m256i k0 = _mm256_set1_epi32(int(k.k0)), k1 = _mm256_set1_epi32(int(k.k1));
    const __m256i k2 = _mm256_set1_epi32(int(k.k2)), k3 = _mm256_set1_epi32(int(k.k3));
    Lanes l[GROUPS];
    for (int g = 0; g < GROUPS; ++g) l[g] = lanes_load(p + 64 * g, bswap, split);
    if (!decode) {
        uint32_t sum = 0;
        for (int i = 0; i < 8; ++i) {
            sum += SCRAMBLE_DELTA;
            __m256i s = _mm256_set1_epi32(int(sum));
            for (int g = 0; g < GROUPS; ++g) l[g].v0 = _mm256_add_epi32(l[g].v0, mix(l[g].v1, s, k0, k1));
            for (int g = 0; g < GROUPS; ++g) l[g].v1 = _mm256_add_epi32(l[g].v1, mix(l[g].v0, s, k2, k3));
        }
    } else {
        uint32_t sum = DECODE_SUM;
        for (int i = 0; i < 8; ++i) {
            __m256i s = _mm256_set1_epi32(int(sum));
            for (int g = 0; g < GROUPS; ++g) l[g].v1 = _mm256_sub_epi32(l[g].v1, mix(l[g].v0, s, k2, k3));
            for (int g = 0; g < GROUPS; ++g) l[g].v0 = _mm256_sub_epi32(l[g].v0, mix(l[g].v1, s, k0, k1));
            sum -= SCRAMBLE_DELTA;
        }
    }
    for (int g = 0; g < GROUPS; ++g) lanes_store(p + 64 * g, l[g], bswap);
}

// Returns the number of blocks done; the caller finishes the rest one by one.
__attribute__((target("avx2"))) size_t scramble_avx2(uint8_t *buf, size_t blocks, const Key &k, bool decode) {
    size_t done = 0;
    // Example: a 1400-byte payload is 175 blocks. Ten double steps cover 160, one single step
    // reaches 168, and the caller does the last 7 one by one.
    for (; done + 16 <= blocks; done += 16) scramble_groups<2>(buf + done * 8, k, decode);
    for (; done + 8 <= blocks; done += 8) scramble_groups<1>(buf + done * 8, k, decode);
    return done;
}

// Probed once during static initialisation, so each call only tests a bool.
const bool have_avx2 = __builtin_cpu_supports("avx2");
}  // namespace

// The length is rounded up to whole 8-byte blocks; for example, 13 becomes 16. The bytes up to n
// are scrambled too, so buf must hold n bytes. The padded length is returned for the caller to
// send.
uint32_t payload_encode_plain(uint8_t *buf, uint32_t len, const uint8_t key[16]) {
    uint32_t n = (len + 7) & ~7u;
    Key k = key_read(key);
    for (uint32_t off = 0; off < n; off += 8) encode_block(buf + off, k);
    return n;
}

void payload_decode_plain(uint8_t *buf, uint32_t len, const uint8_t key[16]) {
    uint32_t n = (len + 7) & ~7u;
    Key k = key_read(key);
    for (uint32_t off = 0; off < n; off += 8) decode_block(buf + off, k);
}

// Same bytes as payload_encode_plain. The AVX2 path takes whole groups of 8 blocks, and the scalar
// loop finishes from where it stopped.
uint32_t payload_encode(uint8_t *buf, uint32_t len, const uint8_t key[16]) {
    uint32_t n = (len + 7) & ~7u;
    Key k = key_read(key);
    size_t done = have_avx2 ? scramble_avx2(buf, n / 8, k, false) : 0;
    for (uint32_t off = uint32_t(done * 8); off < n; off += 8) encode_block(buf + off, k);
    return n;
}

void payload_decode(uint8_t *buf, uint32_t len, const uint8_t key[16]) {
    uint32_t n = (len + 7) & ~7u;
    Key k = key_read(key);
    size_t done = have_avx2 ? scramble_avx2(buf, n / 8, k, true) : 0;
    for (uint32_t off = uint32_t(done * 8); off < n; off += 8) decode_block(buf + off, k);
}

// ---- control packets ----

int signal_send(int sock, const sockaddr *to, socklen_t to_len, uint16_t type, const char *text) {
    // Zero-filled, so the padding up to the next block boundary is zero bytes.
    uint8_t pkt[DATAGRAM_MAX + 8] = {};
    pkt[0] = SIGNAL_MAGIC;
    pkt[1] = 1;
    put_u16(pkt + 2, type);
    MicroTime now;
    now_timeval(&now);
    put_u32(pkt + 4, now.seconds);
    put_u32(pkt + 8, now.micros);
    put_u32(pkt + 12, signal_seq.fetch_add(1, std::memory_order_relaxed) + 1);
    uint32_t payload = 0;
    if (text) {
        char *dst = reinterpret_cast<char *>(pkt + SIGNAL_HEADER_LEN);
        // The text is cut to SIGNAL_MAX_PAYLOAD by text_format, and strlen then measures what was
        // kept.
        text_format(dst, SIGNAL_MAX_PAYLOAD, "%s", text);
        uint32_t l = uint32_t(strlen(dst));
        // The key is the packet's own first 16 bytes (magic through sequence), which travel
        // unscrambled, so the receiver can rebuild it. The terminating zero is included: "hi" is 3
        // bytes, padded to 8.
        payload = payload_encode(pkt + SIGNAL_HEADER_LEN, l + 1, pkt);
    }
    // Written after encoding because the wire length is the padded count, not the text length.
    put_u16(pkt + 16, uint16_t(payload));
    return udp_send(sock, pkt, SIGNAL_HEADER_LEN + int(payload), to, to_len);
}

int control_receive(uint8_t *data, int len, ControlPacket *out) {
    if (!data || len < SIGNAL_HEADER_LEN || len > DATAGRAM_MAX) return -1;
    SignalHeader h = signal_header_read(data);
    // The datagram must be exactly header plus declared payload. Trailing or missing bytes reject
    // it.
    if (len != SIGNAL_HEADER_LEN + h.payload_len) return -1;
    // Senders always pad to whole blocks; unscrambling a partial one would
    // read and write past the bytes that arrived.
    if (h.payload_len % 8 != 0) return -1;
    // The key is the received header's first 16 bytes, the same ones signal_send used. They are
    // still plain, since only the payload is decoded.
    if (h.payload_len) payload_decode(data + SIGNAL_HEADER_LEN, h.payload_len, data);
    out->header = h;
    const char *p = reinterpret_cast<const char *>(data + SIGNAL_HEADER_LEN);
    // The text ends at the first zero byte, or at the payload's end when there is none.
    const void *zero = memchr(p, 0, h.payload_len);
    int n = zero ? int(static_cast<const char *>(zero) - p) : int(h.payload_len);
    memcpy(out->text, p, size_t(n));
    out->text[n] = 0;
    out->text_len = n;
    return 0;
}

// ---- checksums ----

namespace {
struct CrcTables {
    uint16_t t[16][256];
    // Built at compile time through the constexpr constructor, so no run-time setup or first-use
    // race exists.
    constexpr CrcTables() : t{} {
        for (int i = 0; i < 256; ++i) {
            // t[0] is the byte-at-a-time table, processing bits most significant first in a 16-bit
            // register.
            uint16_t r = uint16_t(i << 8);
            for (int b = 0; b < 8; ++b) r = uint16_t((r & 0x8000) ? (r << 1) ^ 0x1021 : (r << 1));
            t[0][i] = r;
        }
        // t[k][i]: the register after byte i followed by k zero bytes.
        for (int k = 1; k < 16; ++k)
            for (int i = 0; i < 256; ++i) {
                // Each further table advances t[k-1]'s register by one zero byte with the t[0]
                // step.
                uint16_t r = t[k - 1][i];
                t[k][i] = uint16_t(t[0][r >> 8] ^ uint16_t(r << 8));
            }
    }
};
constexpr CrcTables CRC{};
}  // namespace

// Register starts at 0 with no final inversion. An empty input gives 0, and crc16 must return the
// same value for any input.
uint16_t crc16_plain(const uint8_t *data, size_t len) {
    uint16_t r = 0;
    for (size_t i = 0; i < len; ++i) r = uint16_t(CRC.t[0][((r >> 8) ^ data[i]) & 0xFF] ^ uint16_t(r << 8));
    return r;
}

uint16_t crc16(const uint8_t *data, size_t len) {
    uint16_t r = 0;
    while (len >= 16) {
        const uint8_t *p = data;
        // The register is 16 bits, so it folds into the first two bytes. Byte p[0] is followed by
        // 15 bytes in the slice, hence t[15], down to p[15] with t[0].
        uint16_t x = uint16_t(r ^ (p[0] << 8 | p[1]));
        r = uint16_t(CRC.t[15][x >> 8] ^ CRC.t[14][x & 0xFF] ^ CRC.t[13][p[2]] ^ CRC.t[12][p[3]] ^ CRC.t[11][p[4]] ^
                     CRC.t[10][p[5]] ^ CRC.t[9][p[6]] ^ CRC.t[8][p[7]] ^ CRC.t[7][p[8]] ^ CRC.t[6][p[9]] ^
                     CRC.t[5][p[10]] ^ CRC.t[4][p[11]] ^ CRC.t[3][p[12]] ^ CRC.t[2][p[13]] ^ CRC.t[1][p[14]] ^
                     CRC.t[0][p[15]]);
        data += 16;
        len -= 16;
    }
    // Fewer than 16 bytes remain here, so they finish one byte at a time exactly as in
    // crc16_plain.
    for (size_t i = 0; i < len; ++i) r = uint16_t(CRC.t[0][((r >> 8) ^ data[i]) & 0xFF] ^ uint16_t(r << 8));
    return r;
}

// Writes the 16-byte MD5 digest as 32 lowercase hex characters plus a terminating zero, so out
// needs 33 bytes.
void md5_hex(const void *data, size_t len, char out[33]) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data, len, digest, &n, EVP_md5(), nullptr);
    static const char hex[] = "0123456789abcdef";
    for (unsigned i = 0; i < 16; ++i) {
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 15];
    }
    out[32] = 0;
}
