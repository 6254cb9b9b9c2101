// The transport pump thread: puts every link's queued segments on the wire,
// one pass over the link list at a time, and rests 1 ms when a pass sent nothing.
#include "../engine.h"
#include "queues.h"

int transport_pump_pass() {
    int sum = 0;
    lock_enter(g_engine.links_lock);
    for (PeerLink *link = g_engine.links; link; link = link->next) {
        SendQueue *q = link->sendq;
        if (link->sock4.load() == 0 || !q || link->state.load() <= 0) continue;
        lock_enter(q->pending_lock);
        bool pending = q->pending_count != 0;
        lock_leave(q->pending_lock);
        lock_enter(q->inflight_lock);
        bool inflight = q->inflight_count != 0;
        lock_leave(q->inflight_lock);
        if (!pending && !inflight) continue;
        LinkPath path;
        if (link_path(link, &path) < 0) continue;
        sum += sendq_pump(q, path.sock, reinterpret_cast<const sockaddr *>(&path.addr), path.len, link->rtt_us);
    }
    lock_leave(g_engine.links_lock);
    return sum;
}

void *transport_pump(void *) {
    while (g_engine.running.load()) {
        if (transport_pump_pass() == 0) wait_us(1000);
    }
    return nullptr;
}
