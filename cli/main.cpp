// pelvo-cli: the headless client. Same tunnel calls and texts as the window;
// SIGINT/SIGTERM disconnect and shut down so the host is put back.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <termios.h>
#include <unistd.h>

#include "net.h"
#include "p2p.h"
#include "runtime.h"
#include "state_text.h"
#include "vpn.h"

namespace {
// Set by the handler to the signal number; the main loop checks it every 200 ms, and any nonzero
// value ends the loop.
std::atomic<int> stop_signal{0};

void on_signal(int sig) { stop_signal = sig; }

void usage() {
    fprintf(stderr,
            "usage: pelvo-cli --server HOST[:PORT] --sn SERIAL --user USER [--password-file FILE] [--global-route]\n"
            "       pelvo-cli --restore\n"
            "  the password comes from FILE, else from PELVO_PASSWORD, else from the terminal\n"
            "  --restore puts back the routes and DNS that a killed client left changed\n");
}

// Only the first line counts, up to 255 characters, with CR/LF stripped; an unopenable or empty
// file returns false.
bool read_password_file(const char *path, std::string *out) {
    FILE *f = fopen(path, "r");
    if (!f) return false;
    char buf[256] = {};
    bool ok = fgets(buf, sizeof buf, f) != nullptr;
    fclose(f);
    if (!ok) return false;
    buf[strcspn(buf, "\r\n")] = 0;
    *out = buf;
    return true;
}

// Fails without reading when stdin is not a terminal. Echo is off for the read and restored before
// returning, also when fgets fails.
bool ask_password(std::string *out) {
    if (!isatty(STDIN_FILENO)) return false;
    fprintf(stderr, "Password: ");
    termios old{}, quiet{};
    tcgetattr(STDIN_FILENO, &old);
    quiet = old;
    quiet.c_lflag &= tcflag_t(~ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    char buf[256] = {};
    bool ok = fgets(buf, sizeof buf, stdin) != nullptr;
    tcsetattr(STDIN_FILENO, TCSANOW, &old);
    fprintf(stderr, "\n");
    buf[strcspn(buf, "\r\n")] = 0;
    *out = buf;
    return ok;
}

// Codes 1 and 0 both give exit status 0; -2, -3, -4 and any other value give 1.
int restore_host() {
    int r = vpn_restore_host();
    switch (r) {
    case 1: printf("Host networking restored.\n"); return 0;
    case 0: printf("Nothing to restore.\n"); return 0;
    case -2: fprintf(stderr, "pelvo-cli: the host record was malformed and has been removed\n"); return 1;
    case -3: fprintf(stderr, "pelvo-cli: the host could not be fully restored; the record is kept\n"); return 1;
    case -4: fprintf(stderr, "pelvo-cli: a running client owns the host record\n"); return 1;
    default: fprintf(stderr, "pelvo-cli: cannot read the host record (run as root)\n"); return 1;
    }
}

// Path class of the first of up to four links that is LINK_UP, or 0 when none is.
int path_class() {
    int ids[4];
    int n = p2p_links(ids, 4);
    for (int i = 0; i < n; ++i) {
        PeerInfo info{};
        if (p2p_query(ids[i], &info) == 0 && info.state == LINK_UP) return info.path_class;
    }
    return 0;
}
}  // namespace

int main(int argc, char **argv) {
    runtime_reserve_std_fds();
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const char *server = nullptr, *sn = nullptr, *user = nullptr, *password_file = nullptr;
    bool global = false, restore = false;
    for (int i = 1; i < argc; ++i) {
        // Takes the following argument as the option's value; an option at the end without one
        // fails.
        auto next = [&](const char **dst) {
            if (i + 1 >= argc) return false;
            *dst = argv[++i];
            return true;
        };
        bool ok = true;
        if (!strcmp(argv[i], "--server")) ok = next(&server);
        else if (!strcmp(argv[i], "--sn")) ok = next(&sn);
        else if (!strcmp(argv[i], "--user")) ok = next(&user);
        else if (!strcmp(argv[i], "--password-file")) ok = next(&password_file);
        else if (!strcmp(argv[i], "--global-route")) global = true;
        else if (!strcmp(argv[i], "--restore")) restore = true;
        else ok = false;
        if (!ok) {
            usage();
            return 2;
        }
    }
    // --restore ignores every other option and needs no server or password.
    if (restore) return restore_host();
    char host[102];
    uint16_t port = 8888;
    // A server given without a port gets 8888; a failing host_port_split counts as a usage error,
    // exit 2.
    if (!server || !sn || !user || host_port_split(server, host, sizeof host, &port, 8888) != 0) {
        usage();
        return 2;
    }
    std::string password;
    // Password sources in order: the file, then PELVO_PASSWORD, then the terminal prompt.
    if (password_file) {
        if (!read_password_file(password_file, &password)) {
            fprintf(stderr, "pelvo-cli: cannot read the password file %s\n", password_file);
            return 2;
        }
    } else if (const char *env = getenv("PELVO_PASSWORD")) {
        password = env;
    } else if (!ask_password(&password)) {
        fprintf(stderr, "pelvo-cli: no password given\n");
        return 2;
    }
    // An empty result, e.g. PELVO_PASSWORD set to nothing or Enter at the prompt, is refused with
    // exit 2.
    if (password.empty()) {
        fprintf(stderr, "Please enter password!\n");
        return 2;
    }

    // Handlers are installed only after the password is read, so a signal during the prompt still
    // takes its default action; SIGPIPE is ignored so writes to a closed socket fail with an error
    // instead of ending the process.
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    if (vpn_start(host, port) == -1) {
        printf("Unable to open tap-windows driver!\n");
        return 1;
    }
    vpn_set_default_route(global ? 1 : 0);
    vpn_connect(sn, user, password.c_str());
    printf("Connecting...\n");

    int last = 0, exit_code = 0;
    // Polls every 200 ms and prints only on a change of state: positive is connected, 0
    // connecting, negative an error that ends the run when final.
    while (!stop_signal) {
        wait_us(200000);
        int s = vpn_state();
        if (s == last) continue;
        last = s;
        if (s > 0) {
            TunnelInfo info{};
            if (vpn_info(&info) == 0)
                printf("Connected! IP:%s GW:%s MASK:%s MTU:%d path class %d\n", info.address, info.lan_address,
                       info.lan_netmask, info.mtu, path_class());
            else
                printf("%s\n", vpn_state_message(s));
        } else if (s == 0) {
            printf("Connecting......\n");
        } else {
            printf("%s\n", vpn_state_message(s));
            if (vpn_state_is_final(s)) {
                // A final error exits 1; a stop by signal keeps exit code 0.
                exit_code = 1;
                break;
            }
        }
    }
    // Both ways out of the loop disconnect first and then shut down.
    vpn_disconnect();
    vpn_shutdown();
    if (stop_signal) printf("Disconnected.\n");
    return exit_code;
}
