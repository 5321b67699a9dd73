#include "base/waiting.h"

#include <cerrno>
#include <csignal>

#include "base/stop_latch.h"
#include "base/sys.h"

namespace quorlink::base {

timespec deadline_after(unsigned seconds) {
    timespec t = sys::monotonic_now();
    t.tv_sec += static_cast<time_t>(seconds);
    return t;
}

timespec time_left(const timespec& deadline) {
    const timespec t = sys::monotonic_now();
    timespec left{deadline.tv_sec - t.tv_sec, deadline.tv_nsec - t.tv_nsec};
    if (left.tv_nsec < 0) {
        left.tv_nsec += 1000000000L;
        --left.tv_sec;
    }
    if (left.tv_sec < 0) return timespec{0, 0};
    return left;
}

int open_pidfd(pid_t pid) { return sys::pidfd_open(pid); }

bool send_signal_to_pidfd(int pidfd, int signal_number) { return sys::pidfd_send_signal(pidfd, signal_number) == 0; }

bool is_readable(int fd) {
    if (fd < 0) return false;
    pollfd watched{fd, POLLIN, 0};
    return sys::poll(&watched, 1, 0) > 0;
}

WaitEnd wait_with_stop_signals_blocked(int fd, int wake_fd, const timespec& deadline, const sigset_t& wait_mask,
                                      StopRule rule) {
    const int latch_at_start = stop_latch.load();
    pollfd watched[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    for (;;) {
        const int latch = stop_latch.load();
        if (rule == StopRule::new_stop_ends && latch != latch_at_start) return WaitEnd::stopped;
        if (rule == StopRule::any_stop_ends && latch != 0) return WaitEnd::stopped;
        const timespec left = time_left(deadline);
        if (left.tv_sec == 0 && left.tv_nsec == 0) return WaitEnd::timed_out;
        // ppoll lets the stop signals in atomically with the wait: one that
        // lands just before it still ends it instead of being slept through.
        const int ready = sys::ppoll(watched, 2, &left, &wait_mask);
        if (ready > 0) {
            // Only fd counts as ready: a hang-up or error on it ends the wait
            // as well, and the caller's read then sees the end.
            return watched[0].revents != 0 ? WaitEnd::ready : WaitEnd::woken;
        }
        if (ready < 0 && errno != EINTR) {
            // Should never happen; sleep plainly rather than return early and
            // let a caller's loop spin.
            sys::nanosleep(&left, nullptr);
            return WaitEnd::timed_out;
        }
    }
}

WaitEnd wait_until(int fd, int wake_fd, const timespec& deadline, StopRule rule) {
    // A thread that blocks the stop signals already (the watcher) keeps them
    // blocked through the wait.
    sigset_t caller_mask;
    block_stop_signals(caller_mask);
    const WaitEnd end = wait_with_stop_signals_blocked(fd, wake_fd, deadline, caller_mask, rule);
    pthread_sigmask(SIG_SETMASK, &caller_mask, nullptr);
    return end;
}

void pause_seconds(unsigned seconds, int wake_fd, StopRule rule) {
    wait_until(-1, wake_fd, deadline_after(seconds), rule);
}

}  // namespace quorlink::base
