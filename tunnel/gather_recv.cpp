// The gatherer's read from a link, apart from the pure message code so that
// the latter links without the engine's link calls.
#include "messages.h"
#include "p2p.h"

int tun_gather_recv(TunnelGatherer *g, int link_id) {
    int ready = tun_gather_commit(g, 0);
    if (ready > 0) return ready;
    int capacity = 0;
    uint8_t *space = tun_gather_space(g, &capacity);
    if (capacity <= 0) return 0;
    int n = p2p_recv(link_id, space, capacity);
    if (n < 0) return n;
    return tun_gather_commit(g, n);
}
