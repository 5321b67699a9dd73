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
#include "links/status_answer.h"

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
    pid_t tool;   // also the id of its own process group
    int output;   // read end of its standard output, or -1
    int tool_fd;  // pidfd of the tool, or -1
};

void release_probe_command(ProbeCommand& command) {
    if (command.output >= 0) sys::close(command.output);
    if (command.tool_fd >= 0) sys::close(command.tool_fd);
    // The whole group goes: the tool and anything it left running in it.
    // The tool is not yet reaped at this point, so its group id cannot have
    // been handed to anyone else.
    sys::kill(-command.tool, SIGKILL);
    // And the tool itself, should the group not have been formed yet.
    sys::kill(command.tool, SIGKILL);
    while (sys::waitpid(command.tool, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Without pidfds (kernels before 5.3) the tool's end is found by looking,
// leaving it unreaped.
bool exited_without_pidfd(pid_t tool) {
    siginfo_t info{};
    return sys::waitid(P_PID, static_cast<id_t>(tool), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == tool;
}

timespec earlier(const timespec& a, const timespec& b) {
    if (a.tv_sec != b.tv_sec) return a.tv_sec < b.tv_sec ? a : b;
    return a.tv_nsec < b.tv_nsec ? a : b;
}

timespec after_milliseconds(long milliseconds) {
    timespec t = base::deadline_after(0);
    t.tv_nsec += milliseconds * 1000 * 1000;
    t.tv_sec += t.tv_nsec / 1000000000L;
    t.tv_nsec %= 1000000000L;
    return t;
}

bool passed(const timespec& deadline) {
    const timespec left = base::time_left(deadline);
    return left.tv_sec == 0 && left.tv_nsec == 0;
}

// Without pidfds: look every 10 ms whether the tool has ended. The naps are
// waits like any other, so the cancel request and a stop end them as they
// end a wait on a pidfd.
base::WaitEnd wait_exited_without_pidfd(pid_t tool, int cancel_fd, const timespec& deadline,
                                        base::StopRule stop_rule) {
    for (;;) {
        if (exited_without_pidfd(tool)) return base::WaitEnd::ready;
        if (passed(deadline)) return base::WaitEnd::timed_out;
        const base::WaitEnd end =
            base::wait_until(-1, cancel_fd, earlier(after_milliseconds(10), deadline), stop_rule);
        if (end == base::WaitEnd::woken || end == base::WaitEnd::stopped) return end;
    }
}

// Failures of the kernel to make a process at all; every other failure of
// the spawn is about the tool (missing, not executable, a directory...).
bool is_lack_of_resources(int error) { return error == EAGAIN || error == ENOMEM; }

// 0 when the tool runs, otherwise why it does not.
int spawn_tool(const char* path, const char* const arguments[], ProbeCommand& probe) {
    int pipe_fds[2];
    if (sys::pipe2(pipe_fds, O_CLOEXEC) != 0) return errno != 0 ? errno : EAGAIN;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // Standard output is the pipe; everything else the daemon holds is
    // close-on-exec and stays out of the tool.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    // A process group of its own, so that a hung tool can be ended with
    // everything it started; and an empty signal mask, since the watcher
    // thread that may run this blocks the stop signals.
    sigset_t no_signals;
    sigemptyset(&no_signals);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setsigmask(&attributes, &no_signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    // posix_spawn takes the words as char* const[], and leaves them as they are.
    int failed = sys::posix_spawn(&pid, path, &actions, &attributes, const_cast<char* const*>(arguments), environ);
    if (failed == ENOEXEC) {
        // A script without a "#!" line: a shell runs it with itself, and the
        // pipeline's shell did, so this does too.
        constexpr std::size_t most_words = 8;
        const char* words[most_words + 2] = {"sh", path};
        std::size_t count = 2;
        for (std::size_t i = 1; arguments[i] != nullptr && count < most_words + 1; ++i) words[count++] = arguments[i];
        words[count] = nullptr;
        failed = sys::posix_spawn(&pid, script_shell_path, &actions, &attributes, const_cast<char* const*>(words),
                                  environ);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    sys::close(pipe_fds[1]);
    if (failed != 0) {
        sys::close(pipe_fds[0]);
        return failed;
    }
    // The child makes itself a group leader before it runs the tool; doing
    // it here too, as shells do, means the group exists from now on even
    // where the spawn returns before the child has run (emulators that take
    // a vfork-style clone for a fork). It fails harmlessly once the child has
    // exec'd.
    sys::setpgid(pid, pid);
    probe.tool = pid;
    probe.output = pipe_fds[0];
    probe.tool_fd = base::open_pidfd(pid);
    return 0;
}

enum class Output { ended, tool_ended, ran_out_of_time, abandoned };

// Where read_piece keeps a copy of the output while a caller of
// read_status_answer wants one; per thread, as the watcher probes beside the
// main thread.
thread_local StatusOutput* kept_output = nullptr;

void keep_output(const char* piece, std::size_t count) {
    StatusOutput* out = kept_output;
    if (out == nullptr) return;
    const std::size_t room = sizeof out->text - 1 - out->length;
    if (count > room) out->cut = true;
    const std::size_t taken = count < room ? count : room;
    std::memcpy(out->text + out->length, piece, taken);
    out->length += taken;
    out->text[out->length] = '\0';
}

// Reads one piece of the output into the filter: false at its end.
bool read_piece(int fd, StatusAnswer& filter) {
    char piece[512];
    for (;;) {
        const ssize_t got = sys::read(fd, piece, sizeof piece);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) return true;
        if (got <= 0) return false;
        status_answer_feed(filter, piece, static_cast<std::size_t>(got));
        keep_output(piece, static_cast<std::size_t>(got));
        return true;
    }
}

// Reads the output to its end, or until the tool has ended and what it
// wrote has been read (a helper it left outside its group may hold the pipe
// for ever), or the deadline.
Output read_output(const ProbeCommand& probe, int cancel_fd, StatusAnswer& filter, const timespec& deadline,
                   base::StopRule stop_rule) {
    for (;;) {
        bool tool_ended = false;
        base::WaitEnd end;
        if (probe.tool_fd >= 0) {
            end = base::wait_until_either(probe.output, probe.tool_fd, cancel_fd, deadline, stop_rule, tool_ended);
        } else {
            // Without pidfds the tool's end is looked for every 100 ms while
            // the output is quiet: a tool that answers at once costs nothing.
            end = base::wait_until(probe.output, cancel_fd, earlier(deadline, after_milliseconds(100)), stop_rule);
            if (end == base::WaitEnd::timed_out && !passed(deadline)) {
                if (!exited_without_pidfd(probe.tool)) continue;
                end = base::WaitEnd::ready;
                tool_ended = true;
            }
        }
        if (end == base::WaitEnd::woken || end == base::WaitEnd::stopped) return Output::abandoned;
        if (end == base::WaitEnd::timed_out) return Output::ran_out_of_time;
        if (tool_ended) {
            // Whatever it wrote is in the pipe already.
            while (base::is_readable(probe.output) && !passed(deadline) && read_piece(probe.output, filter)) {
            }
            return Output::tool_ended;
        }
        if (!read_piece(probe.output, filter)) return Output::ended;
    }
}

}  // namespace

bool read_status_answer(const char* path, const char* const arguments[], char (&answer)[probe_line_size],
                        unsigned time_limit_seconds, int cancel_fd, base::StopRule stop_rule,
                        StatusOutput* raw_output) {
    answer[0] = '\0';
    if (raw_output != nullptr) *raw_output = StatusOutput{{0}, 0, false};
    ProbeCommand probe{-1, -1, -1};
    const int failed = spawn_tool(path, arguments, probe);
    // A tool that cannot be run printed nothing, as under the shell.
    if (failed != 0) return !is_lack_of_resources(failed);
    kept_output = raw_output;
    const timespec deadline = base::deadline_after(time_limit_seconds);

    // Every wait below tests the stop itself, not whether it changed while
    // that wait ran: a stop that landed while the tool was being spawned,
    // before the first wait, ends the probe just the same.
    StatusAnswer filter;
    status_answer_start(filter);
    const Output output = read_output(probe, cancel_fd, filter, deadline, stop_rule);
    bool answered = output != Output::abandoned;
    if (output == Output::ran_out_of_time) {
        // awk would have printed a record with "Interface" as soon as it
        // ended; one still open when the tool is ended would have been lost.
        if (filter.found) std::strcpy(answer, filter.answer);
    } else if (answered) {
        std::strcpy(answer, status_answer_finish(filter));
    }
    if (output == Output::ended) {
        // The output is at its end; give the tool the rest of the time to
        // end, as pclose waited for the pipeline. The answer counts either
        // way, and the release below ends it if it is still there.
        sys::close(probe.output);
        probe.output = -1;
        const base::WaitEnd end = probe.tool_fd >= 0
                                      ? base::wait_until(probe.tool_fd, cancel_fd, deadline, stop_rule)
                                      : wait_exited_without_pidfd(probe.tool, cancel_fd, deadline, stop_rule);
        if (end == base::WaitEnd::woken || end == base::WaitEnd::stopped) answered = false;
    }
    release_probe_command(probe);
    kept_output = nullptr;
    // Abandoned: the answer is not used.
    if (!answered) answer[0] = '\0';
    return answered;
}

bool probe_link_names(LinkNames& names, int cancel_fd, base::StopRule stop_rule) {
    const char* const* const arguments[link_count] = {link1_status_arguments, link2_status_arguments};
    for (std::size_t link = 0; link < link_count; ++link) {
        // After a cancel request (or a stop, for the main thread) nothing
        // more is asked: the answers would not be used, and a hung status
        // tool would hold the exit up for another time limit.
        if (base::is_readable(cancel_fd)) return false;
        if (stop_rule == base::StopRule::any_stop_ends && base::stop_requested()) return false;
        char answer[probe_line_size];
        if (!read_status_answer(status_tool_path, arguments[link], answer, probe_time_limit_seconds, cancel_fd,
                                stop_rule)) {
            // Not started: the slot stays as it was. Abandoned: so is the pass.
            if (base::is_readable(cancel_fd)) return false;
            if (stop_rule == base::StopRule::any_stop_ends && base::stop_requested()) return false;
            continue;
        }
        apply_probe_line(names.name[link], answer);
    }
    return true;
}

}  // namespace quorlink::links
