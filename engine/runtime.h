// Runtime services of the engine and tunnel: clocks, waits, the per-thread
// pseudo-random generator, bounded text helpers, threads, re-entrant locks and
// the UDP socket primitives. Nothing here logs; only the generator keeps state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <pthread.h>
#include <sys/socket.h>

// Wall-clock stamp as it travels in packet headers; seconds == 0 means never set.
// Aligned as one 64-bit word so that std::atomic<MicroTime> is lock-free with
// every compiler (clang otherwise calls out to libatomic).
struct alignas(8) MicroTime {
    uint32_t seconds;
    uint32_t micros;
};

int64_t now_seconds();
int now_timeval(MicroTime *out);
// Microseconds from the stamp to now, modulo 2^32 read as signed; 0 for an
// unset stamp or one later than now's second.
int32_t elapsed_us(MicroTime stamp);
// Blocks for u / 1000 whole milliseconds (so wait_us(999) returns at once).
void wait_us(uint32_t u);
void sleep_seconds(int n);

void seed_random();
// A value from min(a, b) up to but not including max(a, b); the bound itself when equal.
uint32_t random_range(uint32_t a, uint32_t b);

// Bounded print: at most capacity - 1 characters and a zero. Returns the
// length the whole text has, or -1 on a formatting error.
int text_format(char *buf, size_t capacity, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// Bounded copy: text_format "%s" under another name, for readability.
inline int text_copy(char *dst, size_t capacity, const char *src) { return text_format(dst, capacity, "%s", src ? src : ""); }
// Standard scan; every %s and %[ the engine uses carries a width.
int text_scan(const char *text, const char *fmt, ...) __attribute__((format(scanf, 2, 3)));
// Splits text in place at every separator. Fields beyond the capacity are not
// stored: the last stored field then holds the rest of the text, separators
// included. Returns the number of fields stored (at most capacity).
int split_fields(char *text, char **fields, int capacity, char separator);
// Leading decimal number (optional sign); 0 for null, empty or no digits.
int parse_int(const char *text);

// Threads. thread_join waits at most 2000 ms, then lets a still running thread go.
struct ThreadHandle;
using ThreadFn = void *(*)(void *);
ThreadHandle *thread_start(ThreadHandle **out, ThreadFn fn, void *arg);
int thread_join(ThreadHandle *&handle);

// Re-entrant lock.
struct Lock {
    std::recursive_mutex m;
};
int lock_init(Lock &lock);
int lock_free(Lock &lock);
int lock_enter(Lock &lock);
int lock_leave(Lock &lock);

// UDP sockets. A positive value is an open socket, 0 none. Programs keep fds
// 0-2 open (runtime_reserve_std_fds) so that no socket is ever fd 0.
int udp_open4(uint16_t port);
// -1 no socket, -2 IPV6_V6ONLY refused, 0 bind failed, else the socket.
int udp_open6(uint16_t port);
void udp_close(int *sock);
int set_nonblocking(int sock);
int udp_send(int sock, const void *data, int len, const sockaddr *to, socklen_t to_len);
// Makes sure fds 0, 1 and 2 are open (on /dev/null when they were closed).
void runtime_reserve_std_fds();
