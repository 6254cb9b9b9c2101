// The TAP device: a Linux TAP interface from /dev/net/tun, taken from the
// interfaces <prefix>0, <prefix>1, ... (prefix "pelvo" unless PELVO_TAP or
// tap_set_name_prefix says otherwise). The open device lives in TunnelState.
#pragma once

#include <cstdint>

constexpr int TAP_MAX_INDEX = 16;  // interfaces tried: <prefix>0 .. <prefix>15

// Interface name prefix; a name given here wins over PELVO_TAP. Call before tap_open.
void tap_set_name_prefix(const char *prefix);
const char *tap_name_prefix();

// 0 open (TunnelState's tap_handle, adapter_index, adapter_guid and
// connection_name filled); -1 when none opens, even after loading the module.
int tap_open();
int tap_find_and_open();
int tap_install_driver();
int tap_get_mac(uint8_t mac[6]);
// One frame; 0 when nothing arrived within 100 ms, -1 on failure or when closed.
int tap_read(uint8_t *buf, int capacity);
// One frame only if one is already waiting: 0 when the device is empty, -1 on
// failure or when closed. Never waits.
int tap_read_ready(uint8_t *buf, int capacity);
// Bytes written; 0 or -1 on failure.
int tap_write(const uint8_t *data, int len);
// Carrier on (1) or off (0); on also sets the interface administratively up.
int tap_set_media(int connected);
// Closes the device; returns once no read or write is still using it.
void tap_close();
