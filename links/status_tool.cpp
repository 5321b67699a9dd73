#include "links/status_tool.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/child_end.h"
#include "base/child_start.h"
#include "base/sys.h"
#include "base/waiting.h"

namespace quorlink::links {

// ECHILD means the kernel reaped it already: the daemon was started with
// SIGCHLD ignored, which its children inherit.
void reap_tool(StatusTool& tool, int options) {
    while (!tool.reaped) {
        const pid_t got = sys::waitpid(tool.pid, nullptr, options);
        if (got < 0 && errno == EINTR) continue;
        if (got != 0) tool.ended = tool.reaped = true;
        return;
    }
}

int start_status_tool(const char* path, const char* const arguments[], bool stop_signals_blocked, StatusTool& tool) {
    int pipe_fds[2];
    if (sys::pipe2(pipe_fds, O_CLOEXEC) != 0) return errno != 0 ? errno : EAGAIN;
    // The daemon's end is read without blocking, so that one wake-up takes
    // all the pipe holds; the tool's stays blocking, as programs expect
    // their output to be.
    sys::fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
    // Standard output is the pipe; everything else the daemon holds is
    // close-on-exec and stays out of the tool. A group of its own, so that a
    // hung tool is ended with everything it started; SIGKILL should the
    // thread that asks end, so that a daemon that dies (SIGKILL, SIGHUP)
    // leaves no tool behind. The watcher, which may run this, blocks the
    // stop signals for its whole life.
    const base::ChildStart child{path, arguments, pipe_fds[1], true, SIGKILL, stop_signals_blocked, true};
    const base::ChildStarted started = sys::start_child(child);
    const int start_error = errno;
    sys::close(pipe_fds[1]);
    if (started.pid <= 0 || started.exec_error != 0) {
        sys::close(pipe_fds[0]);
        if (started.pidfd >= 0) sys::close(started.pidfd);
        if (started.pid <= 0) return start_error != 0 ? start_error : EAGAIN;
        // It could not run the program and has ended; alone in its group.
        StatusTool ended{started.pid, -1, -1, true, true, false, true};
        reap_tool(ended, 0);
        return started.exec_error;
    }
    // The start's own pidfd, where it made one; otherwise one is asked for
    // when the probe first waits (open_tool_pidfd).
    tool = StatusTool{started.pid, pipe_fds[0], started.pidfd, started.pidfd >= 0, false, false, false};
    // That pidfd is then also what its end is waited on.
    tool.end_fd = started.pidfd;
    return 0;
}

// The tool's end is waited for on its pidfd, opened once, right after the
// start (see read_output in link_probe.cpp); without pidfds (kernels before
// 5.3) on the descriptor SIGCHLD makes readable, and only without that
// either (no handler: the check tool) it is looked for, every 100 ms while
// the output is quiet.
void open_tool_pidfd(StatusTool& tool) {
    if (tool.pidfd_tried) return;
    tool.pidfd_tried = true;
    tool.pidfd = base::open_pidfd(tool.pid);
    // Reaped by the kernel already (SIGCHLD ignored): it has ended.
    if (tool.pidfd < 0 && errno == ESRCH) tool.ended = tool.reaped = true;
    tool.end_fd = tool.pidfd;
    if (tool.pidfd >= 0 || tool.ended) return;
    tool.end_fd = base::watch_child_end(tool.pid);
    tool.end_watched = tool.end_fd >= 0;
    // An end before the watch makes nothing readable: one look after it.
    if (tool.end_watched) tool_has_ended(tool);
}

bool end_seen(StatusTool& tool) {
    if (!tool.end_watched || tool_has_ended(tool)) return true;
    // Readable for an earlier child: emptied, then looked at once more, so
    // that an end between the first look and the emptying is not missed.
    base::clear_child_end(tool.end_fd);
    return tool_has_ended(tool);
}

// Without pidfds (kernels before 5.3) the tool's end is found by looking,
// leaving it unreaped. ECHILD: the kernel has reaped it, so it has ended.
bool tool_has_ended(StatusTool& tool) {
    if (tool.ended) return true;
    siginfo_t info{};
    if (sys::waitid(P_PID, static_cast<id_t>(tool.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
        if (info.si_pid == tool.pid) tool.ended = true;
    } else if (errno == ECHILD) {
        tool.ended = tool.reaped = true;
    }
    return tool.ended;
}

// A zombie counts as a member, so the tool is reaped first; what is left
// then holds the group's id. A helper that has left the group (setsid) is out
// of reach and does not hold the answer up.
bool group_is_empty(StatusTool& tool) {
    if (tool.group_empty) return true;
    reap_tool(tool, WNOHANG);
    if (sys::kill(-tool.pid, 0) != 0 && errno == ESRCH) tool.group_empty = true;
    return tool.group_empty;
}

// Kills the tool alone, only while its pid is known to be its own: the
// pidfd reaches the tool or nobody; without one (or should the call fail, as
// under an emulator that lacks it), a look that finds it still running (a
// running child cannot have been reaped). Never after an end or an ECHILD:
// with SIGCHLD ignored the kernel reaps the tool the moment it ends, and its
// pid may then be another process's.
void kill_tool_alone(StatusTool& tool) {
    if (tool.pidfd >= 0 && base::send_signal_to_pidfd(tool.pidfd, SIGKILL)) return;
    if (!tool_has_ended(tool)) sys::kill(tool.pid, SIGKILL);
}

void release_status_tool(StatusTool& tool) {
    if (tool.output >= 0) sys::close(tool.output);
    if (!tool.group_empty) {
        // The whole group goes: the tool and anything it left running in it.
        // Its id is not anyone else's: an unreaped tool holds it, and once
        // the tool is reaped whatever is left in the group does; with
        // nothing left the kill finds no group (pids are handed out in turn,
        // so the id is not a new group's a moment later). A group that does
        // not exist while the tool is unreaped was never formed (where the
        // child is a copy that may not have run yet: the build that forks,
        // an emulator): the tool alone, then.
        if (sys::kill(-tool.pid, SIGKILL) != 0 && errno == ESRCH && !tool.reaped) kill_tool_alone(tool);
    }
    if (tool.pidfd >= 0) sys::close(tool.pidfd);
    if (tool.end_watched) base::unwatch_child_end();
    tool.end_watched = false;
    reap_tool(tool, 0);
}

}  // namespace quorlink::links
