// Route management: the gateway's LAN and announced networks through the
// tunnel, the default-route switch, and removing what the tunnel added. The
// rules work on rows of the route table through g_route_table, so they run
// unchanged against the kernel or a fake; addresses are compared as texts.
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>

#include "host_record.h"
#include "net.h"
#include "platform/platform.h"
#include "state.h"

namespace {

// Seconds between passes: with routes_run_at 100, a call at 104 returns at once and one at 105
// runs.
constexpr int ROUTES_GATE = 5;


// On failure out is empty, so it matches none of the state's address texts.
void text_of(uint32_t a, char out[16]) {
    in_addr in;
    in.s_addr = a;
    if (!inet_ntop(AF_INET, &in, out, 16)) out[0] = 0;
}

// Written down before the switch: from here on a crash would leave the host
// without its default routes and with the two host routes.
void note_switch(const TunnelState &t) {
    RouteSnapshot s;
    RouteRow drops[RECORD_MAX_DEFAULTS];
    int n = 0;
    // When the table cannot be read, an empty list of dropped routes is still recorded.
    if (route_snapshot_read(&s) == 0) {
        for (int i = 0; i < s.count && n < RECORD_MAX_DEFAULTS; i++) {
            const RouteRow &r = s.rows[i];
            if (r.ifindex != t.adapter_index && r.dest == 0 && r.mask == 0) drops[n++] = r;
        }
    }
    record_note_switch(drops, n, t.server_address, t.peer_address, t.saved_gateway.text);
}

}  // namespace

// The rules read the table through this. Any earlier rows are freed first; read reports the full
// count even past capacity, so a larger buffer is retried up to four times. With 80 rows: 80 > 64,
// capacity becomes 96, and the second read keeps them. On -1 the snapshot is empty.
int route_snapshot_read(RouteSnapshot *s) {
    free(s->rows);
    s->rows = nullptr;
    s->count = 0;
    int capacity = 64;
    for (int attempt = 0; attempt < 4; attempt++) {
        RouteRow *rows = static_cast<RouteRow *>(malloc(sizeof(RouteRow) * size_t(capacity)));
        if (!rows) return -1;
        int n = g_route_table->read(rows, capacity);
        if (n < 0) {
            free(rows);
            return -1;
        }
        if (n <= capacity) {
            s->rows = rows;
            s->count = n;
            return 0;
        }
        free(rows);
        capacity = n + 16;  // the table grew between the two reads
    }
    return -1;
}

// Returns the metric of the first row on the adapter whose next hop text equals g_tunnel.address;
// -1 when none or unreadable.
int adapter_route_metric() {
    RouteSnapshot s;
    if (route_snapshot_read(&s) < 0) return -1;
    for (int i = 0; i < s.count; i++) {
        char hop[16];
        text_of(s.rows[i].next_hop, hop);
        if (s.rows[i].ifindex == g_tunnel.adapter_index && strcmp(hop, g_tunnel.address) == 0) return s.rows[i].metric;
    }
    return -1;
}

// The mask is not compared. An unreadable table reports 0, so the caller tries the add.
int route_exists(const char *network) {
    RouteSnapshot s;
    if (!network || route_snapshot_read(&s) < 0) return 0;
    for (int i = 0; i < s.count; i++) {
        char dest[16], hop[16];
        text_of(s.rows[i].dest, dest);
        text_of(s.rows[i].next_hop, hop);
        if (s.rows[i].ifindex == g_tunnel.adapter_index && strcmp(dest, network) == 0 &&
            strcmp(hop, g_tunnel.next_hop) == 0)
            return 1;
    }
    return 0;
}

// 1 added; 0 for an unparsable text or a refused add. The route always goes on the adapter.
int route_add(const char *dest, const char *mask, const char *next_hop, int metric) {
    in_addr d, m, h;
    if (!dest || !mask || !next_hop || inet_pton(AF_INET, dest, &d) != 1 || inet_pton(AF_INET, mask, &m) != 1 ||
        inet_pton(AF_INET, next_hop, &h) != 1)
        return 0;
    RouteRow row;
    row.dest = d.s_addr;
    row.mask = m.s_addr;
    row.next_hop = h.s_addr;
    row.ifindex = g_tunnel.adapter_index;
    row.metric = metric;
    return g_route_table->add(&row) == 0 ? 1 : 0;
}

