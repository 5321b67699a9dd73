#include "links/link_probe.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/child_start.h"
#include "base/stop_latch.h"
#include "base/sys.h"
#include "base/waiting.h"
#include "links/status_answer.h"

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
    pid_t tool;        // also the id of its own process group
    int output;        // read end of its standard output (non-blocking), or -1
    int tool_fd;       // pidfd of the tool, or -1
    bool pidfd_tried;  // tool_fd has been asked for (only for a tool that takes its time)
    bool ended;        // the tool has ended
    bool reaped;       // and has been reaped, by the probe or by the kernel
    bool group_empty;  // no process is left in the tool's group
};

// Reaps the tool once it has ended (blocking unless options say WNOHANG).
// ECHILD means the kernel reaped it already: the daemon was started with
// SIGCHLD ignored, which its children inherit.
void reap(ProbeCommand& probe, int options) {
    while (!probe.reaped) {
        const pid_t got = sys::waitpid(probe.tool, nullptr, options);
        if (got < 0 && errno == EINTR) continue;
        if (got != 0) probe.ended = probe.reaped = true;
        return;
    }
}

void release_probe_command(ProbeCommand& probe) {
    if (probe.output >= 0) sys::close(probe.output);
    if (probe.tool_fd >= 0) sys::close(probe.tool_fd);
    if (!probe.group_empty) {
        // The whole group goes: the tool and anything it left running in it.
        // Its id is not anyone else's: an unreaped tool holds it, and once
        // the tool is reaped whatever is left in the group does; with
        // nothing left the kill finds no group (pids are handed out in turn,
        // so the id is not a new group's a moment later). A group that does
        // not exist while the tool is unreaped was never formed (where the
        // child is a copy that may not have run yet: the build that forks,
        // an emulator): the tool alone, then.
        if (sys::kill(-probe.tool, SIGKILL) != 0 && errno == ESRCH && !probe.reaped) sys::kill(probe.tool, SIGKILL);
    }
    reap(probe, 0);
}

