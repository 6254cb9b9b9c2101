// The command line of pelvo-rendezvous and the server list it announces.
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

#include "net.h"
#include "runtime.h"
#include "service.h"

namespace {
// Printed to stdout for --help or -h, where options_parse returns 1 and main exits 0, and to
// stderr for an option getopt_long rejects, where options_parse returns -1.
const char USAGE[] =
    "usage: pelvo-rendezvous [options]\n"
    "  --port N                UDP port of the service (default 8888)\n"
    "  --listen A[,A...]       IPv4/IPv6 addresses to listen on (default 0.0.0.0,::)\n"
    "  --public-v4 A           IPv4 address announced in the server list\n"
    "  --public-v6 A           IPv6 address announced in the server list\n"
    "  --server-list L         servers to announce, \"v4[,v6]|v4[,v6]...\" (default: this one)\n"
    "  --probe-address A       second IPv4 address of this host for the NAT-probe role\n"
    "                          (ports 8888 and 8889)\n"
    "  --keepalive-interval N  seconds between keep-alives, 6 to 60 (default 30)\n"
    "  --link-quota N          new links a name may be asked for per 30 s (default 8)\n"
    "  --max-registrations N   registry size (default 100000)\n"
    "  --max-relays N          relays at once, two UDP ports each (default 256, 0 = no relay)\n"
    "  --relay-rate N          KiB per second relayed over all relays (default 12800, 0 = no relay)\n"
    "  --relay-idle N          seconds without traffic before a relay ends (default 60)\n"
    "  --relay-ports LO-HI     UDP ports for relays (default: any free port)\n"
    "  --relay-address A       IPv4 address announced for relays (default: --public-v4,\n"
    "                          else the first announced server)\n"
    "  --log-level L           error, warn, info or debug (default info)\n";

// A null text is false, and inet_pton returns 1 only for a complete address, so a partial address
// such as "10.1" or a host name is refused.
bool is_v4(const char *t) {
    in_addr a;
    return t && inet_pton(AF_INET, t, &a) == 1;
}
bool is_v6(const char *t) {
    in6_addr a;
    return t && inet_pton(AF_INET6, t, &a) == 1;
}

// Accepts only a whole base-10 number in the inclusive range lo..hi: "12x" and "0x10" stop early
// and leave *end non-zero, and an empty text is refused. An overflowing value saturates in strtol
// and so falls outside any range given here.
bool number(const char *text, long lo, long hi, int *out) {
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    if (!*text || *end || v < lo || v > hi) return false;
    *out = int(v);
    return true;
}

// Repeated --listen options append to cfg->listen, so LISTEN_MAX limits the total over all of
// them, not one value.
bool add_listen(ServiceConfig *cfg, const char *list) {
    char copy[512];
    text_copy(copy, sizeof copy, list);
    char *fields[LISTEN_MAX + 1];
    int n = split_fields(copy, fields, LISTEN_MAX + 1, ',');
    for (int i = 0; i < n; ++i) {
        // Each field is checked before it is stored; a bad field still fails the whole parse even
        // though earlier fields of the same value were kept.
        if (!is_v4(fields[i]) && !is_v6(fields[i])) {
            fprintf(stderr, "pelvo-rendezvous: --listen: not an address: %s\n", fields[i]);
            return false;
        }
        if (cfg->listen_count >= LISTEN_MAX) {
            fprintf(stderr, "pelvo-rendezvous: --listen: at most %d addresses\n", LISTEN_MAX);
            return false;
        }
        text_copy(cfg->listen[cfg->listen_count++], sizeof cfg->listen[0], fields[i]);
    }
    return true;
}

// Appends the entries of one --server-list value, checking each.
bool add_servers(char *list, size_t capacity, int *count, const char *value) {
    char copy[8192];
    text_copy(copy, sizeof copy, value);
    char *entries[SERVER_LIST_MAX + 2];
    int n = split_fields(copy, entries, SERVER_LIST_MAX + 2, '|');
    for (int i = 0; i < n; ++i) {
        char *f[3];
        // k counts the v4 part and an optional v6 part, so an entry with anything other than one
        // or two parts is refused.
        int k = split_fields(entries[i], f, 3, ',');
        if (k < 1 || k > 2 || !is_v4(f[0]) || (k == 2 && !is_v6(f[1]))) {
            fprintf(stderr, "pelvo-rendezvous: --server-list: bad entry \"%s\" (want v4[,v6])\n", entries[i]);
            return false;
        }
        // The count is raised before the check, so entry SERVER_LIST_MAX + 1 is the first one
        // refused.
        if (++*count > SERVER_LIST_MAX) {
            fprintf(stderr, "pelvo-rendezvous: --server-list: at most %d servers\n", SERVER_LIST_MAX);
            return false;
        }
        size_t used = strlen(list);
        int w = text_format(list + used, capacity - used, "%s%s%s%s", used ? "|" : "", f[0], k == 2 ? "," : "",
                            k == 2 ? f[1] : "");
        // A result that reaches the remaining space means it was cut short; the capacity is the
        // size of cfg->server_list.
        if (w < 0 || size_t(w) >= capacity - used) {
            fprintf(stderr, "pelvo-rendezvous: --server-list: longer than one packet holds\n");
            return false;
        }
    }
    return true;
}

// The default announcement: this service alone, at its public or listen addresses.
void default_server_list(ServiceConfig *cfg) {
    // 16 bytes hold the longest dotted IPv4 text (15 characters) plus its terminator.
    char v4[16] = {}, v6[64] = {};
    text_copy(v4, sizeof v4, cfg->public_v4);
    text_copy(v6, sizeof v6, cfg->public_v6);
    for (int i = 0; i < cfg->listen_count; ++i) {
        if (!v4[0] && is_v4(cfg->listen[i]) && strcmp(cfg->listen[i], "0.0.0.0") != 0)
            text_copy(v4, sizeof v4, cfg->listen[i]);
        if (!v6[0] && is_v6(cfg->listen[i]) && strcmp(cfg->listen[i], "::") != 0)
            text_copy(v6, sizeof v6, cfg->listen[i]);
    }
    // Only the IPv4 part gets this fallback; a missing IPv6 part is simply left out of the
    // announcement.
    if (!v4[0]) {
        // Listening on every address: the host's first own IPv4 address.
        char locals[1024];
        if (local_addresses(locals, sizeof locals) > 0) {
            char *fields[32];
            int n = split_fields(locals, fields, 32, ',');
            for (int i = 0; i < n && !v4[0]; ++i)
                if (is_v4(fields[i])) text_copy(v4, sizeof v4, fields[i]);
        }
        if (!v4[0]) text_copy(v4, sizeof v4, "127.0.0.1");
        fprintf(stderr, "pelvo-rendezvous: announcing %s; give --public-v4 for a public host\n", v4);
    }
    text_format(cfg->server_list, sizeof cfg->server_list, "%s%s%s", v4, v6[0] ? "," : "", v6);
}
// Relay ports are bound where the service listens over IPv4 and announced at
// the address engines reach it by.
void relay_defaults(ServiceConfig *cfg) {
    for (int i = 0; i < cfg->listen_count && !cfg->relay_bind[0]; ++i)
        if (is_v4(cfg->listen[i])) text_copy(cfg->relay_bind, sizeof cfg->relay_bind, cfg->listen[i]);
    if (!cfg->relay_bind[0]) text_copy(cfg->relay_bind, sizeof cfg->relay_bind, "0.0.0.0");
    // An explicit --relay-address is kept as given.
    if (cfg->relay_address[0]) return;
    // The announced address is chosen in this order: --public-v4, then a specific bind address,
    // then the IPv4 part of the first server-list entry. That last choice is why options_parse
    // calls this only after cfg->server_list is final.
    if (cfg->public_v4[0]) {
        text_copy(cfg->relay_address, sizeof cfg->relay_address, cfg->public_v4);
    } else if (strcmp(cfg->relay_bind, "0.0.0.0") != 0) {
        text_copy(cfg->relay_address, sizeof cfg->relay_address, cfg->relay_bind);
    } else {
        // Splits a copy, leaving cfg->server_list as it was.
        char copy[sizeof cfg->server_list];
        text_copy(copy, sizeof copy, cfg->server_list);
        char *entries[2], *f[2];
        if (split_fields(copy, entries, 2, '|') > 0 && split_fields(entries[0], f, 2, ',') > 0 && is_v4(f[0]))
            text_copy(cfg->relay_address, sizeof cfg->relay_address, f[0]);
    }
}
}  // namespace

