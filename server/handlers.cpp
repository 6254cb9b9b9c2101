// One handler per message an engine sends to the service. Every datagram is
// hostile: it passes the control-packet check, its text must end inside the
// payload, and each field is checked before anything changes; anything else
// is dropped and counted.
#include <cstring>

#include "runtime.h"
#include "service.h"
#include "wire.h"

namespace {
struct HandlerConfig {
    char server_list[1480];
    char probe_address[16];
    int keepalive_interval;
    int link_quota;
    char keepalive_accepted[32];  // the two keep-alive answers never change
    char keepalive_refused[32];
};
HandlerConfig hc;

void refuse_keepalive(const Local &via, const Peer &from) {
    out_control(via, from, MSG_KEEPALIVE_REPLY, hc.keepalive_refused);
    g_counters.refused++;
}

void on_register(const Local &via, const Peer &from, const char *name) {
    g_counters.registers++;
    if (!name_valid(name)) {
        g_counters.malformed++;
        return;
    }
    char ep[80], text[64];
    peer_text(from, ep, sizeof ep);
    int i = registry_find(name);
    // A live holder on another host keeps the name. From the same public
    // address it is the same box that restarted (new port, same NAT), and it
    // takes the name over at once instead of waiting for the old one to expire.
    if (i >= 0 && !peer_equal(registry_at(i)->endpoint, from) && !peer_same_host(registry_at(i)->endpoint, from)) {
        // The engine may try again after one keep-alive interval, by when a
        // restarted holder may have expired.
        char holder[80];
        peer_text(registry_at(i)->endpoint, holder, sizeof holder);
        text_format(text, sizeof text, "0|%d|%d|0-0|0|0|0", hc.link_quota, hc.keepalive_interval);
        out_control(via, from, MSG_REGISTER_REPLY, text);
        g_counters.refused++;
        log_line(LOG_INFO, "register %s from %s refused: held by %s", name, ep, holder);
        return;
    }
    bool fresh = i < 0 || registry_at(i)->kind != KIND_NAMED;
    int k = registry_put(name, KIND_NAMED, from, via);
    if (k < 0) {
        text_format(text, sizeof text, "0|%d|%d|0-0|0|0|0", hc.link_quota, hc.keepalive_interval);
        out_control(via, from, MSG_REGISTER_REPLY, text);
        g_counters.refused++;
        log_line(LOG_WARN, "register %s from %s refused: registry full", name, ep);
        return;
    }
    text_format(text, sizeof text, "1|%d|%d|0-0|0|0|0", hc.link_quota, REREGISTER_SECONDS);
    out_control(via, from, MSG_REGISTER_REPLY, text);
    log_line(fresh ? LOG_INFO : LOG_DEBUG, "registered %s at %s", name, ep);
}

// name|version|nat type|2|0|client-only flag
void on_keepalive(const Local &via, const Peer &from, char *text) {
    g_counters.keepalives++;
    char *f[8];
    int n = split_fields(text, f, 8, '|');
    if (n < 6 || !name_valid(f[0]) || (strcmp(f[5], "0") != 0 && strcmp(f[5], "1") != 0)) {
        g_counters.malformed++;
        return;
    }
    bool client_only = f[5][0] == '1';
    int i = registry_find(f[0]);
    if (i >= 0 && !peer_equal(registry_at(i)->endpoint, from)) {
        refuse_keepalive(via, from);
        if (log_enabled(LOG_INFO)) {
            char ep[80];
            peer_text(from, ep, sizeof ep);
            log_line(LOG_INFO, "keep-alive %s from %s refused: name held by another endpoint", f[0], ep);
        }
        return;
    }
    if (!client_only && (i < 0 || registry_at(i)->kind != KIND_NAMED)) {
        // A named engine that is not registered (expired, or the service
        // restarted): the refusal makes it start over and register again.
        refuse_keepalive(via, from);
        if (log_enabled(LOG_INFO)) {
            char ep[80];
            peer_text(from, ep, sizeof ep);
            log_line(LOG_INFO, "keep-alive %s from %s refused: not registered", f[0], ep);
        }
        return;
    }
    if (i < 0) {
        i = registry_put(f[0], KIND_CLIENT, from, via);
        if (i < 0) {
            refuse_keepalive(via, from);
            log_line(LOG_WARN, "keep-alive %s refused: registry full", f[0]);
            return;
        }
        if (log_enabled(LOG_INFO)) {
            char ep[80];
            peer_text(from, ep, sizeof ep);
            log_line(LOG_INFO, "client %s at %s", f[0], ep);
        }
    } else {
        registry_touch(i);
    }
    Registration *r = registry_at(i);
    r->version = parse_int(f[1]);
    r->nat_type = parse_int(f[2]);
    out_control(via, from, MSG_KEEPALIVE_REPLY, hc.keepalive_accepted);
    if (log_enabled(LOG_DEBUG)) {
        char ep[80];
        peer_text(from, ep, sizeof ep);
        log_line(LOG_DEBUG, "keep-alive %s flag=%s nat=%s from %s", f[0], f[5], f[2], ep);
    }
}

// probe host|8888|probe socket number
void on_nat_probe(const Peer &from, char *text) {
    g_counters.nat_probes++;
    char *f[4];
    int n = split_fields(text, f, 4, '|');
    if (n < 3 || parse_int(f[1]) != NAT_PROBE_PORT) {
        g_counters.malformed++;
        return;
    }
    // Only the probe address of this service, and only over IPv4, where the
    // probe role lives; the test packet goes to where the request came from.
    if (!hc.probe_address[0] || strcmp(f[0], hc.probe_address) != 0 || from.sa.sa_family != AF_INET) {
        g_counters.unexpected++;
        return;
    }
    char ep[80];
    peer_text(from, ep, sizeof ep);
    out_probe(from, MSG_NAT_PROBE_REPLY, ep);
}
}  // namespace

