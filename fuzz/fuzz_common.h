// Pieces shared by the fuzz targets: the refusal to run anywhere but in a
// network namespace of its own, loopback sockets, and the record format most
// targets read their input in.
//
// Record format (one input holds records until it runs out):
//   byte 0     flags: bit 0 raw datagram, else a control packet built from
//              the body; bits 1-2 send time (now, never set, 10 s ahead,
//              100 ms ago); bit 3 with an empty body: header only; bits 4-7
//              left to the target (which socket, which sender)
//   bytes 1-2  message type (big-endian), used when the packet is built
//   bytes 3-4  body length (big-endian), cut to what is left
//   body       the raw datagram, or the plain text of the payload
// A built packet carries the body with a terminating zero, padded and
// scrambled under its own header as a sender does, so the fuzzer reaches the
// handlers' text fields without having to see through the scrambler.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "wire.h"

// Handlers send to addresses taken from their input and resolve names they
// read; inside a fresh namespace with only lo nothing can leave the machine.
inline void fuzz_require_isolated_network() {
    struct if_nameindex *ifs = if_nameindex();
    bool only_lo = ifs != nullptr;
    for (struct if_nameindex *i = ifs; i && i->if_index; ++i)
        if (strcmp(i->if_name, "lo") != 0) only_lo = false;
    if (ifs) if_freenameindex(ifs);
    if (!only_lo) {
        fprintf(stderr, "refusing to run: this network namespace has interfaces other than lo; "
                        "run through `make fuzz-ci` (unshare --net)\n");
        _exit(2);
    }
}

// A non-blocking UDP socket bound to 127.0.0.1 on a free port; -1 on failure.
inline int fuzz_loopback_socket(sockaddr_in *addr) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    if (addr) *addr = a;
    return fd;
}

inline sockaddr_in fuzz_v4(const char *text, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, text, &a.sin_addr);
    return a;
}

inline sockaddr_in6 fuzz_v6(const char *text, uint16_t port) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    inet_pton(AF_INET6, text, &a.sin6_addr);
    return a;
}

// Calls `each(datagram, len)` for every datagram waiting on fd, then returns how many.
template <class Each> int fuzz_drain(int fd, Each each) {
    int n = 0;
    uint8_t buf[2048];
    for (int i = 0; i < 4096; ++i) {
        ssize_t r = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r < 0) break;
        each(buf, int(r));
        ++n;
    }
    return n;
}

struct FuzzRecord {
    uint8_t flags;
    uint16_t type;
    const uint8_t *body;
    int body_len;
};

// The next record of the input, or false at its end.
inline bool fuzz_next_record(const uint8_t *&data, size_t &size, FuzzRecord *r) {
    if (size < 5) return false;
    r->flags = data[0];
    r->type = get_u16(data + 1);
    size_t len = get_u16(data + 3);
    data += 5;
    size -= 5;
    if (len > size) len = size;
    r->body = data;
    r->body_len = int(len);
    data += len;
    size -= len;
    return true;
}

inline MicroTime fuzz_send_time(uint8_t flags) {
    MicroTime now;
    now_timeval(&now);
    switch ((flags >> 1) & 3) {
    case 1: return MicroTime{0, 0};
    case 2: return MicroTime{now.seconds + 10, now.micros};
    case 3: return now.micros >= 100000 ? MicroTime{now.seconds, now.micros - 100000}
                                        : MicroTime{now.seconds - 1, now.micros + 900000};
    default: return now;
    }
}

// The datagram of a record in out (at least DATAGRAM_MAX + 8 bytes); its length.
// Raw records are copied as they are (cut to 1600 bytes); others become a
// control packet of the record's type whose payload is the body, zero
// terminated, padded and scrambled under the header's own key.
inline int fuzz_datagram(const FuzzRecord &r, uint8_t *out, int capacity) {
    if (r.flags & 1) {
        int n = r.body_len < capacity ? r.body_len : capacity;
        if (n > 0) memcpy(out, r.body, size_t(n));
        return n;
    }
    memset(out, 0, size_t(capacity));
    out[0] = SIGNAL_MAGIC;
    out[1] = 1;
    put_u16(out + 2, r.type);
    MicroTime t = fuzz_send_time(r.flags);
    put_u32(out + 4, t.seconds);
    put_u32(out + 8, t.micros);
    static uint32_t seq = 0;
    put_u32(out + 12, ++seq);
    int text = r.body_len;
    if (text > SIGNAL_MAX_TEXT) text = SIGNAL_MAX_TEXT;
    if (SIGNAL_HEADER_LEN + text + 8 > capacity) return 0;
    if (text > 0) memcpy(out + SIGNAL_HEADER_LEN, r.body, size_t(text));
    uint32_t payload = 0;
    if (text > 0 || !(r.flags & 8)) {
        // Bit 3 with an empty body: a header-only packet.
        payload = payload_encode(out + SIGNAL_HEADER_LEN, uint32_t(text + 1), out);
    }
    put_u16(out + 16, uint16_t(payload));
    return SIGNAL_HEADER_LEN + int(payload);
}
