/*
 * Turns a number of seconds into a point on the monotonic clock, measures what remains until it,
 * and opens a pidfd by raw system call where the build knows its number.
 */
#include "supervisor/waiting.h"

#include <sys/syscall.h>
#include <unistd.h>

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
    // Borrows a second: 5.2 s less 3.9 s is first 2 s and -700000000 ns, then 1 s and 300000000
    // ns.
    if (left.tv_nsec < 0) {
        left.tv_nsec += 1000000000L;
        --left.tv_sec;
    }
    if (left.tv_sec < 0) return timespec{0, 0};
    return left;
}

// Rounds down: under a millisecond left gives 0.
int milliseconds_left(const timespec& deadline) {
    const timespec left = time_left(deadline);
    return static_cast<int>(left.tv_sec * 1000 + left.tv_nsec / 1000000);
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

}  // namespace quorlink::supervisor
