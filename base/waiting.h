#pragma once

#include <csignal>
#include <ctime>

#include <sys/types.h>

namespace quorlink::base {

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

// What a latched stop does to a wait.
enum class StopRule {
    // Any latched stop ends it, also one latched before it began: the
    // pauses (a stop must never wait out a pause, however close before it
    // the stop came) and a probe of the main thread, which must give up
    // whenever a stop is there.
    any_stop_ends,
    // Stops do not end it: the watcher, which goes on as long as the worker
    // lives and ends only on its cancel request. Such a wait leaves the
    // thread's signal mask alone (the watcher blocks the stop signals for
    // its whole life), so it makes no mask calls.
    stop_ignored,
};

// Waits until fd is readable (ready), wake_fd is readable (woken), a stop
// ends it under rule (stopped), or the deadline passes (timed_out). Either
// descriptor may be -1.
WaitEnd wait_until(int fd, int wake_fd, const timespec& deadline, StopRule rule = StopRule::any_stop_ends);

// For the poll of the worker, which waits again and again with the stop
// signals blocked (see block_stop_signals): they come in only during this
// wait, which lets them in with wait_mask. It ends as wait_until does, and
// as soon as a stop signal has been taken since signals_seen (a
// stop_signal_count() the caller took before it last looked at the latch):
// every stop signal cuts the wait it lands in short, and one that came
// between the caller's look and the wait is not slept through either. A
// burst of signals still ends one wait per delivery: the signals are
// blocked between the waits, and the kernel holds each kind pending once.
WaitEnd wait_with_stop_signals_blocked(int fd, int wake_fd, const timespec& deadline, const sigset_t& wait_mask,
                                      unsigned signals_seen);
// The same with no deadline and no wake descriptor: until fd is readable or
// a new stop signal comes. A worker's pidfd and the stop signals are all the
// main thread has to wait for while the worker runs, so it sleeps with no
// timer.
WaitEnd wait_with_stop_signals_blocked(int fd, const sigset_t& wait_mask, unsigned signals_seen);

// As wait_until, with fd ready only once it has hung up (a pipe whose
// writers have all gone, whatever it still holds), not whenever it has data.
WaitEnd wait_until_hangup(int fd, int wake_fd, const timespec& deadline, StopRule rule);

// As wait_until, watching second_fd as well: ready when fd or second_fd is
// readable, second_ready telling which (fd first when both are).
WaitEnd wait_until_either(int fd, int second_fd, int wake_fd, const timespec& deadline, StopRule rule,
                          bool& second_ready);

// The calling thread's waits of half a second or more (the pauses) end at
// their deadlines exactly: a timer of the thread's own (a timerfd on the
// monotonic clock, armed at the deadline itself) ends them, with the
// thread's timer slack at its least. Opened once
// by each thread that waits (the main thread, each watcher) and closed
// before it ends; without one (none could be made) a wait's deadline is its
// poll's timeout, which the kernel may keep up to 0.1 % late.
void open_wait_timer();
void close_wait_timer();

// Sleeps for the given number of seconds, ending early as wait_until does
// under rule, or when wake_fd becomes readable.
void pause_seconds(unsigned seconds, int wake_fd = -1, StopRule rule = StopRule::any_stop_ends);

// A pidfd of pid (see open_pidfd) signalled with pidfd_send_signal: the signal
// reaches that very process, or nobody once it has been reaped, never a
// process that got its pid later. Returns false when the call failed.
bool send_signal_to_pidfd(int pidfd, int signal_number);

}  // namespace quorlink::base
