// The send queue: cutting written bytes into FRAME_DATA segments, putting them
// on the wire within window and credit, polling, acknowledgement processing,
// retransmission marks, window changes and the send statistics.
//
// Locks: free_lock, pending_lock, inflight_lock and stats_lock are never held
// together. Sequence numbers are given under pending_lock together with the
// append, so segments of concurrent writers stay in ascending pending order.
// The pump, acknowledgement processing and the statistics step run under
// links_lock, so they never overlap for one queue; `credit`, `last_activity`,
// the poll and ack counters are theirs alone.
#include <cstring>

#include "../engine.h"
#include "../wire.h"
#include "queues.h"

namespace {

constexpr uint32_t RTO_MIN_US = 5000;
constexpr uint32_t RTO_MAX_US = 500000;
constexpr int MAX_RETRANSMIT_BATCH = 64;
constexpr int POLL_LEN = 20;
constexpr int ACK_HEADER_LEN = 20;

uint16_t locked_count(Lock &lock, const uint16_t &count) {
    lock_enter(lock);
    uint16_t n = count;
    lock_leave(lock);
    return n;
}

// Microseconds since the last transmission, poll or acknowledgement; 0 while unset.
uint64_t since_activity(const SendQueue *q) {
    if (q->last_activity.seconds == 0) return 0;
    int32_t e = elapsed_us(q->last_activity);
    return e > 0 ? uint64_t(e) : 0;
}

bool listed(uint32_t seq, uint16_t n, const uint8_t *missing) {
    for (uint16_t k = 0; k < n; ++k)
        if (get_u32(missing + 4 * k) == seq) return true;
    return false;
}

// Moves the slot numbered `seq` from one list to another's tail, each under its own lock.
int move_slot(Lock &from_lock, SlotList &from, uint16_t &from_count, Lock &to_lock, SlotList &to,
              uint16_t &to_count, uint32_t seq) {
    Slot *found = nullptr;
    lock_enter(from_lock);
    for (Slot *s = from.head; s; s = s->next) {
        if (slot_seq(s) == seq) {
            found = s;
            slot_list_unlink(&from, s);
            --from_count;
            break;
        }
    }
    lock_leave(from_lock);
    if (!found) return 0;
    lock_enter(to_lock);
    slot_list_append(&to, found, found);
    ++to_count;
    lock_leave(to_lock);
    return 1;
}

}  // namespace

int sendq_write(SendQueue *q, uint8_t tag, const void *data, int len) {
    if (!q || !q->slots || !data || len <= 0) return 0;
    int seg = q->segment_size.load();
    if (seg == 0) seg = 1024;
    if (seg > SLOT_PAYLOAD) seg = SLOT_PAYLOAD;
    int64_t want = (int64_t(len) + seg - 1) / seg;

    // Take the first slots of the free list as one chain.
    Slot *first = nullptr, *last = nullptr;
    int got = 0;
    lock_enter(q->free_lock);
    if (q->free_count > 0) {
        first = q->free_list.head;
        for (Slot *s = first; s && got < want && got < q->free_count; s = s->next) {
            last = s;
            ++got;
        }
        if (got > 0) {
            q->free_list.head = last->next;
            if (q->free_list.head)
                q->free_list.head->prev = nullptr;
            else
                q->free_list.tail = nullptr;
            last->next = nullptr;
            q->free_count = uint16_t(q->free_count - got);
            if (q->free_count == 0) q->free_list.head = q->free_list.tail = nullptr;
        }
    }
    lock_leave(q->free_lock);
    if (got == 0) return 0;

    // The chain is ours alone until it is appended: build the frames unlocked.
    const uint8_t *src = static_cast<const uint8_t *>(data);
    int taken = 0;
    uint8_t window = uint8_t(q->window.load());
    for (Slot *s = first; s; s = s->next) {
        int chunk = len - taken < seg ? len - taken : seg;
        memcpy(s->frame + DATA_HEADER_LEN, src + taken, size_t(chunk));
        taken += chunk;
        s->length = uint16_t(chunk);
        s->resend = 0;
        frame_header_write(s->frame, FRAME_DATA, uint16_t(chunk), crc16(s->frame + DATA_HEADER_LEN, size_t(chunk)));
        s->frame[12] = taken == len ? 1 : 0;
        s->frame[13] = 0;
        s->frame[14] = window;
        s->frame[15] = tag;
    }

    lock_enter(q->pending_lock);
    for (Slot *s = first; s; s = s->next) put_u32(s->frame + 8, ++q->last_seq);
    slot_list_append(&q->pending_list, first, last);
    q->pending_count = uint16_t(q->pending_count + got);
    lock_leave(q->pending_lock);
    return taken;
}

