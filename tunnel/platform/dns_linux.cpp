// DNS through the tunnel: systemd-resolved (resolvectl on the TAP link) when
// it manages this host's resolver, else resolvconf, else /etc/resolv.conf
// itself, rewritten in place (it may be a bind mount) after keeping its exact
// bytes. Revert puts back whichever was changed, exactly. Each change is
// noted in the host record first, so a crashed run's DNS can be put back.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "../host_record.h"
#include "../state.h"
#include "platform.h"

namespace {

enum DnsWay { DNS_NONE = 0, DNS_RESOLVED, DNS_RESOLVCONF, DNS_FILE };

constexpr size_t RESOLV_MAX = 65536;

std::mutex g_dns_lock;
DnsWay g_applied = DNS_NONE;
char g_resolv_path[256] = "/etc/resolv.conf";
char g_saved[RESOLV_MAX];
size_t g_saved_len = 0;
char g_ifname[64];

bool has_tool(const char *name) {
    static const char *const dirs[] = {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"};
    for (const char *d : dirs) {
        char path[128];
        text_format(path, sizeof path, "%s%s", d, name);
        if (access(path, X_OK) == 0) return true;
    }
    return false;
}

// The resolver file points into the given run directory (so that manager
// owns DNS for this host, or this namespace).
bool resolv_links_into(const char *dir) {
    char target[256];
    ssize_t n = readlink(g_resolv_path, target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = 0;
    return strstr(target, dir) != nullptr;
}

DnsWay choose() {
    if (has_tool("resolvectl") && resolv_links_into("/run/systemd/resolve/")) return DNS_RESOLVED;
    if (has_tool("resolvconf") && resolv_links_into("/run/resolvconf/")) return DNS_RESOLVCONF;
    return DNS_FILE;
}

int read_file(const char *path, char *out, size_t capacity, size_t *len) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    int r = fd_read_bounded(fd, out, capacity, len);
    close(fd);
    return r;
}

// In place: truncating and writing keeps the inode, its mode and any bind mount.
int write_file(const char *path, const char *data, size_t len) {
    int fd = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return -1;
    size_t off = 0;
    while (off < len) {
        ssize_t w = write(fd, data + off, len - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        off += size_t(w);
    }
    close(fd);
    return off == len ? 0 : -1;
}

}  // namespace

void dns_set_resolv_path(const char *path) {
    std::lock_guard<std::mutex> lock(g_dns_lock);
    text_copy(g_resolv_path, sizeof g_resolv_path, path ? path : "/etc/resolv.conf");
}

int dns_set(const char *ifname, const char *server) {
    if (!ifname || !server || !server[0]) return -1;
    std::lock_guard<std::mutex> lock(g_dns_lock);
    if (g_applied != DNS_NONE) return 0;  // already through the tunnel
    text_copy(g_ifname, sizeof g_ifname, ifname);
    DnsWay way = choose();
    if (way == DNS_RESOLVED) {
        const char *const dns[] = {"resolvectl", "dns", ifname, server, nullptr};
        const char *const dom[] = {"resolvectl", "domain", ifname, "~.", nullptr};
        record_note_dns_link(RECORD_DNS_RESOLVED, ifname);
        if (platform_run(dns, nullptr) != 0) return -1;
        g_applied = DNS_RESOLVED;
        platform_run(dom, nullptr);
        return 0;
    }
    if (way == DNS_RESOLVCONF) {
        char text[64];
        text_format(text, sizeof text, "nameserver %s\n", server);
        const char *const add[] = {"resolvconf", "-a", ifname, nullptr};
        record_note_dns_link(RECORD_DNS_RESOLVCONF, ifname);
        if (platform_run(add, text) != 0) return -1;
        g_applied = DNS_RESOLVCONF;
        return 0;
    }
    if (read_file(g_resolv_path, g_saved, sizeof g_saved, &g_saved_len) != 0) return -1;
    struct stat st;
    if (stat(g_resolv_path, &st) == 0) record_note_dns_file(g_saved, g_saved_len, uint64_t(st.st_dev), uint64_t(st.st_ino));
    char text[96];
    int n = text_format(text, sizeof text, "# DNS through the pelvo tunnel\nnameserver %s\n", server);
    if (n < 0 || write_file(g_resolv_path, text, strlen(text)) != 0) {
        // Half written: put the old bytes back at once.
        write_file(g_resolv_path, g_saved, g_saved_len);
        return -1;
    }
    g_applied = DNS_FILE;
    return 0;
}

int dns_revert(const char *) {
    std::lock_guard<std::mutex> lock(g_dns_lock);
    DnsWay way = g_applied;
    g_applied = DNS_NONE;
    if (way == DNS_RESOLVED) {
        const char *const argv[] = {"resolvectl", "revert", g_ifname, nullptr};
        return platform_run(argv, nullptr) == 0 ? 0 : -1;
    }
    if (way == DNS_RESOLVCONF) {
        const char *const argv[] = {"resolvconf", "-d", g_ifname, nullptr};
        return platform_run(argv, nullptr) == 0 ? 0 : -1;
    }
    if (way == DNS_FILE) return write_file(g_resolv_path, g_saved, g_saved_len);
    return 0;
}

int dns_restore_file(const char *saved, size_t len, uint64_t dev, uint64_t ino) {
    if ((!saved && len > 0) || len > RESOLV_MAX) return -1;
    std::lock_guard<std::mutex> lock(g_dns_lock);
    struct stat st;
    // Gone, or replaced by another file since: not ours to overwrite.
    if (stat(g_resolv_path, &st) != 0 || uint64_t(st.st_dev) != dev || uint64_t(st.st_ino) != ino) return 0;
    static char now[RESOLV_MAX];
    size_t now_len = 0;
    if (read_file(g_resolv_path, now, sizeof now, &now_len) == 0 && now_len == len && memcmp(now, saved, len) == 0)
        return 0;
    return write_file(g_resolv_path, saved ? saved : "", len);
}

int dns_restore_link(int way, const char *ifname) {
    if (!ifname || !ifname[0]) return -1;
    if (way == RECORD_DNS_RESOLVED && has_tool("resolvectl")) {
        const char *const argv[] = {"resolvectl", "revert", ifname, nullptr};
        return platform_run(argv, nullptr) == 0 ? 0 : -1;
    }
    if (way == RECORD_DNS_RESOLVCONF && has_tool("resolvconf")) {
        const char *const argv[] = {"resolvconf", "-d", ifname, nullptr};
        return platform_run(argv, nullptr) == 0 ? 0 : -1;
    }
    return -1;
}