bool name_valid(const char *name) {
    size_t n = 0;
    for (; name[n]; ++n)
        if (n >= size_t(NAME_MAX_LEN) || static_cast<unsigned char>(name[n]) < 0x21 ||
            static_cast<unsigned char>(name[n]) > 0x7e)
            return false;
    return n > 0;
}

void handlers_init(const ServiceConfig &cfg) {
    text_copy(hc.server_list, sizeof hc.server_list, cfg.server_list);
    text_copy(hc.probe_address, sizeof hc.probe_address, cfg.probe_address);
    hc.keepalive_interval = cfg.keepalive_interval;
    hc.link_quota = cfg.link_quota;
    text_format(hc.keepalive_accepted, sizeof hc.keepalive_accepted, "1|%d|0", cfg.keepalive_interval);
    text_format(hc.keepalive_refused, sizeof hc.keepalive_refused, "0|%d|0", cfg.keepalive_interval);
}

void handle_datagram(const Local &via, const Peer &from, uint8_t *data, int len) {
    if (len < SIGNAL_HEADER_LEN || data[0] != SIGNAL_MAGIC) {
        g_counters.malformed++;
        return;
    }
    ControlPacket pkt;
    if (control_receive(data, len, &pkt) != 0 || (pkt.header.payload_len > 0 && pkt.text_len == pkt.header.payload_len)) {
        // Bad length, or a text that does not end inside its payload.
        g_counters.malformed++;
        return;
    }
    switch (pkt.header.type) {
    case MSG_SERVER_LIST_REQUEST:
        g_counters.server_lists++;
        out_control(via, from, MSG_SERVER_LIST, hc.server_list);
        break;
    case MSG_PROBE: {
        g_counters.probes++;
        char ep[80];
        peer_text(from, ep, sizeof ep);
        out_control(via, from, MSG_PROBE_REPLY, ep);
        log_line(LOG_DEBUG, "probe from %s", ep);
        break;
    }
    case MSG_NAT_PROBE:
        on_nat_probe(from, pkt.text);
        break;
    case MSG_REGISTER:
        on_register(via, from, pkt.text);
        break;
    case MSG_KEEPALIVE:
        on_keepalive(via, from, pkt.text);
        break;
    case MSG_LINK_REQUEST: {
        char *f[12];
        int n = split_fields(pkt.text, f, 12, '|');
        pairing_request(via, from, f, n);
        break;
    }
    default:
        g_counters.unexpected++;
        break;
    }
}
