// Two engines and the real rendezvous service on loopback: this process runs
// a client-only engine; test_peer runs a named one (as a gateway does) that
// echoes reliable data and datagram frames back.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "engine.h"
#include "p2p.h"

// environ is passed to posix_spawn so that the children inherit this test's environment.
extern char **environ;

namespace {

// These are full paths to built programs. SetUp skips the test when the service binary is not
// executable.
const std::string SERVER = PELVO_BINARY_DIR "/server/pelvo-rendezvous";
const std::string PEER = PELVO_BINARY_DIR "/tests/test_peer";

// Binding port 0 on loopback lets the kernel pick a free port, which is read back and released for
// the service to use.
uint16_t free_udp_port() {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// A child process whose standard output is collected line by line.
struct Child {
    pid_t pid = -1;
    int out = -1;
    std::mutex m;
    std::vector<std::string> lines;
    std::thread reader;

    // The dup2 action puts the write end of the pipe on the child's stdout. The parent then closes
    // its own write end, so the reader sees end of file once the child is gone. posix_spawn does
    // not search PATH, so args[0] must be a full path.
    bool start(const std::vector<std::string> &args) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, p[1], 1);
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        int r = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(p[1]);
        if (r != 0) {
            close(p[0]);
            pid = -1;
            return false;
        }
        out = p[0];
        // Bytes are read one at a time and split at '\n'; a last line with no newline is never
        // stored.
        reader = std::thread([this] {
            std::string cur;
            char c;
            while (read(out, &c, 1) == 1) {
                if (c != '\n') {
                    cur += c;
                    continue;
                }
                std::lock_guard<std::mutex> g(m);
                lines.push_back(cur);
                cur.clear();
            }
        });
        return true;
    }
    // Polls every 20 ms for seconds*50 tries, so 5 seconds means 250 checks, scanning lines under
    // m.
    bool saw(const std::string &line, double seconds) {
        for (int i = 0; i < int(seconds * 50); ++i) {
            {
                std::lock_guard<std::mutex> g(m);
                for (auto &l : lines)
                    if (l == line) return true;
            }
            usleep(20000);
        }
        return false;
    }
    // The child is ended and reaped before the join, because the reader stops only at end of file
    // on the pipe.
    ~Child() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (reader.joinable()) reader.join();
        if (out >= 0) close(out);
    }
};

// on_frame appends received frames from the engine's side; frames_lock guards them. The vector
// lives across tests and is cleared where a test depends on it.
std::mutex frames_lock;
std::vector<std::vector<uint8_t>> frames;

int on_frame(int, uint8_t *payload, int len) {
    std::lock_guard<std::mutex> g(frames_lock);
    frames.emplace_back(payload, payload + len);
    return 0;
}

class LinkPeer : public testing::Test {
protected:
    Child server, peer;
    int id = 0;

