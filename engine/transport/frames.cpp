// Peer frames: the dispatcher the peer receiver calls for every 'P' datagram,
// the per-type handlers, the receipt of unreliable datagram frames and
// path-MTU probing, which decides the size of a link's data segments.
//
// Every handler runs on the peer receiver thread under links_lock and checks
// a frame's size against its own fields before reading it: nothing is read
// past the received bytes or copied past a slot.
#include "../engine.h"
#include "../wire.h"
#include "queues.h"

namespace {

// A probe reply is always this fixed length, and any shorter reply is dropped.
constexpr int PROBE_REPLY_LEN = 16;
constexpr int POLL_LEN = 20;
constexpr uint16_t PROBE_FLOOR = 1024;
constexpr uint16_t PROBE_STEP = 32;
// At most one MTU probe goes out per 300 ms for each link.
constexpr int32_t PROBE_INTERVAL_US = 300000;

// Bytes 0-3 are magic, version 1 and type; bytes from offset 4 are filled by each sender.
void frame_start(uint8_t *f, uint16_t type) {
    f[0] = FRAME_MAGIC;
    f[1] = 1;
    put_u16(f + 2, type);
}

}  // namespace

// The type sits in bytes 2-3. Unknown types are ignored.
void frame_dispatch(int sock, PeerLink *link, uint8_t *data, int len, const sockaddr *from, socklen_t from_len) {
    if (!link || !data || len < FRAME_HEADER_LEN) return;
    switch (get_u16(data + 2)) {
    case FRAME_PROBE: on_frame_probe(sock, link, data, len, from, from_len); break;
    case FRAME_PROBE_REPLY: on_frame_probe_reply(sock, link, data, len, from, from_len); break;
    case FRAME_DATA: on_frame_data(sock, link, data, len, from, from_len); break;
    case FRAME_POLL: on_frame_poll(sock, link, data, len, from, from_len); break;
    case FRAME_ACK: on_frame_ack(sock, link, data, len, from, from_len); break;
    case FRAME_DATAGRAM: on_frame_datagram(sock, link, data, len, from, from_len); break;
    default: break;
    }
}

void on_frame_probe(int sock, PeerLink *link, uint8_t *data, int len, const sockaddr *from, socklen_t from_len) {
    if (!link || !data || len < DATA_HEADER_LEN) return;
    uint16_t size = get_u16(data + 4);
    // The probe must be exactly the header plus its stated size, so a truncated probe gets no
    // reply. The reply echoes that size.
    if (len != DATA_HEADER_LEN + size) return;
    probe_reply_send(sock, link, size, from, from_len);
}

void on_frame_probe_reply(int, PeerLink *link, uint8_t *data, int len, const sockaddr *, socklen_t) {
    if (!link || !link->sendq || !data || len < PROBE_REPLY_LEN) return;
    uint16_t size = get_u16(data + 4);
    // The segment size only ever grows. With replies of 1200 and then 1100, it stays at 1200,
    // capped at SLOT_PAYLOAD.
    if (size >= 1500) return;
    // A path that carries more than a slot holds still gets full slots only.
    if (size > SLOT_PAYLOAD) size = SLOT_PAYLOAD;
    if (size > link->sendq->segment_size.load()) link->sendq->segment_size.store(size);
}

void on_frame_data(int sock, PeerLink *link, uint8_t *data, int len, const sockaddr *from, socklen_t from_len) {
    if (!link || !link->recvq || !data || len < DATA_HEADER_LEN || len > SLOT_FRAME) return;
    uint16_t plen = get_u16(data + 4);
    if (plen > SLOT_PAYLOAD || len != DATA_HEADER_LEN + plen) return;
    RecvQueue *q = link->recvq;
    // Frames at or below delivered_seq were already delivered, so they are dropped without an
    // acknowledgement.
    if (get_u32(data + 8) <= q->delivered_seq.load()) return;
    if (crc16(data + DATA_HEADER_LEN, plen) != get_u16(data + 6)) return;
    recvq_insert(q, data, len);
    ++q->since_ack;
    // Byte 14 is the sender's acknowledgement threshold, read as a signed byte. With a value of 4,
    // the 4th unacknowledged frame triggers an acknowledgement; a value of 0 or below acknowledges
    // every frame.
    if (int(q->since_ack) >= int(int8_t(data[14]))) recvq_ack(q, sock, from, from_len, 0, 0);
}

