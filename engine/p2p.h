// The engine's public interface: start and stop the peer-to-peer engine, open
// links to far peers by name, query them, and move data over them.
#pragma once

#include <cstdint>

struct EngineCallbacks {
    // Called on the peer receiver thread for every FRAME_DATAGRAM with a valid
    // checksum: link id, payload (in place, writable) and its length.
    int (*on_frame)(int link_id, uint8_t *payload, int len);
    void *reserved;  // copied, never read
};

// Link states, as p2p_query reports them.
constexpr int LINK_ESTABLISHING = 0;
constexpr int LINK_UP = 1;
constexpr int LINK_REFUSED = -1;
constexpr int LINK_REJECTED = -2;
constexpr int LINK_LOST = -3;
constexpr int LINK_CLOSED_BY_PEER = -4;
constexpr int LINK_NO_ANSWER = -6;
constexpr int LINK_PUNCH_FAILED = -7;
constexpr int LINK_NO_PEER = -8;
constexpr int LINK_PEER_GONE = -9;

struct PeerInfo {
    int state;
    int path_class;
    int nat_type;
    int peer_nat_type;
    char addr[100];
    int port;
    float send_avg_rate;
    float send_rate;
    uint32_t frames_sent;
    uint32_t retransmissions;
    float retransmit_pct;
    float recv_avg_rate;
    float recv_rate;
    uint32_t peer_frames_sent;
    uint32_t peer_retransmissions;
    float peer_retransmit_pct;
};

// 0 running; -1 null host or port 0; -2 no IPv4 socket; -3 already running;
// -4 a thread could not be started (nothing is left running).
int p2p_start(const char *host, uint16_t port, const char *own_name, const EngineCallbacks *callbacks);
void p2p_shutdown();
int p2p_server_address(char *buf, int capacity);
// -1 no server socket; -2 registration refused; 0 not registered or not alive; 1 alive.
int p2p_status();

int p2p_open(const char *peer_name);
void p2p_close(int link_id);
int p2p_query(int link_id, PeerInfo *out);
// Ids of the links in the table (also those that far peers created), up to
// `capacity`; returns how many were written.
int p2p_links(int *ids, int capacity);

int p2p_send(int link_id, const void *data, int len);
int p2p_recv(int link_id, void *buf, int capacity);
int p2p_send_frame(int link_id, const void *payload, int len);
// Up to P2P_FRAME_BATCH_MAX frames as FRAME_DATAGRAMs in one system call, each
// checked as p2p_send_frame checks one. Returns how many the socket took (0 to
// count, in order), or the negative code of the first failing check, in which
// case nothing was sent; count outside 1..P2P_FRAME_BATCH_MAX is -3.
constexpr int P2P_FRAME_BATCH_MAX = 32;
int p2p_send_frames(int link_id, const uint8_t *const *payloads, const int *lens, int count);

// The NAT-probe host of the rendezvous service (a build setting by default).
void p2p_set_nat_probe_host(const char *host);
