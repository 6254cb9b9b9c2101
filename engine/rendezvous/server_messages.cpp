// Handlers of what arrives on the engine's server sockets: the server list,
// probe replies (public address, server in use, NAT hints, generated name),
// registration and keep-alive replies. Link messages go to the link table.
// Everything here runs on the server receiver thread.
#include <arpa/inet.h>
#include <cstring>
#include <mutex>
#include <new>

#include "../engine.h"
#include "../net.h"
#include "../wire.h"

namespace {
// Upper bound on the entries taken from one server list; text beyond it is ignored.
constexpr int SERVER_LIST_MAX = 100;

using Guard = std::lock_guard<std::recursive_mutex>;

// Linear search by dotted IPv4 text; every caller holds servers_lock while it walks the list.
ServerEntry *find_v4(const char *v4) {
    for (ServerEntry *s = g_engine.servers.load(); s; s = s->next)
        if (strcmp(s->v4_text, v4) == 0) return s;
    return nullptr;
}
// Counts an entry's first reply. delay_us 0 marks an entry not yet counted,
// so a reply measured at 0 (or less, when the server's clock is ahead) is kept
// as 1: otherwise every later reply of that server would count again.
void count_reply(ServerEntry *s, int32_t delay) {
    if (s->delay_us != 0) return;
    s->delay_us = delay > 0 ? uint32_t(delay) : 1u;
    // servers_answered therefore counts distinct servers. on_probe_reply uses it to adopt the
    // first server that answers, and to compare mapped ports once at least two have answered.
    g_engine.servers_answered++;
}
}  // namespace

// The magic byte and the header length are checked before control_receive parses the packet.
// Unknown message types are dropped. The delay is taken from the header's send stamp; elapsed_us
// gives 0 for an unset stamp or one ahead of the local clock.
void server_dispatch(int sock, uint8_t *data, int len, const sockaddr *from, socklen_t from_len) {
    if (!data || len < SIGNAL_HEADER_LEN || data[0] != SIGNAL_MAGIC) return;
    ControlPacket pkt;
    if (control_receive(data, len, &pkt) != 0) return;
    int32_t delay = elapsed_us(pkt.header.sent);
    switch (pkt.header.type) {
    case MSG_PROBE_REPLY:
        on_probe_reply(from, from_len, pkt.text, delay);
        break;
    case MSG_SERVER_LIST:
        on_server_list(sock, pkt.text);
        break;
    case MSG_REGISTER_REPLY:
        on_register_reply(pkt.text);
        break;
    case MSG_KEEPALIVE_REPLY:
        on_keepalive_reply(pkt.text);
        break;
    case MSG_LINK_REQUEST:
        on_link_notice(data, pkt.text);
        break;
    case MSG_LINK_ANSWER:
        on_link_answer(data, pkt.text);
        break;
    default:
        break;
    }
}

void on_server_list(int sock, const char *text) {
    // Any list reply resets the retry count, including an empty one.
    g_engine.retries = 0;
    char copy[SIGNAL_MAX_PAYLOAD + 1];
    // split_fields writes zeros into its text, so it works on a local copy of the const payload.
    text_copy(copy, sizeof copy, text);
    // One slot more than the cap: the last stored field keeps the unsplit
    // rest of the text, which must not be read as an entry.
    char *fields[SERVER_LIST_MAX + 1];
    int n = split_fields(copy, fields, SERVER_LIST_MAX + 1, '|');
    // Worked case: a list of 150 entries fills 101 slots, and the 101st holds
    // "entry101|…|entry150"; cutting n to 100 keeps only real entries.
    if (n > SERVER_LIST_MAX) n = SERVER_LIST_MAX;
    for (int i = 0; i < n; ++i) server_entry_add(sock, fields[i]);
}

