#include "supervisor/supervisor.h"

#include <cerrno>
#include <csignal>
#include <cstdint>

#include <pthread.h>
#include <unistd.h>

#include "base/child_end.h"
#include "base/child_start.h"
#include "base/daemon_log.h"
#include "base/stop_latch.h"
#include "base/sys.h"
#include "base/waiting.h"
#include "links/link_watcher.h"
#include "settings/settings_file.h"
#include "supervisor/sole_worker.h"
#include "supervisor/worker_launch.h"

namespace quorlink::supervisor {

namespace {

using base::log_notice;
using base::stop_requested;

// Lives for the whole process; the watcher of each run reads it.
settings::DaemonSettings daemon_settings;

// What one start of the worker holds, as runsv keeps its service in one
// record: the worker, the pidfd that names that very process, and its
// watcher (client mode). The record stays where it is while the watcher
// runs: the thread holds a pointer to watcher_argument.
struct WorkerRun {
    pid_t pid;      // > 0: a worker was started
    int pidfd;      // -1 where the kernel has no pidfds
    // Readable once the worker has ended: its pidfd, or without pidfds the
    // main thread's end descriptor (base/child_end.h); -1 without either.
    int end_fd;
    pthread_t watcher;
    links::WatcherArgument watcher_argument;  // its cancel_fd asks the watcher to end
    bool watcher_created;
};

}  // namespace

void install_stop_handlers() {
    // glibc's signal() has BSD semantics: the handler stays installed and
    // interrupted calls restart where they can. The pauses use ppoll, which
    // is never restarted, so a stop still cuts them short.
    sys::signal(SIGINT, base::on_stop_signal);
    sys::signal(SIGTERM, base::on_stop_signal);
    sys::signal(SIGQUIT, base::on_stop_signal);
    // A starter built on signalfd or sigwait may hand the daemon the stop
    // signals blocked; the daemon would then never see a stop, and its
    // worker would inherit SIGTERM blocked too. Let the three in, now that
    // their handlers are there: one the starter had already received is
    // pending and is taken at this very call, as a stop, where before the
    // handlers it would have ended the daemon. Every other bit of the mask,
    // and every other disposition, stays as it was given.
    sigset_t stops;
    sigemptyset(&stops);
    for (const int signal_number : base::stop_signals) sigaddset(&stops, signal_number);
    sys::pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
    // What the daemon blocks later for its own sake (the stop signals
    // outside its waits, in the watcher for good) is not its children's:
    // they start with the mask it was given, the stop signals let in.
    base::remember_child_signal_mask();
}

namespace {

// Whether this run still lacks the watcher it should have: one that could
// not be made (out of descriptors, threads or memory) is tried again each
// second while its worker runs, so a rename is acted on once the machine has
// what it takes.
bool needs_watcher(const settings::DaemonSettings& settings, const WorkerRun& run) {
    return settings::is_client_mode(settings) && !run.watcher_created;
}

bool is_due(const timespec& deadline) {
    const timespec left = base::time_left(deadline);
    return left.tv_sec == 0 && left.tv_nsec == 0;
}

void start_watcher(const settings::DaemonSettings& settings, WorkerRun& run) {
    run.watcher_created = false;
    if (!settings::is_client_mode(settings)) return;
    // Cancellation is a request the watcher answers at its waiting points,
    // so it can always give back what a probe holds.
    run.watcher_argument =
        links::WatcherArgument{&settings, sys::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), run.pid, run.pidfd};
    if (run.watcher_argument.cancel_fd < 0) return;  // tried again at the next look
    // The watcher inherits a mask that blocks the stop signals, so they are
    // always taken by this thread and cut its sleep short. Blocking them here,
    // around the creation, leaves no moment in which the new thread could
    // take one.
    sigset_t previous;
    base::block_stop_signals(previous);
    run.watcher_created =
        sys::pthread_create(&run.watcher, nullptr, links::watch_links, &run.watcher_argument) == 0;
    sys::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!run.watcher_created) sys::close(run.watcher_argument.cancel_fd);
}

void reclaim_watcher(WorkerRun& run) {
    if (!run.watcher_created) return;
    // Asked whether or not it has already ended itself after signalling the
    // worker; then joined, so ended watchers never pile up.
    const std::uint64_t one = 1;
    ssize_t written = sys::write(run.watcher_argument.cancel_fd, &one, sizeof one);
    (void)written;
    sys::pthread_join(run.watcher, nullptr);
    sys::close(run.watcher_argument.cancel_fd);
    run.watcher_created = false;
}

