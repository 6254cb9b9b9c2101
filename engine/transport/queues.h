// Queue records of the reliable transport: the slot shared by both pools, the
// send queue and the receive queue, and the transport's operations over them.
#pragma once

#include <atomic>
#include <cstdint>
#include <sys/socket.h>

#include "../runtime.h"

constexpr int SLOT_PAYLOAD = 1400;
constexpr int DATA_HEADER_LEN = 16;
constexpr int SLOT_FRAME = DATA_HEADER_LEN + SLOT_PAYLOAD;
constexpr int QUEUE_DEFAULT_SLOTS = 40;
constexpr int DATAGRAM_PAYLOAD_MAX = 1492;

struct Slot {
    uint16_t length;
    uint16_t resend;  // send side: waits for retransmission; receive side: `consumed`
    Slot *prev;
    Slot *next;
    uint8_t frame[SLOT_FRAME];
};

struct SlotList {
    Slot *head;
    Slot *tail;
};

struct SendQueue {
    Slot *slots;
    uint32_t last_seq;  // pending_lock: numbered with the append, so pending stays ascending
    MicroTime last_activity;
    uint16_t clean_acks;
    uint16_t lossy_acks;
    uint32_t poll_cycle;
    uint16_t polls_outstanding;
    uint16_t max_window;
    std::atomic<uint16_t> window;      // read by writers for byte 14
    uint16_t credit;
    std::atomic<uint16_t> segment_size;  // raised by probe replies, read by writers
    uint16_t probe_size;
    MicroTime probe_time;
    int64_t created;
    int64_t stats_time;
    int64_t bytes_sent;
    float avg_rate;
    uint32_t interval_bytes;
    float interval_rate;
    uint32_t frames_sent;
    uint32_t retransmissions;
    float retransmit_pct;
    uint16_t slot_count;
    uint16_t free_count, pending_count, inflight_count;
    SlotList free_list, pending_list, inflight_list;
    Lock free_lock, pending_lock, inflight_lock, stats_lock;
};

struct RecvQueue {
    Slot *slots;
    uint32_t highest_seq;
    std::atomic<uint32_t> delivered_seq;  // written by the reader, read by the receiver
    uint16_t since_ack;
    int64_t created;
    int64_t stats_time;
    int64_t bytes_received;
    float avg_rate;
    uint32_t interval_bytes;
    float interval_rate;
    uint32_t peer_frames_sent;
    uint32_t peer_retransmissions;
    float peer_retransmit_pct;
    uint32_t slot_count;
    uint16_t free_count;
    uint16_t held_count;
    SlotList free_list, reorder_list;
    Lock free_lock, reorder_lock, stats_lock;
};

struct PeerLink;

// Slot list helpers (engine/transport/queues.cpp); the caller holds the list's lock.
void slot_list_append(SlotList *list, Slot *first, Slot *last);
void slot_list_unlink(SlotList *list, Slot *s);
inline uint32_t slot_seq(const Slot *s) {
    const uint8_t *p = s->frame + 8;
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

SendQueue *sendq_create(uint16_t n);
void sendq_free(SendQueue *q);
RecvQueue *recvq_create(uint16_t n);
void recvq_free(RecvQueue *q);

// Send side.
int sendq_write(SendQueue *q, uint8_t tag, const void *data, int len);
int sendq_pump(SendQueue *q, int sock, const sockaddr *to, socklen_t to_len, uint32_t rtt_us);
int sendq_transmit(SendQueue *q, Slot *slot, int sock, const sockaddr *to, socklen_t to_len);
void sendq_poll(SendQueue *q, int sock, const sockaddr *to, socklen_t to_len);
int sendq_launch(SendQueue *q, uint32_t seq);
int sendq_release(SendQueue *q, uint32_t seq);
int sendq_ack_range(SendQueue *q, uint32_t acked, uint16_t n, const uint8_t *missing);
void sendq_mark_lost(SendQueue *q, uint16_t n, const uint8_t *missing);
void sendq_tick(SendQueue *q);
// One pass of the transport pump over the link list; returns the bytes sent.
int transport_pump_pass();
void *transport_pump(void *);

// Receive side.
int recvq_insert(RecvQueue *q, const uint8_t *datagram, int len);
int recvq_ack(RecvQueue *q, int sock, const sockaddr *to, socklen_t to_len, uint32_t poll_seq, uint32_t echo);
uint16_t recvq_missing(RecvQueue *q, uint32_t poll_seq, uint8_t *out, int capacity);
int recvq_read(RecvQueue *q, uint8_t *tag, void *buf, int len);
void recvq_release(RecvQueue *q, Slot *upto);
void recvq_tick(RecvQueue *q);

// Frames (peer receiver thread, links_lock held).
void frame_dispatch(int sock, PeerLink *link, uint8_t *data, int len, const sockaddr *from, socklen_t from_len);
void on_frame_probe(int sock, PeerLink *link, uint8_t *data, int len, const sockaddr *from, socklen_t from_len);
void on_frame_probe_reply(int sock, PeerLink *link, uint8_t *data, int len, const sockaddr *from, socklen_t from_len);
void on_frame_data(int sock, PeerLink *link, uint8_t *data, int len, const sockaddr *from, socklen_t from_len);
void on_frame_poll(int sock, PeerLink *link, uint8_t *data, int len, const sockaddr *from, socklen_t from_len);
void on_frame_ack(int sock, PeerLink *link, uint8_t *data, int len, const sockaddr *from, socklen_t from_len);
void on_frame_datagram(int sock, PeerLink *link, uint8_t *data, int len, const sockaddr *from, socklen_t from_len);
void mtu_probe_tick(PeerLink *link);
void probe_send(PeerLink *link, uint16_t size);
void probe_reply_send(int sock, PeerLink *link, uint16_t size, const sockaddr *to, socklen_t to_len);
