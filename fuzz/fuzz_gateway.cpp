// The gateway's public parsers and tables, each on the same input:
//  - pool_parse on the first line, with its round trip (the parsed range
//    written as "first-last" parses to the same pool), then pool_assign for
//    names from the other lines: addresses stay inside the pool, distinct
//    and stable per user;
//  - users_load on the whole input as a users file, with its round trip
//    (the entries written back as lines load to the same entries);
//  - the learning switch, the input read as 8-byte operations (learn,
//    look up, forget a port, let time pass) on random MACs, against a plain
//    map: a lookup may forget (the table is a cache) but never give a wrong
//    or aged port.
#include <sys/mman.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "pool.h"
#include "switch.h"
#include "users.h"

namespace {
int users_fd = -1;
char users_path[64];

void check(bool ok, const char *what) {
    if (ok) return;
    fprintf(stderr, "gateway: %s\n", what);
    abort();
}

std::vector<std::string> lines_of(const uint8_t *d, size_t n) {
    std::vector<std::string> out;
    std::string cur;
    for (size_t i = 0; i < n; ++i) {
        if (d[i] == '\n') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += char(d[i]);
        }
    }
    out.push_back(cur);
    return out;
}

std::string v4_text(uint32_t host_order) {
    in_addr a{htonl(host_order)};
    char t[16];
    inet_ntop(AF_INET, &a, t, sizeof t);
    return t;
}

void pool(const std::vector<std::string> &lines) {
    AddressPool p;
    std::string first = lines[0].substr(0, 200);
    if (pool_parse(first.c_str(), &p) != 0) return;
    check(p.count >= 1 && p.count <= 65535 && p.owner.size() == p.count, "pool size out of range");
    check(uint64_t(p.first) + p.count - 1 <= 0xffffffffu, "pool runs past the last address");
    AddressPool again;
    std::string text = v4_text(p.first) + "-" + v4_text(p.first + p.count - 1);
    check(pool_parse(text.c_str(), &again) == 0 && again.first == p.first && again.count == p.count,
          "written pool parses differently");

    for (size_t i = 1; i < lines.size() && i < 64; ++i) {
        const std::string &user = lines[i];
        // Only listed users get addresses, and the users file holds no empty name.
        if (user.empty()) continue;
        // Users whose name starts with an odd byte count as connected.
        auto active = [](const std::string &u) { return !u.empty() && (u[0] & 1); };
        uint32_t a = pool_assign(&p, user, active);
        if (a == 0) continue;
        check(a >= p.first && a - p.first < p.count, "address outside the pool");
        check(pool_assign(&p, user, active) == a, "the same user got another address");
    }
    std::set<uint32_t> seen;
    for (const auto &[user, a] : p.by_user) {
        check(seen.insert(a).second, "one address given to two users");
        check(p.owner[a - p.first] == user, "address owner disagrees with the assignment");
    }
}

void users(const uint8_t *d, size_t n) {
    if (ftruncate(users_fd, 0) != 0 || pwrite(users_fd, d, n, 0) != ssize_t(n)) abort();
    std::vector<UserEntry> got;
    int count = users_load(users_path, &got);
    check(count == int(got.size()), "user count disagrees with the entries");
    std::string text;
    for (const auto &u : got) {
        check(!u.name.empty() && u.name.find(':') == std::string::npos && u.name.find('\n') == std::string::npos &&
                  u.name[0] != '#',
              "user name that the file cannot hold");
        text += u.name + ":" + u.hash + "\r\n";
    }
    if (ftruncate(users_fd, 0) != 0 || pwrite(users_fd, text.data(), text.size(), 0) != ssize_t(text.size())) abort();
    std::vector<UserEntry> again;
    check(users_load(users_path, &again) == count, "written users load to another count");
    for (int i = 0; i < count; ++i)
        check(again[size_t(i)].name == got[size_t(i)].name && again[size_t(i)].hash == got[size_t(i)].hash,
              "written users load differently");
}

void learning_switch(const uint8_t *d, size_t n) {
    static LearningSwitch sw;
    for (auto &e : sw.entries) e = SwitchEntry{};
    struct Seen {
        int port;
        int64_t at;
    };
    std::map<uint64_t, Seen> model;
    int64_t now = 1000;
    for (size_t off = 0; off + 8 <= n && off < 8 * 4096; off += 8) {
        const uint8_t *op = d + off;
        int port = op[1];
        const uint8_t *mac = op + 2;
        uint64_t key = mac_key(mac);
        switch (op[0] & 3) {
        case 0:
            switch_learn(&sw, mac, port, now);
            if (key != 0 && !mac_is_group(mac)) model[key] = Seen{port, now};
            break;
        case 1: {
            int got = switch_lookup(&sw, mac, now);
            auto it = model.find(key);
            bool fresh = it != model.end() && now - it->second.at <= SWITCH_AGE_SECONDS;
            if (got != SWITCH_UNKNOWN) check(fresh && got == it->second.port, "lookup gave a wrong or aged port");
            if (mac_is_group(mac)) check(got == SWITCH_UNKNOWN, "a group address has a port");
            break;
        }
        case 2:
            switch_forget_port(&sw, port);
            for (auto it = model.begin(); it != model.end();)
                it = it->second.port == port ? model.erase(it) : std::next(it);
            break;
        default:
            now += int64_t(port) * 4;
            break;
        }
    }
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_require_isolated_network();
    users_fd = memfd_create("users", MFD_CLOEXEC);
    if (users_fd < 0) abort();
    snprintf(users_path, sizeof users_path, "/proc/self/fd/%d", users_fd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536) return 0;
    pool(lines_of(data, size));
    users(data, size);
    learning_switch(data, size);
    return 0;
}
