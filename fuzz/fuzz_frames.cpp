// frame_dispatch on a link with both queues: MTU probe and probe reply, data,
// poll, acknowledgement and datagram frames, with the send queue holding
// segments in flight so that acknowledgements have something to release.
//
// Input: one byte shaping the link (fuzz_link.h), two bytes of send-queue
// set-up (bytes written: first byte * 64; credit and window: second byte),
// then records (fuzz_common.h) whose body is the frame. Flag bit 0 fixes the
// frame up (magic, the record's type, the payload length and checksum of
// data and datagram frames, the size of a probe) so the fuzzer gets past
// them; bits 4-5 pick the sender; bit 6 reads the receive queue afterwards
// (bit 7: in 100-byte reads). A datagram handed to the frame callback must
// have a header that frame_header_write gives back byte for byte.
#include "fuzz_link.h"

namespace {
constexpr int MAX_RECORDS = 48;
int far_sock = -1, server_sock = -1;
sockaddr_in far_addr, server_addr;
const uint8_t *g_frame_start = nullptr;

void check(bool ok, const char *what) {
    if (ok) return;
    fprintf(stderr, "frames: %s\n", what);
    abort();
}

int on_frame(int link_id, uint8_t *payload, int len) {
    check(link_id == int(FUZZ_LINK_ID), "datagram handed over for another link");
    check(len >= 0 && len <= DATAGRAM_PAYLOAD_MAX, "datagram payload too long");
    check(payload == g_frame_start + FRAME_HEADER_LEN, "datagram payload not behind its header");
    uint8_t again[FRAME_HEADER_LEN];
    frame_header_write(again, FRAME_DATAGRAM, uint16_t(len), crc16(payload, size_t(len)));
    check(memcmp(again + 2, g_frame_start + 2, FRAME_HEADER_LEN - 2) == 0, "datagram header does not rebuild");
    return 0;
}

void fix_up(uint8_t *f, int len, uint16_t type) {
    if (len < FRAME_HEADER_LEN) return;
    f[0] = FRAME_MAGIC;
    f[1] = 1;
    put_u16(f + 2, type);
    if (type == FRAME_DATA && len >= DATA_HEADER_LEN) {
        put_u16(f + 4, uint16_t(len - DATA_HEADER_LEN));
        put_u16(f + 6, crc16(f + DATA_HEADER_LEN, size_t(len - DATA_HEADER_LEN)));
    } else if (type == FRAME_DATAGRAM) {
        put_u16(f + 4, uint16_t(len - FRAME_HEADER_LEN));
        put_u16(f + 6, crc16(f + FRAME_HEADER_LEN, size_t(len - FRAME_HEADER_LEN)));
    } else if (type == FRAME_PROBE && len >= DATA_HEADER_LEN) {
        put_u16(f + 4, uint16_t(len - DATA_HEADER_LEN));
    }
}

void check_sent(const uint8_t *d, int n) {
    if (n <= 0 || d[0] != FRAME_MAGIC) return;
    check(n >= FRAME_HEADER_LEN, "the link sent a frame shorter than its header");
    uint16_t type = get_u16(d + 2);
    if (type == FRAME_ACK) {
        check(n >= 20 && n == 20 + 4 * get_u16(d + 6), "acknowledgement length disagrees with its list");
    } else if (type == FRAME_DATA) {
        check(n == DATA_HEADER_LEN + get_u16(d + 4), "data frame length disagrees with its header");
        check(crc16(d + DATA_HEADER_LEN, size_t(n - DATA_HEADER_LEN)) == get_u16(d + 6), "data frame checksum wrong");
    }
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_require_isolated_network();
    far_sock = fuzz_loopback_socket(&far_addr);
    server_sock = fuzz_loopback_socket(&server_addr);
    if (far_sock < 0 || server_sock < 0) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    fuzz_engine_setup(server_sock, server_addr);
    g_engine.callbacks.on_frame = on_frame;
    PeerLink *link = fuzz_link_create(data[0], far_addr);
    SendQueue *q = link->sendq;
    const auto *to = reinterpret_cast<const sockaddr *>(&far_addr);
    // Segments in flight: written, then put on the wire within credit and window.
    static uint8_t stream[256 * 64];
    int written = data[1] * 64;
    if (written > 0) sendq_write(q, data[2] & 1, stream, written);
    q->credit = uint16_t(data[2] >> 1);
    q->max_window = uint16_t(1 + (data[2] & 15));
    q->window = q->max_window;
    lock_enter(g_engine.links_lock);
    sendq_pump(q, link->sock4.load(), to, sizeof far_addr, 0);
    lock_leave(g_engine.links_lock);
    check(fuzz_queues_whole(link), "queue slots lost or doubled while sending");
    data += 3;
    size -= 3;

    uint16_t far_port = ntohs(far_addr.sin_port);
    sockaddr_in from_v4[3] = {far_addr, fuzz_v4("127.0.0.1", 9999), fuzz_v4("127.0.0.2", far_port)};
    sockaddr_in6 from_v6 = fuzz_v6("::1", far_port);
    FuzzRecord r;
    for (int i = 0; i < MAX_RECORDS && fuzz_next_record(data, size, &r); ++i) {
        // The peer receiver hands over only datagrams of at most 1500 bytes, starting with 'P'.
        int len = r.body_len;
        if (len <= 0 || len > DATAGRAM_MAX) continue;
        uint8_t *frame = static_cast<uint8_t *>(malloc(size_t(len)));
        memcpy(frame, r.body, size_t(len));
        if (r.flags & 1) fix_up(frame, len, r.type);
        if (frame[0] != FRAME_MAGIC) {
            free(frame);
            continue;
        }
        int who = (r.flags >> 4) & 3;
        const sockaddr *from = who == 3 ? reinterpret_cast<const sockaddr *>(&from_v6)
                                        : reinterpret_cast<const sockaddr *>(&from_v4[who]);
        socklen_t from_len = who == 3 ? sizeof from_v6 : sizeof(sockaddr_in);
        int sock = who == 3 ? link->sock6.load() : link->sock4.load();
        g_frame_start = frame;
        lock_enter(g_engine.links_lock);
        frame_dispatch(sock, link, frame, len, from, from_len);
        lock_leave(g_engine.links_lock);
        free(frame);
        check(fuzz_queues_whole(link), "queue slots lost or doubled");
        if (r.flags & 64) {
            uint8_t out[4096];
            int want = (r.flags & 128) ? 100 : int(sizeof out);
            uint8_t tag;
            int n = recvq_read(link->recvq, &tag, out, want);
            check(n >= 0 && n <= want, "read more than asked");
            check(fuzz_queues_whole(link), "queue slots lost or doubled while reading");
        }
    }
    // What the acknowledgements marked lost goes out again.
    lock_enter(g_engine.links_lock);
    sendq_pump(q, link->sock4.load(), to, sizeof far_addr, 0);
    lock_leave(g_engine.links_lock);
    check(fuzz_queues_whole(link), "queue slots lost or doubled while resending");
    links_free_all();
    fuzz_drain(far_sock, check_sent);
    fuzz_drain(server_sock, [](const uint8_t *, int) {});
    return 0;
}
