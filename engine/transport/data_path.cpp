// The engine's data calls: p2p_send and p2p_recv through a link's reliable
// queues, p2p_send_frame as one unreliable FRAME_DATAGRAM. They run on the
// tunnel and TAP reader threads without links_lock: each holds its link by a
// reference (link_acquire) and sends under the link's path_lock.
#include <cstring>

#include "../engine.h"
#include "../wire.h"

namespace {

// Holds a link for the length of one data call.
struct LinkRef {
    PeerLink *link;
    explicit LinkRef(int id) : link(id > 0 ? link_acquire(uint32_t(id)) : nullptr) {}
    ~LinkRef() { link_release(link); }
};

}  // namespace

int p2p_send(int link_id, const void *data, int len) {
    LinkRef ref(link_id);
    PeerLink *link = ref.link;
    if (!link) return -1;
    if (link->state.load() < 0) return -2;
    if (!data || len <= 0) return 0;
    int n = sendq_write(link->sendq, 0, data, len);
    return n < 0 ? -3 : n;
}

int p2p_recv(int link_id, void *buf, int capacity) {
    LinkRef ref(link_id);
    PeerLink *link = ref.link;
    if (!link) return -1;
    if (!link->recvq) return -3;
    int n = (buf && capacity > 0) ? recvq_read(link->recvq, nullptr, buf, capacity) : 0;
    if (n < 0) return -3;
    if (n > 0) return n;
    return link->state.load() < 0 ? -2 : 0;
}

int p2p_send_frame(int link_id, const void *payload, int len) {
    if (link_id < 0 || !payload || len <= 0) return -3;
    LinkRef ref(link_id);
    PeerLink *link = ref.link;
    if (!link) return -4;
    int state = link->state.load();
    if (state == LINK_ESTABLISHING) return -1;
    if (state < 0) return -2;
    if (len > DATAGRAM_PAYLOAD_MAX) return -3;

    uint8_t frame[DATAGRAM_MAX];
    memcpy(frame + FRAME_HEADER_LEN, payload, size_t(len));
    frame_header_write(frame, FRAME_DATAGRAM, uint16_t(len), crc16(frame + FRAME_HEADER_LEN, size_t(len)));
    int sent;
    {
        // Under path_lock the socket cannot be closed (and its number reused) under us.
        std::lock_guard<std::mutex> g(link->path_lock);
        sent = udp_send(link_socket(link), frame, len + FRAME_HEADER_LEN,
                        reinterpret_cast<const sockaddr *>(&link->path_sockaddr), socklen_t(link->path_sockaddr_len));
    }
    if (sent > 0 && link->sendq) {
        SendQueue *q = link->sendq;
        lock_enter(q->stats_lock);
        q->frames_sent++;
        q->bytes_sent += len + FRAME_HEADER_LEN;
        q->interval_bytes += uint32_t(len + FRAME_HEADER_LEN);
        lock_leave(q->stats_lock);
    }
    return len;
}
