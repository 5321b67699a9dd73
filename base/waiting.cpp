#include "base/waiting.h"

#include <cerrno>
#include <csignal>

#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__GLIBC__) && defined(__GLIBC_PREREQ)
#if __GLIBC_PREREQ(2, 36)
// Its declarations lack C linkage in glibc 2.36.
extern "C" {
#include <sys/pidfd.h>
}
#define QUORLINK_HAVE_PIDFD_WRAPPERS 1
#endif
#endif

#include "supervisor/supervisor.h"

namespace quorlink::supervisor {

namespace {

timespec monotonic_now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

}  // namespace

timespec deadline_after(unsigned seconds) {
    timespec t = monotonic_now();
    t.tv_sec += static_cast<time_t>(seconds);
    return t;
}

timespec time_left(const timespec& deadline) {
    const timespec t = monotonic_now();
    timespec left{deadline.tv_sec - t.tv_sec, deadline.tv_nsec - t.tv_nsec};
    if (left.tv_nsec < 0) {
        left.tv_nsec += 1000000000L;
        --left.tv_sec;
    }
    if (left.tv_sec < 0) return timespec{0, 0};
    return left;
}

// glibc 2.36 and later wrap both calls; the wrappers are also what a test
// can replace (a preload library that fails them, as an old kernel does).
// Elsewhere (musl, older glibc) the system call is made directly.
int open_pidfd(pid_t pid) {
#if defined(QUORLINK_HAVE_PIDFD_WRAPPERS)
    return pidfd_open(pid, 0);
#elif defined(SYS_pidfd_open)
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

bool send_signal_to_pidfd(int pidfd, int signal_number) {
#if defined(QUORLINK_HAVE_PIDFD_WRAPPERS)
    return pidfd_send_signal(pidfd, signal_number, nullptr, 0) == 0;
#elif defined(SYS_pidfd_send_signal)
    return syscall(SYS_pidfd_send_signal, pidfd, signal_number, nullptr, 0) == 0;
#else
    (void)pidfd;
    (void)signal_number;
    errno = ENOSYS;
    return false;
#endif
}

bool is_readable(int fd) {
    if (fd < 0) return false;
    pollfd watched{fd, POLLIN, 0};
    return poll(&watched, 1, 0) > 0;
}

void block_stop_signals(sigset_t& previous_mask) {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGQUIT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, &previous_mask);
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
        const int ready = ppoll(watched, 2, &left, &wait_mask);
        if (ready > 0) {
            // Only fd counts as ready: a hang-up or error on it ends the wait
            // as well, and the caller's read then sees the end.
            return watched[0].revents != 0 ? WaitEnd::ready : WaitEnd::woken;
        }
        if (ready < 0 && errno != EINTR) {
            // Should never happen; sleep plainly rather than return early and
            // let a caller's loop spin.
            nanosleep(&left, nullptr);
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

}  // namespace quorlink::supervisor
