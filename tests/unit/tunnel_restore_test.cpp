// The host record against the fake route table and adapter: written before
// each change, played back after a simulated crash until the host is as it
// was, quiet when there is nothing left to undo, and never acted on when it
// is malformed, foreign or owned by a running client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_record.h"
#include "tunnel_fakes.h"
#include "vpn.h"

using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

// Read by fake_ifindex. crash(true) sets it to 0 to mimic a vanished interface, and one
// stale-record case sets it to 9.
unsigned g_tap_index_now = fake::TAP;  // what the fake host answers for "pelvo0"; 0 when gone

// Installed as g_record_ifindex in SetUp, so the record code resolves interface names through this
// lookup. TearDown puts if_nametoindex back.
unsigned fake_ifindex(const char *name) { return std::string(name) == "pelvo0" ? g_tap_index_now : 0; }

std::string read_all(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_all(const std::string &path, const std::string &data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
}

bool exists(const std::string &path) {
    struct stat st;
    // lstat, not stat, so a symbolic link at the path counts as existing even though it is not
    // followed.
    return lstat(path.c_str(), &st) == 0;
}

// Only the changes: reads are not logged, so an empty log means nothing was touched.
std::vector<std::string> changes() { return fake::log_take(); }

class Restore : public ::testing::Test {
protected:
    // Each test gets a fresh temporary directory, exported through PELVO_STATE_DIR. The record
    // path is that directory plus "host-" and the inode number of the current network namespace,
    // the path the expectations below read and write.
    void SetUp() override {
        char tmpl[] = "/tmp/pelvo-record-test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        setenv("PELVO_STATE_DIR", dir.c_str(), 1);
        struct stat st;
        ASSERT_EQ(stat("/proc/self/ns/net", &st), 0);
        record = dir + "/host-" + std::to_string((unsigned long long)st.st_ino);
        fake::reset();
        g_tunnel.gateway_set = 1;
        g_tap_index_now = fake::TAP;
        g_record_ifindex = fake_ifindex;
    }
    // Also called mid-test, together with SetUp, to rerun a scenario from a clean state. The
    // record is cleared and closed before the directory is removed.
    void TearDown() override {
        record_clear();
        record_close();
        g_record_ifindex = if_nametoindex;
        unsetenv("PELVO_STATE_DIR");
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    // Connected with the default route switched, as a client is when it gets killed.
    void connect_global() {
        // 23 is the length of the route string. routes_run_at is cleared, so the call at time 1000
        // acts at once rather than waiting on the gate, and the default route is switched before
        // the record is inspected.
        g_tunnel.default_route = 1;
        adapter_configure();
        g_tunnel.route_count = route_list_parse("172.16.0.0|255.240.0.0\n", 23, g_tunnel.routes, TUN_MAX_ROUTES);
        routes_run_at = 0;
        routes_install_at(1000);
        ASSERT_EQ(g_tunnel.default_route_done.load(), 1);
    }

    // SIGKILL: the lock dies with the process, and so does all it had in memory.
    void crash(bool tap_vanishes) {
        // Closing the record releases its lock, as a killed process would. When the TAP vanishes,
        // its name now resolves to index 0 and every route row on the TAP index is removed.
        record_close();
        if (!tap_vanishes) return;
        g_tap_index_now = 0;
        auto &rows = fake::world().rows;
        rows.erase(std::remove_if(rows.begin(), rows.end(), [](const RouteRow &r) { return r.ifindex == fake::TAP; }),
                   rows.end());
    }

    std::string dir, record;
};

TEST_F(Restore, CrashAfterTheDefaultSwitchIsUndoneAtTheNextStart) {
    // Each pass rebuilds the fixture. The expected record lists the TAP name and index, the saved
    // default gateway with its metric and the two host routes to the server addresses via that
    // gateway, and then "end".
    for (bool tap_vanishes : {true, false}) {  // a TAP of our own vs. one an administrator made persistent
        SCOPED_TRACE(tap_vanishes ? "TAP gone" : "persistent TAP");
        TearDown();
        SetUp();
        auto before = fake::rows_text();
        connect_global();
        std::string text = read_all(record);
        // The record must be mode 0600 in a 0700 directory, with no .tmp file left behind from
        // writing it.
        EXPECT_EQ(text,
                  "pelvo-host-record 1\ntap pelvo0 7\ndefault 10.1.0.1 0\nhost 198.18.0.1 10.1.0.1\n"
                  "host 198.18.0.12 10.1.0.1\nend\n");
        struct stat st;
        ASSERT_EQ(stat(record.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        ASSERT_EQ(stat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_FALSE(exists(record + ".tmp"));

        crash(tap_vanishes);
        // Discards the connect's log, so what follows holds only the restore's changes. The final
        // change must re-add the old default route, and a second restore must find nothing to do.
        changes();
        EXPECT_EQ(vpn_restore_host(), RECORD_RESTORED);
        EXPECT_EQ(fake::rows_text(), before) << "routes exactly as before the connect";
        EXPECT_FALSE(exists(record));
        auto log = changes();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), "route add 0.0.0.0 mask 0.0.0.0 10.1.0.1 metric 0");
        EXPECT_EQ(vpn_restore_host(), RECORD_NOTHING) << "nothing left";
    }
}

TEST_F(Restore, EveryChangeIsRecordedBeforeItIsMade) {
    // The fake operation tables hold plain function pointers, so the hooks are captureless
    // lambdas. That is why the state they share lives in statics. Each hook checks that the record
    // already contains the matching line before passing the change on to the fake.
    static std::string s_record;
    static std::vector<std::string> s_missing;
    s_record = record;
    s_missing.clear();
    auto expect_in_record = [](const std::string &line, const std::string &change) {
        if (read_all(s_record).find(line + "\n") == std::string::npos) s_missing.push_back(change);
    };
    static auto s_expect = expect_in_record;
    static const RouteTableOps checking_table = {
        fake::read, fake::add,
        [](const RouteRow *r) {
            // Only dropping a default route that is not on the TAP is checked. It requires a
            // "default <gateway> 0" line.
            if (r->dest == 0 && r->ifindex != fake::TAP) s_expect("default " + fake::text(r->next_hop) + " 0", "drop");
            return fake::del(r);
        },
        [](const char *dest, const char *mask, const char *gw, int metric) {
            // Host routes are recognised by their /32 mask and require a "host <dest> <gw>" line.
            if (std::string(mask) == "255.255.255.255") s_expect(std::string("host ") + dest + " " + gw, dest);
            return fake::command(dest, mask, gw, metric);
        }};
    static const AdapterOps checking_adapter = {
        fake::set_mtu,
        [](uint32_t ifindex, const char *a, const char *m, int metric) {
            // Setting the address requires the TAP line to be in the record already.
            s_expect("tap pelvo0 7", "address");
            return fake::set_address(ifindex, a, m, metric);
        },
        fake::first_address, fake::set_media, fake::dns_set, fake::dns_revert};
    g_route_table = &checking_table;
    g_adapter_ops = &checking_adapter;
    connect_global();
    EXPECT_THAT(s_missing, IsEmpty());
    auto log = changes();
    // Exactly one deletion of the old default must appear, which proves the checking delete hook
    // actually ran.
    EXPECT_TRUE(std::count(log.begin(), log.end(), "del 0.0.0.0/0.0.0.0 via 10.1.0.1 if 2 metric 0") == 1) << "checked";

    // A clean restore removes the record but keeps its lock file. The default fake tables are put
    // back for later tests.
    adapter_restore();
    EXPECT_FALSE(exists(record)) << "a clean restore removes the record";
    EXPECT_TRUE(exists(record + ".lock")) << "the lock file stays";
    g_route_table = &fake::TABLE;
    g_adapter_ops = &fake::ADAPTER;
}

TEST_F(Restore, DisconnectDuringConfigurationLeavesNoRecord) {
    // The fake withholds the address, so adapter_configure stays busy on its own thread. The loop
    // polls every 5 ms for up to 200 tries, about one second, until the record appears. The test
    // then clears gateway_set and disconnects from this thread, and expects neither a configured
    // adapter nor a record afterwards.
    fake::world().address_shows_after = 1000;  // configuration waits for the address on the tunnel thread
    g_tunnel.default_route = 1;
    std::thread tunnel([] { adapter_configure(); });
    for (int i = 0; i < 200 && !exists(record); i++) usleep(5000);
    EXPECT_TRUE(exists(record)) << "recorded before the address is set";
    g_tunnel.gateway_set = 0;  // vpn_disconnect on the user-interface thread
    adapter_disconnect();
    tunnel.join();
    EXPECT_EQ(g_tunnel.configured.load(), 0);
    EXPECT_FALSE(exists(record));
}

TEST_F(Restore, StaleRecordRestoresQuietly) {
    // A real record is captured, then the host is restored cleanly. The old text is then written
    // back under each case, and the restore must report RECORD_RESTORED while changing nothing.
    connect_global();
    std::string text = read_all(record);
    adapter_restore();  // the host is back already
    ASSERT_FALSE(exists(record));
    auto back = fake::rows_text();

    struct Case {
        const char *name;
        unsigned tap_index_now;
    } cases[] = {{"routes already gone", fake::TAP}, {"TAP gone", 0}, {"same name, another interface", 9}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        record_close();
        g_tap_index_now = c.tap_index_now;
        // The TAP name now resolves to index 9 while the record says 7. adapter_route adds rows on
        // index 7 that the restore must leave in place.
        if (c.tap_index_now == 9) fake::adapter_route();  // routes on index 7 that are not ours now
        auto rows = fake::rows_text();
        write_all(record, text);
        changes();
        EXPECT_EQ(vpn_restore_host(), RECORD_RESTORED);
        EXPECT_THAT(changes(), IsEmpty());
        EXPECT_EQ(fake::rows_text(), rows);
        EXPECT_FALSE(exists(record));
    }
}

TEST_F(Restore, MalformedRecordsAreRemovedAndNeverActedOn) {
    const std::string H = "pelvo-host-record 1\n";
    // Reused at the end to show the same content is acted on when it is well formed.
    const std::string good = H + "default 10.1.0.9 0\nend\n";  // would add a default route
    std::string nine_defaults = H;
    for (int i = 1; i <= 9; i++) nine_defaults += "default 10.1.0." + std::to_string(i) + " 0\n";
    struct Case {
        const char *name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"not a record", "garbage\n"},
        {"other version", "pelvo-host-record 2\ndefault 10.1.0.9 0\nend\n"},
        {"no end (cut short)", H + "default 10.1.0.9 0\n"},
        {"no final line feed", H + "default 10.1.0.9 0\nend"},
        {"line after end", good + "default 10.1.0.8 0\n"},
        {"unknown keyword", H + "route 10.1.0.9 0\nend\n"},
        {"bad address", H + "default 10.1.0.300 0\nend\n"},
        {"zero gateway", H + "default 0.0.0.0 0\nend\n"},
        {"negative metric", H + "default 10.1.0.9 -1\nend\n"},
        {"metric beyond 31 bits", H + "default 10.1.0.9 2147483648\nend\n"},
        {"number of 30 digits", H + "default 10.1.0.9 000000000000000000000000000001\nend\n"},
        {"double space", H + "default  10.1.0.9 0\nend\n"},
        {"trailing space", H + "default 10.1.0.9 0 \nend\n"},
        {"extra field", H + "default 10.1.0.9 0 1\nend\n"},
        {"interface name with a slash", H + "tap ../x 7\nend\n"},
        {"interface name of 16 characters", H + "tap abcdefghijklmnop 7\nend\n"},
        {"interface index 0", H + "tap pelvo0 0\nend\n"},
        {"two taps", H + "tap pelvo0 7\ntap pelvo1 8\nend\n"},
        {"two DNS entries", H + "dns resolved pelvo0\ndns resolvconf pelvo0\nend\n"},
        {"nine default routes", nine_defaults + "end\n"},
        {"five host routes", H + "host 1.1.1.1 10.1.0.1\nhost 1.1.1.2 10.1.0.1\nhost 1.1.1.3 10.1.0.1\n"
                                 "host 1.1.1.4 10.1.0.1\nhost 1.1.1.5 10.1.0.1\nend\n"},
        {"NUL byte", H + std::string("default 10.1.0.9 0\0\nend\n", 22)},
        {"control character", H + "default 10.1.0.9\t0\nend\n"},
        {"high byte", H + "tap pelvo\xc3\xa9 7\nend\n"},
        {"line of 81 characters", H + "tap pelvo0 " + std::string(70, '1') + "\nend\n"},
        {"longer than a record can be", H + std::string(RECORD_MAX_BYTES, '#') + "\nend\n"},
        {"DNS copy missing", H + "dns file 10 1 1\nend\n"},
        {"DNS copy of another length", H + "dns file 10 1 1\nend\n"},
        {"DNS copy longer than a resolver file", H + "dns file 65537 1 1\nend\n"},
    };
    // Every case must yield RECORD_MALFORMED with no change to the host, and must remove both the
    // record and its .resolv copy.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_all(record, c.text);
        // The record announces a copy of 10 bytes, and this case supplies one of 9.
        if (std::string(c.name) == "DNS copy of another length") write_all(record + ".resolv", "123456789");
        changes();
        EXPECT_EQ(vpn_restore_host(), RECORD_MALFORMED);
        EXPECT_THAT(changes(), IsEmpty());
        EXPECT_FALSE(exists(record));
        EXPECT_FALSE(exists(record + ".resolv"));
    }

    // A link in place of the record is not followed; what it points at stays.
    write_all(dir + "/elsewhere", good);
    // A symbolic link in place of the record counts as malformed. The link is removed, and its
    // target's content is expected to be unchanged.
    ASSERT_EQ(symlink((dir + "/elsewhere").c_str(), record.c_str()), 0);
    EXPECT_EQ(vpn_restore_host(), RECORD_MALFORMED);
    EXPECT_THAT(changes(), IsEmpty());
    EXPECT_FALSE(exists(record));
    EXPECT_EQ(read_all(dir + "/elsewhere"), good);

    // The same record, well formed and in place, is acted on.
    write_all(record, good);
    EXPECT_EQ(vpn_restore_host(), RECORD_RESTORED);
    EXPECT_THAT(changes(), ::testing::ElementsAre("route add 0.0.0.0 mask 0.0.0.0 10.1.0.9 metric 0"));
}

TEST_F(Restore, FullestRecordFitsAndReadsBack) {
    // Every field is set to its widest value and every list to its maximum count. The record must
    // fit RECORD_MAX_BYTES, parse back, and format again byte for byte. With only 64 bytes of
    // room, formatting returns -1 instead of writing part of the record.
    HostRecord r{};
    text_copy(r.tap_name, sizeof r.tap_name, "abcdefghijklmno");
    r.tap_index = 2147483647u;
    r.dns_way = RECORD_DNS_FILE;
    r.dns_saved_len = uint32_t(RECORD_RESOLV_MAX);
    r.dns_file_dev = UINT64_MAX;
    r.dns_file_ino = UINT64_MAX;
    r.default_count = RECORD_MAX_DEFAULTS;
    for (int i = 0; i < RECORD_MAX_DEFAULTS; i++) r.defaults[i] = {fake::ip("255.255.255.255"), INT32_MAX};
    r.host_count = RECORD_MAX_HOSTS;
    for (int i = 0; i < RECORD_MAX_HOSTS; i++) r.hosts[i] = {fake::ip("255.255.255.254"), fake::ip("255.255.255.253")};
    char text[RECORD_MAX_BYTES];
    int n = record_format(&r, text, sizeof text);
    ASSERT_GT(n, 0);
    HostRecord back{};
    ASSERT_EQ(record_parse(text, size_t(n), &back), 0);
    char again[RECORD_MAX_BYTES];
    ASSERT_EQ(record_format(&back, again, sizeof again), n);
    EXPECT_EQ(std::string(text, size_t(n)), std::string(again, size_t(n)));
    EXPECT_EQ(record_format(&r, text, 64), -1) << "a record that does not fit is not cut";
}

TEST_F(Restore, ResolverFileIsPutBackExactlyWhenItIsStillOurs) {
    // The resolver file has no final line feed, so the restore must put it back byte for byte. The
    // cases cover a file that is still the one the client wrote, a file replaced by rename, and a
    // file already put back by hand.
    const std::string original = "# the host's own\nnameserver 10.1.0.53\nsearch lab.example";  // no final line feed
    std::string resolv = dir + "/resolv.conf";
    struct Case {
        const char *name;
        int after_crash;  // 0 untouched, 1 replaced by a new file, 2 already put back by hand
        bool back_to_original;
    } cases[] = {{"still ours", 0, true}, {"replaced by another file", 1, false}, {"already back", 2, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_all(resolv, original);
        dns_set_resolv_path(resolv.c_str());
        // Uses the real adapter's DNS code against a file in the test directory. It must note the
        // original length in the record and keep a copy of the original beside the record before
        // rewriting the file.
        ASSERT_EQ(LINUX_ADAPTER.dns_set("pelvo0", "192.168.10.1"), 0);
        EXPECT_THAT(read_all(record), HasSubstr("\ndns file " + std::to_string(original.size()) + " "));
        EXPECT_EQ(read_all(record + ".resolv"), original);
        ASSERT_THAT(read_all(resolv), HasSubstr("nameserver 192.168.10.1"));

        crash(false);
        if (c.after_crash == 1) {
            write_all(resolv + ".new", "nameserver 10.9.9.9\n");
            ASSERT_EQ(rename((resolv + ".new").c_str(), resolv.c_str()), 0);
        }
        if (c.after_crash == 2) write_all(resolv, original);
        struct stat before;
        ASSERT_EQ(stat(resolv.c_str(), &before), 0);
        EXPECT_EQ(vpn_restore_host(), RECORD_RESTORED);
        EXPECT_EQ(read_all(resolv), c.back_to_original ? original : "nameserver 10.9.9.9\n");
        struct stat after;
        ASSERT_EQ(stat(resolv.c_str(), &after), 0);
        // Same inode before and after the restore, so the file is rewritten in place rather than
        // replaced.
        EXPECT_EQ(after.st_ino, before.st_ino) << "rewritten in place";
        EXPECT_FALSE(exists(record));
        EXPECT_FALSE(exists(record + ".resolv"));

        // The in-process DNS state of the "killed" run goes too, for the next case.
        write_all(resolv, original);
        LINUX_ADAPTER.dns_revert("pelvo0");
    }
    dns_set_resolv_path(nullptr);
}

TEST_F(Restore, RecordStaysWhenAStepFailsOrAnotherClientOwnsIt) {
    connect_global();
    crash(true);
    std::string text = read_all(record);

    // An unreadable route table makes the restore return RECORD_INCOMPLETE and leave the record
    // text untouched.
    fake::world().unreadable = true;  // the route table cannot be read
    EXPECT_EQ(vpn_restore_host(), RECORD_INCOMPLETE);
    EXPECT_EQ(read_all(record), text);
    fake::world().unreadable = false;

    // A running client in another process holds the lock.
    int fd = open((record + ".lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    changes();
    EXPECT_EQ(vpn_restore_host(), RECORD_BUSY);
    EXPECT_EQ(record_note_tap("pelvo1", 8), RECORD_BUSY) << "and this one records nothing over it";
    EXPECT_THAT(changes(), IsEmpty());
    EXPECT_EQ(read_all(record), text);
    close(fd);

    // Even with the lock free, a tunnel marked as started in this process makes the restore return
    // RECORD_BUSY.
    g_tunnel.started = 1;
    EXPECT_EQ(vpn_restore_host(), RECORD_BUSY) << "never under this process's own running tunnel";
    g_tunnel.started = 0;

    EXPECT_EQ(vpn_restore_host(), RECORD_RESTORED);
    EXPECT_FALSE(exists(record));
}

TEST_F(Restore, UnsafeOrMissingDirectoryRecordsAndRestoresNothing) {
    write_all(record, "pelvo-host-record 1\ndefault 10.1.0.9 0\nend\n");
    // A group- and world-writable directory is refused both for writing and for restoring, and the
    // record stays where it is.
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    EXPECT_EQ(record_note_tap("pelvo0", 7), RECORD_NO_ACCESS);
    EXPECT_EQ(vpn_restore_host(), RECORD_NO_ACCESS);
    EXPECT_TRUE(exists(record)) << "left alone";
    EXPECT_THAT(changes(), IsEmpty());
    ASSERT_EQ(chmod(dir.c_str(), 0700), 0);

    // Without PELVO_STATE_DIR a fake platform never touches the host's own record directory.
    unsetenv("PELVO_STATE_DIR");
    EXPECT_EQ(record_note_tap("pelvo0", 7), RECORD_NO_ACCESS);
    EXPECT_EQ(vpn_restore_host(), RECORD_NOTHING);
    EXPECT_THAT(changes(), IsEmpty());
    setenv("PELVO_STATE_DIR", dir.c_str(), 1);

    // A state directory that does not exist gives RECORD_NOTHING, and the restore must not create
    // it.
    std::string missing = dir + "/not-made";
    setenv("PELVO_STATE_DIR", missing.c_str(), 1);
    EXPECT_EQ(vpn_restore_host(), RECORD_NOTHING);
    EXPECT_FALSE(exists(missing)) << "looking is not creating";
    setenv("PELVO_STATE_DIR", dir.c_str(), 1);
}

}  // namespace
