#include "links/link_probe.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "supervisor/waiting.h"

extern char** environ;

namespace quorlink::links {

void apply_probe_line(char (&slot)[link_name_size], const char* line) {
    char text[probe_line_size];
    std::strncpy(text, line, sizeof text - 1);
    text[sizeof text - 1] = '\0';
    if (char* cr = std::strchr(text, '\r')) *cr = '\0';
    if (char* lf = std::strchr(text, '\n')) *lf = '\0';
    // Longer than an interface name can be: not a name, so no name.
    if (text[0] == '\0' || std::strstr(text, "N/A") != nullptr || std::strlen(text) >= link_name_size) {
        slot[0] = '\0';
        return;
    }
    std::memcpy(slot, text, std::strlen(text) + 1);
}

namespace {

// What a running probe holds. Released in one place, on the normal path and
// when the watcher is cancelled while waiting on the command.
struct ProbeCommand {
    pid_t shell;   // also the id of the command's own process group
    int output;    // read end of its standard output, or -1
    int shell_fd;  // pidfd of the shell, or -1
};

void release_probe_command(void* argument) {
    ProbeCommand& command = *static_cast<ProbeCommand*>(argument);
    if (command.output >= 0) close(command.output);
    if (command.shell_fd >= 0) close(command.shell_fd);
    // The whole group goes: the status tool, awk, and anything they left
    // running. The shell is not yet reaped at this point, so its group id
    // cannot have been handed to anyone else.
    kill(-command.shell, SIGKILL);
    while (waitpid(command.shell, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Waits until fd is readable or the deadline passes; false on the deadline.
// Cancellation is allowed here and only here: nothing but the probe's own
// resources are held, and the cleanup handler releases them.
bool wait_readable(int fd, const timespec& deadline) {
    for (;;) {
        const int timeout = supervisor::milliseconds_left(deadline);
        if (timeout == 0) return false;
        pollfd watched{fd, POLLIN, 0};
        int old_state;
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &old_state);
        const int ready = poll(&watched, 1, timeout);
        pthread_setcancelstate(old_state, nullptr);
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

// Without pidfds: look every 10 ms whether the shell has ended, leaving it
// unreaped.
bool wait_exited_without_pidfd(pid_t shell, const timespec& deadline) {
    for (;;) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(shell), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == shell)
            return true;
        if (supervisor::milliseconds_left(deadline) == 0) return false;
        int old_state;
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &old_state);
        timespec nap{0, 10 * 1000 * 1000};
        nanosleep(&nap, nullptr);
        pthread_setcancelstate(old_state, nullptr);
    }
}

bool spawn_shell(const char* command, ProbeCommand& probe) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return false;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // Standard output is the pipe; everything else the daemon holds is
    // close-on-exec and stays out of the command.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    // A process group of its own, so that a hung command can be ended with
    // everything it started; and an empty signal mask, since the watcher
    // thread that may run this blocks the stop signals.
    sigset_t no_signals;
    sigemptyset(&no_signals);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setsigmask(&attributes, &no_signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);

    char shell_name[] = "sh";
    char option[] = "-c";
    char* const arguments[] = {shell_name, option, const_cast<char*>(command), nullptr};
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, "/bin/sh", &actions, &attributes, arguments, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(pipe_fds[1]);
    if (failed != 0) {
        close(pipe_fds[0]);
        return false;
    }
    probe.shell = pid;
    probe.output = pipe_fds[0];
    probe.shell_fd = supervisor::open_pidfd(pid);
    return true;
}

// Reads until the first LF, a full line buffer, the end of the output or the
// deadline. Returns false on the deadline.
bool read_first_line(int fd, char (&line)[probe_line_size], const timespec& deadline) {
    std::size_t length = 0;
    while (length < probe_line_size - 1) {
        if (!wait_readable(fd, deadline)) return false;
        const ssize_t got = read(fd, line + length, probe_line_size - 1 - length);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) break;
        const bool has_line_end = std::memchr(line + length, '\n', static_cast<std::size_t>(got)) != nullptr;
        length += static_cast<std::size_t>(got);
        if (has_line_end) break;
    }
    line[length] = '\0';
    return true;
}

}  // namespace

bool read_command_first_line(const char* command, char (&line)[probe_line_size], unsigned time_limit_seconds) {
    line[0] = '\0';
    ProbeCommand probe{-1, -1, -1};
    if (!spawn_shell(command, probe)) return false;

    const timespec deadline = supervisor::deadline_after(time_limit_seconds);

    pthread_cleanup_push(release_probe_command, &probe);
    if (!read_first_line(probe.output, line, deadline)) {
        line[0] = '\0';  // a command that never answered printed nothing
    } else {
        // Done with the output, as after pclose: a command still writing
        // gets SIGPIPE. Then give the shell the rest of the time to end; the
        // line it gave counts either way, and the release below ends it if
        // it is still there.
        close(probe.output);
        probe.output = -1;
        if (probe.shell_fd >= 0) {
            wait_readable(probe.shell_fd, deadline);
        } else {
            wait_exited_without_pidfd(probe.shell, deadline);
        }
    }
    pthread_cleanup_pop(1);
    return true;
}

void probe_link_names(LinkNames& names) {
    const char* const commands[link_count] = {link1_status_command, link2_status_command};
    for (std::size_t link = 0; link < link_count; ++link) {
        char line[probe_line_size];
        if (!read_command_first_line(commands[link], line)) continue;
        apply_probe_line(names.name[link], line);
    }
}

}  // namespace quorlink::links
