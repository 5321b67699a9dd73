#pragma once

#include <csignal>
#include <cstddef>

#include <sys/types.h>

namespace quorlink::base {

// What a script without a "#!" line is run with, as a shell would.
constexpr const char script_shell_path[] = "/bin/sh";
// A script without "#!" gets every argument through the shell as long as its
// command line has at most this many entries (arguments[0] included); the
// daemon's longest, the worker's in client mode, has 36. One with more is
// not run (E2BIG) rather than run with some of its words lost.
constexpr std::size_t most_script_arguments = 64;

// How a child of the daemon (the worker, a status tool) is started: the one
// place that sets what it inherits.
struct ChildStart {
    const char* path;               // run as it is, no search along PATH
    const char* const* arguments;   // arguments[0] first, null at the end
    // Becomes its standard output, as it is (the caller makes it blocking);
    // -1: the daemon's own is inherited.
    int standard_output;
    // A process group of its own, so that it can be ended with everything it
    // started (the status tool). Otherwise it stays in the daemon's session
    // and group (the worker).
    bool own_process_group;
    // Sent to it when the thread that started it ends (for the main thread:
    // when the daemon dies).
    int parent_death_signal;
    // The calling thread blocks the stop signals already (the watcher does,
    // for its whole life), so they need not be blocked around the start.
    bool stop_signals_blocked;
    // A pidfd of the child is wanted: made by the start itself where the
    // kernel can (clone with CLONE_PIDFD), saving a pidfd_open.
    bool want_pidfd;
};

struct ChildStarted {
    pid_t pid;   // > 0, or -1 when no process could be made (errno says why)
    // The child could not run the program (ENOENT, EACCES, ...): it has
    // ended with status 1 and is to be reaped. 0 when it runs, or when the
    // build cannot tell (the one that forks, where the child writes into
    // memory of its own).
    int exec_error;
    // The child's pidfd when one was wanted and the start could make it
    // (close-on-exec, the caller's to close); -1 otherwise, when the caller
    // may still ask for one with pidfd_open.
    int pidfd = -1;
};

// The signal mask the daemon was started with, the stop signals let in: what
// every child starts with, whatever the thread that starts it blocks for the
// daemon's own sake. Called once at start, before any thread exists; until
// then the mask of the first start's thread is taken.
void remember_child_signal_mask();

// Whether the stop signal handler is running in a child of this thread that
// has not exec'd yet (see child_start.cpp): such a child shares the daemon's
// memory, so the handler must leave the latch alone and note the signal for
// the child instead. Marked by the starting thread, with the stop signals
// blocked in it, for the time of the start.
bool stop_signal_is_for_child(int signal_number);

}  // namespace quorlink::base
