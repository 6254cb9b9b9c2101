// The gateway's learning Ethernet switch: which port (0 = the gateway's TAP,
// else a client link id) a MAC address was last seen on. Learned on the peer
// receiver thread, looked up there and on the TAP reader thread.
#pragma once

#include <cstdint>
#include <mutex>

constexpr int SWITCH_TAP_PORT = 0;
constexpr int SWITCH_UNKNOWN = -1;
constexpr int SWITCH_SLOTS = 4096;  // power of two
constexpr int64_t SWITCH_AGE_SECONDS = 300;

struct SwitchEntry {
    uint64_t mac;  // 0 = empty (the all-zero MAC is never learned)
    int port;
    int64_t seen;
};

struct LearningSwitch {
    std::mutex lock;
    SwitchEntry entries[SWITCH_SLOTS];
};

uint64_t mac_key(const uint8_t *mac);
inline bool mac_is_group(const uint8_t *mac) { return mac[0] & 1; }
// Notes that `mac` (a source address) is behind `port`. Group and zero addresses are ignored.
void switch_learn(LearningSwitch *sw, const uint8_t *mac, int port, int64_t now);
// The port of a destination, or SWITCH_UNKNOWN (flood).
int switch_lookup(LearningSwitch *sw, const uint8_t *mac, int64_t now);
// Forgets every address learned on a port (its link went away).
void switch_forget_port(LearningSwitch *sw, int port);
