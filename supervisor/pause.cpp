#include "supervisor/pause.h"

#include <cerrno>
#include <csignal>
#include <ctime>

#include <poll.h>
#include <pthread.h>

#include "supervisor/supervisor.h"
#include "supervisor/waiting.h"

namespace quorlink::supervisor {

void pause_seconds(unsigned seconds, int wake_fd) {
    const int latch_at_start = stop_latch.load();
    const timespec deadline = deadline_after(seconds);

    // The stop signals are blocked between the look at the latch and the
    // wait, and ppoll lets them in atomically: a signal that lands just before
    // the wait still cuts it short instead of being slept through.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGQUIT);
    sigset_t caller_mask;
    pthread_sigmask(SIG_BLOCK, &stop_signals, &caller_mask);

    pollfd watched{wake_fd, POLLIN, 0};
    for (;;) {
        if (stop_latch.load() != latch_at_start) break;
        const timespec left = time_left(deadline);
        if (left.tv_sec == 0 && left.tv_nsec == 0) break;
        const int ready = ppoll(&watched, wake_fd >= 0 ? 1 : 0, &left, &caller_mask);
        if (ready > 0) break;
        if (ready < 0 && errno != EINTR) {
            // Should never happen; sleep plainly rather than return early and
            // let a caller's loop spin.
            pthread_sigmask(SIG_SETMASK, &caller_mask, nullptr);
            nanosleep(&left, nullptr);
            return;
        }
    }
    pthread_sigmask(SIG_SETMASK, &caller_mask, nullptr);
}

}  // namespace quorlink::supervisor
