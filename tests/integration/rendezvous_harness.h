// Test harness around the real pelvo-rendezvous: start it as a child process
// on loopback with its stderr in a file, wait for its log lines, stop it.
// Also a raw control-packet client for talking to it without an engine.
#pragma once

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "wire.h"

namespace rdv {

// Builds a socket address from numeric text, with port 0 letting bind pick one: the IPv4 branch
// when inet_pton accepts the text as dotted-quad, the IPv6 branch otherwise; len, when given, gets
// the size of the struct that was filled, ready for bind or sendto.
inline sockaddr_storage endpoint(const char *addr, uint16_t port, socklen_t *len = nullptr) {
    sockaddr_storage s{};
    auto *a4 = reinterpret_cast<sockaddr_in *>(&s);
    auto *a6 = reinterpret_cast<sockaddr_in6 *>(&s);
    if (inet_pton(AF_INET, addr, &a4->sin_addr) == 1) {
        a4->sin_family = AF_INET;
        a4->sin_port = htons(port);
        if (len) *len = sizeof *a4;
    } else {
        inet_pton(AF_INET6, addr, &a6->sin6_addr);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(port);
        if (len) *len = sizeof *a6;
    }
    return s;
}

// A UDP port that is free on every one of the given addresses right now.
inline uint16_t free_port(std::vector<const char *> addrs = {"127.0.0.1"}) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        // Spreads candidates over 20000..59999 from the process id, so parallel test processes
        // start on different ports; e.g. pid 1000 gives 7919000 % 40000 = 39000, port 59000, then
        // attempt 1 adds 104729 to give 43729; unsigned arithmetic wraps instead of overflowing.
        uint16_t port = uint16_t(20000 + (unsigned(getpid()) * 7919u + unsigned(attempt) * 104729u) % 40000u);
        bool ok = true;
        std::vector<int> held;
        for (const char *a : addrs) {
            socklen_t l;
            sockaddr_storage s = endpoint(a, port, &l);
            int fd = socket(s.ss_family, SOCK_DGRAM, 0);
            // Limits the IPv6 socket to IPv6 so that each family's bind is tested on its own.
            if (s.ss_family == AF_INET6) {
                int one = 1;
                setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
            }
            // Every socket stays open until all addresses are tried, so the port must be bindable
            // on all of them at once; they are closed afterwards, so the port is only known to be
            // free at this moment, and 0 comes back after 200 failures.
            held.push_back(fd);
            if (bind(fd, reinterpret_cast<sockaddr *>(&s), l) != 0) ok = false;
        }
        for (int fd : held) close(fd);
        if (ok) return port;
    }
    return 0;
}

// Checks every 20 ms and once more after the deadline, so a condition that turns true at the last
// moment still counts and ms of zero or less means a single check.
inline bool wait_until(const std::function<bool()> &pred, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

// Binding port 0 on ::1 shows whether this host has an IPv6 loopback at all.
inline bool has_ipv6_loopback() {
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    socklen_t l;
    sockaddr_storage s = endpoint("::1", 0, &l);
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&s), l) == 0;
    close(fd);
    return ok;
}

// The service as a child process.
class Service {
public:
    uint16_t port = 0;
    std::string log_path;

