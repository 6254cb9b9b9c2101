// Drives the tunnel's TAP, adapter and route code from a lab script, one
// command per line on stdin, one answer line ("ok ..." or "err ...") each.
// Meant to run inside a lab namespace only: it changes that namespace's links,
// routes and resolver file.
#include <arpa/inet.h>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "messages.h"
#include "platform/platform.h"
#include "state.h"
#include "tap.h"
#include "vpn.h"

namespace {

// Every command ends with exactly one call to answer, which appends the line feed and flushes, so
// a script reading stdout sees each answer at once; the format attribute lets the compiler check
// each call's arguments against its format string.
void answer(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void answer(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    printf("\n");
    fflush(stdout);
}

void set_text(char *field, size_t size, const char *value) { text_copy(field, size, value); }

int64_t ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

// Reads at most three whitespace-separated words (command up to 31 characters, arguments up to
// 127), so no argument can hold a space; each branch returns right after its one answer, and
// anything unmatched falls through to "err unknown".
void run(char *line) {
    char cmd[32] = "", a[128] = "", b[128] = "";
    int n = sscanf(line, "%31s %127s %127s", cmd, a, b);
    if (n < 1) return answer("err empty");
    std::string c = cmd;
    TunnelState &t = g_tunnel;
    if (c == "prefix") {
        tap_set_name_prefix(a);
        // Answers with what tap_name_prefix reports after the set, not with the argument as given.
        return answer("ok %s", tap_name_prefix());
    }
    if (c == "open") {
        if (tap_open() < 0) return answer("err open");
        uint8_t mac[6];
        if (tap_get_mac(mac) < 0) return answer("err mac");
        return answer("ok %s %u %02x:%02x:%02x:%02x:%02x:%02x", t.connection_name, t.adapter_index.load(), mac[0],
                      mac[1], mac[2], mac[3], mac[4], mac[5]);
    }
    if (c == "close") {
        tap_close();
        return answer("ok");
    }
    if (c == "set") {
        std::string f = a;
        // Text fields are copied bounded by each field's size; mtu and default_route go through
        // atoi, so non-numeric text sets 0, and an unknown field name answers err without changing
        // anything.
        if (f == "address") set_text(t.address, sizeof t.address, b);
        else if (f == "netmask") set_text(t.netmask, sizeof t.netmask, b);
        else if (f == "lan_address") set_text(t.lan_address, sizeof t.lan_address, b);
        else if (f == "lan_netmask") set_text(t.lan_netmask, sizeof t.lan_netmask, b);
        else if (f == "next_hop") set_text(t.next_hop, sizeof t.next_hop, b);
        else if (f == "server") set_text(t.server_address, sizeof t.server_address, b);
        else if (f == "peer") set_text(t.peer_address, sizeof t.peer_address, b);
        else if (f == "mtu") t.mtu = atoi(b);
        else if (f == "default_route") t.default_route = atoi(b);
        else return answer("err field %s", a);
        return answer("ok");
    }
    if (c == "routes") {  // routes "net|mask;net|mask": ';' stands for the line feed
        std::string text = a;
        for (char &ch : text)
            if (ch == ';') ch = '\n';
        t.route_count = route_list_parse(text.c_str(), int(text.size()), t.routes, TUN_MAX_ROUTES);
        t.routes_done = 0;
        return answer("ok %d", t.route_count.load());
    }
    if (c == "configure") {
        // Configure raises gateway_set first, then answers with whether the adapter has an address
        // and how many milliseconds adapter_configure took.
        t.gateway_set = 1;
        auto start = std::chrono::steady_clock::now();
        adapter_configure();
        return answer("ok %d %lld", adapter_has_address(), (long long)ms_since(start));
    }
    if (c == "install") {
        routes_install_at(atoll(a));
        return answer("ok %d %d %d", t.route_metric.load(), t.routes_done.load(), t.default_route_done.load());
    }
    if (c == "restore") {
        // Restore lowers gateway_set before disconnecting, the reverse of configure, and reports
        // configured as it stands afterwards.
        t.gateway_set = 0;
        adapter_disconnect();
        return answer("ok %d", t.configured.load());
    }
    if (c == "media") {
        return answer(tap_set_media(atoi(a)) == 0 ? "ok" : "err media");
    }
    if (c == "metric") return answer("ok %d", adapter_route_metric());
    if (c == "rows") {  // the route table as the rules see it
        RouteRow rows[256];
        // Each row prints as " dest/mask,next_hop,ifindex,metric", so an empty table answers a
        // bare "ok".
        int count = g_route_table->read(rows, 256);
        if (count < 0) return answer("err read");
        std::string out;
        for (int i = 0; i < count && i < 256; i++) {
            char d[16], m[16], h[16];
            inet_ntop(AF_INET, &rows[i].dest, d, sizeof d);
            inet_ntop(AF_INET, &rows[i].mask, m, sizeof m);
            inet_ntop(AF_INET, &rows[i].next_hop, h, sizeof h);
            out += std::string(" ") + d + "/" + m + "," + h + "," + std::to_string(rows[i].ifindex) + "," +
                   std::to_string(rows[i].metric);
        }
        return answer("ok%s", out.c_str());
    }
    if (c == "readframe") {  // the first frame of EtherType a (hex) within 3 s: length and type
        uint8_t buf[2048];
        unsigned type = unsigned(strtoul(a, nullptr, 16));
        for (int i = 0; i < 30; i++) {
            int got = tap_read(buf, sizeof buf);
            // Only frames of at least 14 bytes are checked; the EtherType is bytes 12 and 13 in
            // network order, so the argument "0806" matches buf[12] 0x08 and buf[13] 0x06, and
            // frames of other types are skipped.
            if (got >= 14 && unsigned(buf[12] << 8 | buf[13]) == type)
                return answer("ok %d %02x%02x", got, buf[12], buf[13]);
        }
        return answer("err timeout");
    }
    if (c == "writeframe") {  // a broadcast frame of the given length
        int len = atoi(a);
        uint8_t buf[2048] = {};
        if (len < 14 || len > int(sizeof buf)) return answer("err len");
        // Destination is all ones; the source address has only its first byte set, and the payload
        // stays zero.
        memset(buf, 0xFF, 6);
        buf[6] = 0x02;
        buf[12] = 0x88;
        buf[13] = 0xB5;  // local experimental EtherType
        return answer("ok %d", tap_write(buf, len));
    }
    if (c == "readerstop") {  // the reader notices tap_close and running = 0 while idle
        // running is raised before the reader starts; after 300 ms idle the tap is closed and
        // running lowered, and the answer is the milliseconds from tap_close until thread_join
        // returns.
        t.running = 1;
        ThreadHandle *h = nullptr;
        thread_start(&h, tap_reader_thread, nullptr);
        wait_us(300000);
        auto start = std::chrono::steady_clock::now();
        tap_close();
        t.running = 0;
        thread_join(h);
        return answer("ok %lld", (long long)ms_since(start));
    }
    if (c == "vpn") {  // the tunnel API around a real engine: start twice, connect, shut down
        // Start and connect are each called twice, the second connect with another name, so the
        // answer records both results; the connection name is copied before shutdown, then come
        // the state after 300 ms, shutdown milliseconds and the state after shutdown.
        int first = vpn_start(a, uint16_t(atoi(b)));
        int again = vpn_start(a, uint16_t(atoi(b)));
        std::string name = t.connection_name;
        int connect = vpn_connect("SN-LAB", "user", "password");
        int busy = vpn_connect("SN-OTHER", "user", "password");
        wait_us(300000);
        int state = vpn_state();
        auto start = std::chrono::steady_clock::now();
        vpn_shutdown();
        return answer("ok %d %d %s %d %d %d %lld %d", first, again, name.c_str(), connect, busy, state,
                      (long long)ms_since(start), vpn_state());
    }
    answer("err unknown %s", cmd);
}

}  // namespace

int main() {
    runtime_reserve_std_fds();
    // Lines longer than 511 characters are read by fgets in pieces, each handled as its own
    // command; "quit" or end of input ends the loop, and the tap is closed either way.
    tunnel_state_clear();
    char line[512];
    while (fgets(line, sizeof line, stdin)) {
        line[strcspn(line, "\n")] = 0;
        if (strcmp(line, "quit") == 0) break;
        run(line);
    }
    tap_close();
    return 0;
}
