// The engine's data calls: p2p_send and p2p_recv through a link's reliable
// queues, p2p_send_frame as one unreliable FRAME_DATAGRAM, p2p_send_frames as
// a batch of them in one sendmmsg. They run on the tunnel and TAP reader
// threads without links_lock: each holds its link by a reference
// (link_acquire) and sends under the link's path_lock.
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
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

int p2p_send_frames(int link_id, const uint8_t *const *payloads, const int *lens, int count) {
    if (link_id < 0 || !payloads || !lens || count <= 0 || count > P2P_FRAME_BATCH_MAX) return -3;
    for (int i = 0; i < count; i++)
        if (!payloads[i] || lens[i] <= 0) return -3;
    LinkRef ref(link_id);
    PeerLink *link = ref.link;
    if (!link) return -4;
    int state = link->state.load();
    if (state == LINK_ESTABLISHING) return -1;
    if (state < 0) return -2;
    for (int i = 0; i < count; i++)
        if (lens[i] > DATAGRAM_PAYLOAD_MAX) return -3;

    // The header goes in its own iovec and the payload is sent from the
    // caller's buffer: the same bytes as p2p_send_frame without copying them.
    uint8_t headers[P2P_FRAME_BATCH_MAX][FRAME_HEADER_LEN];
    iovec iov[P2P_FRAME_BATCH_MAX][2];
    mmsghdr msgs[P2P_FRAME_BATCH_MAX];
    memset(msgs, 0, sizeof(mmsghdr) * size_t(count));
    for (int i = 0; i < count; i++) {
        frame_header_write(headers[i], FRAME_DATAGRAM, uint16_t(lens[i]), crc16(payloads[i], size_t(lens[i])));
        iov[i][0] = {headers[i], FRAME_HEADER_LEN};
        iov[i][1] = {const_cast<uint8_t *>(payloads[i]), size_t(lens[i])};
        msgs[i].msg_hdr.msg_iov = iov[i];
        msgs[i].msg_hdr.msg_iovlen = 2;
    }
    int sent = 0;
    {
        // As in p2p_send_frame: under path_lock the socket cannot be closed under us.
        std::lock_guard<std::mutex> g(link->path_lock);
        int sock = link_socket(link);
        for (int i = 0; i < count; i++) {
            msgs[i].msg_hdr.msg_name = &link->path_sockaddr;
            msgs[i].msg_hdr.msg_namelen = socklen_t(link->path_sockaddr_len);
        }
        // A full socket buffer takes part of the batch; the rest is dropped,
        // as any datagram may be.
        while (sock > 0 && sent < count) {
            int r = sendmmsg(sock, msgs + sent, unsigned(count - sent), MSG_NOSIGNAL);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            sent += r;
        }
    }
    if (sent > 0 && link->sendq) {
        int bytes = 0;
        for (int i = 0; i < sent; i++) bytes += lens[i] + FRAME_HEADER_LEN;
        SendQueue *q = link->sendq;
        lock_enter(q->stats_lock);
        q->frames_sent += uint32_t(sent);
        q->bytes_sent += bytes;
        q->interval_bytes += uint32_t(bytes);
        lock_leave(q->stats_lock);
    }
    return sent;
}
