// Keep-alives answered per second by pelvo-rendezvous on one core, and its
// memory per registration. A load generator on loopback keeps a window of
// client-only keep-alives outstanding on many source ports (sendmmsg and
// recvmmsg), each port speaking for a fixed set of names.
//
//   bench_rendezvous [path/to/pelvo-rendezvous] [seconds]
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "wire.h"

namespace {
// 64 ports times 400 names gives 25,600 registrations in all; the service is started with room for
// 1,000 more.
constexpr int SOCKETS = 64;
constexpr int NAMES_PER_SOCKET = 400;
// Each socket keeps up to 128 keep-alives unanswered; BATCH caps one sendmmsg or recvmmsg call at
// 64 datagrams.
constexpr int WINDOW = 128;  // keep-alives outstanding per socket
constexpr int BATCH = 64;

// One datagram ready to send; len counts the 20 header bytes plus the encoded payload.
struct Packet {
    uint8_t bytes[96];
    uint16_t len;
};

// A keep-alive as an engine sends it.
Packet keepalive(const char *name, uint32_t seq) {
    // Packet{} zeroes every byte, so header bytes 18 and 19 stay 0; the header holds magic, 1,
    // type at 2, seconds at 4, microseconds at 8, sequence at 12 and payload length at 16.
    Packet p{};
    char text[100];
    snprintf(text, sizeof text, "%s|130|0|2|0|1", name);
    p.bytes[0] = SIGNAL_MAGIC;
    p.bytes[1] = 1;
    put_u16(p.bytes + 2, MSG_KEEPALIVE);
    MicroTime now;
    now_timeval(&now);
    put_u32(p.bytes + 4, now.seconds);
    put_u32(p.bytes + 8, now.micros);
    put_u32(p.bytes + 12, seq);
    size_t l = strlen(text);
    memcpy(p.bytes + 20, text, l + 1);
    // The text goes in with its terminating NUL; payload_encode is given the header and its return
    // is the payload length stored at 16 and added to the 20 header bytes.
    uint32_t payload = payload_encode(p.bytes + 20, uint32_t(l + 1), p.bytes);
    put_u16(p.bytes + 16, uint16_t(payload));
    p.len = uint16_t(20 + payload);
    return p;
}

// Resident size from the VmRSS line of /proc/<pid>/status, in KiB; -1 when the file can't be
// opened or lacks that line.
long rss_kib(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return -1;
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof line, f))
        if (strncmp(line, "VmRSS:", 6) == 0) kib = strtol(line + 6, nullptr, 10);
    fclose(f);
    return kib;
}

// CPU seconds the process has used (user + system).
double cpu_seconds(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return 0;
    char buf[1024] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    // The last ')' ends the command name, which may itself hold spaces or parentheses; p + 2 skips
    // it and the space after it.
    const char *p = strrchr(buf, ')');
    if (!p) return 0;
    unsigned long ut = 0, st = 0;
    // Fields after the command: state, then 10 numbers, then utime and stime.
    sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ut, &st);
    // utime and stime are counted in clock ticks, so dividing by _SC_CLK_TCK gives seconds: 250
    // ticks at 100 per second is 2.5 s.
    return double(ut + st) / double(sysconf(_SC_CLK_TCK));
}

void pin(pid_t pid, int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(pid, sizeof set, &set);
}

// Binding to port 0 lets the kernel choose a free loopback port; the socket is then closed and the
// number handed to the service.
uint16_t pick_port() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
    close(fd);
    return ntohs(a.sin_port);
}

struct Generator {
    int fd[SOCKETS];
    std::vector<Packet> packets[SOCKETS];
    size_t next[SOCKETS] = {};
    int outstanding[SOCKETS] = {};
    // When each socket last got a reply; 200 ms without one while requests are outstanding writes
    // them off as lost.
    std::chrono::steady_clock::time_point last_reply[SOCKETS];
    sockaddr_in to{};
    uint64_t sent = 0, answered = 0, accepted_samples = 0, samples = 0, lost = 0;

