// The tunnel's parsers, each on the whole input after byte 0:
//  - tun_message_read, with its round trip: a message that reads is built
//    again from its plain payload, type and key index and reads back the same;
//  - the gatherer, fed the input as a stream in pieces whose sizes byte 0
//    seeds, against a plain walk of the same stream;
//  - route_list_parse, with its round trip: the routes it found, written
//    back as "net|mask" lines, parse to the same routes.
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "messages.h"
#include "state.h"

namespace {
void check(bool ok, const char *what) {
    if (ok) return;
    fprintf(stderr, "tunnel: %s\n", what);
    abort();
}

void message_round_trip(const uint8_t *data, int n) {
    uint8_t *msg = static_cast<uint8_t *>(malloc(size_t(n > 0 ? n : 1)));
    if (n > 0) memcpy(msg, data, size_t(n));
    TunnelHeader h;
    int plain = tun_message_read(msg, n, &h);
    if (plain >= 0) {
        check(plain == h.plain_len && h.plain_len <= h.encoded_len, "plain length past the encoded length");
        check(h.encoded_len + TUN_HEADER_LEN == n, "read a message whose length disagrees");
        std::vector<uint8_t> again(TUN_HEADER_LEN + ((size_t(plain) + 7) & ~size_t(7)), 0);
        memcpy(again.data() + TUN_HEADER_LEN, msg + TUN_HEADER_LEN, size_t(plain));
        int len = tun_message_build_with_key(again.data(), h.type, plain, h.key_index);
        check(len == int(again.size()), "built message length is not 8 + the padded payload");
        TunnelHeader h2;
        check(tun_message_read(again.data(), len, &h2) == plain, "built message does not read back");
        check(h2.type == h.type && h2.key_index == h.key_index, "header changed on the way");
        check(memcmp(again.data() + TUN_HEADER_LEN, msg + TUN_HEADER_LEN, size_t(plain)) == 0,
              "payload changed on the way");
    }
    free(msg);
}

// The messages a stream holds: each whole message that fits the buffer, in order.
std::vector<std::vector<uint8_t>> stream_messages(const uint8_t *d, int n) {
    std::vector<std::vector<uint8_t>> out;
    long pos = 0;
    while (pos + TUN_HEADER_LEN <= n) {
        long total = get_u16(d + pos + 6) + TUN_HEADER_LEN;
        if (total <= TUN_RECV_BUF) {
            if (pos + total > n) break;
            out.emplace_back(d + pos, d + pos + total);
        }
        pos += total;
    }
    return out;
}

void gatherer(const uint8_t *d, int n, uint8_t seed) {
    static TunnelGatherer g;
    tun_gather_reset(&g);
    std::vector<std::vector<uint8_t>> got;
    uint32_t rng = seed * 2654435761u + 1;
    int pos = 0;
    for (int rounds = 0; pos < n && rounds < 100000; ++rounds) {
        rng = rng * 1103515245u + 12345u;
        int piece = 1 + int((rng >> 8) % ((seed & 1) ? 40 : 3000));
        int capacity = 0;
        uint8_t *space = tun_gather_space(&g, &capacity);
        // Every complete message was taken out, so there is always room.
        check(capacity > 0 && capacity <= TUN_RECV_BUF, "gatherer full or its space out of range");
        if (piece > capacity) piece = capacity;
        if (piece > n - pos) piece = n - pos;
        memcpy(space, d + pos, size_t(piece));
        pos += piece;
        for (int ready = tun_gather_commit(&g, piece); ready > 0; ready = tun_gather_consume(&g)) {
            check(ready >= TUN_HEADER_LEN && ready <= g.have && ready <= TUN_RECV_BUF, "message past the held bytes");
            got.emplace_back(g.buf, g.buf + ready);
        }
        check(g.have >= 0 && g.have <= TUN_RECV_BUF, "gatherer holds more than its buffer");
    }
    check(got == stream_messages(d, pos), "gatherer disagrees with the stream");
}

void routes(const uint8_t *d, int n) {
    static RouteEntry out[TUN_MAX_ROUTES], again[TUN_MAX_ROUTES];
    int count = route_list_parse(reinterpret_cast<const char *>(d), n, out, TUN_MAX_ROUTES);
    check(count >= 0 && count <= TUN_MAX_ROUTES, "route count out of range");
    std::string text;
    for (int i = 0; i < count; ++i) {
        for (const char *f : {out[i].network, out[i].mask}) {
            size_t len = strnlen(f, 16);
            check(len > 0 && len < 16, "route field empty or not terminated");
            check(strspn(f, "0123456789,.") == len, "route field holds other characters");
        }
        text += std::string(out[i].network) + "|" + out[i].mask + "\n";
    }
    int count2 = route_list_parse(text.data(), int(text.size()), again, TUN_MAX_ROUTES);
    check(count2 == count, "written routes parse to another count");
    for (int i = 0; i < count; ++i)
        check(strcmp(out[i].network, again[i].network) == 0 && strcmp(out[i].mask, again[i].mask) == 0,
              "written routes parse differently");
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_require_isolated_network();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 100000) return 0;
    uint8_t seed = data[0];
    const uint8_t *d = data + 1;
    int n = int(size - 1);
    message_round_trip(d, n);
    gatherer(d, n, seed);
    routes(d, n);
    return 0;
}
