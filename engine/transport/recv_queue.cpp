// The receive queue: storing arriving segments in sequence order, building
// acknowledgements with their missing lists, reading bytes back in order one
// message at a time, and the receive statistics.
//
// Locks: free_lock, reorder_lock and stats_lock are never held together. The
// reorder list is walked only under reorder_lock, and a chain leaves it under
// that lock before it is appended to the free list under free_lock, so no
// thread ever follows a link of a slot that moved to the other list.
#include <cstring>

#include "../engine.h"
#include "../wire.h"
#include "queues.h"

namespace {

constexpr int ACK_HEADER_LEN = 20;
constexpr int ACK_MAX_MISSING = (DATAGRAM_MAX - ACK_HEADER_LEN) / 4;  // 370

// Caller holds reorder_lock.
Slot *held_with_seq(RecvQueue *q, uint32_t seq) {
    for (Slot *s = q->reorder_list.tail; s; s = s->prev) {
        uint32_t h = slot_seq(s);
        if (h == seq) return s;
        if (h < seq) break;  // ascending: nothing earlier can match
    }
    return nullptr;
}

void free_append(RecvQueue *q, Slot *first, Slot *last, int count) {
    if (count <= 0) return;
    lock_enter(q->free_lock);
    slot_list_append(&q->free_list, first, last);
    q->free_count = uint16_t(q->free_count + count);
    lock_leave(q->free_lock);
}

// Cuts the reorder list's head through `upto` off as one chain; caller holds
// reorder_lock. Returns the count, 0 when `upto` is null or not held.
int reorder_detach(RecvQueue *q, Slot *upto, Slot **first) {
    *first = nullptr;
    if (!upto) return 0;
    int count = 0;
    Slot *s = q->reorder_list.head;
    for (; s; s = s->next) {
        ++count;
        if (s == upto) break;
    }
    if (!s) return 0;
    *first = q->reorder_list.head;
    q->reorder_list.head = upto->next;
    if (q->reorder_list.head)
        q->reorder_list.head->prev = nullptr;
    else
        q->reorder_list.tail = nullptr;
    upto->next = nullptr;
    q->held_count = uint16_t(q->held_count - count);
    return count;
}

}  // namespace

int recvq_insert(RecvQueue *q, const uint8_t *datagram, int len) {
    if (!q || !q->slots) return -1;
    // A frame whose size disagrees with its payload length never reaches a slot.
    if (!datagram || len < DATA_HEADER_LEN || len > SLOT_FRAME) return -2;
    uint16_t plen = get_u16(datagram + 4);
    if (plen > SLOT_PAYLOAD || len != DATA_HEADER_LEN + plen) return -2;
    uint32_t seq = get_u32(datagram + 8);

    lock_enter(q->reorder_lock);
    bool have = seq <= q->delivered_seq.load() || held_with_seq(q, seq);
    lock_leave(q->reorder_lock);
    if (have) return 1;

    lock_enter(q->free_lock);
    Slot *s = q->free_count > 0 ? q->free_list.head : nullptr;
    if (s) {
        slot_list_unlink(&q->free_list, s);
        q->free_count = uint16_t(q->free_count - 1);
        if (q->free_count == 0) q->free_list.head = q->free_list.tail = nullptr;
    }
    lock_leave(q->free_lock);
    if (!s) return 0;

    memcpy(s->frame, datagram, size_t(len));
    s->length = plen;
    s->resend = 0;

    lock_enter(q->reorder_lock);
    // Checked again: the reader may have moved on, or the number arrived
    // twice, since the first look.
    bool stored = !(seq <= q->delivered_seq.load() || held_with_seq(q, seq));
    if (stored) {
        Slot *after = q->reorder_list.tail;
        while (after && slot_seq(after) > seq) after = after->prev;
        if (!after) {
            s->prev = nullptr;
            s->next = q->reorder_list.head;
            if (s->next)
                s->next->prev = s;
            else
                q->reorder_list.tail = s;
            q->reorder_list.head = s;
        } else {
            s->prev = after;
            s->next = after->next;
            if (s->next)
                s->next->prev = s;
            else
                q->reorder_list.tail = s;
            after->next = s;
        }
        ++q->held_count;
        if (seq > q->highest_seq) q->highest_seq = seq;
    }
    lock_leave(q->reorder_lock);

    if (!stored) {
        free_append(q, s, s, 1);
        return 1;
    }
    lock_enter(q->stats_lock);
    q->bytes_received += plen;
    q->interval_bytes += plen;
    lock_leave(q->stats_lock);
    return 1;
}

