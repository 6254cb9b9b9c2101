// Frame path of the tunnel: forward_frame -> p2p_send_frame -> loopback UDP
// -> the engine's peer receiver -> frame_receiver -> TAP write, with two
// links of one engine standing for the two ends. As root the bench moves
// itself into a fresh network namespace and writes into a real TAP device
// there; otherwise a socket pair stands for the device. Prints frames per
// second offered and delivered and CPU time per delivered frame; asserts nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "engine.h"
#include "messages.h"
#include "platform/platform.h"
#include "state.h"
#include "tap.h"

namespace {

std::atomic<uint64_t> g_delivered{0};
int g_sink = -1;  // host side of the stand-in device

int counting_receiver(int link_id, uint8_t *msg, int n) {
    g_delivered.fetch_add(1, std::memory_order_relaxed);
    return frame_receiver(link_id, msg, n);
}

int bound_socket(sockaddr_in *addr) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    memset(addr, 0, sizeof *addr);
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(addr), sizeof *addr);
    socklen_t l = sizeof *addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(addr), &l);
    int big = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    return fd;
}

PeerLink *add_link(uint32_t id, int sock, const sockaddr_in &to) {
    PeerLink *l = new PeerLink();
    l->id = id;
    l->state = LINK_UP;
    l->sock4 = sock;
    l->sendq = sendq_create(0);
    l->recvq = recvq_create(0);
    link_set_path(l, &to, sizeof to, 0);
    lock_enter(g_engine.links_lock);
    l->next = g_engine.links;
    g_engine.links = l;
    lock_leave(g_engine.links_lock);
    return l;
}

double cpu_seconds() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A real TAP device in a namespace of our own, or a socket pair.
const char *open_device() {
    if (geteuid() == 0 && unshare(CLONE_NEWNET) == 0) {
        netlink_set_link_up(1);  // loopback of the new namespace
        tap_set_name_prefix("bench");
        if (tap_open() == 0 && tap_set_media(1) == 0) return "TAP device in a private namespace";
    }
    int fds[2];
    socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds);
    int big = 8 << 20;
    setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    g_tunnel.tap_handle = fds[0];
    g_sink = fds[1];
    return "socket pair (not root: no TAP device)";
}

void run(int frame_len, double seconds) {
    uint8_t buf[2048] = {};
    for (int i = 0; i < frame_len; i++) buf[TUN_HEADER_LEN + i] = uint8_t(i);
    memset(buf + TUN_HEADER_LEN, 0xFF, 6);  // broadcast destination
    buf[TUN_HEADER_LEN + 12] = 0x88;
    buf[TUN_HEADER_LEN + 13] = 0xB5;
    uint64_t offered = 0;
    uint64_t start_delivered = g_delivered.load();
    double cpu0 = cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    auto end = t0 + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        for (int k = 0; k < 64; k++) {
            // forward_frame scrambles in place: put the frame back each time, as a fresh read would.
            if (forward_frame(buf, frame_len) > 0) offered++;
            for (int i = 0; i < frame_len; i++) buf[TUN_HEADER_LEN + i] = uint8_t(i);
            memset(buf + TUN_HEADER_LEN, 0xFF, 6);
            buf[TUN_HEADER_LEN + 12] = 0x88;
            buf[TUN_HEADER_LEN + 13] = 0xB5;
        }
        if (g_sink >= 0) {
            uint8_t drain[2048];
            while (recv(g_sink, drain, sizeof drain, MSG_DONTWAIT) > 0) {}
        }
    }
    usleep(100000);  // let the receiver finish what is in flight
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = cpu_seconds() - cpu0;
    uint64_t delivered = g_delivered.load() - start_delivered;
    printf("frame %4d bytes: offered %9.0f frames/s, delivered %9.0f frames/s (%5.1f%%), %6.2f us CPU per delivered frame, %7.1f Mbit/s\n",
           frame_len, double(offered) / wall, double(delivered) / wall,
           offered ? 100.0 * double(delivered) / double(offered) : 0.0,
           delivered ? cpu * 1e6 / double(delivered) : 0.0, double(delivered) * frame_len * 8 / wall / 1e6);
}

}  // namespace

int main(int argc, char **argv) {
    double seconds = argc > 1 ? atof(argv[1]) : 2.0;
    runtime_reserve_std_fds();
    const char *device = open_device();
    sockaddr_in a{}, b{};
    int sa = bound_socket(&a), sb = bound_socket(&b);
    add_link(1, sa, b);  // our end: frames go to b
    add_link(2, sb, a);  // the far end, read by the peer receiver
    g_engine.callbacks.on_frame = counting_receiver;
    g_engine.running = 1;
    ThreadHandle *receiver = nullptr;
    thread_start(&receiver, peer_receiver, nullptr);
    g_tunnel.link_id = 1;
    printf("tunnel frame path over loopback, device: %s, %.1f s per size\n", device, seconds);
    for (int len : {64, 1400}) run(len, seconds);
    g_engine.running = 0;
    thread_join(receiver);
    tap_close();
    return 0;
}
