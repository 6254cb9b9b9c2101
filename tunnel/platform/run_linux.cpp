// Running a host tool (modprobe, resolvectl, resolvconf) synchronously,
// without a shell, with an optional text on its standard input.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform.h"

// Resolved by the C runtime; posix_spawnp passes it so the tool inherits this process's
// environment.
extern char **environ;

// Reads until the buffer is full or read returns 0 or a non-EINTR error; an error only ends the
// loop, and 0 is still returned with the bytes so far. Once full, one more byte is tried: capacity
// 4 and a 4-byte file gives len 4, while a 5-byte file gives -2 with that byte consumed.
int fd_read_bounded(int fd, char *out, size_t capacity, size_t *len) {
    size_t off = 0;
    while (off < capacity) {
        ssize_t r = read(fd, out + off, capacity - off);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        off += size_t(r);
    }
    char extra;
    if (off == capacity && read(fd, &extra, 1) > 0) return -2;
    *len = off;
    return 0;
}

int platform_run(const char *const argv[], const char *stdin_text) {
    if (!argv || !argv[0]) return -1;
    int in[2] = {-1, -1};
    // Both ends are close-on-exec; the dup2 copy on descriptor 0 does not carry that flag, so the
    // tool inherits only its stdin end.
    if (pipe2(in, O_CLOEXEC) < 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int r = posix_spawnp(&pid, argv[0], &fa, nullptr, const_cast<char *const *>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The read end is closed in the parent so the tool sees end of input when in[1] closes, and
    // writes fail rather than block once the tool has exited.
    close(in[0]);
    if (r != 0) {
        close(in[1]);
        return -1;
    }
    if (stdin_text) {
        // The tool may exit without reading; do not die of SIGPIPE for it.
        struct sigaction ign, old;
        memset(&ign, 0, sizeof ign);
        ign.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ign, &old);
        size_t len = strlen(stdin_text), off = 0;
        while (off < len) {
            ssize_t w = write(in[1], stdin_text + off, len - off);
            // Any failure but EINTR drops the rest of the text; the exit status is still
            // collected.
            if (w <= 0 && errno != EINTR) break;
            if (w > 0) off += size_t(w);
        }
        sigaction(SIGPIPE, &old, nullptr);
    }
    close(in[1]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // Death by a signal reports -1, like a tool that could not run.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
