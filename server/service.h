// pelvo-rendezvous: the records of the service and the operations between its
// files. One thread owns everything; nothing here is shared or locked.
//
//   options.cpp   command line into ServiceConfig, the announced server list
//   log.cpp       one line per event on stderr, counters
//   io.cpp        sockets, the epoll loop, batched receive and send
//   handlers.cpp  one handler per message type; replies are queued for io
//   registry.cpp  names and their endpoints, expiry by missed keep-alives
//   pairing.cpp   link requests matched between two engines
//   relay.cpp     relayed paths for engines that cannot reach each other
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

constexpr int NAME_MAX_LEN = 99;
constexpr int SERVER_LIST_MAX = 100;
constexpr int LISTEN_MAX = 8;
constexpr uint16_t NAT_PROBE_PORT = 8888;
constexpr uint16_t NAT_PROBE_PORT_ALT = 8889;
constexpr int REREGISTER_SECONDS = 300;
constexpr int PAIRING_SECONDS = 30;

enum LogLevel { LOG_ERROR = 0, LOG_WARN = 1, LOG_INFO = 2, LOG_DEBUG = 3 };

struct ServiceConfig {
    uint16_t port = 8888;
    int listen_count = 0;
    char listen[LISTEN_MAX][64] = {};
    char public_v4[16] = {};
    char public_v6[64] = {};
    char probe_address[16] = {};
    int keepalive_interval = 30;
    int link_quota = 8;
    int max_registrations = 100000;
    int max_pairings = 16384;
    int log_level = LOG_INFO;
    int max_relays = 256;          // 0: no relay
    int relay_rate_kib = 12800;    // KiB per second over all relays; 0: no relay
    int relay_idle = 60;           // seconds without traffic before a relay ends
    uint16_t relay_port_lo = 0, relay_port_hi = 0;  // 0: ephemeral ports
    char relay_address[16] = {};   // announced in the link details
    char relay_bind[16] = {};      // where relay ports are bound
    char server_list[1480] = {};  // the MSG_SERVER_LIST text
};

// A peer's address as the kernel gave it (IPv4 or IPv6 form).
struct Peer {
    union {
        sockaddr sa;
        sockaddr_in v4;
        sockaddr_in6 v6;
    };
    socklen_t len;
};

// Where a datagram arrived: the socket, and the local address it was sent
// to, so an answer leaves from that same address on a wildcard socket.
struct Local {
    int16_t sock;     // index into the service's sockets
    int16_t family;   // AF_INET / AF_INET6 when `addr` is known, else 0
    int32_t ifindex;
    uint8_t addr[16];
};

// ---- options.cpp ----
// 0 to run, 1 when help was printed, -1 on a bad command line (message printed).
int options_parse(int argc, char **argv, ServiceConfig *cfg);

// ---- log.cpp ----
struct Counters {
    uint64_t received, sent, send_dropped;
    uint64_t malformed, unexpected;
    uint64_t server_lists, probes, nat_probes, registers, keepalives, link_requests;
    uint64_t refused, expired, paired;
    uint64_t relays, relayed, relay_dropped;
};
extern Counters g_counters;
void log_set_level(int level);
bool log_enabled(int level);
void log_line(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// "a.b.c.d:port" or "<ipv6 text>-port", the forms the engines scan.
void peer_text(const Peer &p, char *out, int capacity);

// ---- io.cpp ----
// Queues one control packet; it leaves at the end of the current batch.
void out_control(const Local &via, const Peer &to, uint16_t type, const char *text);
// Queues one control packet on the NAT-probe socket (port 8888 of the probe address).
void out_probe(const Peer &to, uint16_t type, const char *text);
int service_run(const ServiceConfig &cfg);
int64_t mono_seconds();  // seconds of the monotonic clock, as of the current batch

// ---- handlers.cpp ----
void handlers_init(const ServiceConfig &cfg);
// One received datagram (modified in place).
void handle_datagram(const Local &via, const Peer &from, uint8_t *data, int len);
// A syntactically usable name: 1 to 99 printable characters.
bool name_valid(const char *name);

// ---- registry.cpp ----
constexpr uint8_t KIND_NAMED = 1;
constexpr uint8_t KIND_CLIENT = 2;

struct Registration {
    char name[NAME_MAX_LEN + 1];
    uint8_t kind;
    uint8_t in_use;
    uint16_t links_recent;  // pairings with this name as the far side, not yet expired
    int32_t nat_type;
    int32_t version;
    uint32_t hash;
    uint32_t generation;  // grows with every reuse of the slot
    int64_t last_seen;
    Peer endpoint;
    Local local;
    int32_t hash_next;
    int32_t lru_prev, lru_next;
};

int registry_init(int capacity, int keepalive_interval);
void registry_free();
// The live registration of that name, or -1.
int registry_find(const char *name);
Registration *registry_at(int index);
// Creates or takes over the record of `name` for this endpoint; -1 when full.
int registry_put(const char *name, uint8_t kind, const Peer &endpoint, const Local &local);
// Marks a registration as seen now (and moves it to the young end).
void registry_touch(int index);
// Removes registrations whose keep-alives stopped; returns how many.
int registry_expire();
int registry_count();
size_t registry_bytes_per_entry();
bool peer_equal(const Peer &a, const Peer &b);
// Same address, any port.
bool peer_same_host(const Peer &a, const Peer &b);

// ---- pairing.cpp ----
int pairing_init(int capacity, int link_quota);
void pairing_free();
// A MSG_LINK_REQUEST from an engine's link socket, its text already split.
void pairing_request(const Local &via, const Peer &from, char **fields, int count);
int pairing_expire();
int pairing_count();

// ---- relay.cpp ----
// Epoll tag of a relay port: this bit, the relay's index shifted by one, the side.
constexpr uint32_t RELAY_EVENT = 0x40000000u;
int relay_init(const ServiceConfig &cfg, int epoll_fd);
void relay_free();
// A relay between the link sockets `a` and `b` (as their link requests came
// in); its index, or -1 when relaying is off, the pool is full or no port binds.
int relay_open(const Peer &a, const Peer &b, uint32_t *generation);
// "a.b.c.d:port" of one side of a relay that is still the one of that generation.
bool relay_endpoint(int index, uint32_t generation, int side, char *out, int capacity);
uint16_t relay_port(int index, uint32_t generation, int side);
void relay_serve(uint32_t tag);
int relay_expire();
int relay_count();