    // The child's stderr goes into a fresh temporary file that log() rereads by path; start
    // returns true only once that log shows "ready" within 5 s.
    bool start(uint16_t p, std::vector<std::string> args) {
        port = p;
        char tmpl[] = "/tmp/pelvo-rdv-log-XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd < 0) return false;
        log_path = tmpl;
        std::string bin = std::string(PELVO_BINARY_DIR) + "/server/pelvo-rendezvous";
        // The binary path becomes argv[0], followed by the port and then the caller's arguments.
        args.insert(args.begin(), {bin, "--port", std::to_string(port)});
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fd, 2);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            std::vector<char *> argv;
            for (auto &a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(bin.c_str(), argv.data());
            // Reached only when execv fails; _exit ends the child without running the parent's
            // exit handlers.
            _exit(127);
        }
        // The parent drops its copy of the log descriptor; the child still writes through its fd
        // 2.
        close(fd);
        return pid_ > 0 && wait_log("ready", 5000);
    }

    std::string log() const {
        std::ifstream f(log_path);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // Stops waiting early once the child has exited, then looks at the log once more, so a dead
    // service gives false quickly unless the line was already written.
    bool wait_log(const std::string &needle, int ms) const {
        return wait_until([&] { return log().find(needle) != std::string::npos || !running(); }, ms) &&
               log().find(needle) != std::string::npos;
    }
    size_t count_log(const std::string &needle) const {
        std::string l = log();
        size_t n = 0;
        // The search resumes one byte after each hit, so overlapping matches count: "aa" occurs
        // twice in "aaa".
        for (size_t at = l.find(needle); at != std::string::npos; at = l.find(needle, at + 1)) ++n;
        return n;
    }
    // waitpid with WNOHANG gives 0 while the child lives; once the child has exited and been
    // reaped here, later calls report not running.
    bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
    void signal(int sig) {
        if (pid_ > 0) kill(pid_, sig);
    }
    // SIGTERM and wait; the exit status, or -1.
    int stop() {
        // Sends SIGTERM and allows 300 × 10 ms = 3 s, then SIGKILL and a blocking wait; only a
        // normal exit yields a status, and pid_ = -1 makes every later call, the destructor's
        // included, return -1.
        if (pid_ <= 0) return -1;
        kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 300; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return -1;
    }
    ~Service() {
        stop();
        if (!log_path.empty()) unlink(log_path.c_str());
    }

private:
    pid_t pid_ = -1;
};

// A control-packet client on its own socket.
struct Client {
    int fd = -1;
    std::string addr;
    // Binds port 0, so the system chooses the port; port() reads it back.
    explicit Client(const char *bind_addr = "127.0.0.1") : addr(bind_addr) {
        socklen_t l;
        sockaddr_storage s = endpoint(bind_addr, 0, &l);
        fd = socket(s.ss_family, SOCK_DGRAM, 0);
        bind(fd, reinterpret_cast<sockaddr *>(&s), l);
    }
    ~Client() { close(fd); }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    uint16_t port() const {
        sockaddr_storage s{};
        socklen_t l = sizeof s;
        getsockname(fd, reinterpret_cast<sockaddr *>(&s), &l);
        // Reads the port through the IPv4 layout; for IPv6 sockets this relies on sin6_port
        // sitting at the same offset.
        return ntohs(reinterpret_cast<sockaddr_in *>(&s)->sin_port);
    }
    std::string endpoint_text() const { return addr + ":" + std::to_string(port()); }

    void send(const char *addr, uint16_t p, uint16_t type, const char *text) {
        socklen_t l;
        sockaddr_storage s = endpoint(addr, p, &l);
        signal_send(fd, reinterpret_cast<sockaddr *>(&s), l, type, text);
    }
    // Sends the bytes exactly as given, with no framing, for datagrams that are meant to be
    // malformed.
    void send_raw(const char *addr, uint16_t p, const std::vector<uint8_t> &bytes) {
        socklen_t l;
        sockaddr_storage s = endpoint(addr, p, &l);
        sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&s), l);
    }

    struct Reply {
        // Tests compare against 0xFFFF to see that no datagram arrived or that it could not be
        // decoded.
        uint16_t type = 0xFFFF;  // none
        std::string text;
        // Filled only for IPv4 sources and left empty otherwise.
        std::string from;  // "a.b.c.d:port"
        uint16_t payload_len = 0;
    };
    // Waits up to ms for a datagram; one that control_receive rejects is consumed and reported
    // like a timeout, and anything over 2048 bytes is cut short by recvfrom.
    Reply next(int ms = 1000) {
        Reply r;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return r;
        uint8_t buf[2048];
        sockaddr_storage from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
        ControlPacket pkt;
        if (n <= 0 || control_receive(buf, int(n), &pkt) != 0) return r;
        r.type = pkt.header.type;
        r.text = pkt.text;
        r.payload_len = pkt.header.payload_len;
        char a[64] = {};
        if (from.ss_family == AF_INET) {
            auto *f4 = reinterpret_cast<sockaddr_in *>(&from);
            inet_ntop(AF_INET, &f4->sin_addr, a, sizeof a);
            r.from = std::string(a) + ":" + std::to_string(ntohs(f4->sin_port));
        }
        return r;
    }
    // Returns the first datagram on the socket after sending, which is not necessarily the answer
    // to this request if an earlier one is still queued.
    Reply ask(const char *addr, uint16_t p, uint16_t type, const char *text, int ms = 1000) {
        send(addr, p, type, text);
        return next(ms);
    }
};

}  // namespace rdv