int sendq_transmit(SendQueue *q, Slot *slot, int sock, const sockaddr *to, socklen_t to_len) {
    slot->frame[14] = uint8_t(q->window.load());
    lock_enter(q->stats_lock);
    if (slot->resend == 1) {
        ++q->retransmissions;
        ++q->frames_sent;
    } else {
        ++q->frames_sent;
        q->bytes_sent += slot->length;
        q->interval_bytes += slot->length;
    }
    lock_leave(q->stats_lock);
    if (slot->resend == 1) {
        slot->resend = 0;
        slot->frame[13] = uint8_t(slot->frame[13] + 1);
    }
    udp_send(sock, slot->frame, DATA_HEADER_LEN + slot->length, to, to_len);
    // Stops at zero: a wrapped credit would let the pump overrun the peer's slots.
    if (q->credit > 0) --q->credit;
    now_timeval(&q->last_activity);
    return slot->length;
}

void sendq_poll(SendQueue *q, int sock, const sockaddr *to, socklen_t to_len) {
    now_timeval(&q->last_activity);
    if (q->polls_outstanding == 0) ++q->poll_cycle;
    ++q->polls_outstanding;
    uint32_t tail = 0;
    lock_enter(q->inflight_lock);
    if (q->inflight_list.tail) tail = slot_seq(q->inflight_list.tail);
    lock_leave(q->inflight_lock);
    uint8_t f[POLL_LEN] = {};
    f[0] = FRAME_MAGIC;
    f[1] = 1;
    put_u16(f + 2, FRAME_POLL);
    put_u32(f + 4, tail);
    // The peer echoes this back; an answer to an older poll cycle is then told apart.
    put_u32(f + 8, q->poll_cycle);
    put_u32(f + 12, q->last_activity.seconds);
    put_u32(f + 16, q->last_activity.micros);
    udp_send(sock, f, POLL_LEN, to, to_len);
}

int sendq_launch(SendQueue *q, uint32_t seq) {
    return move_slot(q->pending_lock, q->pending_list, q->pending_count, q->inflight_lock, q->inflight_list,
                     q->inflight_count, seq);
}

int sendq_release(SendQueue *q, uint32_t seq) {
    return move_slot(q->inflight_lock, q->inflight_list, q->inflight_count, q->free_lock, q->free_list,
                     q->free_count, seq);
}

int sendq_ack_range(SendQueue *q, uint32_t acked, uint16_t n, const uint8_t *missing) {
    // Walks the in-flight slots themselves rather than the numbers up to
    // `acked`, so a bogus acknowledged number cannot make the walk long.
    SlotList chain = {nullptr, nullptr};
    int released = 0;
    lock_enter(q->inflight_lock);
    Slot *s = q->inflight_list.head;
    while (s) {
        Slot *next = s->next;
        uint32_t seq = slot_seq(s);
        if (seq <= acked && !(missing && listed(seq, n, missing))) {
            slot_list_unlink(&q->inflight_list, s);
            slot_list_append(&chain, s, s);
            ++released;
        }
        s = next;
    }
    q->inflight_count = uint16_t(q->inflight_count - released);
    lock_leave(q->inflight_lock);
    if (released == 0) return 0;
    lock_enter(q->free_lock);
    slot_list_append(&q->free_list, chain.head, chain.tail);
    q->free_count = uint16_t(q->free_count + released);
    lock_leave(q->free_lock);
    return released;
}

void sendq_mark_lost(SendQueue *q, uint16_t n, const uint8_t *missing) {
    if (!missing) return;
    lock_enter(q->inflight_lock);
    for (uint16_t k = 0; k < n; ++k) {
        uint32_t seq = get_u32(missing + 4 * k);
        for (Slot *s = q->inflight_list.head; s; s = s->next) {
            if (slot_seq(s) == seq) {
                s->resend = 1;
                break;
            }
        }
    }
    lock_leave(q->inflight_lock);
}

