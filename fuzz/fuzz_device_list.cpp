// The client's saved-gateway list as stored in the settings (UTF-16LE
// "sn|user|password|name" lines): load_bytes on any bytes, with its round
// trip: the stored form of what was read reads back to the same entries (up
// to where the stored text reaches its size limit).
#include <cstdio>
#include <cstdlib>

#include "device_list.h"

namespace {
void check(bool ok, const char *what) {
    if (ok) return;
    fprintf(stderr, "device list: %s\n", what);
    abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 2 * DEVICE_TEXT_MAX + 16) return 0;
    static DeviceList list, again;
    int n = list.load_bytes(QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)));
    check(n >= 0 && n <= DEVICE_SLOTS && n == list.count(), "count out of range");
    for (int i = 0; i < n; ++i) {
        const DeviceEntry &e = list.entries[size_t(i)];
        check(!e.sn.isEmpty() && !e.user.isEmpty() && !e.password.isEmpty(), "entry without its three fields");
        check(e.sn.size() <= DeviceEntry::FIELD_LEN && e.user.size() <= DeviceEntry::FIELD_LEN &&
                  e.password.size() <= DeviceEntry::FIELD_LEN && e.name.size() <= DeviceEntry::NAME_LEN,
              "field longer than its bound");
    }
    QByteArray stored = list.stored_bytes();
    check(stored.size() < 2 * DEVICE_TEXT_MAX + 2, "stored text past its limit");
    int k = again.load_bytes(stored);
    check(k <= n, "stored form holds more entries than were read");
    for (int i = 0; i < k; ++i) {
        const DeviceEntry &a = list.entries[size_t(i)], &b = again.entries[size_t(i)];
        check(a.sn == b.sn && a.user == b.user && a.password == b.password && a.name == b.name,
              "stored entry reads back differently");
    }
    if (k < n) {
        // Only the size limit may leave entries out.
        qsizetype units = 0;
        for (int i = 0; i <= k; ++i) {
            const DeviceEntry &e = list.entries[size_t(i)];
            units += e.sn.size() + e.user.size() + e.password.size() + e.name.size() + 4;
        }
        check(units >= DEVICE_TEXT_MAX, "stored form left out an entry that fits");
    }
    return 0;
}
