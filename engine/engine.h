// The engine's global record and the internal operations of the server
// conversation. Engine modules and their tests include this; programs include p2p.h.
//
// Threads and what they share:
//  - main loop (steps, engine_restart, link_tick), server receiver (server
//    handlers), peer receiver (link and frame handlers), transport pump.
//  - Words that several threads write or read are std::atomic.
//  - servers_lock guards the server list and the server address texts
//    (server_addr, server_addr_len, server_text) and identity; it is a leaf
//    lock: nothing else is taken while it is held.
//  - links_lock (re-entrant) guards the link list and every link field;
//    lock order is links_lock, then the queue locks or servers_lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <sys/socket.h>

#include "links/link.h"
#include "p2p.h"
#include "runtime.h"
#include "transport/queues.h"

constexpr int REG_CLIENT_ONLY = 2;
constexpr int REG_REGISTERED = 1;
constexpr int REG_NONE = 0;
constexpr int REG_REFUSED = -1;

struct ServerEntry {
    char v4_text[16];
    char v6_text[100];
    char v6_given[32];
    uint32_t delay_us;
    char mapped_text[98];
    int16_t mapped_port;
    ServerEntry *next;
};

struct EngineState {
    // Cleared by p2p_start: from `running` to `recvq_slots`.
    std::atomic<int> running;
    ThreadHandle *main_loop_thread;
    ThreadHandle *server_receiver_thread;
    ThreadHandle *peer_receiver_thread;
    ThreadHandle *pump_thread;
    EngineCallbacks callbacks;
    std::atomic<int> server_via_v6;
    char server_host[102];
    uint16_t server_port;
    char server_text[100];          // servers_lock
    sockaddr_storage server_addr;   // servers_lock
    socklen_t server_addr_len;      // servers_lock
    std::atomic<ServerEntry *> servers;
    std::atomic<int> servers_answered;
    Lock servers_lock;
    char identity[100];             // servers_lock once the engine runs
    std::atomic<int64_t> registered_at;
    std::atomic<int> reg_state;
    std::atomic<int> link_quota;
    std::atomic<int> link_quota_extra;
    std::atomic<int> reregister_interval;
    std::atomic<int> nat_type;
    std::atomic<uint16_t> local_port;
    std::atomic<int> sock4;
    std::atomic<int> sock6;
    PeerLink *links;                // links_lock
    uint32_t next_link_id;          // links_lock
    int link_count;                 // links_lock
    Lock links_lock;
    std::atomic<int> retries;
    std::atomic<MicroTime> keepalive_acked_at;
    std::atomic<int> keepalive_interval;
    std::atomic<int> path_delay_limit_ms;
    uint16_t sendq_slots;
    uint16_t recvq_slots;
    // Not cleared by p2p_start.
    int64_t probe_sent_at;
    int64_t discover_sent_at;
    int64_t register_sent_at;
    int64_t keepalive_sent_at;
};

extern EngineState g_engine;

// Copies of texts guarded by servers_lock.
void engine_identity(char out[100]);
void engine_server_addr(sockaddr_storage *addr, socklen_t *len);

// Lifecycle (engine/rendezvous/lifecycle.cpp).
void *main_loop(void *);
void *server_receiver(void *);
void engine_restart();
void server_entry_free_all();
// Resets the record to its state before p2p_start (tests).
void engine_state_clear();

// Registration steps (engine/rendezvous/registration.cpp).
void discover_step();
void server_probe_step();
void nat_probe_step();
void register_step();
void server_keepalive_step();
void nat_probe_reply(const uint8_t *data, int len, int k);
const char *nat_probe_host();

// Server messages (engine/rendezvous/server_messages.cpp).
void server_dispatch(int sock, uint8_t *data, int len, const sockaddr *from, socklen_t from_len);
void on_probe_reply(const sockaddr *from, socklen_t from_len, const char *text, int32_t delay);
void on_server_list(int sock, const char *text);
int server_entry_add(int sock, const char *entry);
void check_mapped_ports();
void on_register_reply(const char *text);
void on_keepalive_reply(const char *text);
