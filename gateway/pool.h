// Client addresses of the gateway: a range of IPv4 addresses handed out stably
// per user name (the same user gets the same address while the gateway runs,
// and after a restart as long as the pool has not filled up differently).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct AddressPool {
    uint32_t first = 0;  // host order
    uint32_t count = 0;
    std::map<std::string, uint32_t> by_user;  // assignments
    std::vector<std::string> owner;           // per address: user or empty
};

// "a.b.c.d-a.b.c.e" or "a.b.c.d/len" (network and broadcast left out). 0 or -1.
int pool_parse(const char *text, AddressPool *pool);
// The user's address (host order), 0 when the pool is full of users marked active.
// `active(user)` tells whether another user still holds a live connection;
// addresses of inactive users are reused when the pool runs out.
template <class Active> uint32_t pool_assign(AddressPool *pool, const std::string &user, Active active);
uint32_t pool_slot_for(const AddressPool &pool, const std::string &user);

template <class Active> uint32_t pool_assign(AddressPool *pool, const std::string &user, Active active) {
    auto it = pool->by_user.find(user);
    if (it != pool->by_user.end()) return it->second;
    if (pool->count == 0) return 0;
    uint32_t start = pool_slot_for(*pool, user);
    // First a never-used address, then one whose user is gone.
    for (int pass = 0; pass < 2; ++pass) {
        for (uint32_t i = 0; i < pool->count; ++i) {
            uint32_t slot = (start + i) % pool->count;
            std::string &own = pool->owner[slot];
            if (pass == 0 ? !own.empty() : active(own)) continue;
            if (!own.empty()) pool->by_user.erase(own);
            own = user;
            pool->by_user[user] = pool->first + slot;
            return pool->first + slot;
        }
    }
    return 0;
}
