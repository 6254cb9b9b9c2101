// Link pairing: an engine asks for a link to a name; the service accepts the
// request, asks the named engine (at its registered endpoint) to open its own
// link, and once both link requests are in, gives each side the other's
// details, with a relay for each side in case hole punching fails. A pairing
// lives 30 s; a repeated request is answered again from it and never starts a
// second one (nor a second relay).
//
// Link request fields (client form): far name | far link id | own name | own
// link id | version | nat type | own addresses | link port | | class3 | class4.
#include <cstdlib>
#include <cstring>
#include <sys/random.h>

#include "runtime.h"
#include "service.h"
#include "wire.h"

namespace {
constexpr int ADDRS_MAX = 100;

struct Side {
    char name[NAME_MAX_LEN + 1];
    int32_t link_id;
    int32_t version;
    int32_t nat_type;
    int32_t port;
    char addrs[ADDRS_MAX];
    Peer link;  // the link socket as the service saw it
    Local via;
};

struct Pairing {
    Side a;  // the engine that asked
    Side b;  // the engine it asked for; b.link_id 0 until its own request came
    int64_t created;
    int32_t b_reg;
    uint32_t b_generation;
    int32_t relay;  // relay.cpp index, -1 for none
    uint32_t relay_generation;
    uint32_t hash;
    int32_t hash_next;
    uint8_t in_use;
};

struct Table {
    Pairing *pool = nullptr;
    int capacity = 0;
    int32_t *buckets = nullptr;
    uint32_t mask = 0;
    // Pairings are made and expire in the same order: a ring.
    int head = 0;  // oldest
    int count = 0;
    int quota = 8;
    uint64_t seed = 0;
};
Table tab;

uint32_t key_hash(const char *name, int32_t id) {
    uint64_t h = 0xcbf29ce484222325ull ^ tab.seed;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; ++p) h = (h ^ *p) * 0x100000001b3ull;
    h = (h ^ uint32_t(id)) * 0x100000001b3ull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return uint32_t(h);
}

int32_t find(const char *a_name, int32_t a_id) {
    uint32_t h = key_hash(a_name, a_id);
    for (int32_t i = tab.buckets[h & tab.mask]; i >= 0; i = tab.pool[i].hash_next) {
        const Pairing &p = tab.pool[i];
        if (p.hash == h && p.a.link_id == a_id && strcmp(p.a.name, a_name) == 0) return i;
    }
    return -1;
}

void unhash(int32_t i) {
    int32_t *link = &tab.buckets[tab.pool[i].hash & tab.mask];
    while (*link >= 0 && *link != i) link = &tab.pool[*link].hash_next;
    if (*link == i) *link = tab.pool[i].hash_next;
}

// Removes the oldest pairing.
void drop_oldest() {
    int32_t i = tab.head;
    Pairing &p = tab.pool[i];
    unhash(i);
    Registration *r = registry_at(p.b_reg);
    if (r && r->in_use && r->generation == p.b_generation && r->links_recent > 0) r->links_recent--;
    p.in_use = 0;
    tab.head = (tab.head + 1) % tab.capacity;
    tab.count--;
}

// Only texts an engine can have sent: digits, hex letters, '.', ':' and ','.
bool addrs_valid(const char *t) {
    if (strlen(t) >= ADDRS_MAX) return false;
    for (; *t; ++t)
        if (!strchr("0123456789abcdefABCDEF.:,", *t)) return false;
    return true;
}

bool number_valid(const char *t, long lo, long hi, int32_t *out) {
    if (!*t) {
        *out = 0;
        return lo <= 0 && 0 <= hi;
    }
    char *end = nullptr;
    long v = strtol(t, &end, 10);
    if (*end || v < lo || v > hi) return false;
    *out = int32_t(v);
    return true;
}

void answer(const Local &via, const Peer &to, int verdict, int32_t link_id) {
    char text[32];
    text_format(text, sizeof text, "%d|%d", verdict, link_id);
    out_control(via, to, MSG_LINK_ANSWER, text);
}