// An entry is "v4[,v6[,…]]". Returns 1 when an entry is linked in, and 0 for a bad or overlong v4
// text, a duplicate or a failed allocation.
int server_entry_add(int sock, const char *entry) {
    EngineState &e = g_engine;
    char copy[200];
    text_copy(copy, sizeof copy, entry);
    char *fields[10];
    int n = split_fields(copy, fields, 10, ',');
    if (n < 1 || !is_ipv4_text(fields[0])) return 0;
    // The text is compared with sender addresses written by addr_to_text, so
    // only a plain dotted literal can ever match.
    in_addr v4;
    // A v4 text too long for v4_text would be cut by text_copy and then never match itself, so it
    // is refused here.
    if (strlen(fields[0]) >= sizeof(ServerEntry::v4_text) || inet_pton(AF_INET, fields[0], &v4) != 1) return 0;
    {
        // The lock is not held while resolve_v6 or resolve_nat64 runs, so the duplicate check is
        // repeated under the lock just before linking.
        Guard g(e.servers_lock.m);
        if (find_v4(fields[0])) return 0;
    }
    auto *s = new (std::nothrow) ServerEntry{};
    if (!s) return 0;
    text_copy(s->v4_text, sizeof s->v4_text, fields[0]);
    // A given v6 field is resolved only when the engine has an IPv6 socket. Otherwise v6_text
    // stays empty and the entry is matched by its v4 text alone.
    if (n >= 2 && fields[1][0]) {
        text_copy(s->v6_given, sizeof s->v6_given, fields[1]);
        sockaddr_in6 a;
        if (e.sock6 > 0 && resolve_v6(s->v6_given, e.server_port, &a))
            addr_to_text(reinterpret_cast<sockaddr *>(&a), sizeof a, s->v6_text, sizeof s->v6_text, nullptr);
    } else if (sock > 0 && sock == e.sock6) {
        sockaddr_in6 a;
        if (resolve_nat64(s->v4_text, e.server_port, &a))
            addr_to_text(reinterpret_cast<sockaddr *>(&a), sizeof a, s->v6_text, sizeof s->v6_text, nullptr);
    }
    s->delay_us = 0;
    Guard g(e.servers_lock.m);
    if (find_v4(s->v4_text)) {
        delete s;
        return 0;
    }
    // New entries go to the head, so the head is always the most recently added server;
    // check_mapped_ports depends on this.
    s->next = e.servers.load();
    e.servers = s;
    return 1;
}

void on_probe_reply(const sockaddr *from, socklen_t from_len, const char *text, int32_t delay) {
    EngineState &e = g_engine;
    e.retries = 0;
    if (!from || !text) return;
    char t[100] = {};
    uint16_t port = 0;
    addr_to_text(from, from_len, t, sizeof t, &port);
    // Only replies from the server port count, although retries was already reset above.
    if (port != e.server_port) return;
    // keep_len is clamped so that the memcpy calls below never write past server_addr.
    socklen_t keep_len = from_len < socklen_t(sizeof e.server_addr) ? from_len : socklen_t(sizeof e.server_addr);
    Guard g(e.servers_lock.m);
    for (ServerEntry *s = e.servers.load(); s; s = s->next) {
        // A v6 match is counted before its text is parsed, so even an unparsable reply marks the
        // server as answered.
        if (s->v6_text[0] && strcmp(s->v6_text, t) == 0) {
            count_reply(s, delay);
            // Server choice over IPv6 happens only while nat_type is below 6. Once it is 6 or 64,
            // later IPv6 replies change nothing.
            if (e.nat_type < 6) {
                char mapped[98] = {};
                short mport = 0;
                if (text_scan(text, "%97[0-9,a-f,:,.]-%hd", mapped, &mport) == 2) {
                    text_copy(s->mapped_text, sizeof s->mapped_text, mapped);
                    s->mapped_port = mport;
                    e.nat_type = 6;
                } else if (text_scan(text, "%97[0-9,.]:%hd", mapped, &mport) == 2) {
                    text_copy(s->mapped_text, sizeof s->mapped_text, mapped);
                    s->mapped_port = mport;
                    e.nat_type = 64;
                }
                memcpy(&e.server_addr, from, keep_len);
                e.server_addr_len = keep_len;
                text_copy(e.server_text, sizeof e.server_text, t);
                e.server_via_v6 = 1;
            }
            break;
        }
        if (strcmp(s->v4_text, t) == 0) {
            char mapped[98] = {};
            short mport = 0;
            // A v4 reply that does not parse leaves the entry uncounted and stops the search.
            if (text_scan(text, "%97[0-9,.]:%hd", mapped, &mport) != 2) break;
            text_copy(s->mapped_text, sizeof s->mapped_text, mapped);
            s->mapped_port = mport;
            count_reply(s, delay);
            if (e.servers_answered == 1 && e.nat_type == 0) {
                // mapped_port is a signed short, so it is compared as uint16_t against local_port.
                if (is_local_address(s->mapped_text) && uint16_t(s->mapped_port) == e.local_port) e.nat_type = 1;
                memcpy(&e.server_addr, from, keep_len);
                e.server_addr_len = keep_len;
                text_copy(e.server_text, sizeof e.server_text, t);
            }
            // Once two servers have answered, differing mapped ports set nat_type to 5.
            if (e.servers_answered >= 2 && e.nat_type == 0) check_mapped_ports();
            break;
        }
    }
    // The identity is made once, from the first probe reply that reaches this point: the MD5 of
    // the delay, the current second and the reply text.
    if (!e.identity[0]) {
        char seed[256];
        int n = text_format(seed, sizeof seed, "%d:%d:%s", delay, int32_t(now_seconds()), text);
        if (n < 0) n = 0;
        // vsnprintf returns the full length, so n is clamped to what was stored. A 300-character
        // seed hashes only its first 255 characters.
        if (n > int(sizeof seed) - 1) n = int(sizeof seed) - 1;
        char hex[33];
        md5_hex(seed, size_t(n), hex);
        text_copy(e.identity, sizeof e.identity, hex);
    }
}

