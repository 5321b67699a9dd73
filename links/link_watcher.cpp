#include "links/link_watcher.h"

#include <csignal>

#include "base/daemon_log.h"
#include "base/sys.h"
#include "base/waiting.h"
#include "links/link_probe.h"

namespace quorlink::links {

namespace {

// Written only by the watcher's probes; a run's watcher starts it afresh.
LinkNames current_link_names;

bool link_changed(const settings::DaemonSettings& settings, const LinkNames& current, int link_index) {
    const std::uint32_t use = link_index == 0 ? settings.use_link1 : settings.use_link2;
    const char* now = current.name[link_index];
    // A link without a name is down, not renamed; one that had no name at
    // start and has one now is a change, so it joins the next run.
    return use != 0 && now[0] != '\0' && !base::link_name_equal(now, settings.link_names.name[link_index]);
}

const char* const change_message[link_count] = {
    "change of ppp interface name was detected",
    "change of usb interface name was detected",
};

void signal_worker(const WatcherArgument& run) {
    // The text is what operators know; the signal is SIGTERM, so that the
    // worker runs its cleanup before it ends. Through the pidfd where there
    // is one: it names that very process, reaped or not.
    if (run.worker_fd >= 0) {
        base::send_signal_to_pidfd(run.worker_fd, SIGTERM);
        return;
    }
    // By pid: the main thread reaps the worker only after it has asked this
    // thread to end and joined it, so until then the pid cannot be handed to
    // another process (the kernel never reaps it first: without pidfds the
    // daemon catches SIGCHLD, whatever the starter gave). A request already
    // there means the worker has ended: nothing to signal.
    if (base::is_readable(run.cancel_fd)) return;
    sys::kill(run.worker_pid, SIGTERM);
}

}  // namespace

int changed_link(const settings::DaemonSettings& settings, const LinkNames& current) {
    for (int link = 0; link < static_cast<int>(link_count); ++link) {
        if (link_changed(settings, current, link)) return link;
    }
    return -1;
}

void watch_links(const WatcherArgument& run) {
    const settings::DaemonSettings& settings = *run.settings;
    LinkNames& current = current_link_names;
    // What the previous run's watcher saw is no measure for this run.
    current = settings.link_names;
    for (;;) {
        // Stops do not end the watcher's probes: it watches for as long as
        // the worker lives, and the cancel request comes right after the
        // worker has ended, so a hung status tool cannot hold up the exit
        // either way. An abandoned pass has slots it never asked about:
        // nothing to compare, and the cancel request is there.
        if (!probe_link_names(current, run.cancel_fd, base::StopRule::stop_ignored)) return;
        const int link = changed_link(settings, current);
        if (link >= 0) {
            base::log_notice("%s", change_message[link]);
            base::log_notice("sending SIGKILL to loadbalance");
            signal_worker(run);
            return;
        }
        // The pause carries the cancel request: no look of its own at it.
        if (base::wait_until(-1, run.cancel_fd, base::deadline_after(watch_interval_seconds),
                             base::StopRule::stop_ignored) == base::WaitEnd::woken)
            return;
    }
}

void* watch_links(void* argument) {
    // Its pauses and probe limits end when due, as the main thread's do.
    base::open_wait_timer();
    watch_links(*static_cast<const WatcherArgument*>(argument));
    base::close_wait_timer();
    return nullptr;
}

}  // namespace quorlink::links
