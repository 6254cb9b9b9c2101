// Frame forwarding between the TAP device and the gateway link: the reader
// thread (host to gateway) and the engine's frame callback (gateway to host).
// Frames are scrambled and unscrambled in place, never copied.
#include "messages.h"
#include "state.h"
#include "tap.h"
#include "wire.h"

namespace {
// Header room plus 2040 frame bytes; 2040 is a multiple of 8, so the padded
// payload always fits.
constexpr int READER_BUF = 2048;
}

int forward_frame(uint8_t *buf, int n) {
    int link = g_tunnel.link_id;
    if (link <= 0) return 0;
    // Larger frames do not fit one datagram frame; the engine would refuse them.
    if (n <= 0 || n > TUN_FRAME_MAX) return 0;
    int len = tun_message_build(buf, TUN_FRAME, n);
    return p2p_send_frame(link, buf, len);
}

void *tap_reader_thread(void *) {
    uint8_t buf[READER_BUF];
    while (g_tunnel.running) {
        if (g_tunnel.tap_handle == 0) {
            // Idle 200 ms, looking at `running` every 50 ms so that shutdown is prompt.
            for (int i = 0; i < 4 && g_tunnel.running; i++) wait_us(50000);
            continue;
        }
        int n = tap_read(buf + TUN_HEADER_LEN, READER_BUF - TUN_HEADER_LEN);
        if (n > 0) forward_frame(buf, n);
    }
    return nullptr;
}

int frame_receiver(int, uint8_t *msg, int n) {
    TunnelHeader h;
    int plain = tun_message_read(msg, n, &h);
    if (plain <= 0 || h.type != TUN_FRAME) return 0;
    if (g_tunnel.tap_handle == 0) return 0;
    tap_write(msg + TUN_HEADER_LEN, plain);
    return 0;
}
