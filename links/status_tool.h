#pragma once

#include <sys/types.h>

namespace quorlink::links {

// The status tool's process, as a probe holds it from its start to its
// reaping: what its output is read from, how its end is seen, and how it is
// ended with everything it started. The reading of its output is
// link_probe.cpp's.
struct StatusTool {
    pid_t pid;         // also the id of its own process group
    int output;        // read end of its standard output (non-blocking), or -1
    int pidfd;         // of the tool, or -1
    bool pidfd_tried;  // pidfd has been asked for
    bool ended;        // the tool has ended
    bool reaped;       // and has been reaped, by the probe or by the kernel
    bool group_empty;  // no process is left in the tool's group
    // Readable once the tool has ended: its pidfd, or without pidfds the
    // thread's end descriptor (base/child_end.h), watched; -1: neither, its
    // end is looked for.
    int end_fd = -1;
    bool end_watched = false;
};

// Starts the program at path with arguments, its standard output a pipe
// whose read end (non-blocking) is tool.output, as every child of the daemon
// is started (base/child_start.h), in a process group of its own and with
// SIGKILL should the calling thread end. Returns 0 when it runs; otherwise
// why it does not (an errno value), with nothing left to release.
int start_status_tool(const char* path, const char* const arguments[], bool stop_signals_blocked, StatusTool& tool);

// Opens the tool's pidfd, once, and so its end descriptor (without pidfds,
// the one SIGCHLD makes readable). A tool the kernel has reaped already
// (SIGCHLD ignored) has ended.
void open_tool_pidfd(StatusTool& tool);

// Once the end descriptor is readable: whether the tool has ended. A pidfd
// says so; the other descriptor may also have been made readable for an
// earlier child, so it is emptied and the tool looked at.
bool end_seen(StatusTool& tool);

// Whether the tool has ended, found by looking (without pidfds), leaving it
// unreaped.
bool tool_has_ended(StatusTool& tool);

// Reaps the tool once it has ended (blocking unless options say WNOHANG).
void reap_tool(StatusTool& tool, int options);

// Once the tool has ended: true when nothing is left in its group that could
// still write to its output.
bool group_is_empty(StatusTool& tool);

// Whatever way the probe ends: closes the tool's descriptors, ends its whole
// group and reaps it.
void release_status_tool(StatusTool& tool);

}  // namespace quorlink::links