// The details of `other` for the engine `self`, at self's link socket; the
// relay side `side` of the pairing, if it has one, as the class-4 endpoint.
void send_details(const Side &self, const Side &other, const Pairing *p = nullptr, int side = 0) {
    char ep[80] = {}, relay[40] = {}, text[512];
    if (other.link.sa.sa_family != 0) peer_text(other.link, ep, sizeof ep);
    if (p) relay_endpoint(p->relay, p->relay_generation, side, relay, sizeof relay);
    text_format(text, sizeof text, "%s|%d|%s|%d|%d|%d|%s|%d|%s||%s", self.name, self.link_id, other.name,
                other.link_id, other.version, other.nat_type, other.addrs, other.port, ep, relay);
    out_control(self.via, self.link, MSG_LINK_REQUEST, text);
}

// Asks the far engine, at its registered endpoint, to open a link to `a`.
void send_invitation(const Registration &far, const Side &a) {
    char ep[80], text[512];
    peer_text(a.link, ep, sizeof ep);
    text_format(text, sizeof text, "%s||%s|%d|%d|%d|%s|%d|%s||", far.name, a.name, a.link_id, a.version, a.nat_type,
                a.addrs, a.port, ep);
    out_control(far.local, far.endpoint, MSG_LINK_REQUEST, text);
}
}  // namespace

int pairing_init(int capacity, int link_quota) {
    pairing_free();
    uint32_t buckets = 16;
    while (buckets < uint32_t(capacity) * 2u) buckets <<= 1;
    tab.pool = static_cast<Pairing *>(calloc(size_t(capacity), sizeof(Pairing)));
    tab.buckets = static_cast<int32_t *>(malloc(sizeof(int32_t) * buckets));
    if (!tab.pool || !tab.buckets) {
        pairing_free();
        return -1;
    }
    memset(tab.buckets, 0xff, sizeof(int32_t) * buckets);
    tab.capacity = capacity;
    tab.mask = buckets - 1;
    tab.quota = link_quota;
    if (getrandom(&tab.seed, sizeof tab.seed, 0) != sizeof tab.seed) tab.seed = uint64_t(now_seconds());
    return 0;
}

void pairing_free() {
    free(tab.pool);
    free(tab.buckets);
    tab = Table{};
}

int pairing_expire() {
    int n = 0;
    int64_t now = mono_seconds();
    while (tab.count > 0 && now - tab.pool[tab.head].created > PAIRING_SECONDS) {
        drop_oldest();
        ++n;
    }
    return n;
}

int pairing_count() { return tab.count; }