// Whether the worker has ended, leaving it unreaped: until it is reaped its
// pid stays its own, so a watcher that signals it by pid (no pidfds) cannot
// hit another process that got the pid. -1 (nothing left to wait for, as
// when SIGCHLD is ignored and the kernel has reaped it) counts as an end.
bool worker_has_ended(pid_t pid) {
    siginfo_t info{};
    if (sys::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
    return info.si_pid == pid;
}

// Reaps the ended worker, once no watcher is left to signal it.
void reap_worker(const WorkerRun& run) {
    while (sys::waitpid(run.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Waits for the worker's end, leaving it unreaped (see worker_has_ended). The
// main thread sleeps with no timer at all while the worker runs: its end
// descriptor (the pidfd, or without pidfds the one SIGCHLD makes readable)
// tells of its end and a stop signal ends the sleep, and nothing else needs
// the main thread, so a quiet daemon makes no system call. A latched stop
// has its SIGTERM at once, again at every further stop signal and once a
// second until the end. Only without either descriptor (none could be made)
// is the end found by looking once a second.
void poll_until_worker_ends(const settings::DaemonSettings& settings, WorkerRun& run, Claim& claim) {
    // While the worker runs, the stop signals come in only during the
    // waits: that spares two mask changes per wait, and a stop still ends a
    // wait at once.
    sigset_t outside_mask;
    base::block_stop_signals(outside_mask);
    timespec watcher_retry_at = base::deadline_after(poll_interval_seconds);
    timespec note_retry_at = watcher_retry_at;
    for (;;) {
        // Taken before the latch is looked at: a signal that comes after
        // this, even before the wait begins, ends the wait.
        const unsigned signals_seen = base::stop_signal_count();
        // Emptied before the look: an end that comes after it makes the
        // descriptor readable again.
        if (run.end_fd >= 0 && run.end_fd != run.pidfd) base::clear_child_end(run.end_fd);
        if (worker_has_ended(run.pid)) break;
        if (stop_requested()) {
            log_notice("sending SIGTERM to loadbalance(%u) due to signal %d", static_cast<unsigned>(run.pid),
                       base::stop_latch.load());
            sys::kill(run.pid, SIGTERM);
        }
        if (needs_watcher(settings, run) && !stop_requested() && is_due(watcher_retry_at)) {
            start_watcher(settings, run);
            watcher_retry_at = base::deadline_after(poll_interval_seconds);
        }
        // A worker that could not be noted for a shortage is noted once it
        // can be, a try a second.
        if (claim.worker_to_note > 0 && is_due(note_retry_at)) {
            note_worker(claim, claim.worker_to_note);
            note_retry_at = base::deadline_after(poll_interval_seconds);
        }
        if (run.end_fd >= 0 && !stop_requested() && !needs_watcher(settings, run) && claim.worker_to_note == 0) {
            base::wait_with_stop_signals_blocked(run.end_fd, outside_mask, signals_seen);
        } else {
            base::wait_with_stop_signals_blocked(-1, run.end_fd, base::deadline_after(poll_interval_seconds),
                                                 outside_mask, signals_seen);
        }
    }
    sys::pthread_sigmask(SIG_SETMASK, &outside_mask, nullptr);
}

}  // namespace

namespace {

// The shortage, in the log's words: the C library's error texts would cost
// the router build a table of every one of them.
const char* shortage_text(int error) {
    switch (error) {
    case EMFILE: return "out of descriptors";
    case ENFILE: return "the system is out of descriptors";
    case ENOMEM: return "out of memory";
    default: return "out of resources";
    }
}

}  // namespace

bool load_settings_once_possible(settings::DaemonSettings& settings) {
    bool told = false;
    for (;;) {
        const settings::SettingsRead read = settings::load_settings(settings);
        if (read.stopped) return false;
        if (read.error == 0) return true;
        // Out of descriptors or memory: the settings are read once for the
        // daemon's whole life, so they must not be taken as missing for a
        // lack that passes.
        if (!told) {
            log_notice("cannot read the settings for now (%s): trying again each second", shortage_text(read.error));
            told = true;
        }
        base::pause_seconds(settings_retry_seconds);
        if (stop_requested()) return false;
    }
}

int run_supervisor() {
    // Detaching is the session change alone; a failure (already a group
    // leader) changes nothing.
    setsid();
    install_stop_handlers();
    base::open_daemon_log();
    if (!load_settings_once_possible(daemon_settings)) return 0;
    return supervise(daemon_settings);
}

int supervise(settings::DaemonSettings& settings) {
    Claim claim;
    // The end of each child wakes the thread that waits for it, with or
    // without pidfds, and each pause ends when it is due.
    base::start_child_end_signals();
    base::open_wait_timer();
    const int status = supervise(settings, claim);
    base::close_wait_timer();
    base::stop_child_end_signals();
    release_claim(claim);
    return status;
}

int supervise(settings::DaemonSettings& settings, Claim& claim) {
    for (;;) {
        if (stop_requested()) return 0;
        // Never two workers on the router: not beside another daemon's, nor
        // beside the one a dead daemon noted.
        if (!make_way_for_worker(claim) || stop_requested()) return 0;
        log_notice("starting quorLink");
        WorkerRun run{};
        run.pid = launch_worker(settings);
        if (run.pid <= 0) {
            // No child could be made (or a stop came during the link wait):
            // never retry in a tight loop.
            if (!stop_requested()) base::pause_seconds(failed_start_pause_seconds);
            continue;
        }
        // Opened before the worker can be reaped, so it names that very
        // process; the poll and the watcher share it, and it is closed only
        // once the watcher has been joined.
        run.pidfd = base::open_pidfd(run.pid);
        run.end_fd = run.pidfd >= 0 ? run.pidfd : base::watch_child_end(run.pid);
        // Noted before anything else: a successor must know it should this
        // daemon die now.
        note_worker(claim, run.pid);
        start_watcher(settings, run);
        poll_until_worker_ends(settings, run, claim);
        reclaim_watcher(run);
        // Unnoted before it is reaped: until then its pid is its own.
        note_worker_ended(claim);
        if (run.pidfd < 0) base::unwatch_child_end();
        reap_worker(run);
        if (run.pidfd >= 0) sys::close(run.pidfd);
        log_notice("loadbalance terminated");
        if (stop_requested()) return 0;
        base::pause_seconds(restart_pause_seconds);
    }
}

}  // namespace quorlink::supervisor