    mmsghdr msgs[BATCH];
    iovec iov[BATCH];
    uint8_t rx[BATCH][256];
    mmsghdr rx_msgs[BATCH];  // set up once: recvmmsg leaves the buffers where they are
    iovec rx_iov[BATCH];

    void setup_receive() {
        for (int i = 0; i < BATCH; ++i) {
            rx_iov[i] = iovec{rx[i], sizeof rx[i]};
            rx_msgs[i] = mmsghdr{};
            rx_msgs[i].msg_hdr.msg_iov = &rx_iov[i];
            rx_msgs[i].msg_hdr.msg_iovlen = 1;
        }
    }

    // One pass over every socket: top up its window, collect its replies.
    void pass(bool check) {
        auto now = std::chrono::steady_clock::now();
        // All sends first, then all receives: the service works on the
        // first sockets' requests while the later ones are still being sent.
        for (int s = 0; s < SOCKETS; ++s) {
            // credit = min(WINDOW - outstanding, BATCH): with 100 outstanding it is 28, with none
            // it is 64.
            int credit = WINDOW - outstanding[s];
            if (credit > BATCH) credit = BATCH;
            if (credit > 0) {
                for (int i = 0; i < credit; ++i) {
                    Packet &p = packets[s][next[s]];
                    // Each socket cycles through its 400 prepared keep-alives, so all its names
                    // keep being refreshed.
                    next[s] = (next[s] + 1) % packets[s].size();
                    iov[i] = iovec{p.bytes, p.len};
                    msgs[i] = mmsghdr{};
                    msgs[i].msg_hdr.msg_iov = &iov[i];
                    msgs[i].msg_hdr.msg_iovlen = 1;
                    msgs[i].msg_hdr.msg_name = &to;
                    msgs[i].msg_hdr.msg_namelen = sizeof to;
                }
                // With MSG_DONTWAIT a full send buffer sends fewer or none; only the r datagrams
                // actually sent count as outstanding.
                int r = sendmmsg(fd[s], msgs, unsigned(credit), MSG_DONTWAIT);
                if (r > 0) {
                    outstanding[s] += r;
                    sent += uint64_t(r);
                }
            }
        }
        for (int s = 0; s < SOCKETS; ++s) {
            if (outstanding[s] == 0) continue;
            int r = recvmmsg(fd[s], rx_msgs, BATCH, MSG_DONTWAIT, nullptr);
            if (r > 0) {
                outstanding[s] -= r;
                // Replies to requests already written off as lost can still arrive, so the count
                // is floored at 0.
                if (outstanding[s] < 0) outstanding[s] = 0;
                answered += uint64_t(r);
                last_reply[s] = now;
                if (check) {
                    // Decode one reply per batch: it must be an accepted keep-alive.
                    ControlPacket pkt;
                    samples++;
                    // Only rx[0] of the batch is decoded; a reply text starting with '1' counts as
                    // accepted.
                    if (control_receive(rx[0], int(rx_msgs[0].msg_len), &pkt) == 0 &&
                        pkt.header.type == MSG_KEEPALIVE_REPLY && pkt.text[0] == '1')
                        accepted_samples++;
                }
            } else if (outstanding[s] > 0 && now - last_reply[s] > std::chrono::milliseconds(200)) {
                // Replies lost (full buffers): give the window back.
                lost += uint64_t(outstanding[s]);
                outstanding[s] = 0;
                last_reply[s] = now;
            }
        }
    }
};
}  // namespace

