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

// The reader's batch: each frame read into its own slot, its message built in
// place there. Only the one reader thread uses them.
uint8_t g_slots[P2P_FRAME_BATCH_MAX][READER_BUF];
}

int forward_frame(uint8_t *buf, int n) {
    int link = g_tunnel.link_id;
    if (link <= 0) return 0;
    // Larger frames do not fit one datagram frame; the engine would refuse them.
    if (n <= 0 || n > TUN_FRAME_MAX) return 0;
    int len = tun_message_build(buf, TUN_FRAME, n);
    return p2p_send_frame(link, buf, len);
}

int forward_frames(uint8_t *const *bufs, const int *ns, int count) {
    int link = g_tunnel.link_id;
    if (link <= 0 || !bufs || !ns || count <= 0) return 0;
    if (count > P2P_FRAME_BATCH_MAX) count = P2P_FRAME_BATCH_MAX;
    const uint8_t *msgs[P2P_FRAME_BATCH_MAX];
    int lens[P2P_FRAME_BATCH_MAX];
    int k = 0;
    for (int i = 0; i < count; i++) {
        if (ns[i] <= 0 || ns[i] > TUN_FRAME_MAX) continue;  // as in forward_frame
        lens[k] = tun_message_build(bufs[i], TUN_FRAME, ns[i]);
        msgs[k++] = bufs[i];
    }
    return k > 0 ? p2p_send_frames(link, msgs, lens, k) : 0;
}

void *tap_reader_thread(void *) {
    uint8_t *bufs[P2P_FRAME_BATCH_MAX];
    int ns[P2P_FRAME_BATCH_MAX];
    for (int i = 0; i < P2P_FRAME_BATCH_MAX; i++) bufs[i] = g_slots[i];
    while (g_tunnel.running) {
        if (g_tunnel.tap_handle == 0) {
            // Idle 200 ms, looking at `running` every 50 ms so that shutdown is prompt.
            for (int i = 0; i < 4 && g_tunnel.running; i++) wait_us(50000);
            continue;
        }
        int n = tap_read(bufs[0] + TUN_HEADER_LEN, READER_BUF - TUN_HEADER_LEN);
        if (n <= 0) continue;
        // Whatever else is already waiting goes out in the same system call.
        ns[0] = n;
        int count = 1;
        while (count < P2P_FRAME_BATCH_MAX) {
            int m = tap_read_ready(bufs[count] + TUN_HEADER_LEN, READER_BUF - TUN_HEADER_LEN);
            if (m <= 0) break;
            ns[count++] = m;
        }
        forward_frames(bufs, ns, count);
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
