// The registry: every name the service knows (registered names and client-only
// engines known by their keep-alives) with the endpoint its packets come from.
// A fixed pool taken at start, a chained hash index over it, and a list in
// order of last contact, so expiry only ever looks at the oldest entries.
#include <cstdlib>
#include <cstring>
#include <sys/random.h>

#include "runtime.h"
#include "service.h"

namespace {
struct Registry {
    Registration *pool = nullptr;
    int capacity = 0;
    int32_t *buckets = nullptr;
    uint32_t bucket_mask = 0;
    int32_t free_head = -1;  // freed slots chained through hash_next
    int32_t untouched = 0;   // slots from here on were never used
    int32_t oldest = -1, youngest = -1;
    int count = 0;
    int lifetime = 90;  // three keep-alive intervals
    uint64_t seed = 0;
};
Registry reg;

// Names come from the network: a seeded hash keeps chains short whatever they are.
uint32_t name_hash(const char *name) {
    uint64_t h = 0xcbf29ce484222325ull ^ reg.seed;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; ++p) h = (h ^ *p) * 0x100000001b3ull;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return uint32_t(h);
}

void lru_unlink(int32_t i) {
    Registration &r = reg.pool[i];
    if (r.lru_prev >= 0) reg.pool[r.lru_prev].lru_next = r.lru_next;
    else reg.oldest = r.lru_next;
    if (r.lru_next >= 0) reg.pool[r.lru_next].lru_prev = r.lru_prev;
    else reg.youngest = r.lru_prev;
    r.lru_prev = r.lru_next = -1;
}

void lru_append(int32_t i) {
    Registration &r = reg.pool[i];
    r.lru_prev = reg.youngest;
    r.lru_next = -1;
    if (reg.youngest >= 0) reg.pool[reg.youngest].lru_next = i;
    else reg.oldest = i;
    reg.youngest = i;
}

// The record of that name, live or not, or -1.
int32_t lookup(const char *name, uint32_t h) {
    for (int32_t i = reg.buckets[h & reg.bucket_mask]; i >= 0; i = reg.pool[i].hash_next)
        if (reg.pool[i].hash == h && strcmp(reg.pool[i].name, name) == 0) return i;
    return -1;
}

void remove_entry(int32_t i) {
    Registration &r = reg.pool[i];
    int32_t *link = &reg.buckets[r.hash & reg.bucket_mask];
    while (*link >= 0 && *link != i) link = &reg.pool[*link].hash_next;
    if (*link == i) *link = r.hash_next;
    lru_unlink(i);
    r.in_use = 0;
    r.name[0] = 0;
    r.hash_next = reg.free_head;
    reg.free_head = i;
    --reg.count;
}

bool live(const Registration &r) { return mono_seconds() - r.last_seen <= reg.lifetime; }
}  // namespace

bool peer_same_host(const Peer &a, const Peer &b) {
    if (a.sa.sa_family != b.sa.sa_family) return false;
    if (a.sa.sa_family == AF_INET) return a.v4.sin_addr.s_addr == b.v4.sin_addr.s_addr;
    if (a.sa.sa_family == AF_INET6)
        return memcmp(&a.v6.sin6_addr, &b.v6.sin6_addr, 16) == 0 && a.v6.sin6_scope_id == b.v6.sin6_scope_id;
    return false;
}

bool peer_equal(const Peer &a, const Peer &b) {
    if (!peer_same_host(a, b)) return false;
    return a.sa.sa_family == AF_INET ? a.v4.sin_port == b.v4.sin_port : a.v6.sin6_port == b.v6.sin6_port;
}