void default_routes_drop() {
    RouteSnapshot s;
    if (route_snapshot_read(&s) < 0) return;
    for (int i = 0; i < s.count; i++) {
        char dest[16];
        text_of(s.rows[i].dest, dest);
        if (s.rows[i].ifindex != g_tunnel.adapter_index && strcmp(dest, "0.0.0.0") == 0) g_route_table->del(&s.rows[i]);
    }
}

// Rows sort by destination, mask, then metric, so the first match is the /0 route with the lowest
// metric when one exists.
int default_gateway_find() {
    std::lock_guard<std::recursive_mutex> lock(g_adapter_lock);
    RouteSnapshot s;
    if (route_snapshot_read(&s) < 0) return 0;
    for (int i = 0; i < s.count; i++) {
        char dest[16];
        text_of(s.rows[i].dest, dest);
        if (s.rows[i].ifindex != g_tunnel.adapter_index && strcmp(dest, "0.0.0.0") == 0) {
            g_tunnel.saved_gateway.metric = s.rows[i].metric;
            text_of(s.rows[i].next_hop, g_tunnel.saved_gateway.text);
            return 1;
        }
    }
    return 0;
}

// Removes every row on the adapter plus host routes to the server and peer on any interface.
void routes_remove() {
    std::lock_guard<std::recursive_mutex> lock(g_adapter_lock);
    RouteSnapshot s;
    if (route_snapshot_read(&s) < 0) return;
    for (int i = 0; i < s.count; i++) {
        char dest[16];
        text_of(s.rows[i].dest, dest);
        if (s.rows[i].ifindex == g_tunnel.adapter_index || strcmp(dest, g_tunnel.server_address) == 0 ||
            strcmp(dest, g_tunnel.peer_address) == 0)
            g_route_table->del(&s.rows[i]);
    }
}

void routes_install_at(int64_t now) {
    std::lock_guard<std::recursive_mutex> lock(g_adapter_lock);
    TunnelState &t = g_tunnel;
    if (!t.configured) return;
    if (now < routes_run_at + ROUTES_GATE) return;
    if (t.route_metric <= 0) {
        t.route_metric = adapter_route_metric();
        // The adapter's route is not there yet; stamping the time makes the retry wait out the
        // gate.
        if (t.route_metric <= 0) {
            routes_run_at = now;
            return;
        }
    }
    char lan[16];
    network_address(t.lan_address, t.lan_netmask, lan, sizeof lan);
    if (strcmp(lan, "0.0.0.0") != 0 && strcmp(lan, "255.255.255.255") != 0 && !route_exists(lan))
        route_add(lan, t.lan_netmask, t.next_hop, t.route_metric);
    int count = t.route_count;
    if (count > TUN_MAX_ROUTES) count = TUN_MAX_ROUTES;
    // Announced routes are tried once; routes_done is set even if some adds failed.
    if (!t.routes_done && count > 0) {
        for (int i = 0; i < count; i++) route_add(t.routes[i].network, t.routes[i].mask, t.next_hop, t.route_metric);
        t.routes_done = 1;
    }
    // The crash record comes first. Host routes to server and peer through the saved gateway keep
    // tunnel traffic on its old path, then the new default is added, and only then are the old
    // defaults dropped, so a default route exists throughout.
    if (t.default_route == 1 && !t.default_route_done) {
        note_switch(t);
        g_route_table->command(t.server_address, "255.255.255.255", t.saved_gateway.text, 0);
        g_route_table->command(t.peer_address, "255.255.255.255", t.saved_gateway.text, 0);
        g_route_table->command("0.0.0.0", "0.0.0.0", t.next_hop, 0);
        default_routes_drop();
        t.default_route_done = 1;
    }
    routes_run_at = now;
}

void routes_install() { routes_install_at(now_seconds()); }