int sendq_pump(SendQueue *q, int sock, const sockaddr *to, socklen_t to_len, uint32_t rtt_us) {
    if (!q || !q->slots) return 0;
    uint64_t rto = rtt_us < RTO_MIN_US ? RTO_MIN_US : rtt_us > RTO_MAX_US ? RTO_MAX_US : rtt_us;
    uint16_t window = q->window.load();

    if (q->credit == 0) {
        if (since_activity(q) >= rto * (q->polls_outstanding + 3u)) sendq_poll(q, sock, to, to_len);
        return 0;
    }

    uint16_t inflight = locked_count(q->inflight_lock, q->inflight_count);
    if (inflight > 0) {
        Slot *batch[MAX_RETRANSMIT_BATCH];
        int limit = window < MAX_RETRANSMIT_BATCH ? window : MAX_RETRANSMIT_BATCH;
        int nb = 0;
        lock_enter(q->inflight_lock);
        for (Slot *s = q->inflight_list.head; s && nb < limit; s = s->next)
            if (s->resend == 1) batch[nb++] = s;
        lock_leave(q->inflight_lock);
        // The slots stay in flight meanwhile: only acknowledgement processing
        // releases them, and it runs under the same links_lock as this pump.
        for (int k = 0; k < nb; ++k) sendq_transmit(q, batch[k], sock, to, to_len);
        if (nb >= window) return 0;
        if (inflight >= window) {
            if (since_activity(q) >= rto * (q->polls_outstanding + 1u)) sendq_poll(q, sock, to, to_len);
            return 0;
        }
        if (locked_count(q->pending_lock, q->pending_count) == 0) {
            if (since_activity(q) >= rto * (q->polls_outstanding + 3u)) sendq_poll(q, sock, to, to_len);
            return 0;
        }
    }

    int sent = 0;
    while (q->credit != 0 && locked_count(q->inflight_lock, q->inflight_count) < window) {
        lock_enter(q->pending_lock);
        Slot *s = q->pending_list.head;
        lock_leave(q->pending_lock);
        if (!s) break;
        sent += sendq_transmit(q, s, sock, to, to_len);
        sendq_launch(q, slot_seq(s));
    }
    return sent;
}

void on_frame_ack(int, PeerLink *link, uint8_t *data, int len, const sockaddr *, socklen_t) {
    if (!link || !link->sendq || !data || len < ACK_HEADER_LEN) return;
    uint16_t n = get_u16(data + 6);
    if (len < ACK_HEADER_LEN + 4 * int(n)) return;
    SendQueue *q = link->sendq;
    uint32_t echo = get_u32(data + 12);
    if (echo != 0 && echo < q->poll_cycle) return;
    q->polls_outstanding = 0;

    uint32_t acked = get_u32(data + 8);
    int64_t credit = get_u16(data + 4);
    lock_enter(q->inflight_lock);
    // Segments past the acknowledged number are still on their way and will take slots there.
    if (q->inflight_list.tail) {
        uint32_t tail = slot_seq(q->inflight_list.tail);
        if (tail > acked) credit -= int64_t(tail - acked);
    }
    lock_leave(q->inflight_lock);
    q->credit = uint16_t(credit < 0 ? 0 : credit);

    const uint8_t *missing = data + ACK_HEADER_LEN;
    sendq_ack_range(q, acked, n, missing);
    now_timeval(&q->last_activity);
    uint16_t window = q->window.load();
    if (n > 0) {
        q->clean_acks = 0;
        ++q->lossy_acks;
        if (window > 1 && q->lossy_acks >= 3) {
            q->lossy_acks = 0;
            q->window = uint16_t(window - 1);
        }
        sendq_mark_lost(q, n, missing);
    } else {
        q->lossy_acks = 0;
        ++q->clean_acks;
        if (window < q->max_window && q->clean_acks >= 20) {
            q->clean_acks = 0;
            q->window = uint16_t(window + 1);
        }
    }
}

void sendq_tick(SendQueue *q) {
    if (!q) return;
    int64_t now = now_seconds();
    if (now < q->stats_time + 2) return;
    lock_enter(q->stats_lock);
    if (q->frames_sent != 0) {
        q->interval_rate = (float(q->interval_bytes) / 1024.0f) / float(now - q->stats_time);
        q->avg_rate = float(q->bytes_sent / 1024) / float(now - q->created);
        q->retransmit_pct = float(q->retransmissions) / float(q->frames_sent) * 100.0f;
        q->interval_bytes = 0;
    }
    lock_leave(q->stats_lock);
    q->stats_time = now;
}
