// Logging of the service: one line per event on stderr, with a wall-clock
// stamp and level; the per-packet counters live here too.
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <unistd.h>

#include "net.h"
#include "runtime.h"
#include "service.h"

Counters g_counters;

namespace {
int level_now = LOG_INFO;
const char *const LEVEL_NAMES[] = {"error", "warn", "info", "debug"};
}  // namespace

void log_set_level(int level) { level_now = level; }

bool log_enabled(int level) { return level <= level_now; }

void log_line(int level, const char *fmt, ...) {
    if (!log_enabled(level)) return;
    char line[1024];
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t;
    gmtime_r(&ts.tv_sec, &t);
    int n = snprintf(line, sizeof line, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ %s ", t.tm_year + 1900, t.tm_mon + 1,
                     t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ts.tv_nsec / 1000000, LEVEL_NAMES[level]);
    va_list ap;
    va_start(ap, fmt);
    int m = vsnprintf(line + n, sizeof line - size_t(n) - 1, fmt, ap);
    va_end(ap);
    int total = n + (m < 0 ? 0 : m);
    if (total > int(sizeof line) - 2) total = int(sizeof line) - 2;
    line[total++] = '\n';
    // One write per line, so lines never interleave.
    ssize_t w = write(STDERR_FILENO, line, size_t(total));
    (void)w;
}

void peer_text(const Peer &p, char *out, int capacity) {
    char addr[64] = {};
    uint16_t port = 0;
    addr_to_text(&p.sa, p.len, addr, sizeof addr, &port);
    text_format(out, size_t(capacity), p.sa.sa_family == AF_INET6 ? "%s-%u" : "%s:%u", addr, unsigned(port));
}
