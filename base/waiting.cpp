#include "base/waiting.h"

#include <cerrno>
#include <csignal>

#include "base/child_end.h"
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

int open_pidfd(pid_t pid) {
    if (kernel_has_no_pidfds()) {
        errno = ENOSYS;
        return -1;
    }
    return sys::pidfd_open(pid);
}

bool send_signal_to_pidfd(int pidfd, int signal_number) { return sys::pidfd_send_signal(pidfd, signal_number) == 0; }

bool is_readable(int fd) {
    if (fd < 0) return false;
    pollfd watched{fd, POLLIN, 0};
    return sys::poll(&watched, 1, 0) > 0;
}

namespace {

// The calling thread's timer for the waits' deadlines (see open_wait_timer),
// or -1: the deadline is then the poll's own timeout.
thread_local int wait_timer = -1;

// Waits shorter than this keep the poll's timeout: its lateness (0.1 %) is
// then under half a millisecond, less than what arming the timer costs.
constexpr long shortest_timed_wait_ms = 500;

// Arms the thread's timer for deadline; false when there is none to arm, or
// the deadline is too near to need it.
bool arm_wait_timer(const timespec& deadline) {
    if (wait_timer < 0) return false;
    const timespec left = time_left(deadline);
    if (left.tv_sec == 0 && left.tv_nsec < shortest_timed_wait_ms * 1000000L) return false;
    const itimerspec at{{0, 0}, deadline};
    return sys::timerfd_settime(wait_timer, TFD_TIMER_ABSTIME, &at, nullptr) == 0;
}

// What ends a wait besides its descriptors and its deadline.
struct StopEnds {
    StopRule rule;
    bool on_new_signal;     // instead of rule: a stop signal taken since signals_seen
    unsigned signals_seen;
};

bool stopped(const StopEnds& ends) {
    if (ends.on_new_signal) return stop_signal_count() != ends.signals_seen;
    return ends.rule == StopRule::any_stop_ends && stop_requested();
}

// The one wait of the daemon: until one of fds (count of them; -1 entries are
// left out) is readable, a stop ends it, or the deadline passes (none when
// deadline is null). wait_mask, when given, is the signal mask during the
// wait; null leaves the thread's mask as it is. ready_index is the first
// readable entry, so a caller lists first what must win when several are
// readable at once. What counts as a stop is decided against the caller's
// reference, never one taken in here: a stop that lands between the caller's
// look at the latch and this wait must end it as one during it does.
WaitEnd wait_for(pollfd* watched, nfds_t count, const timespec* deadline, const sigset_t* wait_mask,
                 const StopEnds& ends, nfds_t& ready_index) {
    // The deadline is kept by the thread's timer, which ends the wait when
    // it is due: a poll's timeout would end it up to 0.1 % of its length
    // later (3 ms of a 3 s pause). The timer is watched last, so that a
    // descriptor ready at the same moment wins.
    pollfd all[4];
    nfds_t watched_count = 0;
    for (; watched_count < count && watched_count < 3; ++watched_count) all[watched_count] = watched[watched_count];
    const bool timer = deadline != nullptr && arm_wait_timer(*deadline);
    if (timer) all[watched_count++] = pollfd{wait_timer, POLLIN, 0};
    for (;;) {
        if (stopped(ends)) return WaitEnd::stopped;
        timespec left{};
        if (deadline != nullptr) {
            left = time_left(*deadline);
            if (left.tv_sec == 0 && left.tv_nsec == 0) return WaitEnd::timed_out;
        }
        // ppoll lets the stop signals in atomically with the wait: one that
        // lands just before it still ends it instead of being slept through.
        const int ready = sys::ppoll(all, watched_count, deadline != nullptr && !timer ? &left : nullptr, wait_mask);
        if (ready > 0) {
            for (nfds_t i = 0; i < count; ++i) watched[i].revents = all[i].revents;
            // A hang-up or error counts as readable: the caller's read then
            // sees the end.
            for (ready_index = 0; ready_index < count && all[ready_index].revents == 0; ++ready_index) {
            }
            if (ready_index == count) return WaitEnd::timed_out;  // the timer alone
            return WaitEnd::ready;
        }
        if (ready < 0 && errno != EINTR) {
            // Should never happen; sleep plainly rather than return early and
            // let a caller's loop spin.
            if (deadline == nullptr) left = timespec{1, 0};
            sys::nanosleep(&left, nullptr);
            return WaitEnd::timed_out;
        }
    }
}

WaitEnd wait_two(int fd, int wake_fd, const timespec* deadline, const sigset_t* wait_mask, const StopEnds& ends,
                 short fd_events = POLLIN) {
    // A wake-up comes first: a watcher asked to end while its status tool
    // still answers goes, rather than finish a pass about a worker that has
    // already ended.
    pollfd watched[2] = {{wake_fd, POLLIN, 0}, {fd, fd_events, 0}};
    nfds_t ready_index = 0;
    const WaitEnd end = wait_for(watched, 2, deadline, wait_mask, ends, ready_index);
    if (end == WaitEnd::ready && ready_index == 0) return WaitEnd::woken;
    return end;
}

// Runs a wait with the stop signals let in only during it, the thread's mask
// as it was before and after; or, when stops do not end the wait (the
// watcher, which blocks them for good), with no change of the mask at all:
// no signal needs to come in, and a wait every second costs no mask calls.
template <typename Wait>
WaitEnd with_stop_signals_in_wait(StopRule rule, Wait wait) {
    if (rule == StopRule::stop_ignored) return wait(static_cast<const sigset_t*>(nullptr));
    sigset_t caller_mask;
    block_stop_signals(caller_mask);
    const WaitEnd end = wait(&caller_mask);
    sys::pthread_sigmask(SIG_SETMASK, &caller_mask, nullptr);
    return end;
}

}  // namespace

