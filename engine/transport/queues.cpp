// Queue records: creation and freeing of the send and receive queues (one
// record and one block of slots each, taken whole at creation) and the two
// list primitives both queues are built from.
#include <new>

#include "queues.h"

// Appends the chain first..last, whose inner links the caller has already set, so a whole run of
// slots moves in constant time. Only the chain's outer links are rewritten. A null first does
// nothing. Counts are not touched here, so the caller adjusts them.
void slot_list_append(SlotList *list, Slot *first, Slot *last) {
    if (!first) return;
    first->prev = list->tail;
    last->next = nullptr;
    if (list->tail)
        list->tail->next = first;
    else
        list->head = first;
    list->tail = last;
}

// Handles head, tail, middle and sole-member positions through the null checks. s must belong to
// this list. Clearing its links at the end keeps a later append from inheriting stale neighbours.
void slot_list_unlink(SlotList *list, Slot *s) {
    if (s->prev)
        s->prev->next = s->next;
    else
        list->head = s->next;
    if (s->next)
        s->next->prev = s->prev;
    else
        list->tail = s->prev;
    s->prev = s->next = nullptr;
}

// Zeroing the 16 header bytes makes slot_seq of an unused slot read 0, because the sequence number
// lives in header bytes 8-11.
static void pool_to_free_list(Slot *slots, uint32_t n, SlotList *free_list) {
    for (uint32_t i = 0; i < n; ++i) {
        Slot *s = &slots[i];
        s->length = 0;
        s->resend = 0;
        s->prev = s->next = nullptr;
        for (int b = 0; b < DATA_HEADER_LEN; ++b) s->frame[b] = 0;
        slot_list_append(free_list, s, s);
    }
}

// Value-initialising the record zeroes every count and list before the fields below are set. n of
// 0 picks QUEUE_DEFAULT_SLOTS (40). If the slot block cannot be allocated, the record is deleted
// and null is returned. The window starts at one segment.
SendQueue *sendq_create(uint16_t n) {
    SendQueue *q = new (std::nothrow) SendQueue();
    if (!q) return nullptr;
    if (n == 0) n = QUEUE_DEFAULT_SLOTS;
    q->slots = new (std::nothrow) Slot[n];
    if (!q->slots) {
        delete q;
        return nullptr;
    }
    q->slot_count = n;
    q->window = 1;
    q->probe_size = SLOT_PAYLOAD;
    pool_to_free_list(q->slots, n, &q->free_list);
    q->free_count = n;
    q->created = q->stats_time = now_seconds();
    lock_init(q->free_lock);
    lock_init(q->pending_lock);
    lock_init(q->inflight_lock);
    lock_init(q->stats_lock);
    return q;
}

// A null queue does nothing. No other thread may still hold or wait on the locks, since they are
// freed before the slot block.
void sendq_free(SendQueue *q) {
    if (!q) return;
    lock_free(q->free_lock);
    lock_free(q->pending_lock);
    lock_free(q->inflight_lock);
    lock_free(q->stats_lock);
    delete[] q->slots;
    delete q;
}

// Mirrors sendq_create without the window and probe fields. There is a reorder lock in place of
// the pending and in-flight locks.
RecvQueue *recvq_create(uint16_t n) {
    RecvQueue *q = new (std::nothrow) RecvQueue();
    if (!q) return nullptr;
    if (n == 0) n = QUEUE_DEFAULT_SLOTS;
    q->slots = new (std::nothrow) Slot[n];
    if (!q->slots) {
        delete q;
        return nullptr;
    }
    q->slot_count = n;
    pool_to_free_list(q->slots, n, &q->free_list);
    q->free_count = n;
    q->created = q->stats_time = now_seconds();
    lock_init(q->free_lock);
    lock_init(q->reorder_lock);
    lock_init(q->stats_lock);
    return q;
}

void recvq_free(RecvQueue *q) {
    if (!q) return;
    lock_free(q->free_lock);
    lock_free(q->reorder_lock);
    lock_free(q->stats_lock);
    delete[] q->slots;
    delete q;
}