// Each entry's non-zero mapped_port is compared with the head entry's, and the first difference
// sets nat_type to 5. With an empty list nothing changes.
void check_mapped_ports() {
    Guard g(g_engine.servers_lock.m);
    ServerEntry *head = g_engine.servers.load();
    if (!head) return;
    int16_t r = head->mapped_port;
    for (ServerEntry *s = head->next; s; s = s->next)
        if (s->mapped_port != 0 && s->mapped_port != r) {
            g_engine.nat_type = 5;
            return;
        }
}

void on_register_reply(const char *text) {
    EngineState &e = g_engine;
    // A client-only engine never registers; a stray reply must not turn it
    // into a registered (or refused) one.
    if (e.reg_state == REG_CLIENT_ONLY) return;
    // registered_at and retries are updated for any reply, including a refusal.
    e.registered_at = now_seconds();
    e.retries = 0;
    // The locals start from the current settings, so fields missing from the reply leave those
    // settings unchanged.
    int status = 0, quota = e.link_quota, interval = e.reregister_interval, f5 = 0, f6 = 0,
        extra = e.link_quota_extra;
    char f4[20] = {};
    int n = text_scan(text ? text : "", "%d|%d|%d|%19[0-9,-]|%d|%d|%d", &status, &quota, &interval, f4, &f5, &f6,
                      &extra);
    // Example: "1|20" gives n = 2, so the engine becomes registered with quota 20 and its interval
    // unchanged. An unparsable reply becomes a refusal.
    if (n < 1) status = 0;
    if (n >= 2) e.link_quota = quota;
    if (n >= 3) e.reregister_interval = interval;
    if (n >= 7) e.link_quota_extra = extra;
    e.reg_state = status == 1 ? REG_REGISTERED : REG_REFUSED;
}

void on_keepalive_reply(const char *text) {
    EngineState &e = g_engine;
    int status = 0, interval = 30, limit = 0;
    // A reply needs at least status and interval. With only two fields, limit stays 0.
    if (text_scan(text ? text : "", "%d|%d|%d", &status, &interval, &limit) < 2) return;
    if (status == 1) {
        MicroTime now;
        now_timeval(&now);
        e.keepalive_acked_at = now;
        // Example: "1|90|0" gives an interval of 30, because values outside 6..60 fall back to 30.
        e.keepalive_interval = interval >= 6 && interval <= 60 ? interval : 30;
        e.path_delay_limit_ms = limit;
        e.retries = 0;
    } else {
        // Any status other than 1 sets the interval to 0.
        e.keepalive_interval = 0;
    }
}
