// pelvo-gateway command line.
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "gateway.h"
#include "net.h"
#include "runtime.h"
#include "users.h"

namespace {
// Set by on_signal on SIGINT or SIGTERM and handed by reference to gateway_run; it is atomic, so
// the handler's store needs no lock.
std::atomic<int> g_stop{0};
void on_signal(int) { g_stop = 1; }

void usage() {
    fprintf(stderr,
            "usage: pelvo-gateway --server HOST[:PORT] --sn SERIAL --users FILE [options]\n"
            "       pelvo-gateway --hash-password USER   (reads the password on stdin, prints a users-file line)\n"
            "options:\n"
            "  --tap PREFIX          TAP interface PREFIX0, PREFIX1, ... (default pgw)\n"
            "  --address A/LEN       the gateway's tunnel address (default 10.99.0.1/24)\n"
            "  --pool FIRST-LAST     client addresses, or NET/LEN (default 10.99.0.10-10.99.0.250)\n"
            "  --lan A/LEN           LAN address and mask announced to clients\n"
            "  --route NET/MASK      a network announced to clients (repeatable; MASK dotted or a length)\n"
            "  --mtu N               MTU given to clients (default 1400)\n"
            "  --max-clients N       (default 64)\n"
            "  --nat-probe-host H    the service's NAT-probe address\n"
            "  --log-level N         0 errors, 1 events (default), 2 debug\n");
}

std::string mask_of(int len) {
    uint32_t m = len <= 0 ? 0 : ~0u << (32 - len);
    in_addr a{htonl(m)};
    char t[16];
    inet_ntop(AF_INET, &a, t, sizeof t);
    return t;
}

// "a.b.c.d/len" or "a.b.c.d/m.m.m.m" into address and dotted mask.
bool split_prefix(const char *text, std::string *addr, std::string *mask) {
    // Text without a slash is rejected, so a bare address is never taken as a host route.
    const char *slash = strchr(text, '/');
    if (!slash) return false;
    *addr = std::string(text, size_t(slash - text));
    if (!is_ipv4_text(addr->c_str()) && *addr != "0.0.0.0") return false;
    const char *m = slash + 1;
    // A dot means a dotted mask, accepted as inet_pton accepts it; its bits are not checked for
    // being contiguous.
    if (strchr(m, '.')) {
        in_addr a{};
        if (inet_pton(AF_INET, m, &a) != 1) return false;
        *mask = m;
        return true;
    }
    char *end = nullptr;
    long len = strtol(m, &end, 10);
    if (!*m || *end || len < 0 || len > 32) return false;
    *mask = mask_of(int(len));
    return true;
}
}  // namespace

int main(int argc, char **argv) {
    runtime_reserve_std_fds();
    GatewayConfig cfg;
    bool have_server = false;
    // Every option, --hash-password included, takes one value; an option in last place without one
    // gives usage and exit status 2.
    for (int i = 1; i < argc; ++i) {
        std::string opt = argv[i];
        if (i + 1 >= argc) {
            usage();
            return 2;
        }
        const char *val = argv[++i];
        bool ok = true;
        // Acted on at once: it prints one users-file line made from the first stdin line and
        // exits, so options after it are never read.
        if (opt == "--hash-password") {
            std::string password;
            std::getline(std::cin, password);
            std::string line = users_hash_line(val, password.c_str());
            if (line.empty()) {
                fprintf(stderr, "cannot hash a password for %s\n", val);
                return 1;
            }
            printf("%s\n", line.c_str());
            return 0;
        } else if (opt == "--server") {
            char host[102];
            // The port defaults to 8888 when the text has none; have_server is set only by a
            // successful parse.
            ok = host_port_split(val, host, sizeof host, &cfg.server_port, 8888) == 0;
            cfg.server_host = host;
            have_server = ok;
        } else if (opt == "--sn") {
            cfg.sn = val;
        } else if (opt == "--users") {
            cfg.users_file = val;
        } else if (opt == "--tap") {
            cfg.tap_prefix = val;
        } else if (opt == "--address") {
            ok = split_prefix(val, &cfg.address, &cfg.netmask);
        } else if (opt == "--pool") {
            cfg.pool = val;
        } else if (opt == "--lan") {
            ok = split_prefix(val, &cfg.lan_address, &cfg.lan_netmask);
        } else if (opt == "--route") {
            std::string net, mask;
            ok = split_prefix(val, &net, &mask);
            if (ok) cfg.routes.emplace_back(net, mask);
        } else if (opt == "--mtu") {
            // atoi gives 0 for non-numeric text, which the range checks (576..1480 here, 1..256
            // below) reject.
            cfg.mtu = atoi(val);
            ok = cfg.mtu >= 576 && cfg.mtu <= 1480;
        } else if (opt == "--max-clients") {
            cfg.max_clients = atoi(val);
            ok = cfg.max_clients > 0 && cfg.max_clients <= 256;
        } else if (opt == "--nat-probe-host") {
            cfg.nat_probe_host = val;
        } else if (opt == "--log-level") {
            cfg.log_level = atoi(val);
        } else {
            ok = false;
        }
        if (!ok) {
            fprintf(stderr, "pelvo-gateway: bad option %s %s\n", opt.c_str(), val);
            usage();
            return 2;
        }
    }
    // Server, serial and users file are required; everything else keeps GatewayConfig's defaults.
    if (!have_server || cfg.sn.empty() || cfg.users_file.empty()) {
        usage();
        return 2;
    }
    // No flags are set, so SA_RESTART is off for both signals.
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // With SIGPIPE ignored, a write to a closed connection returns an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    return gateway_run(cfg, g_stop);
}
