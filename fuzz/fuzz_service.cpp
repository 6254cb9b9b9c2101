// The rendezvous service's handle_datagram with every handler (server list,
// probe, NAT probe, register, keep-alive, link requests and their pairing)
// on a registry of 4 names and a pairing table of 4, fresh for every input,
// so that the full tables are reached too. The service has no sockets here:
// its answers are built and dropped, nothing is sent.
//
// Input: records (fuzz_common.h); bits 4-6 of a record's flags pick the
// sender among four IPv4 and two IPv6 endpoints.
#include "fuzz_common.h"
#include "service.h"

namespace {
constexpr int MAX_RECORDS = 32;
constexpr int NAMES = 4;
constexpr int PAIRINGS = 4;
Peer senders[6];

void check(bool ok, const char *what) {
    if (ok) return;
    fprintf(stderr, "service: %s\n", what);
    abort();
}

Peer peer4(const char *addr, uint16_t port) {
    Peer p{};
    p.v4 = fuzz_v4(addr, port);
    p.len = sizeof p.v4;
    return p;
}

Peer peer6(const char *addr, uint16_t port) {
    Peer p{};
    p.v6 = fuzz_v6(addr, port);
    p.len = sizeof p.v6;
    return p;
}

void check_tables() {
    check(registry_count() >= 0 && registry_count() <= NAMES, "registry holds more than its pool");
    check(pairing_count() >= 0 && pairing_count() <= PAIRINGS, "pairing table holds more than its pool");
    int live = 0;
    for (int i = 0; i < NAMES; ++i) {
        Registration *r = registry_at(i);
        if (!r || !r->in_use) continue;
        ++live;
        check(memchr(r->name, 0, sizeof r->name) != nullptr && name_valid(r->name), "registered an invalid name");
        check(registry_find(r->name) == i, "a registered name is not found where it is");
    }
    check(live == registry_count(), "registry count disagrees with its records");
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_require_isolated_network();
    senders[0] = peer4("127.0.0.1", 40000);
    senders[1] = peer4("127.0.0.1", 40001);
    senders[2] = peer4("127.0.0.2", 40000);
    senders[3] = peer4("127.0.0.9", 5000);
    senders[4] = peer6("::1", 40000);
    senders[5] = peer6("::1", 40001);
    // Every event would be a line on stderr; the fuzzer's own output matters more.
    log_set_level(LOG_ERROR);
    ServiceConfig cfg;
    text_copy(cfg.server_list, sizeof cfg.server_list, "127.0.0.1,::1|127.0.0.2");
    text_copy(cfg.probe_address, sizeof cfg.probe_address, "127.0.0.9");
    cfg.link_quota = 2;
    handlers_init(cfg);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (registry_init(NAMES, 30) != 0 || pairing_init(PAIRINGS, 2) != 0) abort();
    Local via{};
    FuzzRecord r;
    for (int i = 0; i < MAX_RECORDS && fuzz_next_record(data, size, &r); ++i) {
        uint8_t built[DATAGRAM_MAX + 200];
        int len = fuzz_datagram(r, built, sizeof built);
        // Exactly the bytes that arrived, so a read or write past them is caught.
        uint8_t *dgram = static_cast<uint8_t *>(malloc(size_t(len > 0 ? len : 1)));
        if (len > 0) memcpy(dgram, built, size_t(len));
        handle_datagram(via, senders[((r.flags >> 4) & 7) % 6], dgram, len);
        free(dgram);
        check_tables();
    }
    registry_free();
    pairing_free();
    return 0;
}
