// control_receive, the check every control-packet receiver makes, on raw
// datagrams. Round trip: a text that passes is sent again through
// signal_send and must read back equal (cut at 1479 characters, as the
// sender cuts), with the same type.
#include "fuzz_common.h"

namespace {
int tx = -1, rx = -1;
sockaddr_in rx_addr;

void check(bool ok, const char *what) {
    if (ok) return;
    fprintf(stderr, "control: %s\n", what);
    abort();
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_require_isolated_network();
    tx = fuzz_loopback_socket(nullptr);
    rx = fuzz_loopback_socket(&rx_addr);
    if (tx < 0 || rx < 0) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    // Exactly the bytes that arrived, so a read or write past them is caught.
    uint8_t *buf = static_cast<uint8_t *>(malloc(size ? size : 1));
    if (size) memcpy(buf, data, size);
    ControlPacket pkt;
    int r = control_receive(buf, int(size), &pkt);
    free(buf);
    if (r != 0) return 0;

    check(int(size) == SIGNAL_HEADER_LEN + pkt.header.payload_len, "accepted a length that disagrees");
    check(pkt.text_len >= 0 && pkt.text_len <= pkt.header.payload_len, "text longer than its payload");
    check(strlen(pkt.text) == size_t(pkt.text_len), "text length disagrees with its zero");

    fuzz_drain(rx, [](const uint8_t *, int) {});
    int sent = signal_send(tx, reinterpret_cast<const sockaddr *>(&rx_addr), sizeof rx_addr, pkt.header.type, pkt.text);
    check(sent > 0, "signal_send failed on loopback");
    uint8_t back[DATAGRAM_MAX + 100];
    ssize_t n = recv(rx, back, sizeof back, MSG_DONTWAIT);
    check(n == sent, "sent packet did not arrive whole");
    uint8_t *exact = static_cast<uint8_t *>(malloc(size_t(n)));
    memcpy(exact, back, size_t(n));
    ControlPacket again;
    r = control_receive(exact, int(n), &again);
    free(exact);
    check(r == 0, "a packet of signal_send fails the receive check");
    check(again.header.type == pkt.header.type, "type changed on the way");
    int want = pkt.text_len < SIGNAL_MAX_TEXT ? pkt.text_len : SIGNAL_MAX_TEXT;
    check(again.text_len == want && memcmp(again.text, pkt.text, size_t(want)) == 0, "text changed on the way");
    check(again.header.payload_len % 8 == 0, "sent payload not a multiple of 8");
    return 0;
}