    // Steps run in order: start the service, pause 200 ms so it can bind, start the peer and wait
    // for it to print "ready" after it registers as gw-loop, start the local engine and wait up to
    // 10 s for status 1, then open the link and wait up to 5 s for it to leave LINK_ESTABLISHING.
    void SetUp() override {
        if (access(SERVER.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << SERVER;
        std::string port = std::to_string(free_udp_port());
        ASSERT_TRUE(server.start({SERVER, "--port", port, "--listen", "127.0.0.1", "--public-v4", "127.0.0.1",
                                  "--log-level", "error"}));
        usleep(200000);
        ASSERT_TRUE(peer.start({PEER, "serve", "127.0.0.1", port, "gw-loop"}));
        ASSERT_TRUE(peer.saw("ready", 15)) << "far peer did not register";
        // cb is static so the pointer given to p2p_start stays valid after SetUp returns.
        static EngineCallbacks cb{on_frame, nullptr};
        ASSERT_EQ(p2p_start("127.0.0.1", uint16_t(std::stoi(port)), nullptr, &cb), 0);
        for (int i = 0; i < 200 && p2p_status() != 1; ++i) wait_us(50000);
        ASSERT_EQ(p2p_status(), 1);
        id = p2p_open("gw-loop");
        ASSERT_GT(id, 0);
        PeerInfo info{};
        for (int i = 0; i < 200; ++i) {
            if (p2p_query(id, &info) == 0 && info.state != LINK_ESTABLISHING) break;
            wait_us(25000);
        }
        ASSERT_EQ(info.state, LINK_UP);
    }
    void TearDown() override { p2p_shutdown(); }

    // Link fields, read as the engine's threads write them: under links_lock.
    template <typename F> auto with_link(F f) {
        // link_find runs under links_lock and may return null, which f must handle. The result
        // comes back after the lock is released, so it should hold copied values, not the pointer.
        lock_enter(g_engine.links_lock);
        PeerLink *l = link_find(uint32_t(id));
        auto r = f(l);
        lock_leave(g_engine.links_lock);
        return r;
    }
};

}  // namespace

TEST_F(LinkPeer, UpWithPathAndKeepAlivesBothWays) {
    PeerInfo info{};
    ASSERT_EQ(p2p_query(id, &info), 0);
    EXPECT_EQ(info.state, LINK_UP);
    EXPECT_GE(info.path_class, 1);
    EXPECT_LE(info.path_class, 2);
    EXPECT_NE(info.addr[0], 0);
    EXPECT_GT(info.port, 0);
    // Our keep-alive echoed (echo_stamp, rtt_us) and the far one received (the send queue opened).
    bool both = false;
    // Polls up to 100 times, 50 ms apart.
    for (int i = 0; i < 100 && !both; ++i) {
        both = with_link([](PeerLink *l) {
            return l && l->echo_stamp.seconds != 0 && l->rtt_us > 0 && l->sendq->max_window > 0 && l->sendq->credit > 0;
        });
        if (!both) wait_us(50000);
    }
    EXPECT_TRUE(both);
    EXPECT_EQ(with_link([](PeerLink *l) { return int(l->sendq->max_window); }), 20);
    EXPECT_TRUE(peer.saw("link 1 state 1", 5));
}

TEST_F(LinkPeer, ReliableMessagesComeBackWhole) {
    std::vector<uint8_t> back(20000);
    // The sizes sit on and around the 1024 and 1400 byte boundaries. The byte pattern depends on
    // both index and size, so lost, repeated or reordered bytes fail the memcmp.
    for (int size : {1, 2, 1023, 1024, 1025, 1400, 4096, 10240}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> msg(size);
        for (int i = 0; i < size; ++i) msg[i] = uint8_t(i * 7 + size);
        int off = 0;
        for (int tries = 0; off < size && tries < 2000; ++tries) {
            // p2p_send may accept only part of the buffer, so off moves forward by the count it
            // returns.
            int n = p2p_send(id, msg.data() + off, size - off);
            ASSERT_GE(n, 0);
            off += n;
            if (off < size) wait_us(2000);
        }
        ASSERT_EQ(off, size);
        int got = 0;
        for (int tries = 0; got < size && tries < 2500; ++tries) {
            // p2p_recv returns 0 when no data has arrived yet; after 2500 tries the size check
            // fails.
            int n = p2p_recv(id, back.data() + got, int(back.size()) - got);
            ASSERT_GE(n, 0);
            got += n;
            if (n == 0) wait_us(2000);
        }
        ASSERT_EQ(got, size);
        EXPECT_EQ(memcmp(back.data(), msg.data(), size_t(size)), 0);
    }
}

TEST_F(LinkPeer, DatagramFramesComeBack) {
    {
        std::lock_guard<std::mutex> g(frames_lock);
        frames.clear();
    }
    std::vector<int> sizes = {1, 64, 1000, 1492};
    ASSERT_TRUE(peer.saw("link 1 state 1", 5));  // the far end sends frames only once it is up
    for (int size : sizes) {
        std::vector<uint8_t> f(size, uint8_t(size));
        // Each frame is filled with its own size byte and sent 20 ms apart.
        EXPECT_EQ(p2p_send_frame(id, f.data(), size), size);
        wait_us(20000);
    }
    std::vector<uint8_t> big(1493);
    // 1492 bytes are accepted and 1493 return -3, so 1492 is the largest frame.
    EXPECT_EQ(p2p_send_frame(id, big.data(), 1493), -3);
    for (int i = 0; i < 100; ++i) {
        {
            std::lock_guard<std::mutex> g(frames_lock);
            if (frames.size() >= sizes.size()) break;
        }
        wait_us(20000);
    }
    std::lock_guard<std::mutex> g(frames_lock);
    ASSERT_EQ(frames.size(), sizes.size());
    // Frames must arrive in the order sent, each with its size and fill intact.
    for (size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_EQ(frames[i].size(), size_t(sizes[i]));
        EXPECT_EQ(frames[i], std::vector<uint8_t>(sizes[i], uint8_t(sizes[i])));
    }
}

TEST_F(LinkPeer, CloseReachesTheFarPeer) {
    ASSERT_TRUE(peer.saw("link 1 state 1", 5));
    p2p_close(id);
    // After close the id is unknown at once, and the far peer then logs the link in state -4.
    EXPECT_EQ(p2p_query(id, nullptr), -1);
    EXPECT_TRUE(peer.saw("link 1 state -4", 5));
}
