/*
 * Keeps a fixed table of 4096 entries keyed by the MAC packed into 48 bits, all under one mutex.
 * Learning and lookup both scan the same 16-slot window from the key's home slot, so a lookup sees
 * whatever learning stored there. Entries older than SWITCH_AGE_SECONDS read as unknown and may be
 * overwritten, and forgetting a port zeroes its entries in place.
 */
#include "switch.h"

uint64_t mac_key(const uint8_t *mac) {
    uint64_t k = 0;
    // Bytes go in most significant first, so 02:00:00:00:00:01 gives 0x020000000001.
    for (int i = 0; i < 6; ++i) k = k << 8 | mac[i];
    return k;
}

// The multiply mixes the key's bits and the shift by 52 keeps the top 12, an index 0..4095 that
// matches SWITCH_SLOTS.
static uint32_t slot_of(uint64_t key) { return uint32_t((key * 0x9E3779B97F4A7C15ull) >> 52) & (SWITCH_SLOTS - 1); }

void switch_learn(LearningSwitch *sw, const uint8_t *mac, int port, int64_t now) {
    uint64_t key = mac_key(mac);
    if (key == 0 || mac_is_group(mac)) return;
    std::lock_guard<std::mutex> g(sw->lock);
    uint32_t s = slot_of(key);
    int free_slot = -1;
    // Bounded linear probe; an aged or empty slot is reused.
    for (int i = 0; i < 16; ++i) {
        SwitchEntry &e = sw->entries[(s + i) & (SWITCH_SLOTS - 1)];
        if (e.mac == key) {
            e.port = port;
            e.seen = now;
            return;
        }
        if (free_slot < 0 && (e.mac == 0 || now - e.seen > SWITCH_AGE_SECONDS)) free_slot = int((s + i) & (SWITCH_SLOTS - 1));
    }
    if (free_slot < 0) free_slot = int(s);  // table crowded here: replace the home slot
    sw->entries[free_slot] = SwitchEntry{key, port, now};
}

int switch_lookup(LearningSwitch *sw, const uint8_t *mac, int64_t now) {
    if (mac_is_group(mac)) return SWITCH_UNKNOWN;
    uint64_t key = mac_key(mac);
    std::lock_guard<std::mutex> g(sw->lock);
    uint32_t s = slot_of(key);
    // The scan does not stop at an empty slot, because forget_port and reuse of aged entries leave
    // holes inside a window.
    for (int i = 0; i < 16; ++i) {
        const SwitchEntry &e = sw->entries[(s + i) & (SWITCH_SLOTS - 1)];
        if (e.mac == key) return now - e.seen > SWITCH_AGE_SECONDS ? SWITCH_UNKNOWN : e.port;
    }
    return SWITCH_UNKNOWN;
}

void switch_forget_port(LearningSwitch *sw, int port) {
    std::lock_guard<std::mutex> g(sw->lock);
    for (auto &e : sw->entries)
        if (e.mac && e.port == port) e = SwitchEntry{};
}