uint16_t recvq_missing(RecvQueue *q, uint32_t poll_seq, uint8_t *out, int capacity) {
    if (!q || !out || capacity <= 0) return 0;
    int cap = capacity < 65535 ? capacity : 65535;
    int count = 0;
    lock_enter(q->reorder_lock);
    uint64_t prev = q->delivered_seq.load();
    for (Slot *s = q->reorder_list.head; s && count < cap; s = s->next) {
        uint64_t seq = slot_seq(s);
        for (uint64_t i = prev + 1; i < seq && count < cap; ++i) put_u32(out + 4 * count++, uint32_t(i));
        if (seq > prev) prev = seq;
    }
    uint64_t highest = q->highest_seq;
    lock_leave(q->reorder_lock);
    if (poll_seq != 0)
        for (uint64_t i = highest + 1; i <= poll_seq && count < cap; ++i) put_u32(out + 4 * count++, uint32_t(i));
    return uint16_t(count);
}

int recvq_ack(RecvQueue *q, int sock, const sockaddr *to, socklen_t to_len, uint32_t poll_seq, uint32_t echo) {
    if (!q) return 0;
    uint8_t f[ACK_HEADER_LEN + 4 * ACK_MAX_MISSING] = {};
    lock_enter(q->free_lock);
    uint16_t free_slots = q->free_count;
    lock_leave(q->free_lock);
    lock_enter(q->reorder_lock);
    uint32_t acked = poll_seq != 0 ? poll_seq : q->highest_seq;
    lock_leave(q->reorder_lock);
    uint16_t n = recvq_missing(q, poll_seq, f + ACK_HEADER_LEN, ACK_MAX_MISSING);
    // A list cut at the frame's capacity vouches only for numbers up to its last entry.
    if (n == ACK_MAX_MISSING) {
        uint32_t last = get_u32(f + ACK_HEADER_LEN + 4 * (n - 1));
        if (acked > last) acked = last;
    }
    f[0] = FRAME_MAGIC;
    f[1] = 1;
    put_u16(f + 2, FRAME_ACK);
    put_u16(f + 4, free_slots);
    put_u16(f + 6, n);
    put_u32(f + 8, acked);
    put_u32(f + 12, echo);
    udp_send(sock, f, ACK_HEADER_LEN + 4 * n, to, to_len);
    q->since_ack = 0;
    return 1;
}

int recvq_read(RecvQueue *q, uint8_t *tag, void *buf, int len) {
    if (!q || !q->slots) return -1;
    if (!buf || len <= 0) return 0;
    uint8_t *out = static_cast<uint8_t *>(buf);
    int copied = 0;
    Slot *first = nullptr;
    int count = 0;

    lock_enter(q->reorder_lock);
    Slot *s = q->held_count ? q->reorder_list.head : nullptr;
    if (!s) {
        lock_leave(q->reorder_lock);
        return 0;
    }
    uint8_t read_tag = s->frame[15];
    if (tag) *tag = read_tag;
    Slot *upto = nullptr;
    for (; s; s = s->next) {
        if (slot_seq(s) != q->delivered_seq.load() + 1 || s->frame[15] != read_tag) {
            upto = s->prev;
            break;
        }
        int avail = s->length - s->resend;
        int room = len - copied;
        if (room >= avail) {
            memcpy(out + copied, s->frame + DATA_HEADER_LEN + s->resend, size_t(avail));
            copied += avail;
            s->resend = s->length;
            q->delivered_seq.store(slot_seq(s));
            if (s->frame[12] == 1 || s == q->reorder_list.tail) {
                upto = s;
                break;
            }
        } else {
            memcpy(out + copied, s->frame + DATA_HEADER_LEN + s->resend, size_t(room));
            copied += room;
            s->resend = uint16_t(s->resend + room);
            upto = s->prev;
            break;
        }
    }
    count = reorder_detach(q, upto, &first);
    lock_leave(q->reorder_lock);

    if (count > 0) {
        Slot *last = first;
        while (last->next) last = last->next;
        free_append(q, first, last, count);
    }
    return copied;
}

void recvq_release(RecvQueue *q, Slot *upto) {
    if (!q || !upto) return;
    Slot *first = nullptr;
    lock_enter(q->reorder_lock);
    int count = reorder_detach(q, upto, &first);
    lock_leave(q->reorder_lock);
    if (count > 0) free_append(q, first, upto, count);
}

void recvq_tick(RecvQueue *q) {
    if (!q) return;
    int64_t now = now_seconds();
    if (now < q->stats_time + 2) return;
    lock_enter(q->stats_lock);
    if (q->peer_frames_sent != 0) {
        q->interval_rate = (float(q->interval_bytes) / 1024.0f) / float(now - q->stats_time);
        q->avg_rate = float(q->bytes_received / 1024) / float(now - q->created);
        q->peer_retransmit_pct = float(q->peer_retransmissions) / float(q->peer_frames_sent) * 100.0f;
        q->interval_bytes = 0;
    }
    lock_leave(q->stats_lock);
    q->stats_time = now;
}
