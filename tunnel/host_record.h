// The host record: what the tunnel is about to change on the host (default
// routes it drops, host routes it adds, DNS, the TAP interface), written to a
// small file before each change, so that the next start after a crash (kill,
// power cut) can put the host back. A clean restore removes it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

constexpr int RECORD_MAX_DEFAULTS = 8;
constexpr int RECORD_MAX_HOSTS = 4;
constexpr int RECORD_NAME_MAX = 15;        // an interface name, as the kernel allows
constexpr size_t RECORD_MAX_BYTES = 2048;  // the whole record file
constexpr int RECORD_LINE_MAX = 80;
constexpr size_t RECORD_RESOLV_MAX = 65536;  // the resolver file kept next to the record

constexpr int RECORD_DNS_NONE = 0;
constexpr int RECORD_DNS_FILE = 1;
constexpr int RECORD_DNS_RESOLVED = 2;
constexpr int RECORD_DNS_RESOLVCONF = 3;

// Results of record_restore (and vpn_restore_host).
constexpr int RECORD_NOTHING = 0;
constexpr int RECORD_RESTORED = 1;
constexpr int RECORD_NO_ACCESS = -1;   // the record cannot be read (no rights, unsafe directory); left alone
constexpr int RECORD_MALFORMED = -2;   // removed, nothing changed
constexpr int RECORD_INCOMPLETE = -3;  // a step failed; the record stays for another try
constexpr int RECORD_BUSY = -4;        // a running client owns the record

struct RecordedDefault {
    uint32_t gateway;  // network byte order
    int metric;
};

struct RecordedHost {
    uint32_t dest;
    uint32_t gateway;
};

struct HostRecord {
    char tap_name[RECORD_NAME_MAX + 1];
    uint32_t tap_index;
    int dns_way;
    char dns_link[RECORD_NAME_MAX + 1];  // resolved and resolvconf ways
    uint32_t dns_saved_len;              // file way: bytes of the kept resolver file
    uint64_t dns_file_dev, dns_file_ino;  // file way: which file they belong in
    int default_count;
    RecordedDefault defaults[RECORD_MAX_DEFAULTS];
    int host_count;
    RecordedHost hosts[RECORD_MAX_HOSTS];
};

// Record text; out holds at most capacity - 1 bytes. Returns the length, -1 when it does not fit.
int record_format(const HostRecord *r, char *out, size_t capacity);
// Strict parse of a record text of len bytes (not zero-terminated). 0, or -1 when malformed.
int record_parse(const char *text, size_t len, HostRecord *out);

// Takes the record of this network namespace for this process (a lock that
// dies with it). 0 held; RECORD_BUSY another process holds it; RECORD_NO_ACCESS
// no usable directory (then nothing is recorded).
int record_open();
void record_close();

// Notes taken before the change they name. Each rewrites the file atomically;
// 0 written, negative when it could not be (the change goes ahead regardless).
int record_note_tap(const char *name, uint32_t index);
int record_note_dns_file(const char *saved, size_t len, uint64_t dev, uint64_t ino);
int record_note_dns_link(int way, const char *ifname);
// The default-route switch: the default rows it will drop (rows on other
// interfaces than the TAP), and the host routes to server and peer through gateway.
int record_note_switch(const RouteRow *defaults, int count, const char *server, const char *peer,
                       const char *gateway);
// After a clean restore: the host is back, the record goes.
void record_clear();

// Puts the host back from a record left by a run that did not end cleanly.
// Holds the record for the call unless this process holds it already.
int record_restore();

// Interface index by name (if_nametoindex unless a test swaps it).
extern unsigned (*g_record_ifindex)(const char *name);