void on_frame_poll(int sock, PeerLink *link, uint8_t *data, int len, const sockaddr *from, socklen_t from_len) {
    if (!link || !link->recvq || !data || len < POLL_LEN) return;
    // The two 32-bit fields at offsets 4 and 8 are passed on to recvq_ack unread.
    recvq_ack(link->recvq, sock, from, from_len, get_u32(data + 4), get_u32(data + 8));
}

void on_frame_datagram(int, PeerLink *link, uint8_t *data, int len, const sockaddr *, socklen_t) {
    if (!link || !data || len < FRAME_HEADER_LEN) return;
    uint16_t plen = get_u16(data + 4);
    if (plen > DATAGRAM_PAYLOAD_MAX || len != FRAME_HEADER_LEN + plen) return;
    if (crc16(data + FRAME_HEADER_LEN, plen) != get_u16(data + 6)) return;
    if (RecvQueue *q = link->recvq) {
        lock_enter(q->stats_lock);
        // Statistics count the whole frame, header included. Without an on_frame callback, the
        // frame is counted and then dropped.
        q->bytes_received += len;
        q->interval_bytes += uint32_t(len);
        lock_leave(q->stats_lock);
    }
    if (g_engine.callbacks.on_frame) g_engine.callbacks.on_frame(int(link->id), data + FRAME_HEADER_LEN, plen);
}

void mtu_probe_tick(PeerLink *link) {
    if (!link || !link->sendq) return;
    SendQueue *q = link->sendq;
    int32_t e = elapsed_us(q->probe_time);
    // e is 0 for a stamp never set, so the first call always probes; a negative e probes too.
    if (e > 0 && e <= PROBE_INTERVAL_US) return;
    now_timeval(&q->probe_time);
    probe_send(link, q->probe_size);
    // From 1048 the last step lands on 1016, which is where probing stays.
    if (q->probe_size > PROBE_FLOOR) q->probe_size = uint16_t(q->probe_size - PROBE_STEP);
}

void probe_send(PeerLink *link, uint16_t size) {
    if (!link) return;
    // The size is capped so that the header and padding fit in f. The padding bytes are zero.
    if (size > DATAGRAM_MAX - DATA_HEADER_LEN) size = DATAGRAM_MAX - DATA_HEADER_LEN;
    uint8_t f[DATAGRAM_MAX] = {};
    frame_start(f, FRAME_PROBE);
    put_u16(f + 4, size);
    put_u16(f + 6, uint16_t(random_range(0, 65535)));
    LinkPath path;
    // A link without a path sends no probe.
    if (link_path(link, &path) < 0) return;
    udp_send(path.sock, f, DATA_HEADER_LEN + size, reinterpret_cast<const sockaddr *>(&path.addr), path.len);
}

void probe_reply_send(int sock, PeerLink *link, uint16_t size, const sockaddr *to, socklen_t to_len) {
    if (!link) return;
    uint8_t f[PROBE_REPLY_LEN] = {};
    frame_start(f, FRAME_PROBE_REPLY);
    put_u16(f + 4, size);
    put_u16(f + 6, uint16_t(random_range(0, 65535)));
    // An established link replies over its current path; otherwise the reply goes back to the
    // sender through the socket it arrived on.
    if (link->state.load() == LINK_UP) {
        LinkPath path;
        if (link_path(link, &path) < 0) return;
        udp_send(path.sock, f, PROBE_REPLY_LEN, reinterpret_cast<const sockaddr *>(&path.addr), path.len);
    } else {
        udp_send(sock, f, PROBE_REPLY_LEN, to, to_len);
    }
}