void pairing_request(const Local &via, const Peer &from, char **f, int count) {
    g_counters.link_requests++;
    Side me{};
    int32_t far_id = 0;
    if (count < 8 || !name_valid(f[0]) || !name_valid(f[2]) || !number_valid(f[1], INT32_MIN, INT32_MAX, &far_id) ||
        !number_valid(f[3], 1, INT32_MAX, &me.link_id) || !number_valid(f[4], INT32_MIN, INT32_MAX, &me.version) ||
        !number_valid(f[5], INT32_MIN, INT32_MAX, &me.nat_type) || !number_valid(f[7], 0, 65535, &me.port) ||
        !addrs_valid(f[6])) {
        g_counters.malformed++;
        return;
    }
    text_copy(me.name, sizeof me.name, f[2]);
    text_copy(me.addrs, sizeof me.addrs, f[6]);
    me.link = from;
    me.via = via;
    const char *far_name = f[0];
    char ep[80];
    peer_text(from, ep, sizeof ep);

    int far = registry_find(far_name);
    if (far < 0 || strcmp(far_name, me.name) == 0) {
        // Offline (or never known); a link to oneself is offline too.
        g_counters.refused++;
        answer(via, from, 0, me.link_id);
        log_line(LOG_INFO, "link %s#%d -> %s refused: offline (from %s)", me.name, me.link_id, far_name, ep);
        return;
    }
    if (registry_find(me.name) < 0) {
        // The far engine would be sent to a name that nobody keeps alive.
        g_counters.refused++;
        answer(via, from, 2, me.link_id);
        log_line(LOG_INFO, "link %s#%d -> %s rejected: requester unknown (from %s)", me.name, me.link_id, far_name, ep);
        return;
    }
    Registration *far_reg = registry_at(far);

    if (far_id <= 0) {
        int32_t i = find(me.name, me.link_id);
        if (i >= 0) {
            // A repeat: answer again from what is known.
            Pairing &p = tab.pool[i];
            p.a.link = from;
            p.a.via = via;
            answer(via, from, 1, me.link_id);
            if (p.b.link_id > 0) send_details(p.a, p.b, &p, 0);
            else send_invitation(*far_reg, p.a);
            log_line(LOG_DEBUG, "link %s#%d -> %s repeated", me.name, me.link_id, far_name);
            return;
        }
        if (far_reg->links_recent >= tab.quota) {
            answer(via, from, 1, me.link_id);
            Side none{};
            text_copy(none.name, sizeof none.name, far_name);
            none.link_id = -1;
            send_details(me, none);
            g_counters.refused++;
            log_line(LOG_INFO, "link %s#%d -> %s refused: over link quota (%d)", me.name, me.link_id, far_name,
                     tab.quota);
            return;
        }
        if (tab.count == tab.capacity) {
            pairing_expire();
            if (tab.count == tab.capacity) {
                answer(via, from, 2, me.link_id);
                g_counters.refused++;
                log_line(LOG_WARN, "link %s#%d -> %s rejected: pairing table full", me.name, me.link_id, far_name);
                return;
            }
        }
        int32_t slot = (tab.head + tab.count) % tab.capacity;
        Pairing &p = tab.pool[slot];
        memset(&p, 0, sizeof p);
        p.in_use = 1;
        p.a = me;
        text_copy(p.b.name, sizeof p.b.name, far_name);
        p.created = mono_seconds();
        p.b_reg = far;
        p.b_generation = far_reg->generation;
        p.relay = -1;
        far_reg->links_recent++;
        p.hash = key_hash(me.name, me.link_id);
        p.hash_next = tab.buckets[p.hash & tab.mask];
        tab.buckets[p.hash & tab.mask] = slot;
        tab.count++;
        answer(via, from, 1, me.link_id);
        send_invitation(*far_reg, p.a);
        char far_ep[80];
        peer_text(far_reg->endpoint, far_ep, sizeof far_ep);
        log_line(LOG_INFO, "link %s#%d -> %s: accepted from %s, asking %s", me.name, me.link_id, far_name, ep, far_ep);
        return;
    }

    // The far engine's own request, naming the link that asked for it.
    int32_t i = find(far_name, far_id);
    if (i < 0 || strcmp(tab.pool[i].b.name, me.name) != 0) {
        g_counters.refused++;
        answer(via, from, 0, me.link_id);
        log_line(LOG_INFO, "link %s#%d -> %s#%d refused: no such request", me.name, me.link_id, far_name, far_id);
        return;
    }
    Pairing &p = tab.pool[i];
    if (p.b.link_id > 0 && p.b.link_id != me.link_id) {
        // Already paired with another link of this engine: never twice.
        g_counters.refused++;
        answer(via, from, 2, me.link_id);
        log_line(LOG_INFO, "link %s#%d -> %s#%d rejected: already paired with #%d", me.name, me.link_id, far_name,
                 far_id, p.b.link_id);
        return;
    }
    bool repeat = p.b.link_id == me.link_id;
    p.b = me;
    if (!repeat) p.relay = relay_open(p.a.link, p.b.link, &p.relay_generation);
    answer(via, from, 1, me.link_id);
    send_details(p.b, p.a, &p, 1);
    if (repeat) {
        log_line(LOG_DEBUG, "link %s#%d <-> %s#%d repeated", p.a.name, p.a.link_id, p.b.name, p.b.link_id);
        return;
    }
    send_details(p.a, p.b, &p, 0);
    g_counters.paired++;
    char a_ep[80];
    peer_text(p.a.link, a_ep, sizeof a_ep);
    if (p.relay >= 0)
        log_line(LOG_INFO, "link %s#%d at %s <-> %s#%d at %s paired, relay %d ports %u/%u", p.a.name, p.a.link_id,
                 a_ep, p.b.name, p.b.link_id, ep, p.relay, relay_port(p.relay, p.relay_generation, 0),
                 relay_port(p.relay, p.relay_generation, 1));
    else
        log_line(LOG_INFO, "link %s#%d at %s <-> %s#%d at %s paired, no relay", p.a.name, p.a.link_id, a_ep, p.b.name,
                 p.b.link_id, ep);
}
