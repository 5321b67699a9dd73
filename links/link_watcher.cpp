#include "links/link_watcher.h"

#include <csignal>

#include "links/link_probe.h"
#include "base/daemon_log.h"
#include "base/waiting.h"
#include "supervisor/supervisor.h"

namespace quorlink::links {

LinkNames current_link_names;

namespace {

bool link_changed(const settings::DaemonSettings& settings, const LinkNames& current, int link_index) {
    const std::uint32_t use = link_index == 0 ? settings.use_link1 : settings.use_link2;
    const char* now = current.name[link_index];
    // A link without a name is down, not renamed; one that had no name at
    // start and has one now is a change, so it joins the next run.
    return use != 0 && now[0] != '\0' && !link_name_equal(now, settings.link_names.name[link_index]);
}

const char* const change_message[link_count] = {
    "change of ppp interface name was detected",
    "change of usb interface name was detected",
};

}  // namespace

int changed_link(const settings::DaemonSettings& settings, const LinkNames& current) {
    for (int link = 0; link < static_cast<int>(link_count); ++link) {
        if (link_changed(settings, current, link)) return link;
    }
    return -1;
}

void watch_links(const settings::DaemonSettings& settings, LinkNames& current, const WatchHooks& hooks) {
    // What the previous run's watcher saw is no measure for this run.
    current = settings.link_names;
    for (;;) {
        // An abandoned pass has slots it never asked about: nothing to compare.
        if (hooks.probe(current, hooks.context)) {
            for (int link = 0; link < static_cast<int>(link_count); ++link) {
                if (!link_changed(settings, current, link)) continue;
                hooks.log(change_message[link], hooks.context);
                if (hooks.has_worker(hooks.context)) {
                    hooks.log("sending SIGKILL to loadbalance", hooks.context);
                    hooks.signal_worker(hooks.context);
                    return;
                }
            }
        } else if (hooks.cancelled(hooks.context)) {
            return;
        }
        if (!hooks.pause(hooks.context)) return;
    }
}

namespace {

struct RealWatch {
    int cancel_fd;
    int worker_fd;
};

}  // namespace

void watch_links(settings::DaemonSettings& settings, int cancel_fd, int worker_fd) {
    RealWatch real{cancel_fd, worker_fd};
    const WatchHooks hooks{
        [](LinkNames& names, void* context) {
            // Stops do not end the watcher's probes: it watches for as long
            // as the worker lives, and the cancel request comes right after
            // the worker has ended, so a hung status tool cannot hold up the
            // exit either way.
            return probe_link_names(names, static_cast<RealWatch*>(context)->cancel_fd,
                                    supervisor::StopRule::stop_ignored);
        },
        [](const char* line, void*) { supervisor::log_notice("%s", line); },
        [](void*) { return supervisor::worker_pid > 0; },
        [](void* context) {
            // The text is what operators know; the signal is SIGTERM, so
            // that the worker runs its cleanup before it ends. Through the
            // pidfd where there is one: the main thread may have reaped the
            // worker a moment ago, and a pid alone could by then name
            // another process.
            const int worker_fd = static_cast<RealWatch*>(context)->worker_fd;
            if (worker_fd >= 0) {
                supervisor::send_signal_to_pidfd(worker_fd, SIGTERM);
            } else {
                kill(supervisor::worker_pid, SIGTERM);
            }
        },
        [](void* context) {
            const int fd = static_cast<RealWatch*>(context)->cancel_fd;
            supervisor::pause_seconds(watch_interval_seconds, fd, supervisor::StopRule::stop_ignored);
            return !supervisor::is_readable(fd);
        },
        [](void* context) { return supervisor::is_readable(static_cast<RealWatch*>(context)->cancel_fd); },
        &real,
    };
    watch_links(settings, current_link_names, hooks);
}

void* watch_links(void* argument) {
    const WatcherArgument& start = *static_cast<WatcherArgument*>(argument);
    watch_links(*start.settings, start.cancel_fd, start.worker_fd);
    return nullptr;
}

}  // namespace quorlink::links