int registry_init(int capacity, int keepalive_interval) {
    registry_free();
    uint32_t buckets = 16;
    while (buckets < uint32_t(capacity) * 2u && buckets < (1u << 30)) buckets <<= 1;
    // calloc: pages of the pool that are never used are never touched.
    reg.pool = static_cast<Registration *>(calloc(size_t(capacity), sizeof(Registration)));
    reg.buckets = static_cast<int32_t *>(malloc(sizeof(int32_t) * buckets));
    if (!reg.pool || !reg.buckets) {
        registry_free();
        return -1;
    }
    memset(reg.buckets, 0xff, sizeof(int32_t) * buckets);
    reg.capacity = capacity;
    reg.bucket_mask = buckets - 1;
    // Slots are handed out from the low end and never touched before, so
    // the pool only takes memory as the registry grows.
    reg.free_head = -1;
    reg.untouched = 0;
    reg.oldest = reg.youngest = -1;
    reg.count = 0;
    reg.lifetime = 3 * keepalive_interval;
    if (getrandom(&reg.seed, sizeof reg.seed, 0) != sizeof reg.seed) reg.seed = uint64_t(now_seconds()) * 0x9e3779b97f4a7c15ull;
    return 0;
}

void registry_free() {
    free(reg.pool);
    free(reg.buckets);
    reg = Registry{};
}

int registry_find(const char *name) {
    int32_t i = lookup(name, name_hash(name));
    return i >= 0 && live(reg.pool[i]) ? i : -1;
}

Registration *registry_at(int index) { return index >= 0 && index < reg.capacity ? &reg.pool[index] : nullptr; }

int registry_put(const char *name, uint8_t kind, const Peer &endpoint, const Local &local) {
    uint32_t h = name_hash(name);
    int32_t i = lookup(name, h);
    if (i < 0) {
        if (reg.free_head < 0 && reg.untouched >= reg.capacity) {
            // Full: an expired entry may still be waiting for the sweep.
            registry_expire();
            if (reg.free_head < 0) return -1;
        }
        if (reg.free_head >= 0) {
            i = reg.free_head;
            reg.free_head = reg.pool[i].hash_next;
        } else {
            i = reg.untouched++;
        }
        Registration &r = reg.pool[i];
        uint32_t gen = r.generation + 1;
        memset(&r, 0, sizeof r);
        r.generation = gen;
        text_copy(r.name, sizeof r.name, name);
        r.hash = h;
        r.in_use = 1;
        r.hash_next = reg.buckets[h & reg.bucket_mask];
        reg.buckets[h & reg.bucket_mask] = i;
        r.lru_prev = r.lru_next = -1;
        lru_append(i);
        ++reg.count;
    } else if (!live(reg.pool[i])) {
        // A stale record taken over by a new endpoint starts afresh.
        reg.pool[i].links_recent = 0;
        reg.pool[i].generation++;
    }
    Registration &r = reg.pool[i];
    r.kind = kind;
    r.endpoint = endpoint;
    r.local = local;
    registry_touch(i);
    return i;
}

void registry_touch(int index) {
    Registration &r = reg.pool[index];
    int64_t now = mono_seconds();
    // Seen already this second: its place in the list is still right (only
    // entries of this same second can follow it), and not moving it spares
    // touching its neighbours.
    if (r.last_seen == now && r.in_use) return;
    r.last_seen = now;
    if (reg.youngest != index) {
        lru_unlink(index);
        lru_append(index);
    }
}

int registry_expire() {
    int n = 0;
    int64_t now = mono_seconds();
    while (reg.oldest >= 0 && now - reg.pool[reg.oldest].last_seen > reg.lifetime) {
        int32_t i = reg.oldest;
        char ep[80];
        peer_text(reg.pool[i].endpoint, ep, sizeof ep);
        log_line(LOG_INFO, "expired %s %s at %s", reg.pool[i].kind == KIND_NAMED ? "name" : "client", reg.pool[i].name,
                 ep);
        remove_entry(i);
        ++n;
    }
    g_counters.expired += uint64_t(n);
    return n;
}

int registry_count() { return reg.count; }

size_t registry_bytes_per_entry() {
    return sizeof(Registration) + 2 * sizeof(int32_t);  // the record and its share of the index
}