WaitEnd wait_with_stop_signals_blocked(int fd, int wake_fd, const timespec& deadline, const sigset_t& wait_mask,
                                      unsigned signals_seen) {
    return wait_two(fd, wake_fd, &deadline, &wait_mask, StopEnds{StopRule::any_stop_ends, true, signals_seen});
}

WaitEnd wait_with_stop_signals_blocked(int fd, const sigset_t& wait_mask, unsigned signals_seen) {
    return wait_two(fd, -1, nullptr, &wait_mask, StopEnds{StopRule::any_stop_ends, true, signals_seen});
}

WaitEnd wait_until(int fd, int wake_fd, const timespec& deadline, StopRule rule) {
    return with_stop_signals_in_wait(rule, [&](const sigset_t* mask) {
        return wait_two(fd, wake_fd, &deadline, mask, StopEnds{rule, false, 0});
    });
}

WaitEnd wait_until_hangup(int fd, int wake_fd, const timespec& deadline, StopRule rule) {
    // No events asked for: poll still reports a hang-up, and only that.
    return with_stop_signals_in_wait(rule, [&](const sigset_t* mask) {
        return wait_two(fd, wake_fd, &deadline, mask, StopEnds{rule, false, 0}, 0);
    });
}

WaitEnd wait_until_either(int fd, int second_fd, int wake_fd, const timespec& deadline, StopRule rule,
                          bool& second_ready) {
    second_ready = false;
    return with_stop_signals_in_wait(rule, [&](const sigset_t* mask) {
        // A wake-up first, as in wait_two.
        pollfd watched[3] = {{wake_fd, POLLIN, 0}, {fd, POLLIN, 0}, {second_fd, POLLIN, 0}};
        nfds_t ready_index = 0;
        const WaitEnd end = wait_for(watched, 3, &deadline, mask, StopEnds{rule, false, 0}, ready_index);
        if (end != WaitEnd::ready) return end;
        if (ready_index == 0) return WaitEnd::woken;
        second_ready = ready_index == 2;
        return WaitEnd::ready;
    });
}

void open_wait_timer() {
    if (wait_timer >= 0) return;
    sys::set_exact_timer_slack();
    wait_timer = sys::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
}

void close_wait_timer() {
    if (wait_timer >= 0) sys::close(wait_timer);
    wait_timer = -1;
}

void pause_seconds(unsigned seconds, int wake_fd, StopRule rule) {
    wait_until(-1, wake_fd, deadline_after(seconds), rule);
}

}  // namespace quorlink::base
