/*
 * Turns the pool text into a first address and a count, both in host order, and resets owner to
 * one empty entry per address, dropping earlier assignments. pool_assign in pool.h starts its
 * search at the slot that pool_slot_for hashes from the user name.
 */
#include "pool.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

static int parse_v4(const char *text, uint32_t *out) {
    in_addr a{};
    if (inet_pton(AF_INET, text, &a) != 1) return -1;
    *out = ntohl(a.s_addr);
    return 0;
}

int pool_parse(const char *text, AddressPool *pool) {
    char a[32] = {}, b[32] = {};
    uint32_t lo, hi;
    int len;
    if (sscanf(text, "%31[0-9.]-%31[0-9.]", a, b) == 2) {
        if (parse_v4(a, &lo) || parse_v4(b, &hi) || hi < lo) return -1;
    } else if (sscanf(text, "%31[0-9.]/%d", a, &len) == 2 && len >= 8 && len <= 30) {
        if (parse_v4(a, &lo)) return -1;
        uint32_t mask = ~0u << (32 - len);
        lo = (lo & mask) + 1;
        hi = (lo | ~mask) - 1;
    } else {
        return -1;
    }
    // At most 65535 addresses: a /16 passes with 65534, and /15 or shorter is refused even though
    // len 8 parses.
    if (hi - lo >= 65535) return -1;
    pool->first = lo;
    pool->count = hi - lo + 1;
    pool->by_user.clear();
    pool->owner.assign(pool->count, std::string());
    return 0;
}

uint32_t pool_slot_for(const AddressPool &pool, const std::string &user) {
    uint32_t h = 2166136261u;  // FNV-1a: the same user lands on the same slot after a restart
    for (unsigned char c : user) h = (h ^ c) * 16777619u;
    // An empty pool gives slot 0.
    return pool.count ? h % pool.count : 0;
}
