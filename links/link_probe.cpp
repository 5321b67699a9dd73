#include "links/link_probe.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/stop_latch.h"
#include "base/sys.h"
#include "base/waiting.h"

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

// What a running probe holds, released in one place whatever way the probe
// ends.
struct ProbeCommand {
    pid_t shell;   // also the id of the command's own process group
    int output;    // read end of its standard output, or -1
    int shell_fd;  // pidfd of the shell, or -1
};

void release_probe_command(ProbeCommand& command) {
    if (command.output >= 0) sys::close(command.output);
    if (command.shell_fd >= 0) sys::close(command.shell_fd);
    // The whole group goes: the status tool, awk, and anything they left
    // running. The shell is not yet reaped at this point, so its group id
    // cannot have been handed to anyone else.
    sys::kill(-command.shell, SIGKILL);
    // And the shell itself, should the group not have been formed yet.
    sys::kill(command.shell, SIGKILL);
    while (sys::waitpid(command.shell, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Without pidfds (kernels before 5.3): look every 10 ms whether the shell
// has ended, leaving it unreaped. The naps are waits like any other, so the
// cancel request and a stop end them as they end a wait on a pidfd.
base::WaitEnd wait_exited_without_pidfd(pid_t shell, int cancel_fd, const timespec& deadline,
                                              base::StopRule stop_rule) {
    for (;;) {
        siginfo_t info{};
        if (sys::waitid(P_PID, static_cast<id_t>(shell), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == shell)
            return base::WaitEnd::ready;
        const timespec left = base::time_left(deadline);
        if (left.tv_sec == 0 && left.tv_nsec == 0) return base::WaitEnd::timed_out;
        timespec nap_end = base::deadline_after(0);
        nap_end.tv_nsec += 10 * 1000 * 1000;
        if (nap_end.tv_nsec >= 1000000000L) {
            nap_end.tv_nsec -= 1000000000L;
            ++nap_end.tv_sec;
        }
        const base::WaitEnd end = base::wait_until(-1, cancel_fd, nap_end, stop_rule);
        if (end == base::WaitEnd::woken || end == base::WaitEnd::stopped) return end;
    }
}

bool spawn_shell(const char* command, ProbeCommand& probe) {
    int pipe_fds[2];
    if (sys::pipe2(pipe_fds, O_CLOEXEC) != 0) return false;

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
    const int failed = sys::posix_spawn(&pid, "/bin/sh", &actions, &attributes, arguments, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    sys::close(pipe_fds[1]);
    if (failed != 0) {
        sys::close(pipe_fds[0]);
        return false;
    }
    // The child makes itself a group leader before it runs the shell; doing
    // it here too, as shells do, means the group exists from now on even
    // where the spawn returns before the child has run (emulators that take
    // a vfork-style clone for a fork). It fails harmlessly once the child has
    // exec'd.
    sys::setpgid(pid, pid);
    probe.shell = pid;
    probe.output = pipe_fds[0];
    probe.shell_fd = base::open_pidfd(pid);
    return true;
}

// Reads until the first LF, a full line buffer, the end of the output or the
// deadline; how the waiting ended decides what the text is worth.
base::WaitEnd read_first_line(int fd, int cancel_fd, char (&line)[probe_line_size], const timespec& deadline,
                                    base::StopRule stop_rule) {
    std::size_t length = 0;
    line[0] = '\0';
    while (length < probe_line_size - 1) {
        const base::WaitEnd end = base::wait_until(fd, cancel_fd, deadline, stop_rule);
        if (end != base::WaitEnd::ready) return end;
        const ssize_t got = sys::read(fd, line + length, probe_line_size - 1 - length);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) break;
        const bool has_line_end = std::memchr(line + length, '\n', static_cast<std::size_t>(got)) != nullptr;
        length += static_cast<std::size_t>(got);
        line[length] = '\0';
        if (has_line_end) break;
    }
    return base::WaitEnd::ready;
}

}  // namespace

bool read_command_first_line(const char* command, char (&line)[probe_line_size], unsigned time_limit_seconds,
                             int cancel_fd, base::StopRule stop_rule) {
    line[0] = '\0';
    ProbeCommand probe{-1, -1, -1};
    if (!spawn_shell(command, probe)) return false;
    const timespec deadline = base::deadline_after(time_limit_seconds);

    // Every wait below tests the stop itself, not whether it changed while
    // that wait ran: a stop that landed while the shell was being spawned,
    // before the first wait, ends the probe just the same.
    base::WaitEnd end = read_first_line(probe.output, cancel_fd, line, deadline, stop_rule);
    if (end == base::WaitEnd::ready) {
        // Done with the output, as after pclose: a command still writing
        // gets SIGPIPE. Then give the shell the rest of the time to end; the
        // line it gave counts either way, and the release below ends it if
        // it is still there.
        sys::close(probe.output);
        probe.output = -1;
        end = probe.shell_fd >= 0 ? base::wait_until(probe.shell_fd, cancel_fd, deadline, stop_rule)
                                  : wait_exited_without_pidfd(probe.shell, cancel_fd, deadline, stop_rule);
        if (end == base::WaitEnd::timed_out) end = base::WaitEnd::ready;
    } else if (end == base::WaitEnd::timed_out) {
        // A command that never finished its line printed nothing.
        line[0] = '\0';
        end = base::WaitEnd::ready;
    }
    release_probe_command(probe);
    // Woken or stopped: the probe was abandoned and its answer is not used.
    return end == base::WaitEnd::ready;
}

bool probe_link_names(LinkNames& names, int cancel_fd, base::StopRule stop_rule) {
    const char* const commands[link_count] = {link1_status_command, link2_status_command};
    for (std::size_t link = 0; link < link_count; ++link) {
        // After a cancel request (or a stop, for the main thread) nothing
        // more is asked: the answers would not be used, and a hung status
        // tool would hold the exit up for another time limit.
        if (base::is_readable(cancel_fd)) return false;
        if (stop_rule == base::StopRule::any_stop_ends && base::stop_requested()) return false;
        char line[probe_line_size];
        if (!read_command_first_line(commands[link], line, probe_time_limit_seconds, cancel_fd, stop_rule)) {
            // Not started: the slot stays as it was. Abandoned: so is the pass.
            if (base::is_readable(cancel_fd)) return false;
            if (stop_rule == base::StopRule::any_stop_ends && base::stop_requested()) return false;
            continue;
        }
        apply_probe_line(names.name[link], line);
    }
    return true;
}

}  // namespace quorlink::links
