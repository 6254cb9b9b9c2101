// The peer link record and the link table's internal operations.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <sys/socket.h>

#include "../runtime.h"
#include "../transport/queues.h"

constexpr int ENGINE_VERSION = 130;

// A link is written under links_lock. Threads that use a link without that
// lock (the data calls) hold a reference taken with link_acquire; a link is
// freed only after it left the list and its last reference was dropped.
struct PeerLink {
    uint32_t id;
    std::atomic<int> state;
    int path_class;
    uint16_t local_port;
    std::atomic<int> sock4;
    std::atomic<int> sock6;
    MicroTime request_stamp;
    int requests_sent;
    int confirmed;
    MicroTime burst_stamp;
    int bursts;
    uint32_t rtt_us;
    MicroTime echo_stamp;
    MicroTime keepalive_stamp;
    int keepalives_unanswered;
    char peer_name[100];
    int peer_link_id;
    int peer_nat_type;
    int peer_version;
    uint16_t peer_local_port;
    char class1_addrs[202];
    char class2_endpoints[200];
    char class3_endpoints[100];
    char class4_endpoints[200];
    char observed_addr[100];
    uint16_t path_port;
    char path_addr[100];
    // The path: written under links_lock and path_lock, read by the data
    // calls under path_lock alone (link_path copies it out).
    sockaddr_storage path_sockaddr;
    uint32_t path_sockaddr_len;
    int path_v6;
    std::mutex path_lock;
    SendQueue *sendq;
    RecvQueue *recvq;
    PeerLink *next;
    std::atomic<int> refs;
};

// A consistent copy of where a link's frames go.
struct LinkPath {
    int sock;
    sockaddr_storage addr;
    socklen_t len;
};
// Fills `out` from the link's path under path_lock; returns 0, or -1 when the link has no socket.
int link_path(PeerLink *link, LinkPath *out);
// Sets the path fields (path_sockaddr, its length and path_v6) under path_lock.
void link_set_path(PeerLink *link, const void *addr, uint32_t len, int v6);

// The link's socket: sock6 when path_v6 is 1, else sock4.
int link_socket(const PeerLink *link);

// Lookup without links_lock: the link with that id with a reference held, or null.
PeerLink *link_acquire(uint32_t id);
void link_release(PeerLink *link);
// Lookup under links_lock (caller holds it).
PeerLink *link_find(uint32_t id);

void on_link_notice(const uint8_t *packet, const char *text);
void on_link_answer(const uint8_t *packet, const char *text);
void link_shutdown(PeerLink *link);
void links_free_all();

// Establishment.
void link_request_step(PeerLink *link);
void link_request_send(PeerLink *link);
void punch_step(PeerLink *link);
void probe_class1(PeerLink *link);
void probe_class2(PeerLink *link);
void probe_class3(PeerLink *link);
void probe_class4(PeerLink *link);
void on_peer_probe(int sock, PeerLink *link, const uint8_t *packet, const char *text, const sockaddr *from, socklen_t from_len);
void on_peer_probe_reply(int sock, PeerLink *link, const uint8_t *packet, const char *text, const sockaddr *from, socklen_t from_len);
void endpoint_learn(PeerLink *link, const char *addr, int port);
int endpoint_class(PeerLink *link, const char *addr);
void probe_source(int sock, PeerLink *link, const sockaddr *from, socklen_t from_len);

// Peer control and the link tick.
void *peer_receiver(void *);
void peer_dispatch(int sock, PeerLink *link, uint8_t *data, int len, const sockaddr *from, socklen_t from_len);
int keepalive_step(PeerLink *link);
void on_peer_keepalive(int sock, PeerLink *link, const uint8_t *packet, const char *text, const sockaddr *from, socklen_t from_len);
void on_peer_keepalive_echo(int sock, PeerLink *link, const uint8_t *packet, const char *text, const sockaddr *from, socklen_t from_len);
void on_peer_close(int sock, PeerLink *link, const uint8_t *packet, const char *text, const sockaddr *from, socklen_t from_len);
int link_tick();
