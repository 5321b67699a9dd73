#pragma once

#include <sys/types.h>

namespace quorlink::base {

// Where the kernel has no pidfds (before 5.3), the end of a child is made
// known by SIGCHLD, as runsv and s6-supervise learn of it. Each thread that
// waits for a child (the main thread for the worker and its own probes, the
// watcher for its probes) has an end descriptor that the SIGCHLD handler
// makes readable once the child it watches has ended, so that a wait for a
// child's end is a wait on a descriptor, as it is on a pidfd.
//
// The handler may run on either thread (Linux gives a child's SIGCHLD to
// the thread that started it when that thread lets it in, and the daemon
// never blocks it for long): it looks at every watched child, so that
// wherever it runs, and however many ends one SIGCHLD stands for (they
// coalesce), each ended child's descriptor is made readable. It makes no
// call but waitid (which leaves the child unreaped) and write.

// Installs the SIGCHLD handler where pidfds are missing, or where the
// starter left SIGCHLD ignored (so that no child is reaped by the kernel
// behind the daemon's back), and lets SIGCHLD in should the starter have
// handed it blocked (its children still get the mask they were given).
// Otherwise nothing changes: SIGCHLD stays as the starter gave it. Returns
// whether the handler is in place. Called by the main thread before any
// child or thread exists.
bool start_child_end_signals();
// Puts SIGCHLD back as the starter gave it and closes the end descriptors;
// no child may be watched any more.
void stop_child_end_signals();

// Whether the kernel answered the start's pidfd_open with ENOSYS (it has
// none): from then on until stop_child_end_signals, no pidfd is asked for.
bool kernel_has_no_pidfds();

// Whether the handler is in place, and whether the starter had SIGCHLD
// ignored: what a child gets back before its exec (see child_start.cpp).
bool child_end_signals_on();
bool child_signal_ignored_at_start();

// Watches pid, a child of the calling thread: returns the thread's end
// descriptor (not to be closed by the caller), readable once pid has ended,
// or -1 where there is none (no handler; the caller looks instead). A child
// that ended before this call is not signalled again: the caller looks once
// after watching. One child per thread at a time.
int watch_child_end(pid_t pid);
// Stops watching (the calling thread's child).
void unwatch_child_end();

// Empties an end descriptor before the caller looks whether its child has
// ended: the descriptor can be made readable by a SIGCHLD of another child
// (the handler may look at a child an instant before it is no longer
// watched), so readable means "look again", and a look after this never
// misses an end that comes later.
void clear_child_end(int end_fd);

// Whether fd is one of the end descriptors (the fake system of the unit
// tests tells them from the watcher's end requests so).
bool is_child_end_fd(int fd);

}  // namespace quorlink::base
