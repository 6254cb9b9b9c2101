// The host record: written before every change the tunnel makes to the
// host's routes and DNS, read back at the next start to undo what a crashed
// run left behind. One record per network namespace (`ip netns exec` shares
// /run between namespaces), in PELVO_STATE_DIR or /run/pelvo/state (0700),
// with a lock beside it that the running client holds, so that a second
// start never undoes a live tunnel. The record is root-written but read as
// hostile: bounded size, bounded lines, every field checked, anything odd
// discarded rather than acted on.
#include "host_record.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <net/if.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime.h"

unsigned (*g_record_ifindex)(const char *name) = if_nametoindex;

namespace {

constexpr const char *RECORD_HEADER = "pelvo-host-record 1";
constexpr const char *DEFAULT_PARENT = "/run/pelvo";
constexpr const char *DEFAULT_DIR = "/run/pelvo/state";
constexpr size_t PATH_MAX_LEN = 256;
constexpr int MAX_FIELDS = 5;

struct Paths {
    char dir[PATH_MAX_LEN];
    char record[PATH_MAX_LEN];
    char resolv[PATH_MAX_LEN];  // the resolver file's bytes, for the file way of DNS
    char lock[PATH_MAX_LEN];
};

std::mutex g_record_lock;
HostRecord g_record;   // what the file says, while this process holds the lock
Paths g_paths;         // fixed when the lock is taken
int g_lock_fd = -1;

// ---- record text ----

bool name_ok(const char *s) {
    size_t n = strnlen(s, RECORD_NAME_MAX + 1);
    if (n == 0 || n > size_t(RECORD_NAME_MAX)) return false;
    for (size_t i = 0; i < n; i++) {
        char c = s[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

bool ip_of(const char *s, uint32_t *out) {
    in_addr a;
    if (inet_pton(AF_INET, s, &a) != 1) return false;
    *out = a.s_addr;
    return true;
}

void ip_text(uint32_t a, char out[16]) {
    in_addr in;
    in.s_addr = a;
    if (!inet_ntop(AF_INET, &in, out, 16)) out[0] = 0;
}

// Decimal digits only, at most 20, no overflow past max.
bool number_of(const char *s, uint64_t max, uint64_t *out) {
    size_t n = strlen(s);
    if (n == 0 || n > 20) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++) {
        if (s[i] < '0' || s[i] > '9') return false;
        uint64_t d = uint64_t(s[i] - '0');
        if (v > (max - d) / 10) return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

int add_line(char *out, size_t capacity, size_t *at, const char *line) {
    size_t n = strlen(line);
    if (n > size_t(RECORD_LINE_MAX) || *at + n + 1 >= capacity) return -1;
    memcpy(out + *at, line, n);
    *at += n;
    out[(*at)++] = '\n';
    out[*at] = 0;
    return 0;
}

// ---- files ----

uint64_t netns_id() {
    struct stat st;
    if (stat("/proc/self/ns/net", &st) != 0) return 0;
    return uint64_t(st.st_ino);
}

bool dir_safe(const char *dir) {
    struct stat st;
    if (lstat(dir, &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 022) == 0;
}

// 0 paths set; -1 no directory applies (a test's fake platform without PELVO_STATE_DIR).
int paths_of(Paths *p) {
    const char *env = getenv("PELVO_STATE_DIR");
    if (env && env[0]) {
        if (strlen(env) > PATH_MAX_LEN - 64) return -1;
        text_copy(p->dir, sizeof p->dir, env);
    } else {
        // A test that swaps in a fake platform must never leave a record that
        // a real start would then play back on the host.
        if (g_route_table != &NETLINK_ROUTE_TABLE) return -1;
        text_copy(p->dir, sizeof p->dir, DEFAULT_DIR);
    }
    char base[64];
    text_format(base, sizeof base, "host-%llu", (unsigned long long)netns_id());
    text_format(p->record, sizeof p->record, "%s/%s", p->dir, base);
    text_format(p->resolv, sizeof p->resolv, "%s/%s.resolv", p->dir, base);
    text_format(p->lock, sizeof p->lock, "%s/%s.lock", p->dir, base);
    return 0;
}

int dir_make(const Paths &p) {
    if (strcmp(p.dir, DEFAULT_DIR) == 0 && mkdir(DEFAULT_PARENT, 0755) != 0 && errno != EEXIST) return -1;
    if (mkdir(p.dir, 0700) != 0 && errno != EEXIST) return -1;
    return dir_safe(p.dir) ? 0 : -1;
}

void dir_sync(const char *dir) {
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// Temp file, fsync, rename, fsync of the directory: the file is either the
// old one or the whole new one, also after a power cut.
int write_atomic(const char *dir, const char *path, const char *data, size_t len) {
    char tmp[PATH_MAX_LEN + 8];
    text_format(tmp, sizeof tmp, "%s.tmp", path);
    unlink(tmp);
    int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    size_t off = 0;
    while (off < len) {
        ssize_t w = write(fd, data + off, len - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        off += size_t(w);
    }
    bool ok = off == len && fsync(fd) == 0;
    if (close(fd) != 0) ok = false;
    if (!ok || rename(tmp, path) != 0) {
        unlink(tmp);
        return -1;
    }
    dir_sync(dir);
    return 0;
}

// Reads a regular file of ours of at most max bytes into out. 0 read; 1 no
// such file; -1 unreadable; -2 not to be trusted (link, not ours, too long).
int read_ours(const char *path, char *out, size_t max, size_t *len) {
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return 1;
        if (errno == ELOOP) return -2;
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0 ||
        st.st_size < 0 || uint64_t(st.st_size) > max) {
        close(fd);
        return -2;
    }
    int r = fd_read_bounded(fd, out, max, len);
    close(fd);
    return r;
}

void files_remove(const Paths &p) {
    unlink(p.record);  // first: a record never names a resolver copy that is gone
    unlink(p.resolv);
    dir_sync(p.dir);
}

// Called with g_record_lock held and the lock file held.
int record_write() {
    char text[RECORD_MAX_BYTES];
    int n = record_format(&g_record, text, sizeof text);
    if (n < 0) return -1;
    return write_atomic(g_paths.dir, g_paths.record, text, size_t(n));
}

int open_locked() {
    if (g_lock_fd >= 0) return 0;
    Paths p;
    if (paths_of(&p) != 0 || dir_make(p) != 0) return RECORD_NO_ACCESS;
    int fd = open(p.lock, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return RECORD_NO_ACCESS;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return errno == EWOULDBLOCK ? RECORD_BUSY : RECORD_NO_ACCESS;
    }
    g_paths = p;
    g_lock_fd = fd;
    memset(&g_record, 0, sizeof g_record);
    return 0;
}

// ---- restore ----


// Every step looks first and changes only what is still there to change, so
// a record whose changes are already undone restores quietly. Returns the
// number of steps that failed.
int apply(const HostRecord &r, const char *saved) {
    int failures = 0;
    RouteSnapshot s;
    if (route_snapshot_read(&s) < 0) return 1;
    // A TAP interface that is gone took its routes with it; one that came back
    // under another index is not the one we configured.
    uint32_t tap = 0;
    if (r.tap_name[0]) {
        unsigned idx = g_record_ifindex(r.tap_name);
        if (idx != 0 && idx == r.tap_index) tap = idx;
    }
    for (int i = 0; i < s.count; i++) {
        const RouteRow &row = s.rows[i];
        bool ours = tap != 0 && row.ifindex == tap;
        for (int h = 0; h < r.host_count && !ours; h++)
            ours = row.dest == r.hosts[h].dest && row.mask == 0xFFFFFFFFu && row.next_hop == r.hosts[h].gateway;
        if (ours && g_route_table->del(&row) != 0) failures++;
    }
    if (r.default_count > 0) {
        if (route_snapshot_read(&s) < 0) return failures + 1;
        for (int d = 0; d < r.default_count; d++) {
            bool present = false;
            for (int i = 0; i < s.count && !present; i++)
                present = s.rows[i].dest == 0 && s.rows[i].mask == 0 && s.rows[i].next_hop == r.defaults[d].gateway;
            if (present) continue;
            char gw[16];
            ip_text(r.defaults[d].gateway, gw);
            if (g_route_table->command("0.0.0.0", "0.0.0.0", gw, r.defaults[d].metric) != 0) failures++;
        }
    }
    if (r.dns_way == RECORD_DNS_FILE) {
        if (dns_restore_file(saved, r.dns_saved_len, r.dns_file_dev, r.dns_file_ino) != 0) failures++;
    } else if (r.dns_way != RECORD_DNS_NONE) {
        // The link's DNS goes with the link; a revert that finds no link is done too.
        dns_restore_link(r.dns_way, r.dns_link);
    }
    return failures;
}

}  // namespace

int record_format(const HostRecord *r, char *out, size_t capacity) {
    if (!r || !out || capacity == 0) return -1;
    size_t at = 0;
    out[0] = 0;
    char line[RECORD_LINE_MAX + 2];
    if (add_line(out, capacity, &at, RECORD_HEADER) < 0) return -1;
    if (r->tap_name[0]) {
        text_format(line, sizeof line, "tap %s %u", r->tap_name, r->tap_index);
        if (add_line(out, capacity, &at, line) < 0) return -1;
    }
    if (r->dns_way == RECORD_DNS_FILE) {
        text_format(line, sizeof line, "dns file %u %llu %llu", r->dns_saved_len,
                    (unsigned long long)r->dns_file_dev, (unsigned long long)r->dns_file_ino);
        if (add_line(out, capacity, &at, line) < 0) return -1;
    } else if (r->dns_way == RECORD_DNS_RESOLVED || r->dns_way == RECORD_DNS_RESOLVCONF) {
        text_format(line, sizeof line, "dns %s %s", r->dns_way == RECORD_DNS_RESOLVED ? "resolved" : "resolvconf",
                    r->dns_link);
        if (add_line(out, capacity, &at, line) < 0) return -1;
    }
    char a[16], b[16];
    for (int i = 0; i < r->default_count && i < RECORD_MAX_DEFAULTS; i++) {
        ip_text(r->defaults[i].gateway, a);
        text_format(line, sizeof line, "default %s %d", a, r->defaults[i].metric);
        if (add_line(out, capacity, &at, line) < 0) return -1;
    }
    for (int i = 0; i < r->host_count && i < RECORD_MAX_HOSTS; i++) {
        ip_text(r->hosts[i].dest, a);
        ip_text(r->hosts[i].gateway, b);
        text_format(line, sizeof line, "host %s %s", a, b);
        if (add_line(out, capacity, &at, line) < 0) return -1;
    }
    if (add_line(out, capacity, &at, "end") < 0) return -1;
    return int(at);
}

int record_parse(const char *text, size_t len, HostRecord *out) {
    if (!text || !out || len > RECORD_MAX_BYTES) return -1;
    HostRecord r;
    memset(&r, 0, sizeof r);
    bool header = false, ended = false, tap_seen = false;
    size_t pos = 0;
    for (int lines = 0; pos < len; lines++) {
        if (ended || lines > 2 + RECORD_MAX_DEFAULTS + RECORD_MAX_HOSTS + 2) return -1;
        const char *nl = static_cast<const char *>(memchr(text + pos, '\n', len - pos));
        if (!nl) return -1;  // every line ends with a line feed, the last one too
        size_t n = size_t(nl - (text + pos));
        if (n == 0 || n > size_t(RECORD_LINE_MAX)) return -1;
        char line[RECORD_LINE_MAX + 1];
        memcpy(line, text + pos, n);
        line[n] = 0;
        pos += n + 1;
        for (size_t i = 0; i < n; i++)
            if (line[i] < 0x20 || line[i] > 0x7E) return -1;
        if (!header) {
            if (strcmp(line, RECORD_HEADER) != 0) return -1;
            header = true;
            continue;
        }
        // Fields at single spaces; an empty field (double, leading or trailing space) is malformed.
        char *f[MAX_FIELDS + 1];
        int count = 0;
        char *p = line;
        while (true) {
            if (count == MAX_FIELDS) return -1;
            f[count++] = p;
            char *sp = strchr(p, ' ');
            if (!sp) break;
            *sp = 0;
            p = sp + 1;
        }
        for (int i = 0; i < count; i++)
            if (!f[i][0]) return -1;
        uint64_t v1 = 0, v2 = 0, v3 = 0;
        if (count == 1 && strcmp(f[0], "end") == 0) {
            ended = true;
        } else if (count == 3 && strcmp(f[0], "tap") == 0) {
            if (tap_seen || !name_ok(f[1]) || !number_of(f[2], INT32_MAX, &v1) || v1 == 0) return -1;
            text_copy(r.tap_name, sizeof r.tap_name, f[1]);
            r.tap_index = uint32_t(v1);
            tap_seen = true;
        } else if (count == 5 && strcmp(f[0], "dns") == 0 && strcmp(f[1], "file") == 0) {
            if (r.dns_way != RECORD_DNS_NONE || !number_of(f[2], RECORD_RESOLV_MAX, &v1) ||
                !number_of(f[3], UINT64_MAX, &v2) || !number_of(f[4], UINT64_MAX, &v3))
                return -1;
            r.dns_way = RECORD_DNS_FILE;
            r.dns_saved_len = uint32_t(v1);
            r.dns_file_dev = v2;
            r.dns_file_ino = v3;
        } else if (count == 3 && strcmp(f[0], "dns") == 0 &&
                   (strcmp(f[1], "resolved") == 0 || strcmp(f[1], "resolvconf") == 0)) {
            if (r.dns_way != RECORD_DNS_NONE || !name_ok(f[2])) return -1;
            r.dns_way = strcmp(f[1], "resolved") == 0 ? RECORD_DNS_RESOLVED : RECORD_DNS_RESOLVCONF;
            text_copy(r.dns_link, sizeof r.dns_link, f[2]);
        } else if (count == 3 && strcmp(f[0], "default") == 0) {
            RecordedDefault d;
            if (r.default_count >= RECORD_MAX_DEFAULTS || !ip_of(f[1], &d.gateway) || d.gateway == 0 ||
                !number_of(f[2], INT32_MAX, &v1))
                return -1;
            d.metric = int(v1);
            r.defaults[r.default_count++] = d;
        } else if (count == 3 && strcmp(f[0], "host") == 0) {
            RecordedHost h;
            if (r.host_count >= RECORD_MAX_HOSTS || !ip_of(f[1], &h.dest) || !ip_of(f[2], &h.gateway) ||
                h.dest == 0 || h.gateway == 0)
                return -1;
            r.hosts[r.host_count++] = h;
        } else {
            return -1;
        }
    }
    if (!header || !ended) return -1;
    *out = r;
    return 0;
}

int record_open() {
    std::lock_guard<std::mutex> lock(g_record_lock);
    return open_locked();
}

void record_close() {
    std::lock_guard<std::mutex> lock(g_record_lock);
    if (g_lock_fd < 0) return;
    close(g_lock_fd);  // the lock file stays: removing it would race with the next taker
    g_lock_fd = -1;
    memset(&g_record, 0, sizeof g_record);
}

int record_note_tap(const char *name, uint32_t index) {
    if (!name || !name_ok(name) || index == 0) return -1;
    std::lock_guard<std::mutex> lock(g_record_lock);
    int r = open_locked();
    if (r != 0) return r;
    if (strcmp(g_record.tap_name, name) == 0 && g_record.tap_index == index) return 0;
    text_copy(g_record.tap_name, sizeof g_record.tap_name, name);
    g_record.tap_index = index;
    return record_write();
}

int record_note_dns_file(const char *saved, size_t len, uint64_t dev, uint64_t ino) {
    if ((!saved && len > 0) || len > RECORD_RESOLV_MAX) return -1;
    std::lock_guard<std::mutex> lock(g_record_lock);
    int r = open_locked();
    if (r != 0) return r;
    // The copy first: the record only ever names a complete one.
    if (write_atomic(g_paths.dir, g_paths.resolv, saved ? saved : "", len) != 0) return -1;
    g_record.dns_way = RECORD_DNS_FILE;
    g_record.dns_saved_len = uint32_t(len);
    g_record.dns_file_dev = dev;
    g_record.dns_file_ino = ino;
    g_record.dns_link[0] = 0;
    return record_write();
}

int record_note_dns_link(int way, const char *ifname) {
    if ((way != RECORD_DNS_RESOLVED && way != RECORD_DNS_RESOLVCONF) || !ifname || !name_ok(ifname)) return -1;
    std::lock_guard<std::mutex> lock(g_record_lock);
    int r = open_locked();
    if (r != 0) return r;
    g_record.dns_way = way;
    text_copy(g_record.dns_link, sizeof g_record.dns_link, ifname);
    return record_write();
}

int record_note_switch(const RouteRow *defaults, int count, const char *server, const char *peer,
                       const char *gateway) {
    std::lock_guard<std::mutex> lock(g_record_lock);
    int r = open_locked();
    if (r != 0) return r;
    HostRecord &rec = g_record;
    for (int i = 0; defaults && i < count; i++) {
        const RouteRow &row = defaults[i];
        if (row.dest != 0 || row.mask != 0 || row.next_hop == 0 || row.metric < 0) continue;
        bool known = false;
        for (int d = 0; d < rec.default_count && !known; d++) known = rec.defaults[d].gateway == row.next_hop;
        if (!known && rec.default_count < RECORD_MAX_DEFAULTS)
            rec.defaults[rec.default_count++] = RecordedDefault{row.next_hop, row.metric};
    }
    uint32_t gw = 0;
    if (gateway && ip_of(gateway, &gw) && gw != 0) {
        for (const char *text : {server, peer}) {
            uint32_t dest = 0;
            if (!text || !ip_of(text, &dest) || dest == 0) continue;
            bool known = false;
            for (int h = 0; h < rec.host_count && !known; h++)
                known = rec.hosts[h].dest == dest && rec.hosts[h].gateway == gw;
            if (!known && rec.host_count < RECORD_MAX_HOSTS) rec.hosts[rec.host_count++] = RecordedHost{dest, gw};
        }
    }
    return record_write();
}

void record_clear() {
    std::lock_guard<std::mutex> lock(g_record_lock);
    if (g_lock_fd >= 0) files_remove(g_paths);
    memset(&g_record, 0, sizeof g_record);
}

int record_restore() {
    Paths p;
    bool held_before;
    {
        std::lock_guard<std::mutex> lock(g_record_lock);
        held_before = g_lock_fd >= 0;
        if (!held_before) {
            Paths probe;
            if (paths_of(&probe) != 0) return RECORD_NOTHING;
            struct stat st;
            if (lstat(probe.dir, &st) != 0 && errno == ENOENT) return RECORD_NOTHING;
            int r = open_locked();
            if (r != 0) return r;
        }
        p = g_paths;
    }
    int result = RECORD_NOTHING;
    char text[RECORD_MAX_BYTES];
    size_t len = 0;
    HostRecord rec;
    char *saved = nullptr;
    int r = read_ours(p.record, text, sizeof text, &len);
    if (r == 1) {
        result = RECORD_NOTHING;
    } else if (r == -1) {
        result = RECORD_NO_ACCESS;
    } else if (r == -2 || record_parse(text, len, &rec) != 0) {
        files_remove(p);
        result = RECORD_MALFORMED;
    } else {
        bool copy_ok = true;
        if (rec.dns_way == RECORD_DNS_FILE) {
            // Exactly the bytes the record announces, or the copy is not ours.
            saved = static_cast<char *>(malloc(RECORD_RESOLV_MAX + 1));
            size_t got = 0;
            copy_ok = saved && read_ours(p.resolv, saved, RECORD_RESOLV_MAX, &got) == 0 && got == rec.dns_saved_len;
        }
        if (!copy_ok) {
            files_remove(p);
            result = RECORD_MALFORMED;
        } else if (apply(rec, saved) == 0) {
            files_remove(p);
            result = RECORD_RESTORED;
        } else {
            result = RECORD_INCOMPLETE;
        }
    }
    free(saved);
    if (!held_before) record_close();
    return result;
}