// Without pidfds (kernels before 5.3) the tool's end is found by looking,
// leaving it unreaped. ECHILD: the kernel has reaped it, so it has ended.
bool tool_has_ended(ProbeCommand& probe) {
    if (probe.ended) return true;
    siginfo_t info{};
    if (sys::waitid(P_PID, static_cast<id_t>(probe.tool), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
        if (info.si_pid == probe.tool) probe.ended = true;
    } else if (errno == ECHILD) {
        probe.ended = probe.reaped = true;
    }
    return probe.ended;
}

// Once the tool has ended: true when nothing is left in its group that
// could still write to its output. A zombie counts as a member, so the tool
// is reaped first; what is left then holds the group's id. A helper that
// has left the group (setsid) is out of reach and does not hold the answer
// up.
bool group_is_empty(ProbeCommand& probe) {
    if (probe.group_empty) return true;
    reap(probe, WNOHANG);
    if (sys::kill(-probe.tool, 0) != 0 && errno == ESRCH) probe.group_empty = true;
    return probe.group_empty;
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

// How long the first wait for the tool's end lasts, and how often its end
// (without pidfds) or its group's (once the tool has ended with its output
// still held) is looked for: only while the output is quiet.
constexpr long look_again_milliseconds = 100;

// Without pidfds: look every 10 ms whether the tool has ended. The naps are
// waits like any other, so the cancel request and a stop end them as they
// end a wait on a pidfd.
base::WaitEnd wait_exited_without_pidfd(ProbeCommand& probe, int cancel_fd, const timespec& deadline,
                                        base::StopRule stop_rule) {
    for (;;) {
        if (tool_has_ended(probe)) return base::WaitEnd::ready;
        if (passed(deadline)) return base::WaitEnd::timed_out;
        const base::WaitEnd end =
            base::wait_until(-1, cancel_fd, earlier(after_milliseconds(10), deadline), stop_rule);
        if (end == base::WaitEnd::woken || end == base::WaitEnd::stopped) return end;
    }
}

// Failures of the kernel to make a process or a pipe at all (the man pages
// count EMFILE and ENFILE among them); every other failure of a start is
// about the tool (missing, not executable, a directory...).
bool is_lack_of_resources(int error) {
    return error == EAGAIN || error == ENOMEM || error == EMFILE || error == ENFILE;
}

// 0 when the tool runs, otherwise why it does not.
int start_tool(const char* path, const char* const arguments[], bool stop_signals_blocked, ProbeCommand& probe) {
    int pipe_fds[2];
    // The daemon's end is read without blocking, so that one wake-up takes
    // all the pipe holds; the tool's end is made blocking in the child.
    if (sys::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) return errno != 0 ? errno : EAGAIN;
    // Standard output is the pipe; everything else the daemon holds is
    // close-on-exec and stays out of the tool. A group of its own, so that a
    // hung tool is ended with everything it started; SIGKILL should the
    // thread that asks end, so that a daemon that dies (SIGKILL, SIGHUP)
    // leaves no tool behind. The watcher, which may run this, blocks the
    // stop signals for its whole life.
    const base::ChildStart tool{path, arguments, pipe_fds[1], true, SIGKILL, stop_signals_blocked};
    const base::ChildStarted started = sys::start_child(tool);
    const int start_error = errno;
    sys::close(pipe_fds[1]);
    if (started.pid <= 0 || started.exec_error != 0) {
        sys::close(pipe_fds[0]);
        if (started.pid <= 0) return start_error != 0 ? start_error : EAGAIN;
        // It could not run the program and has ended; alone in its group.
        ProbeCommand ended{started.pid, -1, -1, true, true, false, true};
        reap(ended, 0);
        return started.exec_error;
    }
    probe.tool = started.pid;
    probe.output = pipe_fds[0];
    return 0;
}

// The tool's end is waited for on its pidfd, opened once, right after the
// start (see read_output); without pidfds (kernels before 5.3) it is looked
// for instead, every 100 ms while the output is quiet. A tool the kernel has
// reaped already (SIGCHLD ignored) has ended.
void open_tool_pidfd(ProbeCommand& probe) {
    if (probe.pidfd_tried) return;
    probe.pidfd_tried = true;
    probe.tool_fd = base::open_pidfd(probe.tool);
    // Reaped by the kernel already (SIGCHLD ignored): it has ended.
    if (probe.tool_fd < 0 && errno == ESRCH) probe.ended = probe.reaped = true;
}

// Keeps a copy of what was read for a caller who wants to see the output
// itself (the check tool), up to what fits.
void keep_output(StatusOutput* out, const char* piece, std::size_t count) {
    if (out == nullptr) return;
    const std::size_t room = sizeof out->text - 1 - out->length;
    if (count > room) out->cut = true;
    const std::size_t taken = count < room ? count : room;
    std::memcpy(out->text + out->length, piece, taken);
    out->length += taken;
    out->text[out->length] = '\0';
}

// Reads what the pipe holds into the filter, read after read, and goes back
// to waiting only when a read finds nothing: false at the end of the output.
bool drain(int fd, StatusAnswer& filter, StatusOutput* raw) {
    char piece[16384];
    for (;;) {
        const ssize_t got = sys::read(fd, piece, sizeof piece);
        if (got > 0) {
            status_answer_feed(filter, piece, static_cast<std::size_t>(got));
            keep_output(raw, piece, static_cast<std::size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        return got < 0 && errno == EAGAIN;
    }
}

enum class Output { ended, tool_ended, ran_out_of_time, abandoned };

// Reads the output to its end, as awk read it, or to the deadline. The end
// may come before that only once the tool itself has ended: when the answer
// is already final, or when no process is left in the tool's group (the
// rest is held by one that left it, which may hold it for ever).
Output read_output(ProbeCommand& probe, int cancel_fd, StatusAnswer& filter, StatusOutput* raw,
                   const timespec& deadline,
                   base::StopRule stop_rule) {
    // Most tools print a few lines and end at once. Waiting first for the
    // tool's end (its pidfd; without pidfds, the pipe's hang-up, every
    // writer gone) rather than for its output takes the whole answer in one
    // wake-up, instead of one for each write, one for the output's end and
    // one more for the tool's. A tool with more to say than the pipe holds,
    // or one that takes its time, is read as it writes once this first look
    // has run out.
    if (!probe.ended) {
        open_tool_pidfd(probe);
        const timespec look = earlier(deadline, after_milliseconds(look_again_milliseconds));
        base::WaitEnd first = base::WaitEnd::ready;
        if (probe.tool_fd >= 0) {
            first = base::wait_until(probe.tool_fd, cancel_fd, look, stop_rule);
            if (first == base::WaitEnd::ready) probe.ended = true;
        } else if (!probe.ended) {
            first = base::wait_until_hangup(probe.output, cancel_fd, look, stop_rule);
        }
        if (first == base::WaitEnd::woken || first == base::WaitEnd::stopped) return Output::abandoned;
        if (first == base::WaitEnd::ready && !drain(probe.output, filter, raw)) return Output::ended;
        if (first == base::WaitEnd::timed_out && passed(deadline)) return Output::ran_out_of_time;
    }
    for (;;) {
        bool tool_ended = false;
        base::WaitEnd end;
        if (probe.ended) {
            // A line with "Interface" has ended: nothing later changes it.
            if (filter.found) return Output::tool_ended;
            if (group_is_empty(probe)) {
                // What the group wrote before it went is in the pipe.
                drain(probe.output, filter, raw);
                return Output::tool_ended;
            }
            // A process of its group may still answer (printed late by a
            // child the tool left).
            end = base::wait_until(probe.output, cancel_fd,
                                   earlier(deadline, after_milliseconds(look_again_milliseconds)), stop_rule);
            if (end == base::WaitEnd::timed_out && !passed(deadline)) continue;
        } else if (probe.tool_fd >= 0) {
            end = base::wait_until_either(probe.output, probe.tool_fd, cancel_fd, deadline, stop_rule, tool_ended);
        } else {
            end = base::wait_until(probe.output, cancel_fd,
                                   earlier(deadline, after_milliseconds(look_again_milliseconds)), stop_rule);
            if (end == base::WaitEnd::timed_out && !passed(deadline)) {
                open_tool_pidfd(probe);
                if (probe.tool_fd < 0) tool_has_ended(probe);
                continue;
            }
        }
        if (end == base::WaitEnd::woken || end == base::WaitEnd::stopped) return Output::abandoned;
        if (end == base::WaitEnd::timed_out) return Output::ran_out_of_time;
        if (tool_ended) {
            probe.ended = true;
        } else if (!drain(probe.output, filter, raw)) {
            return Output::ended;
        }
    }
}

enum class Asked { answered, not_started, abandoned };

Asked ask_status_tool(const char* path, const char* const arguments[], char (&answer)[probe_line_size],
                      unsigned time_limit_seconds, int cancel_fd, base::StopRule stop_rule, StatusOutput* raw) {
    answer[0] = '\0';
    if (raw != nullptr) *raw = StatusOutput{{0}, 0, false};
    ProbeCommand probe{-1, -1, -1, false, false, false, false};
    const int failed = start_tool(path, arguments, stop_rule == base::StopRule::stop_ignored, probe);
    // A tool that cannot be run printed nothing, as under the shell.
    if (failed != 0) return is_lack_of_resources(failed) ? Asked::not_started : Asked::answered;
    const timespec deadline = base::deadline_after(time_limit_seconds);

    // Every wait below tests the stop itself, not whether it changed while
    // that wait ran: a stop that landed while the tool was being started,
    // before the first wait, ends the probe just the same.
    StatusAnswer filter;
    status_answer_start(filter);
    const Output output = read_output(probe, cancel_fd, filter, raw, deadline, stop_rule);
    bool answered = output != Output::abandoned;
    if (output == Output::ran_out_of_time) {
        // awk would have printed a record with "Interface" as soon as it
        // ended; one still open when the tool is ended would have been lost.
        if (filter.found) std::strcpy(answer, filter.answer);
    } else if (answered) {
        std::strcpy(answer, status_answer_finish(filter));
    }
    if (output == Output::ended) reap(probe, WNOHANG);
    if (output == Output::ended && !probe.ended) {
        // The output is at its end but the tool has not (or not quite)
        // ended; give it the rest of the time, as pclose waited for the
        // pipeline. The answer counts either way, and the release below
        // ends it if it is still there.
        sys::close(probe.output);
        probe.output = -1;
        open_tool_pidfd(probe);
        base::WaitEnd end = base::WaitEnd::ready;
        if (!probe.ended) {
            end = probe.tool_fd >= 0 ? base::wait_until(probe.tool_fd, cancel_fd, deadline, stop_rule)
                                     : wait_exited_without_pidfd(probe, cancel_fd, deadline, stop_rule);
        }
        if (end == base::WaitEnd::woken || end == base::WaitEnd::stopped) answered = false;
    }
    release_probe_command(probe);
    // Abandoned: the answer is not used.
    if (!answered) {
        answer[0] = '\0';
        return Asked::abandoned;
    }
    return Asked::answered;
}

}  // namespace

bool read_status_answer(const char* path, const char* const arguments[], char (&answer)[probe_line_size],
                        unsigned time_limit_seconds, int cancel_fd, base::StopRule stop_rule,
                        StatusOutput* raw_output) {
    return ask_status_tool(path, arguments, answer, time_limit_seconds, cancel_fd, stop_rule, raw_output) ==
           Asked::answered;
}

bool probe_link_names(LinkNames& names, int cancel_fd, base::StopRule stop_rule) {
    const char* const* const arguments[link_count] = {link1_status_arguments, link2_status_arguments};
    for (std::size_t link = 0; link < link_count; ++link) {
        // After a stop (the main thread's probes) nothing more is asked: the
        // answers would not be used, and a hung status tool would hold the
        // exit up for another time limit. A cancel request is seen by the
        // command's first wait, which gives the command up.
        if (stop_rule == base::StopRule::any_stop_ends && base::stop_requested()) return false;
        char answer[probe_line_size];
        const Asked asked = ask_status_tool(status_tool_path, arguments[link], answer, probe_time_limit_seconds,
                                            cancel_fd, stop_rule, nullptr);
        // Abandoned: so is the pass. Not started: the slot stays as it was.
        if (asked == Asked::abandoned) return false;
        if (asked == Asked::answered) apply_probe_line(names.name[link], answer);
    }
    return true;
}

}  // namespace quorlink::links
