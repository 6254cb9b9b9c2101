// The TAP device on Linux: attach to <prefix>N from /dev/net/tun (IFF_TAP |
// IFF_NO_PI), the first N that lets us (one in use elsewhere answers EBUSY,
// one owned by another user EPERM). An administrator may create them
// persistent and owned by the user, so attaching needs no privilege.
//
// The descriptor lives in TunnelState.tap_handle. Reads and writes count
// themselves in tap_users before they load it, and tap_close clears it before
// it waits for that count to drop, so the descriptor is never closed (and its
// number reused) under a read or a write.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "../state.h"
#include "../tap.h"
#include "platform.h"

namespace {

char g_prefix[IFNAMSIZ] = "";
std::atomic<int> g_driver_tried{0};

// Read slice: the reader looks at `running` at least this often.
constexpr int READ_POLL_MS = 100;

// Signalled by tap_close so that a read waiting in poll ends at once; made
// once and kept for the life of the process.
std::atomic<int> g_wake_fd{-1};

// The device we opened non-blocking. Its reads try the device first and wait
// in poll only when it is empty, so a busy reader makes one system call per
// frame instead of two. A descriptor handed in from elsewhere is waited on first.
std::atomic<int> g_nonblocking_fd{-1};

int wake_fd() {
    int fd = g_wake_fd.load();
    if (fd >= 0) return fd;
    int made = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (made < 0) return -1;
    int expected = -1;
    if (!g_wake_fd.compare_exchange_strong(expected, made)) {
        close(made);
        return expected;
    }
    return made;
}

void wake_drain() {
    uint64_t v;
    int fd = wake_fd();
    if (fd >= 0) while (read(fd, &v, sizeof v) > 0) {}
}

int attach(const char *name) {
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    text_copy(ifr.ifr_name, IFNAMSIZ, name);
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Takes a use of the device; 0 when it is closed.
int tap_enter() {
    g_tunnel.tap_users.fetch_add(1);
    int fd = g_tunnel.tap_handle.load();
    if (fd <= 0) g_tunnel.tap_users.fetch_sub(1);
    return fd > 0 ? fd : 0;
}

void tap_leave() { g_tunnel.tap_users.fetch_sub(1); }

}  // namespace

void tap_set_name_prefix(const char *prefix) { text_copy(g_prefix, sizeof g_prefix - 2, prefix); }

const char *tap_name_prefix() {
    if (g_prefix[0]) return g_prefix;
    const char *env = getenv("PELVO_TAP");
    if (env && env[0] && strlen(env) < IFNAMSIZ - 2) return env;
    return "pelvo";
}

int tap_find_and_open() {
    wake_drain();
    const char *prefix = tap_name_prefix();
    for (int i = 0; i < TAP_MAX_INDEX; i++) {
        char name[IFNAMSIZ];
        text_format(name, sizeof name, "%s%d", prefix, i);
        int fd = attach(name);
        if (fd < 0) continue;
        text_copy(g_tunnel.connection_name, sizeof g_tunnel.connection_name, name);
        text_copy(g_tunnel.adapter_guid, sizeof g_tunnel.adapter_guid, name);
        g_tunnel.adapter_index = if_nametoindex(name);
        g_nonblocking_fd.store(fd);
        g_tunnel.tap_handle = fd;
        return 0;
    }
    return -1;
}

int tap_install_driver() {
    // Loading the module is the whole installation, tried once per process.
    if (g_driver_tried.exchange(1)) return 0;
    const char *const argv[] = {"modprobe", "tun", nullptr};
    platform_run(argv, nullptr);
    return 0;
}

int tap_open() {
    int r = tap_find_and_open();
    if (r < 0) {
        tap_install_driver();
        r = tap_find_and_open();
    }
    return r;
}

int tap_get_mac(uint8_t mac[6]) {
    if (!mac || !g_tunnel.connection_name[0]) return -1;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    text_copy(ifr.ifr_name, IFNAMSIZ, g_tunnel.connection_name);
    int r = ioctl(s, SIOCGIFHWADDR, &ifr);
    close(s);
    if (r < 0) return -1;
    memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
    return 0;
}

int tap_read(uint8_t *buf, int capacity) {
    if (!buf || capacity <= 0) return -1;
    int fd = tap_enter();
    if (!fd) return -1;
    int n = 0;
    if (fd == g_nonblocking_fd.load()) {
        ssize_t got = read(fd, buf, size_t(capacity));
        if (got > 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
            tap_leave();
            return got > 0 ? int(got) : -1;
        }
    }
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd(), POLLIN, 0}};
    int r = poll(p, p[1].fd >= 0 ? 2 : 1, READ_POLL_MS);
    if (r > 0 && (p[0].revents & POLLIN)) {
        ssize_t got = read(fd, buf, size_t(capacity));
        n = got > 0 ? int(got) : (got < 0 && (errno == EAGAIN || errno == EINTR)) ? 0 : -1;
    } else if (r < 0 && errno != EINTR) {
        n = -1;
    } else if (r > 0) {
        n = -1;  // closing, or an error on the device
    }
    tap_leave();
    return n;
}

int tap_read_ready(uint8_t *buf, int capacity) {
    if (!buf || capacity <= 0) return -1;
    int fd = tap_enter();
    if (!fd) return -1;
    int n = 0;
    // A descriptor handed in from elsewhere may block: look before reading.
    pollfd p = {fd, POLLIN, 0};
    if (fd == g_nonblocking_fd.load() || (poll(&p, 1, 0) > 0 && (p.revents & POLLIN))) {
        ssize_t got = read(fd, buf, size_t(capacity));
        n = got > 0 ? int(got) : (got < 0 && (errno == EAGAIN || errno == EINTR)) ? 0 : -1;
    }
    tap_leave();
    return n;
}

int tap_write(const uint8_t *data, int len) {
    if (!data || len <= 0) return -1;
    int fd = tap_enter();
    if (!fd) return -1;
    ssize_t put = write(fd, data, size_t(len));
    tap_leave();
    return put > 0 ? int(put) : -1;
}

int tap_set_media(int connected) {
    int fd = tap_enter();
    if (!fd) return -1;
    int on = connected ? 1 : 0;
    int r = ioctl(fd, TUNSETCARRIER, &on);
    tap_leave();
    if (connected) netlink_set_link_up(g_tunnel.adapter_index);
    return r < 0 ? -1 : 0;
}

void tap_close() {
    int fd = g_tunnel.tap_handle.exchange(0);
    if (fd <= 0) return;
    int expected = fd;
    g_nonblocking_fd.compare_exchange_strong(expected, -1);
    uint64_t one = 1;
    int wake = wake_fd();
    if (wake >= 0 && write(wake, &one, sizeof one) < 0) {
        // Without the wake the read still ends within its poll slice.
    }
    for (int i = 0; i < 200 && g_tunnel.tap_users.load() > 0; i++) usleep(5000);
    close(fd);
}
