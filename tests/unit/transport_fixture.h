// Test helpers of the transport tests: a loopback UDP endpoint that captures
// what a queue sends, a hand-built link, and frame builders.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "engine.h"
#include "wire.h"

// A socket bound to 127.0.0.1 on a free port.
struct UdpEnd {
    // fd 0 means no socket; the destructor closes only positive descriptors.
    int fd = 0;
    sockaddr_in addr{};

    UdpEnd() {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Port stays 0 so bind picks a free one; getsockname then reads it back, making addr
        // usable as a destination.
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    }
    ~UdpEnd() {
        if (fd > 0) close(fd);
    }
    UdpEnd(const UdpEnd &) = delete;
    UdpEnd &operator=(const UdpEnd &) = delete;

    const sockaddr *sa() const { return reinterpret_cast<const sockaddr *>(&addr); }
    socklen_t sa_len() const { return sizeof addr; }

    // One datagram, or an empty vector after `timeout_ms`.
    std::vector<uint8_t> recv(int timeout_ms = 200, sockaddr_in *from = nullptr) {
        pollfd p{fd, POLLIN, 0};
        // A timeout or poll error gives an empty vector, as does a zero-length datagram.
        if (poll(&p, 1, timeout_ms) <= 0) return {};
        // 2048 bytes holds the largest frames in these tests: 16 + 1400 data and 8 + 1492
        // datagram.
        uint8_t buf[2048];
        sockaddr_in src{};
        socklen_t sl = sizeof src;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&src), &sl);
        if (n <= 0) return {};
        if (from) *from = src;
        return std::vector<uint8_t>(buf, buf + n);
    }
    // Everything that arrives within `timeout_ms` of the last datagram.
    std::vector<std::vector<uint8_t>> drain(int timeout_ms = 50) {
        std::vector<std::vector<uint8_t>> all;
        // Stops at the first empty receive, so a quiet gap of timeout_ms ends the drain.
        for (auto d = recv(timeout_ms); !d.empty(); d = recv(timeout_ms)) all.push_back(d);
        return all;
    }
};

// A link with both queues whose path leads to `peer`, its frames leaving
// through `own` (so answers can be captured there too).
struct TestLink {
    PeerLink *link;

    // The link borrows own.fd while UdpEnd keeps ownership, so own must outlive the TestLink;
    // declaring the UdpEnds first gives that order.
    TestLink(const UdpEnd &own, const UdpEnd &peer, int state = LINK_UP, uint32_t id = 7) {
        link = new PeerLink();
        link->id = id;
        link->state = state;
        link->sock4 = own.fd;
        link->sendq = sendq_create(0);
        link->recvq = recvq_create(0);
        link_set_path(link, peer.sa(), peer.sa_len(), 0);
    }
    // Queues are freed before the link that holds them.
    ~TestLink() {
        sendq_free(link->sendq);
        recvq_free(link->recvq);
        delete link;
    }
    TestLink(const TestLink &) = delete;
    TestLink &operator=(const TestLink &) = delete;
    // Lets tests write link->sendq as if holding the PeerLink.
    PeerLink *operator->() const { return link; }
};

inline std::vector<uint8_t> data_frame(uint32_t seq, const std::vector<uint8_t> &payload, uint8_t final_flag = 0,
                                       uint8_t interval = 20, uint8_t tag = 0) {
    // Layout: 8-byte header (type, payload length, CRC16 of the payload), sequence at 8, final
    // flag at 12, interval at 14, tag at 15, payload from 16; byte 13 stays zero.
    std::vector<uint8_t> f(16 + payload.size());
    frame_header_write(f.data(), FRAME_DATA, uint16_t(payload.size()), crc16(payload.data(), payload.size()));
    put_u32(f.data() + 8, seq);
    f[12] = final_flag;
    f[14] = interval;
    f[15] = tag;
    if (!payload.empty()) memcpy(f.data() + 16, payload.data(), payload.size());
    return f;
}

inline std::vector<uint8_t> ack_frame(uint16_t free_slots, uint32_t acked, uint32_t echo,
                                      const std::vector<uint32_t> &missing = {}) {
    // Built by hand with no CRC: free slots at 4, missing count at 6, acked at 8, echo at 12,
    // bytes 16 to 19 zero, then one 4-byte sequence per missing entry from 20.
    std::vector<uint8_t> f(20 + 4 * missing.size(), 0);
    f[0] = FRAME_MAGIC;
    f[1] = 1;
    put_u16(f.data() + 2, FRAME_ACK);
    put_u16(f.data() + 4, free_slots);
    put_u16(f.data() + 6, uint16_t(missing.size()));
    put_u32(f.data() + 8, acked);
    put_u32(f.data() + 12, echo);
    for (size_t i = 0; i < missing.size(); ++i) put_u32(f.data() + 20 + 4 * i, missing[i]);
    return f;
}

inline std::vector<uint8_t> payload_of(size_t n, uint8_t seed = 1) {
    std::vector<uint8_t> p(n);
    // Bytes wrap modulo 256; different seeds give different contents.
    for (size_t i = 0; i < n; ++i) p[i] = uint8_t(seed + i * 7);
    return p;
}

// A stamp `us` microseconds before now.
inline MicroTime stamp_ago(uint64_t us) {
    MicroTime t;
    now_timeval(&t);
    // Working in 64-bit microseconds avoids a borrow; e.g. now {100, 200000} minus 301000 gives
    // 99899000, i.e. {99, 899000}.
    uint64_t total = uint64_t(t.seconds) * 1000000u + t.micros - us;
    return MicroTime{uint32_t(total / 1000000u), uint32_t(total % 1000000u)};
}

inline std::vector<uint32_t> list_seqs(const SlotList &l) {
    std::vector<uint32_t> v;
    // Walks head to tail through next, giving the list order.
    for (Slot *s = l.head; s; s = s->next) v.push_back(slot_seq(s));
    return v;
}
