#include "supervisor/supervisor.h"

#include <csignal>
#include <cstdint>

#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "links/link_watcher.h"
#include "settings/settings_file.h"
#include "base/daemon_log.h"
#include "base/waiting.h"
#include "supervisor/worker_launch.h"

namespace quorlink::supervisor {

std::atomic<int> stop_latch{0};
pid_t worker_pid = 0;

namespace {

// Lives for the whole process; the watcher of each run reads it.
settings::DaemonSettings daemon_settings;

// One run's watcher: its thread, and the descriptor that asks it to end.
struct WatcherRun {
    pthread_t thread;
    links::WatcherArgument argument;
    bool created;
};

void install_stop_handlers() {
    // A starter built on signalfd or sigwait may hand the daemon the stop
    // signals blocked; the daemon would then never see a stop, and its
    // worker would inherit SIGTERM blocked too. Let the three in before
    // their handlers are installed; every other bit of the mask, and every
    // other disposition, stays as it was given.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGQUIT);
    pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
    // glibc's signal() has BSD semantics: the handler stays installed and
    // interrupted calls restart where they can. The pauses use ppoll, which
    // is never restarted, so a stop still cuts them short.
    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);
    std::signal(SIGQUIT, on_stop_signal);
}

// The run stays where it is while the thread runs: the thread holds a
// pointer to its argument.
void start_watcher(settings::DaemonSettings& settings, int worker_fd, WatcherRun& run) {
    run.created = false;
    if (!settings::is_client_mode(settings)) return;
    // Cancellation is a request the watcher answers at its waiting points,
    // so it can always give back what a probe holds.
    run.argument = links::WatcherArgument{&settings, eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), worker_fd};
    if (run.argument.cancel_fd < 0) return;  // the run goes on without a watcher
    // The watcher inherits a mask that blocks the stop signals, so they are
    // always taken by this thread and cut its sleep short. Blocking them here,
    // around the creation, leaves no moment in which the new thread could
    // take one.
    sigset_t previous;
    block_stop_signals(previous);
    run.created = pthread_create(&run.thread, nullptr, links::watch_links, &run.argument) == 0;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!run.created) close(run.argument.cancel_fd);
}

void reclaim_watcher(WatcherRun& run) {
    if (!run.created) return;
    // Asked whether or not it has already ended itself after signalling the
    // worker; then joined, so ended watchers never pile up.
    const std::uint64_t one = 1;
    ssize_t written = write(run.argument.cancel_fd, &one, sizeof one);
    (void)written;
    pthread_join(run.thread, nullptr);
    close(run.argument.cancel_fd);
    run.created = false;
}

// pidfd (or -1) is readable when the worker ends, so the one-second sleep
// ends with it; without pidfds the poll simply sleeps.
void poll_until_worker_ends(pid_t pid, int pidfd) {
    // While the worker runs, the stop signals come in only during the
    // sleeps: that spares two mask changes every second of the daemon's
    // life, and a stop still ends the sleep at once.
    sigset_t outside_mask;
    block_stop_signals(outside_mask);
    for (;;) {
        // Its own pid: it has ended. -1: nothing left to wait for; the same.
        if (waitpid(pid, nullptr, WNOHANG) != 0) break;
        if (stop_requested()) {
            log_notice("sending SIGTERM to loadbalance(%u) due to signal %d", static_cast<unsigned>(pid),
                       stop_latch.load());
            kill(pid, SIGTERM);
        }
        wait_with_stop_signals_blocked(-1, pidfd, deadline_after(poll_interval_seconds), outside_mask);
    }
    pthread_sigmask(SIG_SETMASK, &outside_mask, nullptr);
}

}  // namespace

void on_stop_signal(int signal_number) {
    // First signal wins: later ones leave the latch as it is.
    int expected = 0;
    stop_latch.compare_exchange_strong(expected, signal_number);
}

int run_supervisor() {
    // Detaching is the session change alone; a failure (already a group
    // leader) changes nothing.
    setsid();
    install_stop_handlers();
    open_daemon_log();
    settings::load_settings(daemon_settings);

    for (;;) {
        if (stop_requested()) return 0;
        log_notice("starting quorLink");
        worker_pid = launch_worker(daemon_settings);
        if (worker_pid <= 0) {
            // No child could be made (or a stop came during the link wait):
            // never retry in a tight loop.
            if (!stop_requested()) pause_seconds(failed_start_pause_seconds);
            continue;
        }
        // Opened before the worker can be reaped, so it names that very
        // process; the poll and the watcher share it, and it is closed only
        // once the watcher has been joined.
        const int worker_fd = open_pidfd(worker_pid);
        WatcherRun watcher;
        start_watcher(daemon_settings, worker_fd, watcher);
        poll_until_worker_ends(worker_pid, worker_fd);
        reclaim_watcher(watcher);
        if (worker_fd >= 0) close(worker_fd);
        log_notice("loadbalance terminated");
        if (stop_requested()) return 0;
        pause_seconds(restart_pause_seconds);
    }
}

}  // namespace quorlink::supervisor