// Returns 0 when cfg is ready, 1 after help and -1 on an error; main turns these into exit codes
// 0, 0 and 2. Options that are not given leave their fields as cfg already held them.
int options_parse(int argc, char **argv, ServiceConfig *cfg) {
    // The values start at 1 and stay below '?' and 'h', so getopt_long's own returns never collide
    // with them.
    enum {
        O_PORT = 1, O_LISTEN, O_PUB4, O_PUB6, O_LIST, O_PROBE, O_KA, O_QUOTA, O_MAXREG, O_LOG, O_HELP,
        O_MAXRELAYS, O_RELAY_RATE, O_RELAY_IDLE, O_RELAY_PORTS, O_RELAY_ADDR
    };
    static const option LONG[] = {
        {"port", required_argument, nullptr, O_PORT},
        {"listen", required_argument, nullptr, O_LISTEN},
        {"public-v4", required_argument, nullptr, O_PUB4},
        {"public-v6", required_argument, nullptr, O_PUB6},
        {"server-list", required_argument, nullptr, O_LIST},
        {"probe-address", required_argument, nullptr, O_PROBE},
        {"keepalive-interval", required_argument, nullptr, O_KA},
        {"link-quota", required_argument, nullptr, O_QUOTA},
        {"max-registrations", required_argument, nullptr, O_MAXREG},
        {"log-level", required_argument, nullptr, O_LOG},
        {"max-relays", required_argument, nullptr, O_MAXRELAYS},
        {"relay-rate", required_argument, nullptr, O_RELAY_RATE},
        {"relay-idle", required_argument, nullptr, O_RELAY_IDLE},
        {"relay-ports", required_argument, nullptr, O_RELAY_PORTS},
        {"relay-address", required_argument, nullptr, O_RELAY_ADDR},
        {"help", no_argument, nullptr, O_HELP},
        {nullptr, 0, nullptr, 0},
    };
    int list_count = 0;
    char list[sizeof cfg->server_list] = {};
    int v;
    // Restarts getopt's scan at argv[1].
    optind = 1;
    for (;;) {
        int c = getopt_long(argc, argv, "h", LONG, nullptr);
        if (c == -1) break;
        switch (c) {
        case O_PORT:
            // The comma expression prints the message, then yields -1 as the return value.
            if (!number(optarg, 1, 65535, &v)) return fprintf(stderr, "pelvo-rendezvous: bad --port\n"), -1;
            cfg->port = uint16_t(v);
            break;
        case O_LISTEN:
            if (!add_listen(cfg, optarg)) return -1;
            break;
        case O_PUB4:
            if (!is_v4(optarg)) return fprintf(stderr, "pelvo-rendezvous: bad --public-v4\n"), -1;
            text_copy(cfg->public_v4, sizeof cfg->public_v4, optarg);
            break;
        case O_PUB6:
            if (!is_v6(optarg)) return fprintf(stderr, "pelvo-rendezvous: bad --public-v6\n"), -1;
            text_copy(cfg->public_v6, sizeof cfg->public_v6, optarg);
            break;
        case O_LIST:
            // Entries gather in the local list; cfg->server_list is replaced only after the whole
            // command line has been read.
            if (!add_servers(list, sizeof list, &list_count, optarg)) return -1;
            break;
        case O_PROBE:
            if (!is_v4(optarg)) return fprintf(stderr, "pelvo-rendezvous: bad --probe-address\n"), -1;
            text_copy(cfg->probe_address, sizeof cfg->probe_address, optarg);
            break;
        case O_KA:
            if (!number(optarg, 6, 60, &v)) return fprintf(stderr, "pelvo-rendezvous: --keepalive-interval: 6 to 60\n"), -1;
            cfg->keepalive_interval = v;
            break;
        case O_QUOTA:
            // 0 is allowed here, unlike --max-registrations, whose minimum is 1.
            if (!number(optarg, 0, 10000, &v)) return fprintf(stderr, "pelvo-rendezvous: bad --link-quota\n"), -1;
            cfg->link_quota = v;
            break;
        case O_MAXREG:
            if (!number(optarg, 1, 50000000, &v)) return fprintf(stderr, "pelvo-rendezvous: bad --max-registrations\n"), -1;
            cfg->max_registrations = v;
            break;
        case O_MAXRELAYS:
            if (!number(optarg, 0, 100000, &v)) return fprintf(stderr, "pelvo-rendezvous: bad --max-relays\n"), -1;
            cfg->max_relays = v;
            break;
        case O_RELAY_RATE:
            if (!number(optarg, 0, 100000000, &v)) return fprintf(stderr, "pelvo-rendezvous: bad --relay-rate\n"), -1;
            cfg->relay_rate_kib = v;
            break;
        case O_RELAY_IDLE:
            if (!number(optarg, 1, 3600, &v)) return fprintf(stderr, "pelvo-rendezvous: --relay-idle: 1 to 3600\n"), -1;
            cfg->relay_idle = v;
            break;
        case O_RELAY_PORTS: {
            char copy[32];
            text_copy(copy, sizeof copy, optarg);
            char *f[3];
            int lo = 0, hi = 0;
            // Asking for three fields makes an extra '-' fail the count of two. "40000-40999" is
            // accepted, a single port such as "5-5" is allowed, and "40000" alone is refused.
            if (split_fields(copy, f, 3, '-') != 2 || !number(f[0], 1, 65535, &lo) || !number(f[1], 1, 65535, &hi) ||
                hi < lo)
                return fprintf(stderr, "pelvo-rendezvous: --relay-ports: LO-HI\n"), -1;
            cfg->relay_port_lo = uint16_t(lo);
            cfg->relay_port_hi = uint16_t(hi);
            break;
        }
        case O_RELAY_ADDR:
            if (!is_v4(optarg)) return fprintf(stderr, "pelvo-rendezvous: bad --relay-address\n"), -1;
            text_copy(cfg->relay_address, sizeof cfg->relay_address, optarg);
            break;
        case O_LOG: {
            // The index stored is the level, so this order must match LEVEL_NAMES in log.cpp,
            // which log_line indexes with the level.
            const char *names[] = {"error", "warn", "info", "debug"};
            int level = -1;
            for (int i = 0; i < 4; ++i)
                if (strcmp(optarg, names[i]) == 0) level = i;
            if (level < 0) return fprintf(stderr, "pelvo-rendezvous: bad --log-level\n"), -1;
            cfg->log_level = level;
            break;
        }
        case O_HELP:
        case 'h':
            fputs(USAGE, stdout);
            return 1;
        // getopt_long returns '?' for an unknown option or a missing argument, after printing its
        // own message.
        default:
            fputs(USAGE, stderr);
            return -1;
        }
    }
    // The service takes no positional arguments.
    if (optind < argc) {
        fprintf(stderr, "pelvo-rendezvous: unexpected argument %s\n", argv[optind]);
        return -1;
    }
    // The result of this add_listen call is ignored because both constant addresses are valid.
    if (cfg->listen_count == 0) add_listen(cfg, "0.0.0.0,::");
    // A given list replaces the default completely; this service is not added to it automatically.
    if (list_count > 0)
        text_copy(cfg->server_list, sizeof cfg->server_list, list);
    else
        default_server_list(cfg);
    relay_defaults(cfg);
    // Only the IPv4 part of each entry is compared, and the comparison is an exact match of the
    // text.
    if (cfg->probe_address[0]) {
        // Engines refuse a probe host that is one of the servers: its test
        // packets would pass every NAT.
        char copy[sizeof cfg->server_list];
        text_copy(copy, sizeof copy, cfg->server_list);
        char *entries[SERVER_LIST_MAX + 1];
        int n = split_fields(copy, entries, SERVER_LIST_MAX + 1, '|');
        for (int i = 0; i < n; ++i) {
            char *f[3];
            split_fields(entries[i], f, 3, ',');
            if (strcmp(f[0], cfg->probe_address) == 0) {
                fprintf(stderr, "pelvo-rendezvous: --probe-address must differ from every announced server\n");
                return -1;
            }
        }
    }
    // Success: listen addresses, the server list and relay addresses are all filled in, so the
    // caller needs no further defaults.
    return 0;
}
