// Runtime services on Linux: CLOCK_REALTIME for the wall clock, clock_nanosleep
// for waits, pthreads for threads, recursive mutexes for locks, BSD sockets.
#include "runtime.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

int64_t now_seconds() { return int64_t(time(nullptr)); }

// Seconds are truncated to 32 bits to fit MicroTime as it travels in headers.
int now_timeval(MicroTime *out) {
    if (!out) return -1;
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    out->seconds = uint32_t(ts.tv_sec);
    out->micros = uint32_t(ts.tv_nsec / 1000);
    return 0;
}

int32_t elapsed_us(MicroTime stamp) {
    MicroTime now;
    now_timeval(&now);
    if (int32_t(stamp.seconds) <= 0 || stamp.seconds > now.seconds) return 0;
    // The microsecond difference wraps in unsigned arithmetic. For a stamp of 100.900000 and now
    // 101.100000, the result is 1000000 + (100000 − 900000) = 200000.
    uint32_t d = (now.seconds - stamp.seconds) * 1000000u + (now.micros - stamp.micros);
    return int32_t(d);
}

void wait_us(uint32_t u) {
    uint32_t ms = u / 1000;
    if (ms == 0) return;
    // A relative high-resolution sleep plays the multimedia timer's role.
    timespec ts{time_t(ms / 1000), long(ms % 1000) * 1000000L};
    // clock_nanosleep returns the error number itself rather than setting errno. On EINTR it has
    // written the remaining time back into ts, so the loop sleeps only what is left.
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
    }
}

void sleep_seconds(int n) {
    if (n > 0) wait_us(uint32_t(n) * 1000000u);
}

// The runtime library's 15-bit linear congruential generator, one state per thread.
static thread_local uint32_t rand_state = 1;

static int next_random() {
    rand_state = rand_state * 214013u + 2531011u;
    return int((rand_state >> 16) & 0x7FFF);
}

void seed_random() {
    MicroTime t;
    now_timeval(&t);
    // Seeding from the microsecond field gives each thread that calls this its own sequence; a
    // thread that never calls it starts from state 1.
    rand_state = t.micros;
}

uint32_t random_range(uint32_t a, uint32_t b) {
    uint32_t low = a < b ? a : b;
    uint32_t high = a < b ? b : a;
    float span = float(high - low);
    float r = float(next_random());
    float x = span * r;
    // r is at most 32767, so the scaled value stays below span. For a = 0 and b = 65535 the
    // largest result is 65533, since 65535 × 32767 / 32768 is about 65533.00003.
    double scaled = double(x) / 32768.0;
    return low + uint32_t(scaled);
}

int text_format(char *buf, size_t capacity, const char *fmt, ...) {
    if (!buf || capacity == 0) return -1;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, capacity, fmt, ap);
    va_end(ap);
    return n;
}

int text_scan(const char *text, const char *fmt, ...) {
    if (!text) return 0;
    va_list ap;
    va_start(ap, fmt);
    int n = vsscanf(text, fmt, ap);
    va_end(ap);
    return n < 0 ? 0 : n;
}

int split_fields(char *text, char **fields, int capacity, char separator) {
    // Null text, empty text or no capacity yields 0 fields, and fields is left untouched.
    if (!text || !*text || capacity <= 0) return 0;
    fields[0] = text;
    int count = 1;
    char *p = text;
    // The last stored field keeps the rest of the text when the capacity runs out.
    while (count < capacity && (p = strchr(p, separator)) != nullptr) {
        *p++ = 0;
        fields[count++] = p;
    }
    return count;
}

int parse_int(const char *text) {
    if (!text || !*text) return 0;
    return int(strtol(text, nullptr, 10));
}

struct ThreadHandle {
    pthread_t thread;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool abandoned = false;  // the joiner gave up; the thread frees the handle
    ThreadFn fn;
    void *arg;
};

static void *thread_trampoline(void *p) {
    auto *h = static_cast<ThreadHandle *>(p);
    // After fn returns, done and abandoned are checked under the same mutex that thread_join uses.
    // So exactly one side frees the handle: the joiner if it saw done, or this thread if the
    // joiner had already given up.
    h->fn(h->arg);
    std::unique_lock<std::mutex> lk(h->m);
    h->done = true;
    h->cv.notify_all();
    if (h->abandoned) {
        lk.unlock();
        delete h;
    }
    return nullptr;
}

ThreadHandle *thread_start(ThreadHandle **out, ThreadFn fn, void *arg) {
    // Plain new throws std::bad_alloc on failure. A failed pthread_create frees the handle and
    // reports nullptr through both out and the return value.
    auto *h = new ThreadHandle;
    h->fn = fn;
    h->arg = arg;
    if (pthread_create(&h->thread, nullptr, thread_trampoline, h) != 0) {
        delete h;
        h = nullptr;
    }
    if (out) *out = h;
    return h;
}

int thread_join(ThreadHandle *&handle) {
    ThreadHandle *h = handle;
    // The caller's pointer is cleared first, so the caller never keeps a handle that a detached
    // thread may free later.
    handle = nullptr;
    if (!h) return 0;
    std::unique_lock<std::mutex> lk(h->m);
    if (h->cv.wait_for(lk, std::chrono::milliseconds(2000), [h] { return h->done; })) {
        lk.unlock();
        pthread_join(h->thread, nullptr);
        delete h;
    } else {
        // Set under h->m, so the trampoline either sees it after fn returns or has already set
        // done.
        h->abandoned = true;
        pthread_detach(h->thread);
    }
    return 0;
}

// The recursive_mutex needs no setup or teardown, so init and free only report success.
int lock_init(Lock &) { return 0; }
int lock_free(Lock &) { return 0; }
int lock_enter(Lock &lock) {
    lock.m.lock();
    return 0;
}
int lock_leave(Lock &lock) {
    lock.m.unlock();
    return 0;
}

int udp_open4(uint16_t port) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s <= 0) {
        // A socket that lands on fd 0 is closed and reported as none, because 0 means "no socket"
        // to every caller.
        if (s == 0) close(s);
        return 0;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return 0;
    }
    return s;
}

int udp_open6(uint16_t port) {
    int s = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s <= 0) {
        if (s == 0) close(s);
        return -1;
    }
    int one = 1;
    // A failed IPV6_V6ONLY gets its own code (-2), distinct from a failed socket (-1) and a failed
    // bind (0).
    if (setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
        close(s);
        return -2;
    }
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_any;
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return 0;
    }
    return s;
}

void udp_close(int *sock) {
    if (!sock) return;
    // Resetting to 0 makes a second close of the same variable do nothing.
    if (*sock > 0) close(*sock);
    *sock = 0;
}

int set_nonblocking(int sock) {
    int fl = fcntl(sock, F_GETFL, 0);
    if (fl < 0) return -1;
    // The existing flags are kept, and only O_NONBLOCK is added.
    return fcntl(sock, F_SETFL, fl | O_NONBLOCK) < 0 ? -1 : 0;
}

int udp_send(int sock, const void *data, int len, const sockaddr *to, socklen_t to_len) {
    if (sock <= 0 || !data || len < 0) return -1;
    // MSG_NOSIGNAL keeps a send error from raising SIGPIPE.
    ssize_t n = sendto(sock, data, size_t(len), MSG_NOSIGNAL, to, to_len);
    return n < 0 ? -1 : int(n);
}

void runtime_reserve_std_fds() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            // open returns the lowest free descriptor, so it fills the closed one. A result above
            // 2 means the slot was not filled, and that descriptor is closed again.
            int n = open("/dev/null", O_RDWR);
            if (n > 2) close(n);
        }
    }
}
