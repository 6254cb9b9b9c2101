// Reliable throughput between two queues on loopback: a writer fills the send
// queue, the pump puts it on the wire, a relay drops a share of the frames in
// both directions, the far side stores, acknowledges and reads. Prints bytes
// per second with the segment size and the window reached; asserts nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "engine.h"
#include "wire.h"

namespace {

// Each endpoint is a UDP socket bound to loopback with port 0, so the kernel picks a free port and
// getsockname writes it back into addr, which then names this socket for the other threads.
struct Endpoint {
    int fd;
    sockaddr_in addr{};
    Endpoint() {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        socklen_t l = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &l);
        // A 4 MiB receive buffer (4 << 20 bytes) makes it less likely that bursts from the pump or
        // the relay are dropped before a receiver thread drains them.
        int big = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    }
    ~Endpoint() { close(fd); }
    const sockaddr *sa() const { return reinterpret_cast<const sockaddr *>(&addr); }
};

struct Side {
    Endpoint sock;
    PeerLink *link = nullptr;
    std::mutex links_lock;  // stands in for the engine's links_lock
};

// Both links get the same fixed id, a starting RTT of 1000 us and the same queue limits; the path
// points at a relay endpoint rather than at the far side, so every frame passes through the relay.
PeerLink *make_link(Side &s, const Endpoint &path, uint16_t segment) {
    PeerLink *l = new PeerLink();
    l->id = 1;
    l->state = LINK_UP;
    l->sock4 = s.sock.fd;
    l->rtt_us = 1000;
    l->sendq = sendq_create(0);
    l->recvq = recvq_create(0);
    link_set_path(l, path.sa(), sizeof path.addr, 0);
    l->sendq->credit = 40;
    l->sendq->max_window = 20;
    l->sendq->segment_size = segment;
    return l;
}

struct Result {
    double mb_per_s;
    int window;
    uint32_t frames, retransmissions;
};

Result run(int loss_pct, uint16_t segment, double seconds) {
    Side a, b;
    Endpoint to_a, to_b;
    a.link = make_link(a, to_a, segment);
    b.link = make_link(b, to_b, segment);
    std::atomic<bool> stop{false};

    // Datagrams arriving on to_a go out of to_b to b's socket, and those on to_b go out of to_a to
    // a's socket, so each side sees its peer at its own relay endpoint; the fixed seed repeats the
    // same drop pattern in every run.
    std::thread relay([&] {
        std::mt19937 rng(99);
        std::uniform_int_distribution<int> pct(0, 99);
        pollfd fds[2] = {{to_a.fd, POLLIN, 0}, {to_b.fd, POLLIN, 0}};
        uint8_t buf[2048];
        while (!stop.load()) {
            // The 5 ms poll timeout lets the loop notice stop within about 5 ms when no traffic
            // arrives.
            if (poll(fds, 2, 5) <= 0) continue;
            for (int d = 0; d < 2; ++d) {
                if (!(fds[d].revents & POLLIN)) continue;
                ssize_t n = recv(fds[d].fd, buf, sizeof buf, 0);
                // pct draws 0..99, so with loss_pct 5 a frame is dropped on draws 0..4, about one
                // in twenty, separately in each direction.
                if (n <= 0 || pct(rng) < loss_pct) continue;
                const Endpoint &out = d == 0 ? to_b : to_a;
                const sockaddr_in &dst = d == 0 ? b.sock.addr : a.sock.addr;
                sendto(out.fd, buf, size_t(n), 0, reinterpret_cast<const sockaddr *>(&dst), sizeof dst);
            }
        }
    });
    // One receiver thread per side passes every datagram to frame_dispatch under that side's
    // links_lock, the lock the pump also holds for side a, so dispatch on a and pumping never
    // overlap.
    auto receiver = [&](Side &s) {
        uint8_t buf[DATAGRAM_MAX];
        pollfd p{s.sock.fd, POLLIN, 0};
        while (!stop.load()) {
            if (poll(&p, 1, 20) <= 0) continue;
            sockaddr_storage from{};
            socklen_t fl = sizeof from;
            ssize_t n = recvfrom(s.sock.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
            if (n <= 0) continue;
            std::lock_guard<std::mutex> g(s.links_lock);
            frame_dispatch(s.sock.fd, s.link, buf, int(n), reinterpret_cast<sockaddr *>(&from), fl);
        }
    };
    std::thread ra(receiver, std::ref(a)), rb(receiver, std::ref(b));
    // Only side a pumps; b sends only from inside frame_dispatch. A zero return backs off 1 ms
    // instead of spinning.
    std::thread pump([&] {
        while (!stop.load()) {
            int sent;
            {
                std::lock_guard<std::mutex> g(a.links_lock);
                sent = sendq_pump(a.link->sendq, a.sock.fd, to_a.sa(), sizeof to_a.addr, a.link->rtt_us);
            }
            if (sent == 0) wait_us(1000);
        }
    });
    // The writer keeps offering 64 KiB chunks of 0x5a; a zero return backs off 1 ms before the
    // next try.
    std::thread writer([&] {
        std::vector<uint8_t> chunk(64 * 1024, 0x5a);
        while (!stop.load())
            if (sendq_write(a.link->sendq, 0, chunk.data(), int(chunk.size())) == 0) wait_us(1000);
    });

    std::vector<uint8_t> buf(64 * 1024);
    uint64_t got = 0;
    auto start = std::chrono::steady_clock::now();
    auto end = start + std::chrono::duration<double>(seconds);
    // The main thread is the reader on side b; got counts the bytes taken from b's receive queue
    // during the run.
    while (std::chrono::steady_clock::now() < end) {
        int n = recvq_read(b.link->recvq, nullptr, buf.data(), int(buf.size()));
        if (n > 0)
            got += uint64_t(n);
        else
            wait_us(1000);
    }
    // Elapsed is taken before stopping, so join time is not counted; MB/s = got / elapsed / 1e6,
    // e.g. 300,000,000 bytes over 3.0 s gives 100.00.
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop = true;
    // Every thread is joined before the links are read or freed, since each of them dereferences
    // them.
    for (std::thread *t : {&writer, &pump, &ra, &rb, &relay}) t->join();
    Result r{double(got) / elapsed / 1e6, a.link->sendq->window.load(), a.link->sendq->frames_sent,
             a.link->sendq->retransmissions};
    for (Side *s : {&a, &b}) {
        sendq_free(s->link->sendq);
        recvq_free(s->link->recvq);
        delete s->link;
    }
    return r;
}

}  // namespace

int main(int argc, char **argv) {
    // A missing, zero, negative or non-numeric argument (atof gives 0) falls back to 3 seconds per
    // run.
    double seconds = argc > 1 ? atof(argv[1]) : 3.0;
    if (seconds <= 0) seconds = 3.0;
    printf("%-6s %-8s %-7s %-12s %-10s %s\n", "loss", "segment", "window", "MB/s", "frames", "retransmitted");
    // Four runs: 0 and 5 percent loss, each with 1024- and 1400-byte segments, each on fresh
    // sockets and links.
    for (int loss : {0, 5})
        for (uint16_t segment : {uint16_t(1024), uint16_t(1400)}) {
            Result r = run(loss, segment, seconds);
            printf("%-6s %-8u %-7d %-12.2f %-10u %u\n", (std::to_string(loss) + "%").c_str(), segment, r.window,
                   r.mb_per_s, r.frames, r.retransmissions);
            // Flushing shows each row as soon as its run ends, even when stdout is a pipe.
            fflush(stdout);
        }
    return 0;
}
