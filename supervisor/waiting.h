#pragma once

#include <csignal>
#include <ctime>

#include <sys/types.h>

namespace quorlink::supervisor {

// Deadlines on the monotonic clock, which wall-clock changes do not move.
timespec deadline_after(unsigned seconds);
// Time left until deadline; zero once it has passed.
timespec time_left(const timespec& deadline);

// A descriptor that becomes readable when the process ends (it stays
// unreaped), or -1 where the kernel has no pidfds. Always close-on-exec.
int open_pidfd(pid_t pid);

// True when fd is readable right now; false for -1.
bool is_readable(int fd);

enum class WaitEnd { ready, woken, stopped, timed_out };

// Waits until fd is readable (ready), wake_fd is readable (woken), a stop is
// latched that was not latched when the wait began (stopped), or the
// deadline passes (timed_out). Either descriptor may be -1. Stop signals
// that arrive once a stop is already latched do not end the wait, so a burst
// of them cannot turn a once-a-second cadence into a flood.
WaitEnd wait_until(int fd, int wake_fd, const timespec& deadline);

// For a loop that waits again and again: blocks the stop signals (the mask
// before is stored in previous_mask), so that they come in only during
// wait_with_stop_signals_blocked, which lets them in with wait_mask.
void block_stop_signals(sigset_t& previous_mask);
WaitEnd wait_with_stop_signals_blocked(int fd, int wake_fd, const timespec& deadline, const sigset_t& wait_mask);

// Sleeps for the given number of seconds, ending early as wait_until does:
// on a newly latched stop, or when wake_fd becomes readable.
void pause_seconds(unsigned seconds, int wake_fd = -1);

}  // namespace quorlink::supervisor