int main(int argc, char **argv) {
    std::string bin;
    if (argc > 1) {
        bin = argv[1];
    } else {
        char self[4096] = {};
        // readlink does not NUL-terminate, so the string is built from its returned length; on
        // failure dir is "." and stays so, since it has no '/'.
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        std::string dir = n > 0 ? std::string(self, size_t(n)) : std::string(".");
        dir = dir.substr(0, dir.rfind('/'));
        bin = dir + "/../server/pelvo-rendezvous";
    }
    double seconds = argc > 2 ? atof(argv[2]) : 5.0;
    uint16_t port = pick_port();
    int names = SOCKETS * NAMES_PER_SOCKET;

    pid_t pid = fork();
    // In the child, stdout goes to /dev/null and the service starts on the chosen port with a
    // registration cap of names + 1000 (26,600); 127 is the exit code when exec fails.
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        std::string p = std::to_string(port), cap = std::to_string(names + 1000);
        execl(bin.c_str(), bin.c_str(), "--listen", "127.0.0.1", "--port", p.c_str(), "--log-level", "warn",
              "--max-registrations", cap.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int cpus = int(std::thread::hardware_concurrency());
    // With two or more CPUs the service runs on CPU 1 and this process (pid 0) on CPU 0, so the
    // two never share a core.
    if (cpus >= 2) {
        pin(pid, 1);
        pin(0, 0);
    }

    static Generator g;
    g.setup_receive();
    g.to.sin_family = AF_INET;
    g.to.sin_port = htons(port);
    g.to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int s = 0; s < SOCKETS; ++s) {
        g.fd[s] = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        // Asks for a 1 MiB receive buffer; SO_RCVBUFFORCE needs privilege to pass the system
        // limit, and on failure SO_RCVBUF asks for the same within that limit.
        int big = 1 << 20;
        if (setsockopt(g.fd[s], SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
            setsockopt(g.fd[s], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(g.fd[s], reinterpret_cast<sockaddr *>(&a), sizeof a);
        for (int k = 0; k < NAMES_PER_SOCKET; ++k) {
            char name[32];
            snprintf(name, sizeof name, "bench-%d-%d", s, k);
            g.packets[s].push_back(keepalive(name, uint32_t(s * NAMES_PER_SOCKET + k + 1)));
        }
        g.last_reply[s] = std::chrono::steady_clock::now();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the service starts up
    long rss_before = rss_kib(pid);

    // Every name once: the registry fills.
    auto t0 = std::chrono::steady_clock::now();
    while (g.answered < uint64_t(names) && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(20)) g.pass(false);
    // The fill loop above stops once as many replies as names have arrived, or after 20 s; the
    // resident growth between the two readings is set against the registrations.
    long rss_after = rss_kib(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // After a 300 ms wait, late replies are drained and the windows reset, so the steady phase
    // starts from empty sockets.
    for (int s = 0; s < SOCKETS; ++s) {
        while (recv(g.fd[s], g.rx[0], sizeof g.rx[0], MSG_DONTWAIT) > 0) {
        }
        g.outstanding[s] = 0;
    }

    // Steady state: keep-alives from known names.
    g.sent = g.answered = g.lost = 0;
    // The fill phase passed check = false, so the sample counters are still 0 here and need no
    // reset.
    double cpu0 = cpu_seconds(pid);
    t0 = std::chrono::steady_clock::now();
    auto end = t0 + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) g.pass(true);
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double service_cpu = cpu_seconds(pid) - cpu0;
    long rss_end = rss_kib(pid);

    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);

    printf("pelvo-rendezvous keep-alives: %.0f answered/s over %.1f s (%llu sent, %llu answered, %llu lost; "
           "%d source ports, window %d each; %llu/%llu sampled replies accepted)\n",
           double(g.answered) / elapsed, elapsed, (unsigned long long)g.sent, (unsigned long long)g.answered,
           (unsigned long long)g.lost, SOCKETS, WINDOW, (unsigned long long)g.accepted_samples,
           (unsigned long long)g.samples);
    // Bytes per registration = growth in KiB times 1024 / names: 2,560 KiB over 25,600 names gives
    // 102 bytes.
    if (rss_before > 0 && rss_after > 0)
        printf("memory per registration: %.0f bytes (resident growth %ld KiB over %d registrations)\n",
               double(rss_after - rss_before) * 1024.0 / names, rss_after - rss_before, names);
    printf("service busy %.0f%% of its core (%.0f keep-alives per service CPU second); resident %ld KiB at the end\n",
           100.0 * service_cpu / elapsed, service_cpu > 0 ? double(g.answered) / service_cpu : 0.0, rss_end);
    // -1 is printed when the service did not exit normally, for example when the signal ended it.
    printf("service pinned to cpu 1, generator to cpu 0 (%d cpus); service exit status %d\n", cpus,
           WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return 0;
}
