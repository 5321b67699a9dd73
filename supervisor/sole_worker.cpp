#include "supervisor/sole_worker.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "base/daemon_log.h"
#include "base/shortage.h"
#include "base/stop_latch.h"
#include "base/sys.h"
#include "base/waiting.h"
#include "supervisor/worker_argv.h"

namespace quorlink::supervisor {

namespace {

using base::log_notice;
using base::stop_requested;

// The word a worker's command line has after its path: the first option of
// the client form, or the slave form's mode.
constexpr const char* const worker_first_words[] = {"-r", slave_role_word, nullptr};

// Pauses for a second (or until wake_fd is readable); false on a stop.
bool pause_unless_stopped(unsigned seconds, int wake_fd = -1) {
    base::pause_seconds(seconds, wake_fd);
    return !stop_requested();
}

// Takes the claim, waiting while another daemon holds it. False on a stop.
bool take_claim(Claim& claim) {
    bool waited = false;
    while (!claim.held && !claim.unavailable) {
        if (claim.fd < 0) claim.fd = sys::open(claim_path, O_RDONLY | O_CLOEXEC);
        int error = errno;
        if (claim.fd >= 0) {
            if (sys::flock(claim.fd, LOCK_EX | LOCK_NB) == 0) {
                claim.held = true;
                break;
            }
            error = errno;
            if (error == EWOULDBLOCK) {
                // Another daemon of this mount namespace: it keeps its
                // worker, this one starts nothing while it lives.
                if (!claim.told_of_other) {
                    const pid_t holder = sys::lock_holder(claim.fd);
                    if (holder > 0) {
                        log_notice("another quorLinkd (%u) runs here: waiting for it to end", static_cast<unsigned>(holder));
                    } else {
                        log_notice("another quorLinkd runs here: waiting for it to end");
                    }
                    claim.told_of_other = true;
                }
                waited = true;
                if (!pause_unless_stopped(claim_look_seconds)) return false;
                continue;
            }
        }
        if (error == EINTR) continue;
        if (!base::short_of_resources(error)) {
            // Nothing to claim with here (no /proc, no locks on it).
            if (claim.fd >= 0) sys::close(claim.fd);
            claim.fd = -1;
            claim.unavailable = true;
            break;
        }
        // Out of descriptors or memory for now: the claim is tried again, as
        // everything the daemon needs is.
        if (!pause_unless_stopped(claim_look_seconds)) return false;
    }
    if (waited) log_notice("the other quorLinkd has ended: taking over");
    return true;
}

// Sends SIGTERM to a leftover worker, by a pidfd where it can: the pid was
// seen a moment ago, and the pidfd opened after it names that very process
// once the look below has found it still to be a worker. Returns the pidfd
// (-1 without one), kept open for the wait.
int signal_leftover(pid_t pid) {
    const int pidfd = sys::pidfd_open(pid);
    base::ProcessSeen again{};
    if (sys::find_program_runs(worker_path, worker_first_words, pid, &again, 1) != 1) {
        // Ended meanwhile (or its pid went to another process): nothing to signal.
        if (pidfd >= 0) sys::close(pidfd);
        return -1;
    }
    log_notice("sending SIGTERM to loadbalance(%u) left by an ended quorLinkd", static_cast<unsigned>(pid));
    if (pidfd >= 0) {
        base::send_signal_to_pidfd(pidfd, SIGTERM);
    } else {
        // Without pidfds the pid is all there is; it was a worker a moment ago.
        sys::kill(pid, SIGTERM);
    }
    return pidfd;
}

// Finishes the stop of every worker a dead daemon left, as that daemon would
// have: SIGTERM at once and each second until it has ended. False on a stop.
bool end_leftover_workers() {
    timespec next_signals = sys::monotonic_now();
    for (;;) {
        base::ProcessSeen seen[most_workers_seen];
        const long found = sys::find_program_runs(worker_path, worker_first_words, 0, seen, most_workers_seen);
        if (found < 0) {
            if (!base::short_of_resources(errno)) return true;  // no /proc: nothing to look at
            if (!pause_unless_stopped(leftover_signal_seconds)) return false;
            continue;
        }
        if (found == 0) return true;
        int wake_fd = -1;
        const timespec left = base::time_left(next_signals);
        if (left.tv_sec == 0 && left.tv_nsec == 0) {
            for (long i = 0; i < found; ++i) {
                const int pidfd = signal_leftover(seen[i].pid);
                if (wake_fd < 0) {
                    wake_fd = pidfd;
                } else if (pidfd >= 0) {
                    sys::close(pidfd);
                }
            }
            next_signals = base::deadline_after(leftover_signal_seconds);
        } else {
            wake_fd = sys::pidfd_open(seen[0].pid);
        }
        // Until the next SIGTERM is due, or the first leftover has ended
        // (then the others are looked at again at once).
        const base::WaitEnd end = base::wait_until(wake_fd, -1, next_signals);
        if (wake_fd >= 0) sys::close(wake_fd);
        if (end == base::WaitEnd::stopped || stop_requested()) return false;
    }
}

}  // namespace

bool make_way_for_worker(Claim& claim) {
    if (!take_claim(claim)) return false;
    return end_leftover_workers();
}

void release_claim(Claim& claim) {
    if (claim.fd >= 0) sys::close(claim.fd);
    claim = Claim{};
}

pid_t find_claim_holder() {
    const int fd = sys::open(claim_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const pid_t holder = sys::lock_holder(fd);
    sys::close(fd);
    return holder;
}

std::size_t find_workers(base::ProcessSeen* out, std::size_t most) {
    const long found = sys::find_program_runs(worker_path, worker_first_words, 0, out, most);
    return found > 0 ? static_cast<std::size_t>(found) : 0;
}

}  // namespace quorlink::supervisor
